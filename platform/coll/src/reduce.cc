#include "coll/reduce.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <cpuid.h>
#endif

#include "reduce_paths.h"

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

#if defined(__x86_64__)
// Half-width floats eight at a time: widened with the processor's conversion instructions
// (F16C for float16, a shift for bfloat16), combined in float32 as the scalar form does,
// and rounded back to nearest even.  Used when the processor has AVX2 and F16C.
#define PELK_HALF_TARGET __attribute__((target("avx2,f16c")))

template <Kind K>
PELK_HALF_TARGET inline __m256 VecOp(__m256 a, __m256 b) {
    if constexpr (K == Kind::SUM) {
        return _mm256_add_ps(a, b);
    } else if constexpr (K == Kind::PROD) {
        return _mm256_mul_ps(a, b);
    } else {
        // a where a wins or a is NaN, otherwise b: the scalar rule, NaNs included.
        const __m256 wins =
            K == Kind::MAX ? _mm256_cmp_ps(a, b, _CMP_GT_OQ) : _mm256_cmp_ps(a, b, _CMP_LT_OQ);
        const __m256 nan = _mm256_cmp_ps(a, a, _CMP_UNORD_Q);
        return _mm256_blendv_ps(b, a, _mm256_or_ps(wins, nan));
    }
}

PELK_HALF_TARGET inline __m256 LoadBhalf(const uint16_t *p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

PELK_HALF_TARGET inline void StoreBhalf(uint16_t *p, __m256 v) {
    const __m256i u = _mm256_castps_si256(v);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), odd), 16);
    // A NaN keeps its top bits and is made quiet, as FloatToBhalf does.
    const __m256i mag = _mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i isNan = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x7F800000));
    const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
    const __m256i r = _mm256_blendv_epi8(rounded, quiet, isNan);
    // Every lane holds at most 0xFFFF: pack the two 128-bit halves without saturating.
    const __m128i lo = _mm256_castsi256_si128(r);
    const __m128i hi = _mm256_extracti128_si256(r, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_packus_epi32(lo, hi));
}

template <Kind K, bool BHALF>
PELK_HALF_TARGET void HalfVec(const uint16_t *a, const uint16_t *b, uint16_t *out, uint64_t n) {
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x, y;
        if constexpr (BHALF) {
            x = LoadBhalf(a + i);
            y = LoadBhalf(b + i);
        } else {
            x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)));
            y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
        }
        const __m256 r = VecOp<K>(x, y);
        if constexpr (BHALF) {
            StoreBhalf(out + i, r);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
    }
    for (; i < n; ++i) {
        if constexpr (BHALF) {
            out[i] = FloatToBhalf(FloatOp<K, float>(BhalfToFloat(a[i]), BhalfToFloat(b[i])));
        } else {
            out[i] = FloatToHalf(FloatOp<K, float>(HalfToFloat(a[i]), HalfToFloat(b[i])));
        }
    }
}

bool ProcessorHasHalfVectors() {
    __builtin_cpu_init();
    // Not every compiler knows "f16c" as a feature name: read its CPUID bit directly.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return __builtin_cpu_supports("avx2") && (ecx & bit_F16C) != 0;
}
#endif

// Tests switch the vector forms off to hold them against the scalar ones.
std::atomic<bool> g_halfVectorsOff{false};

bool HalfVectorsUsable() {
#if defined(__x86_64__)
    static const bool have = ProcessorHasHalfVectors();
    return have && !g_halfVectorsOff.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// float16 or bfloat16: the vector form where the processor has it and the output is a
// distinct buffer or exactly one of the inputs (each group of eight is read before it is
// written), the scalar loops otherwise.
template <Kind K, bool BHALF>
void RunHalf(const void *va, const void *vb, void *vout, uint64_t n) {
#if defined(__x86_64__)
    const auto *a = static_cast<const uint16_t *>(va);
    const auto *b = static_cast<const uint16_t *>(vb);
    auto *out = static_cast<uint16_t *>(vout);
    const uint64_t bytes = n * sizeof(uint16_t);
    const bool clean =
        (out == a || !Overlap(out, a, bytes)) && (out == b || !Overlap(out, b, bytes));
    if (clean && HalfVectorsUsable()) {
        HalfVec<K, BHALF>(a, b, out, n);
        return;
    }
#endif
    if constexpr (BHALF) {
        Run<uint16_t>(va, vb, vout, n, [](uint16_t x, uint16_t y) {
            return FloatToBhalf(FloatOp<K, float>(BhalfToFloat(x), BhalfToFloat(y)));
        });
    } else {
        Run<uint16_t>(va, vb, vout, n, [](uint16_t x, uint16_t y) {
            return FloatToHalf(FloatOp<K, float>(HalfToFloat(x), HalfToFloat(y)));
        });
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
            RunHalf<K, false>(a, b, out, n);
            return true;
        case PELK_DATA_TYPE_BFLOAT16:
            RunHalf<K, true>(a, b, out, n);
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

bool SetHalfFloatVectors(bool on) {
    g_halfVectorsOff.store(!on, std::memory_order_relaxed);
    return HalfVectorsUsable();
}

}  // namespace coll
}  // namespace pelk
