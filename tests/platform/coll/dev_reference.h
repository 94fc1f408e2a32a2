// Inputs and reference results of the device collectives' tests.
//
// Element i of rank r's input is a small integer (Value) written in the element type, so
// that every partial result of a sum, product, maximum or minimum over up to 8 ranks is
// exactly representable in every type: the reference is then byte-exact for floats too.
#ifndef PELK_TESTS_PLATFORM_COLL_DEV_REFERENCE_H
#define PELK_TESTS_PLATFORM_COLL_DEV_REFERENCE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "coll/reduce.h"
#include "harness/sanitizer.h"
#include "pelk/pelk_types.h"

namespace dev_ref {

// Under a sanitizer the tests run smaller matrices (the same cases, fewer large ones).
constexpr bool SANITIZED = pelk_test::UNDER_SANITIZER;

// In [-3, 3] but never 0 (a product with a zero would need the sign of a float zero);
// depends on the rank, the element and a seed.
// The types a sanitized run keeps: one integer, one half-width and one full float.
inline bool SanitizedType(PelkDataType t) {
    return t == PELK_DATA_TYPE_INT32 || t == PELK_DATA_TYPE_BFLOAT16 || t == PELK_DATA_TYPE_FLOAT32;
}

inline int64_t Value(uint32_t rank, uint64_t i, uint32_t seed) {
    const int64_t v = static_cast<int64_t>((i * 7 + rank * 13 + seed * 5 + (i >> 7)) % 6) - 3;
    return v >= 0 ? v + 1 : v;
}

inline void Put(PelkDataType type, int64_t v, void *at) {
    switch (type) {
        case PELK_DATA_TYPE_FLOAT16: {
            const uint16_t h = pelk::coll::FloatToFloat16(static_cast<float>(v));
            std::memcpy(at, &h, 2);
            return;
        }
        case PELK_DATA_TYPE_BFLOAT16: {
            const uint16_t h = pelk::coll::FloatToBfloat16(static_cast<float>(v));
            std::memcpy(at, &h, 2);
            return;
        }
        case PELK_DATA_TYPE_FLOAT32: {
            const float f = static_cast<float>(v);
            std::memcpy(at, &f, 4);
            return;
        }
        case PELK_DATA_TYPE_FLOAT64: {
            const double d = static_cast<double>(v);
            std::memcpy(at, &d, 8);
            return;
        }
        case PELK_DATA_TYPE_INT128: {
            const __int128 w = v;
            std::memcpy(at, &w, 16);
            return;
        }
        default:
            // Integers: the low bytes of the two's complement value (wraps like the type).
            std::memcpy(at, &v, PelkDataTypeSize(type));
            return;
    }
}

// Elements [first, first + count) of rank's input.
inline std::vector<char> InputSlice(PelkDataType type, uint32_t rank, uint64_t first,
                                    uint64_t count, uint32_t seed) {
    const uint32_t size = PelkDataTypeSize(type);
    std::vector<char> out(count * size);
    for (uint64_t i = 0; i < count; ++i) {
        Put(type, Value(rank, first + i, seed), out.data() + i * size);
    }
    return out;
}

inline std::vector<char> Input(PelkDataType type, uint32_t rank, uint64_t count, uint32_t seed) {
    return InputSlice(type, rank, 0, count, seed);
}

// The combination of element i over `ranks` ranks (ranks 0 .. ranks - 1), as an integer;
// integer types wrap when it is written (Put).
inline int64_t Combined(PelkReduceOp op, uint32_t ranks, uint64_t i, uint32_t seed,
                        const std::vector<uint32_t> &members = {}) {
    auto rankAt = [&](uint32_t k) { return members.empty() ? k : members[k]; };
    int64_t acc = Value(rankAt(0), i, seed);
    for (uint32_t k = 1; k < ranks; ++k) {
        const int64_t v = Value(rankAt(k), i, seed);
        switch (op) {
            case PELK_REDUCE_OP_SUM:
                acc += v;
                break;
            case PELK_REDUCE_OP_PROD:
                acc *= v;
                break;
            case PELK_REDUCE_OP_MAX:
                acc = v > acc ? v : acc;
                break;
            default:
                acc = v < acc ? v : acc;
                break;
        }
    }
    return acc;
}

// The expected result of elements [first, first + count) of a reduction.
inline std::vector<char> Reduced(PelkDataType type, PelkReduceOp op, uint32_t ranks, uint64_t first,
                                 uint64_t count, uint32_t seed,
                                 const std::vector<uint32_t> &members = {}) {
    const uint32_t size = PelkDataTypeSize(type);
    std::vector<char> out(count * size);
    for (uint64_t i = 0; i < count; ++i) {
        Put(type, Combined(op, ranks, first + i, seed, members), out.data() + i * size);
    }
    return out;
}

}  // namespace dev_ref

#endif
