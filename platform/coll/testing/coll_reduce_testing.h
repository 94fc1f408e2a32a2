// Test control of the reduction unit: run float16 and bfloat16 through the scalar loops,
// to hold the vector forms against them.
#ifndef PELK_PLATFORM_COLL_TESTING_COLL_REDUCE_TESTING_H
#define PELK_PLATFORM_COLL_TESTING_COLL_REDUCE_TESTING_H

namespace pelk {
namespace coll {
namespace testing {

// Switches the vector forms of the half-width floats on or off; returns whether they are
// in use afterwards (false on a processor without them).
bool UseHalfFloatVectors(bool on);

}  // namespace testing
}  // namespace coll
}  // namespace pelk

#endif
