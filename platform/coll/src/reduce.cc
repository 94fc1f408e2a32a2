#include "coll/reduce.h"

#include <cstring>

namespace pelk {
namespace coll {
namespace {

enum class Kind { SUM, PROD, MAX, MIN };

// The unsigned type of an integer's width, and the type its wrapping arithmetic runs in
// (never narrower than unsigned int, so that no promotion to a signed int can overflow).
template <typename T>
struct IntArith;
template <>
struct IntArith<int8_t> {
    using U = uint8_t;
    using W = uint32_t;
};
template <>
struct IntArith<uint8_t> {
    using U = uint8_t;
    using W = uint32_t;
};
template <>
struct IntArith<int16_t> {
    using U = uint16_t;
    using W = uint32_t;
};
template <>
struct IntArith<uint16_t> {
    using U = uint16_t;
    using W = uint32_t;
};
template <>
struct IntArith<int32_t> {
    using U = uint32_t;
    using W = uint32_t;
};
template <>
struct IntArith<uint32_t> {
    using U = uint32_t;
    using W = uint32_t;
};
template <>
struct IntArith<int64_t> {
    using U = uint64_t;
    using W = uint64_t;
};
template <>
struct IntArith<uint64_t> {
    using U = uint64_t;
    using W = uint64_t;
};
template <>
struct IntArith<__int128> {
    using U = unsigned __int128;
    using W = unsigned __int128;
};

template <Kind K, typename T>
inline T IntOp(T a, T b) {
    using U = typename IntArith<T>::U;
    using W = typename IntArith<T>::W;
    if constexpr (K == Kind::SUM) {
        return static_cast<T>(static_cast<W>(static_cast<U>(a)) +
                              static_cast<W>(static_cast<U>(b)));
    } else if constexpr (K == Kind::PROD) {
        return static_cast<T>(static_cast<W>(static_cast<U>(a)) *
                              static_cast<W>(static_cast<U>(b)));
    } else if constexpr (K == Kind::MAX) {
        return a > b ? a : b;
    } else {
        return a < b ? a : b;
    }
}

template <Kind K, typename F>
inline F FloatOp(F a, F b) {
    if constexpr (K == Kind::SUM) {
        return a + b;
    } else if constexpr (K == Kind::PROD) {
        return a * b;
    } else if constexpr (K == Kind::MAX) {
        return (a > b || a != a) ? a : b;  // a NaN on either side stays
    } else {
        return (a < b || a != a) ? a : b;
    }
}

inline uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

inline float FromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

inline float HalfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000U) << 16;
    const uint32_t exp = (h >> 10) & 0x1FU;
    const uint32_t mant = h & 0x3FFU;
    if (exp == 0) {
        // Zero or subnormal: mant x 2^-24, exact in a float.
        const float mag = static_cast<float>(mant) * (1.0f / 16777216.0f);
        return FromBits(sign | Bits(mag));
    }
    if (exp == 0x1FU) {
        return FromBits(sign | 0x7F800000U | (mant << 13));
    }
    return FromBits(sign | ((exp + 112U) << 23) | (mant << 13));
}

inline uint16_t FloatToHalf(float value) {
    uint32_t f = Bits(value);
    const uint32_t sign = f & 0x80000000U;
    f ^= sign;
    uint32_t o;
    if (f >= 0x47800000U) {
        // 65536 and beyond, infinities and NaNs.
        o = f > 0x7F800000U ? 0x7E00U : 0x7C00U;
    } else if (f < 0x38800000U) {
        // Below the smallest normal half: adding 0.5 lines the half's subnormal step up
        // with the float's last bit, so the float addition rounds to nearest even.
        o = Bits(FromBits(f) + 0.5f) - 0x3F000000U;
    } else {
        const uint32_t odd = (f >> 13) & 1U;
        f += 0xC8000FFFU;  // exponent bias 127 -> 15 (mod 2^32), plus half a step less one
        f += odd;          // ties go to the even neighbour
        o = f >> 13;
    }
    return static_cast<uint16_t>(o | (sign >> 16));
}

inline float BhalfToFloat(uint16_t h) {
    return FromBits(static_cast<uint32_t>(h) << 16);
}

inline uint16_t FloatToBhalf(float value) {
    const uint32_t u = Bits(value);
    if ((u & 0x7FFFFFFFU) > 0x7F800000U) {
        return static_cast<uint16_t>((u >> 16) | 0x40U);  // stays a (quiet) NaN
    }
    return static_cast<uint16_t>((u + 0x7FFFU + ((u >> 16) & 1U)) >> 16);
}

// The loops.  Separate forms for distinct buffers and for each in-place case, so that
// every form's pointers are known not to alias and the loops vectorise.
template <typename S, typename Fn>
void Loop3(const S *__restrict a, const S *__restrict b, S *__restrict out, uint64_t n, Fn fn) {
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = fn(a[i], b[i]);
    }
}

template <typename S, typename Fn>
void LoopIntoLeft(S *__restrict io, const S *__restrict b, uint64_t n, Fn fn) {
    for (uint64_t i = 0; i < n; ++i) {
        io[i] = fn(io[i], b[i]);
    }
}

template <typename S, typename Fn>
void LoopIntoRight(const S *__restrict a, S *__restrict io, uint64_t n, Fn fn) {
    for (uint64_t i = 0; i < n; ++i) {
        io[i] = fn(a[i], io[i]);
    }
}

