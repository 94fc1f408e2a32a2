// Row helpers of the embedding service: moves and clears of float rows (exported) and of
// 64-bit keys.  Up to 1024 bytes run as plain element loops from the first element to the
// last (so a move towards the start of an overlapping range is safe); larger ranges go
// to the bounded memory functions.
#ifndef PELK_ES_FLOAT_HIGH_SPEED_MOVE_H
#define PELK_ES_FLOAT_HIGH_SPEED_MOVE_H

#include <cstdint>

#include "pelk/pelk_result.h"

// Result of the helpers for a null pointer.
constexpr int32_t PELK_ROW_MOVE_NULL = 22;

// Moves `count` floats from src to dst: 0, 22 for a null pointer, else the code of the
// bounded move.
PELK_API int32_t FloatHighSpeedMove(float *dst, float *src, uint64_t count);

// Zeroes `count` floats at dst: 0, 22 for a null pointer, else the code of the bounded
// fill.
PELK_API int32_t FloatMemClear(float *dst, uint64_t count);

namespace pelk {

// FloatHighSpeedMove for 8-byte elements.
int32_t S64HighSpeedMove(int64_t *dst, const int64_t *src, uint64_t count);

}  // namespace pelk

#endif
