// Local notify: a signal one stream posts and another waits for, inside one process.
//
// Post queues a signal on the stream; Wait queues, on its stream, a wait that ends
// when a signal has arrived (and consumes it).  On the null stream either runs at once
// on the calling thread.  A queued wait is bounded: it gives up after its time-out (or
// when the notify is destroyed) and logs an error.  The notify may be destroyed while
// work referring to it is still queued; that work then finds it aborted.
#ifndef PELK_PLATFORM_INFRA_LOCAL_NOTIFY_H
#define PELK_PLATFORM_INFRA_LOCAL_NOTIFY_H

#include <cstdint>
#include <memory>

#include "infra/dispatcher.h"
#include "infra/stream.h"
#include "pelk/pelk_result.h"

namespace pelk {

class LocalNotify {
public:
    // Wait time-out used when a wait is given -1 (seconds).
    static constexpr uint32_t kDefaultWaitTimeoutSec = 600;

    LocalNotify();
    ~LocalNotify();
    LocalNotify(const LocalNotify &) = delete;
    LocalNotify &operator=(const LocalNotify &) = delete;

    // Queues a signal.  0, or the runtime's result when the work cannot be queued.
    PelkResult Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage = -1);

    // Queues a wait for one signal; timeOutSec -1 (all bits) uses kDefaultWaitTimeoutSec.
    // On the null stream the wait runs now and answers 20 (PELK_E_RETRY) on time-out.
    PelkResult Wait(Stream &stream, PelkDispatcher dispatcher, int32_t stage = -1,
                    uint32_t timeOutSec = static_cast<uint32_t>(-1));

    // Number of the process's notifies, unique per object.
    uint64_t Id() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelk

#endif
