// The reduction unit against a scalar reference, as one table over every operation and
// data type.  The reference is written independently of the unit: integers through
// 128-bit arithmetic cut to the type's width, floats through double, and float16 and
// bfloat16 rounded by searching the sorted list of every finite value of the type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coll/reduce.h"
#include "coll_reduce_testing.h"

namespace pelk {
namespace coll {
namespace {

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------
// Half-width floats, decoded with the formula of their format and rounded by search.

double DecodeHalf(uint16_t h) {
    const int sign = (h & 0x8000) ? -1 : 1;
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    if (exp == 0x1F) {
        return mant == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
    }
    if (exp == 0) {
        return sign * std::ldexp(static_cast<double>(mant), -24);
    }
    return sign * std::ldexp(1.0 + mant / 1024.0, exp - 15);
}

double DecodeBhalf(uint16_t h) {
    const int sign = (h & 0x8000) ? -1 : 1;
    const int exp = (h >> 7) & 0xFF;
    const int mant = h & 0x7F;
    if (exp == 0xFF) {
        return mant == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
    }
    if (exp == 0) {
        return sign * std::ldexp(static_cast<double>(mant), -133);
    }
    return sign * std::ldexp(1.0 + mant / 128.0, exp - 127);
}

// Every non-negative finite value of a 16-bit format in order, with one step past the
// largest (the value a result must reach, half-way, to round to infinity).
struct HalfTable {
    std::vector<double> value;
    std::vector<uint16_t> bits;
    uint16_t inf;

    HalfTable(double (*decode)(uint16_t), uint16_t infBits, double pastMax) : inf(infBits) {
        for (uint32_t b = 0; b < infBits; ++b) {
            value.push_back(decode(static_cast<uint16_t>(b)));
            bits.push_back(static_cast<uint16_t>(b));
        }
        value.push_back(pastMax);
        bits.push_back(infBits);
    }

    bool IsNan(uint16_t h) const { return (h & 0x7FFF) > inf; }

