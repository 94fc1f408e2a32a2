/*
 * Forwards test controls to the engine, wrapping a hook so engine points map to the public Point
 * values.
 */
#include "coll_testing/coll_testing.h"

#include "coll_grace.h"
#include "coll_hooks.h"

namespace coll_testing {

namespace hooks = pelk::coll::hooks;

void SetHook(std::function<void(Point point)> hook) {
    // An empty function clears the hook rather than being wrapped.
    if (!hook) {
        hooks::SetHook(nullptr);
        return;
    }
    hooks::SetHook([hook = std::move(hook)](hooks::Point p) {
        // Any other engine point reports as WRITER_BEFORE_WRITE.
        hook(p == hooks::READER_LOOKS_AT_WRITER ? Point::READER_LOOKS_AT_WRITER
                                                : Point::WRITER_BEFORE_WRITE);
    });
}

void ClearHook() {
    hooks::SetHook(nullptr);
}

}  // namespace coll_testing

namespace coll_testing {

void SetPollGraceUs(int64_t us) {
    pelk::coll::SetPollGraceUs(us);
}

}  // namespace coll_testing
