// The reduction unit's choice of loops, for the testing library.
#ifndef PELK_PLATFORM_COLL_SRC_REDUCE_PATHS_H
#define PELK_PLATFORM_COLL_SRC_REDUCE_PATHS_H

namespace pelk {
namespace coll {

// Lets float16 and bfloat16 reductions use the processor's vector conversions (true, the
// default) or only the scalar loops (false).  Returns whether the vector forms are in use
// after the call (false on a processor without them).
bool SetHalfFloatVectors(bool on);

}  // namespace coll
}  // namespace pelk

#endif