    // Nearest value to x, ties to the even bit pattern.
    uint16_t Round(double x) const {
        if (std::isnan(x)) {
            return static_cast<uint16_t>(inf | 1);
        }
        const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
        const double m = std::fabs(x);
        if (m >= value.back()) {
            return static_cast<uint16_t>(sign | inf);
        }
        const size_t hi = std::lower_bound(value.begin(), value.end(), m) - value.begin();
        if (value[hi] == m || hi == 0) {
            return static_cast<uint16_t>(sign | bits[hi]);
        }
        const size_t lo = hi - 1;
        const double dLo = m - value[lo];
        const double dHi = value[hi] - m;
        size_t pick = dLo < dHi ? lo : hi;
        if (dLo == dHi) {
            pick = (bits[lo] & 1) == 0 ? lo : hi;
        }
        return static_cast<uint16_t>(sign | bits[pick]);
    }
};

const HalfTable &Half() {
    static const HalfTable t(DecodeHalf, 0x7C00, 65536.0);
    return t;
}

const HalfTable &Bhalf() {
    static const HalfTable t(DecodeBhalf, 0x7F80, std::ldexp(1.0, 128));
    return t;
}

// ---------------------------------------------------------------------------------------
// The scalar reference: one element.

struct TypeInfo {
    PelkDataType type;
    uint32_t bytes;
    enum { SIGNED, UNSIGNED, FLOAT, HALF, BHALF } kind;
    const char *name;
};

const TypeInfo TYPES[] = {
    {PELK_DATA_TYPE_INT8, 1, TypeInfo::SIGNED, "int8"},
    {PELK_DATA_TYPE_INT16, 2, TypeInfo::SIGNED, "int16"},
    {PELK_DATA_TYPE_INT32, 4, TypeInfo::SIGNED, "int32"},
    {PELK_DATA_TYPE_INT64, 8, TypeInfo::SIGNED, "int64"},
    {PELK_DATA_TYPE_INT128, 16, TypeInfo::SIGNED, "int128"},
    {PELK_DATA_TYPE_UINT8, 1, TypeInfo::UNSIGNED, "uint8"},
    {PELK_DATA_TYPE_UINT16, 2, TypeInfo::UNSIGNED, "uint16"},
    {PELK_DATA_TYPE_UINT32, 4, TypeInfo::UNSIGNED, "uint32"},
    {PELK_DATA_TYPE_UINT64, 8, TypeInfo::UNSIGNED, "uint64"},
    {PELK_DATA_TYPE_FLOAT32, 4, TypeInfo::FLOAT, "float32"},
    {PELK_DATA_TYPE_FLOAT64, 8, TypeInfo::FLOAT, "float64"},
    {PELK_DATA_TYPE_FLOAT16, 2, TypeInfo::HALF, "float16"},
    {PELK_DATA_TYPE_BFLOAT16, 2, TypeInfo::BHALF, "bfloat16"},
};

const PelkReduceOp OPS[] = {PELK_REDUCE_OP_SUM, PELK_REDUCE_OP_PROD, PELK_REDUCE_OP_MAX,
                            PELK_REDUCE_OP_MIN};
const char *const OP_NAMES[] = {"sum", "prod", "max", "min"};

u128 LoadBits(const uint8_t *p, uint32_t bytes) {
    u128 v = 0;
    std::memcpy(&v, p, bytes);  // little-endian host
    return v;
}

void StoreBits(uint8_t *p, uint32_t bytes, u128 v) {
    std::memcpy(p, &v, bytes);
}

// Signed value of `bits` read as a two's-complement integer of `bytes`.
__int128 AsSigned(u128 v, uint32_t bytes) {
    const uint32_t shift = 128 - 8 * bytes;
    return static_cast<__int128>(v << shift) >> shift;
}

u128 Mask(uint32_t bytes) {
    return bytes == 16 ? ~static_cast<u128>(0) : (static_cast<u128>(1) << (8 * bytes)) - 1;
}

u128 RefInt(const TypeInfo &t, PelkReduceOp op, u128 a, u128 b) {
    switch (op) {
        case PELK_REDUCE_OP_SUM:
            return (a + b) & Mask(t.bytes);
        case PELK_REDUCE_OP_PROD:
            return (a * b) & Mask(t.bytes);
        default: {
            const bool aLess =
                t.kind == TypeInfo::SIGNED ? AsSigned(a, t.bytes) < AsSigned(b, t.bytes) : a < b;
            const bool wantMax = op == PELK_REDUCE_OP_MAX;
            return (aLess == wantMax) ? b : a;
        }
    }
}

// Reference in double of float32 and float64 operations; max and min as the unit
// documents them (NaN wins; for equal values the second input).
double RefFloat(PelkReduceOp op, double a, double b) {
    switch (op) {
        case PELK_REDUCE_OP_SUM:
            return a + b;
        case PELK_REDUCE_OP_PROD:
            return a * b;
        case PELK_REDUCE_OP_MAX:
            return std::isnan(a) ? a : (std::isnan(b) ? b : (a > b ? a : b));
        default:
            return std::isnan(a) ? a : (std::isnan(b) ? b : (a < b ? a : b));
    }
}

void RefElement(const TypeInfo &t, PelkReduceOp op, const uint8_t *a, const uint8_t *b,
                uint8_t *out) {
    switch (t.kind) {
        case TypeInfo::SIGNED:
        case TypeInfo::UNSIGNED:
            StoreBits(out, t.bytes, RefInt(t, op, LoadBits(a, t.bytes), LoadBits(b, t.bytes)));
            return;
        case TypeInfo::FLOAT:
            if (t.bytes == 4) {
                float x, y;
                std::memcpy(&x, a, 4);
                std::memcpy(&y, b, 4);
                // Sum and product of two floats are exact in double, so one rounding to
                // float gives the correctly rounded float result.
                const float r = static_cast<float>(RefFloat(op, x, y));
                std::memcpy(out, &r, 4);
            } else {
                double x, y;
                std::memcpy(&x, a, 8);
                std::memcpy(&y, b, 8);
                const double r = RefFloat(op, x, y);
                std::memcpy(out, &r, 8);
            }
            return;
        case TypeInfo::HALF:
        case TypeInfo::BHALF: {
            const bool half = t.kind == TypeInfo::HALF;
            uint16_t x, y;
            std::memcpy(&x, a, 2);
            std::memcpy(&y, b, 2);
            const double dx = half ? DecodeHalf(x) : DecodeBhalf(x);
            const double dy = half ? DecodeHalf(y) : DecodeBhalf(y);
            // Through float32: the operation rounded to float first, then to 16 bits.
            const double viaFloat = static_cast<float>(RefFloat(op, dx, dy));
            const uint16_t r = (half ? Half() : Bhalf()).Round(viaFloat);
            std::memcpy(out, &r, 2);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Inputs: the type's edge values first, then random bit patterns.

std::vector<u128> EdgeBits(const TypeInfo &t) {
    const u128 m = Mask(t.bytes);
    switch (t.kind) {
        case TypeInfo::SIGNED:
        case TypeInfo::UNSIGNED: {
            const u128 top = static_cast<u128>(1) << (8 * t.bytes - 1);
            return {0, 1, 2, 3, m, m - 1, top, top - 1, top + 1, m >> 1, 0x5A & m};
        }
        case TypeInfo::FLOAT:
            if (t.bytes == 4) {
                return {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF,
                        0x00000001, 0x00800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x40490FDB};
            }
            return {0x0ULL,
                    0x8000000000000000ULL,
                    0x3FF0000000000000ULL,
                    0x7FEFFFFFFFFFFFFFULL,
                    0x1ULL,
                    0x7FF0000000000000ULL,
                    0xFFF0000000000000ULL,
                    0x7FF8000000000000ULL,
                    0x400921FB54442D18ULL};
        case TypeInfo::HALF:
            // zero, -zero, 1, -1, max, smallest subnormal, smallest normal, inf, -inf, NaN,
            // 1 + 1 ulp, 2048 (spacing 2 above it: sums land on ties).
            return {0x0000, 0x8000, 0x3C00, 0xBC00, 0x7BFF, 0x0001, 0x0400,
                    0x7C00, 0xFC00, 0x7E00, 0x3C01, 0x6800, 0x6801, 0x3555};
        case TypeInfo::BHALF:
            return {0x0000, 0x8000, 0x3F80, 0xBF80, 0x7F7F, 0x0001, 0x0080,
                    0x7F80, 0xFF80, 0x7FC0, 0x3F81, 0x4B00, 0x4B01, 0x3EAA};
    }
    return {};
}

struct Inputs {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    uint64_t count;
};

// Every pair of edge values, then random patterns, `extra` elements of them.
Inputs MakeInputs(const TypeInfo &t, uint64_t extra, uint32_t seed) {
    const std::vector<u128> edges = EdgeBits(t);
    Inputs in;
    in.count = edges.size() * edges.size() + extra;
    in.a.resize(in.count * t.bytes);
    in.b.resize(in.count * t.bytes);
    uint64_t i = 0;
    for (const u128 x : edges) {
        for (const u128 y : edges) {
            StoreBits(&in.a[i * t.bytes], t.bytes, x);
            StoreBits(&in.b[i * t.bytes], t.bytes, y);
            ++i;
        }
    }
    std::mt19937_64 rng(seed);
    for (; i < in.count; ++i) {
        const u128 x = (static_cast<u128>(rng()) << 64) | rng();
        const u128 y = (static_cast<u128>(rng()) << 64) | rng();
        StoreBits(&in.a[i * t.bytes], t.bytes, x & Mask(t.bytes));
        StoreBits(&in.b[i * t.bytes], t.bytes, y & Mask(t.bytes));
    }
    return in;
}

// Equal bit for bit, except that any NaN matches any NaN.
bool SameElement(const TypeInfo &t, const uint8_t *x, const uint8_t *y) {
    if (std::memcmp(x, y, t.bytes) == 0) {
        return true;
    }
    if (t.kind == TypeInfo::HALF || t.kind == TypeInfo::BHALF) {
        uint16_t hx, hy;
        std::memcpy(&hx, x, 2);
        std::memcpy(&hy, y, 2);
        const HalfTable &tab = t.kind == TypeInfo::HALF ? Half() : Bhalf();
        return tab.IsNan(hx) && tab.IsNan(hy);
    }
    if (t.kind == TypeInfo::FLOAT) {
        if (t.bytes == 4) {
            float fx, fy;
            std::memcpy(&fx, x, 4);
            std::memcpy(&fy, y, 4);
            return std::isnan(fx) && std::isnan(fy);
        }
        double dx, dy;
        std::memcpy(&dx, x, 8);
        std::memcpy(&dy, y, 8);
        return std::isnan(dx) && std::isnan(dy);
    }
    return false;
}

std::string Hex(const uint8_t *p, uint32_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = bytes; i-- > 0;) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The whole table: every operation over every type, out of place and in place on either
// side, on counts that leave vector tails of every length.
void CheckEveryOperationAndType();

// float16 and bfloat16 run through the processor's vector conversions where it has them and
// through the scalar loops otherwise: the table holds both against the reference.
TEST(Reduce, EveryOperationAndTypeMatchesTheScalarReference) {
    for (const bool vectors : {true, false}) {
        SCOPED_TRACE(vectors ? "vector half floats" : "scalar half floats");
        testing::UseHalfFloatVectors(vectors);
        CheckEveryOperationAndType();
    }
    testing::UseHalfFloatVectors(true);
}

// Every float16 and bfloat16 value against a spread of others, in place and out of place,
// with a tail the vector form leaves to the scalar one: both forms give the same bits (NaNs
// may differ only in their payload).
TEST(Reduce, HalfFloatVectorsMatchTheScalarLoopsOnEveryValue) {
    if (!testing::UseHalfFloatVectors(true)) {
        GTEST_SKIP() << "no vector conversions on this processor";
    }
    const uint64_t n = 0x10000 + 5;
    std::vector<uint16_t> a(n), b(n);
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = static_cast<uint16_t>(i);
        b[i] = static_cast<uint16_t>(i * 40503U + 0x3C00U);
    }
    for (const TypeInfo &t : TYPES) {
        if (t.kind != TypeInfo::HALF && t.kind != TypeInfo::BHALF) {
            continue;
        }
        for (const PelkReduceOp op : OPS) {
            SCOPED_TRACE(std::string(t.name) + " " + OP_NAMES[op]);
            std::vector<uint16_t> vec(n), scalar(n), inPlace = a;
            testing::UseHalfFloatVectors(true);
            ASSERT_EQ(Reduce(op, t.type, a.data(), b.data(), vec.data(), n), PELK_OK);
            ASSERT_EQ(Reduce(op, t.type, inPlace.data(), b.data(), inPlace.data(), n), PELK_OK);
            testing::UseHalfFloatVectors(false);
            ASSERT_EQ(Reduce(op, t.type, a.data(), b.data(), scalar.data(), n), PELK_OK);
            testing::UseHalfFloatVectors(true);
            int shown = 0;
            for (uint64_t i = 0; i < n && shown < 5; ++i) {
                for (const auto *got : {&vec, &inPlace}) {
                    const auto *g = reinterpret_cast<const uint8_t *>(&(*got)[i]);
                    if (!SameElement(t, g, reinterpret_cast<const uint8_t *>(&scalar[i]))) {
                        const auto *sa = reinterpret_cast<const uint8_t *>(&a[i]);
                        const auto *sb = reinterpret_cast<const uint8_t *>(&b[i]);
                        const auto *ss = reinterpret_cast<const uint8_t *>(&scalar[i]);
                        ADD_FAILURE() << "a=" << Hex(sa, 2) << " b=" << Hex(sb, 2) << " scalar "
                                      << Hex(ss, 2) << " vector " << Hex(g, 2);
                        ++shown;
                        break;
                    }
                }
            }
            ASSERT_EQ(shown, 0);
        }
    }
}

void CheckEveryOperationAndType() {
    for (const TypeInfo &t : TYPES) {
        for (const PelkReduceOp op : OPS) {
            SCOPED_TRACE(std::string(t.name) + " " + OP_NAMES[op]);
            ASSERT_TRUE(ReduceSupported(op, t.type));
            for (const uint64_t extra : {0ULL, 1ULL, 7ULL, 37ULL, 1000ULL}) {
                const Inputs in =
                    MakeInputs(t, extra, static_cast<uint32_t>(t.type * 31 + op + extra));
                std::vector<uint8_t> want(in.a.size());
                for (uint64_t i = 0; i < in.count; ++i) {
                    RefElement(t, op, &in.a[i * t.bytes], &in.b[i * t.bytes], &want[i * t.bytes]);
                }
                std::vector<uint8_t> out(in.a.size(), 0xEE);
                ASSERT_EQ(Reduce(op, t.type, in.a.data(), in.b.data(), out.data(), in.count),
                          PELK_OK);
                std::vector<uint8_t> left = in.a;  // out is a
                ASSERT_EQ(Reduce(op, t.type, left.data(), in.b.data(), left.data(), in.count),
                          PELK_OK);
                std::vector<uint8_t> right = in.b;  // out is b
                ASSERT_EQ(Reduce(op, t.type, in.a.data(), right.data(), right.data(), in.count),
                          PELK_OK);
                int shown = 0;
                for (uint64_t i = 0; i < in.count && shown < 5; ++i) {
                    const uint8_t *w = &want[i * t.bytes];
                    for (const auto *got : {&out, &left, &right}) {
                        const uint8_t *g = &(*got)[i * t.bytes];
                        if (!SameElement(t, g, w)) {
                            ADD_FAILURE()
                                << "element " << i << ": a=" << Hex(&in.a[i * t.bytes], t.bytes)
                                << " b=" << Hex(&in.b[i * t.bytes], t.bytes) << " want "
                                << Hex(w, t.bytes) << " got " << Hex(g, t.bytes);
                            ++shown;
                            break;
                        }
                    }
                }
                ASSERT_EQ(shown, 0);
            }
        }
    }
}

TEST(Reduce, HalfWidthConversionsRoundToNearestEven) {
    // Every float16 and bfloat16 value survives the trip through float.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const auto v = static_cast<uint16_t>(h);
        if (!Half().IsNan(v)) {
            EXPECT_EQ(FloatToFloat16(Float16ToFloat(v)), v);
            EXPECT_EQ(static_cast<double>(Float16ToFloat(v)), DecodeHalf(v));
        }
        if (!Bhalf().IsNan(v)) {
            EXPECT_EQ(FloatToBfloat16(Bfloat16ToFloat(v)), v);
        }
    }
    struct Case {
        float in;
        uint16_t half;
        uint16_t bhalf;
    };
    const Case cases[] = {
        {1.0f + 1.0f / 2048.0f, 0x3C00, 0x3F80},        // half-way to 1 + 2^-10: even (down)
        {1.0f + 3.0f / 2048.0f, 0x3C02, 0x3F80},        // half-way above an odd: up
        {65519.0f, 0x7BFF, 0x4780},                     // just below the rounding edge
        {65520.0f, 0x7C00, 0x4780},                     // the edge: to infinity
        {std::ldexp(1.0f, -25), 0x0000, 0x3300},        // half the smallest subnormal: even (0)
        {std::ldexp(3.0f, -25), 0x0002, 0x33C0},        // 1.5 subnormal steps: even (2)
        {1.0f + std::ldexp(1.0f, -8), 0x3C04, 0x3F80},  // bfloat16 tie: even (down)
        {1.0f + std::ldexp(3.0f, -8), 0x3C0C, 0x3F82},  // bfloat16 tie above an odd: up
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FloatToFloat16(c.in), c.half) << c.in;
        EXPECT_EQ(FloatToFloat16(-c.in), c.half | 0x8000) << c.in;
        EXPECT_EQ(FloatToBfloat16(c.in), c.bhalf) << c.in;
    }
}

TEST(Reduce, RefusesWhatItCannotReduce) {
    std::vector<uint8_t> a(64, 1), b(64, 2), out(64, 0xEE);
    const auto before = out;
    struct Case {
        PelkReduceOp op;
        PelkDataType type;
    };
    const Case refused[] = {
        {PELK_REDUCE_OP_RESERVED, PELK_DATA_TYPE_INT32},
        {static_cast<PelkReduceOp>(4), PELK_DATA_TYPE_INT32},
        {PELK_REDUCE_OP_SUM, PELK_DATA_TYPE_RESERVED},
        {PELK_REDUCE_OP_SUM, static_cast<PelkDataType>(13)},
        {PELK_REDUCE_OP_SUM, static_cast<PelkDataType>(-1)},
    };
    for (const Case &c : refused) {
        EXPECT_FALSE(ReduceSupported(c.op, c.type));
        EXPECT_EQ(Reduce(c.op, c.type, a.data(), b.data(), out.data(), 4), PELK_E_BAD_PARAM);
    }
    EXPECT_EQ(Reduce(PELK_REDUCE_OP_SUM, PELK_DATA_TYPE_INT8, nullptr, b.data(), out.data(), 4),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(Reduce(PELK_REDUCE_OP_SUM, PELK_DATA_TYPE_INT8, a.data(), b.data(), nullptr, 4),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(Reduce(PELK_REDUCE_OP_SUM, PELK_DATA_TYPE_INT8, nullptr, nullptr, nullptr, 0),
              PELK_OK);
    EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace coll
}  // namespace pelk
