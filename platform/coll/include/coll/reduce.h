// Element-wise reductions of the collective engine: sum, prod, max and min over every
// data type of the vocabulary (pelk/pelk_types.h).
//
// Integers wrap (two's complement, modulo 2^bits; int128 too).  float32 and float64
// follow IEEE arithmetic in their own precision; float16 and bfloat16 are widened to
// float32, combined there and rounded back to nearest, ties to even (overflow gives an
// infinity, a NaN stays a NaN).  max and min of floats give NaN when either input is
// NaN; otherwise the larger (smaller) input, and for two zeros of different sign the
// second input.
//
// The loops run over whole buffers with no per-element dispatch, so the compiler turns
// them into vector code.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_REDUCE_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_REDUCE_H

#include <cstdint>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {
namespace coll {

// True when `op` over `type` is one of the reductions of this unit (the four operations
// over the 13 data types; never for a reserved or unknown value).
bool ReduceSupported(PelkReduceOp op, PelkDataType type);

// out[i] = a[i] op b[i] for every i < count.  `out` may be `a` or `b` (in place);
// otherwise the buffers do not overlap.  0 on success; 1 (PELK_E_BAD_PARAM) for an
// operation or type without a reduction, or a null buffer with count > 0, and then
// `out` is not touched.
PelkResult Reduce(PelkReduceOp op, PelkDataType type, const void *a, const void *b, void *out,
                  uint64_t count);

// The conversions the half-width floats use (exposed for tests and for callers that
// stage such buffers themselves).
float Float16ToFloat(uint16_t h);
uint16_t FloatToFloat16(float f);  // round to nearest, ties to even
float Bfloat16ToFloat(uint16_t h);
uint16_t FloatToBfloat16(float f);  // round to nearest, ties to even

}  // namespace coll
}  // namespace pelk

#endif
