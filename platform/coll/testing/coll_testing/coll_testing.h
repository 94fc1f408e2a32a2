// Test-only controls of the collective engine: a hook that runs on a rank's thread at
// the engine's test points, to hold it there (sleep, or stop the process) exactly where
// a race needs a slow rank; and the grace period of a caller's polling.
#ifndef PELK_PLATFORM_COLL_TESTING_COLL_TESTING_H
#define PELK_PLATFORM_COLL_TESTING_COLL_TESTING_H

#include <cstdint>
#include <functional>

namespace coll_testing {

enum class Point {
    // A reader of a broadcast's staging area whose wait found nothing yet, before it
    // looks at its writer.
    READER_LOOKS_AT_WRITER,
    // A gather's writer past its last check of the root's abort, before it claims the
    // root's range and writes its block into the root's output.
    WRITER_BEFORE_WRITE,
};

// Runs `hook` at every test point the process passes, on the passing thread (empty:
// none).  Set it before the ranks run, or while none passes a point.
void SetHook(std::function<void(Point point)> hook);
void ClearHook();

// How long a caller's wires stay polled after its operation ended, in microseconds (0:
// handed back as every operation ends; negative: the built-in period).  Set it before
// the ranks run.
void SetPollGraceUs(int64_t us);

}  // namespace coll_testing

#endif
