// Test seams of the collective engine: points at which a test may hold a rank's thread,
// so that a slow or stopped rank can be placed exactly where a race needs it.  Production
// code only passes them (one relaxed load when no test set a hook); the controls live in
// testing/coll_testing.
#ifndef PELK_PLATFORM_COLL_SRC_COLL_HOOKS_H
#define PELK_PLATFORM_COLL_SRC_COLL_HOOKS_H

#include <atomic>
#include <functional>

namespace pelk {
namespace coll {
namespace hooks {

enum Point : int {
    // A reader of a staging area whose wait found nothing yet, before it looks at its
    // writer (the area's state, the writer's connection).
    READER_LOOKS_AT_WRITER = 1,
    // A gather's writer past its last check of the root's abort, before it claims the
    // root's range and writes its block there.
    WRITER_BEFORE_WRITE = 2,
};

using Hook = std::function<void(Point point)>;
// Replaces the hook (empty: none).  The hook runs on the thread that passes the point.
void SetHook(Hook hook);

extern std::atomic<bool> g_hookSet;
void RunHookSlow(Point point);
inline void Pass(Point point) {
    if (g_hookSet.load(std::memory_order_relaxed)) {
        RunHookSlow(point);
    }
}

}  // namespace hooks
}  // namespace coll
}  // namespace pelk

#endif
