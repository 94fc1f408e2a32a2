#include "coll_reduce_testing.h"

#include "reduce_paths.h"

namespace pelk {
namespace coll {
namespace testing {

bool UseHalfFloatVectors(bool on) {
    return SetHalfFloatVectors(on);
}

}  // namespace testing
}  // namespace coll
}  // namespace pelk