template <typename S, typename Fn>
void LoopAny(const S *a, const S *b, S *out, uint64_t n, Fn fn) {
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = fn(a[i], b[i]);
    }
}

bool Overlap(const void *x, const void *y, uint64_t bytes) {
    const auto px = reinterpret_cast<uintptr_t>(x);
    const auto py = reinterpret_cast<uintptr_t>(y);
    return px < py + bytes && py < px + bytes;
}

template <typename S, typename Fn>
void Run(const void *va, const void *vb, void *vout, uint64_t n, Fn fn) {
    const S *a = static_cast<const S *>(va);
    const S *b = static_cast<const S *>(vb);
    S *out = static_cast<S *>(vout);
    const uint64_t bytes = n * sizeof(S);
    if (!Overlap(out, a, bytes) && !Overlap(out, b, bytes)) {
        Loop3(a, b, out, n, fn);
    } else if (out == a && !Overlap(out, b, bytes)) {
        LoopIntoLeft(out, b, n, fn);
    } else if (out == b && !Overlap(out, a, bytes)) {
        LoopIntoRight(a, out, n, fn);
    } else {
        LoopAny(a, b, out, n, fn);
    }
}

template <Kind K>
bool RunKind(PelkDataType type, const void *a, const void *b, void *out, uint64_t n) {
    switch (type) {
        case PELK_DATA_TYPE_INT8:
            Run<int8_t>(a, b, out, n, IntOp<K, int8_t>);
            return true;
        case PELK_DATA_TYPE_INT16:
            Run<int16_t>(a, b, out, n, IntOp<K, int16_t>);
            return true;
        case PELK_DATA_TYPE_INT32:
            Run<int32_t>(a, b, out, n, IntOp<K, int32_t>);
            return true;
        case PELK_DATA_TYPE_INT64:
            Run<int64_t>(a, b, out, n, IntOp<K, int64_t>);
            return true;
        case PELK_DATA_TYPE_INT128:
            Run<__int128>(a, b, out, n, IntOp<K, __int128>);
            return true;
        case PELK_DATA_TYPE_UINT8:
            Run<uint8_t>(a, b, out, n, IntOp<K, uint8_t>);
            return true;
        case PELK_DATA_TYPE_UINT16:
            Run<uint16_t>(a, b, out, n, IntOp<K, uint16_t>);
            return true;
        case PELK_DATA_TYPE_UINT32:
            Run<uint32_t>(a, b, out, n, IntOp<K, uint32_t>);
            return true;
        case PELK_DATA_TYPE_UINT64:
            Run<uint64_t>(a, b, out, n, IntOp<K, uint64_t>);
            return true;
        case PELK_DATA_TYPE_FLOAT32:
            Run<float>(a, b, out, n, FloatOp<K, float>);
            return true;
        case PELK_DATA_TYPE_FLOAT64:
            Run<double>(a, b, out, n, FloatOp<K, double>);
            return true;
        case PELK_DATA_TYPE_FLOAT16:
            Run<uint16_t>(a, b, out, n, [](uint16_t x, uint16_t y) {
                return FloatToHalf(FloatOp<K, float>(HalfToFloat(x), HalfToFloat(y)));
            });
            return true;
        case PELK_DATA_TYPE_BFLOAT16:
            Run<uint16_t>(a, b, out, n, [](uint16_t x, uint16_t y) {
                return FloatToBhalf(FloatOp<K, float>(BhalfToFloat(x), BhalfToFloat(y)));
            });
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ReduceSupported(PelkReduceOp op, PelkDataType type) {
    const bool knownOp = op == PELK_REDUCE_OP_SUM || op == PELK_REDUCE_OP_PROD ||
                         op == PELK_REDUCE_OP_MAX || op == PELK_REDUCE_OP_MIN;
    return knownOp && type != PELK_DATA_TYPE_RESERVED && PelkDataTypeSize(type) != 0;
}

PelkResult Reduce(PelkReduceOp op, PelkDataType type, const void *a, const void *b, void *out,
                  uint64_t count) {
    if (!ReduceSupported(op, type) ||
        (count != 0 && (a == nullptr || b == nullptr || out == nullptr))) {
        return PELK_E_BAD_PARAM;
    }
    if (count == 0) {
        return PELK_OK;
    }
    bool done = false;
    switch (op) {
        case PELK_REDUCE_OP_SUM:
            done = RunKind<Kind::SUM>(type, a, b, out, count);
            break;
        case PELK_REDUCE_OP_PROD:
            done = RunKind<Kind::PROD>(type, a, b, out, count);
            break;
        case PELK_REDUCE_OP_MAX:
            done = RunKind<Kind::MAX>(type, a, b, out, count);
            break;
        default:
            done = RunKind<Kind::MIN>(type, a, b, out, count);
            break;
    }
    return done ? PELK_OK : PELK_E_BAD_PARAM;
}

float Float16ToFloat(uint16_t h) {
    return HalfToFloat(h);
}

uint16_t FloatToFloat16(float f) {
    return FloatToHalf(f);
}

float Bfloat16ToFloat(uint16_t h) {
    return BhalfToFloat(h);
}

uint16_t FloatToBfloat16(float f) {
    return FloatToBhalf(f);
}

}  // namespace coll
}  // namespace pelk
