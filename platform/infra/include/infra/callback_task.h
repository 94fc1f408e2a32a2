// Callback task of a communicator: serves the host callbacks launched on the streams
// registered with it.  On this host the runtime runs a stream's callbacks on the
// stream's own thread, so registration records the stream and nothing more is needed.
#ifndef PELK_PLATFORM_INFRA_CALLBACK_TASK_H
#define PELK_PLATFORM_INFRA_CALLBACK_TASK_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "infra/dispatcher.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

class PelkCallbackTask {
public:
    PelkCallbackTask(int32_t devicePhyId, int32_t deviceLogicId, PelkDispatcher dispatcher,
                     NICDeployment nicDeploy);
    ~PelkCallbackTask();
    PelkCallbackTask(const PelkCallbackTask &) = delete;
    PelkCallbackTask &operator=(const PelkCallbackTask &) = delete;

    // Registers a stream (the null stream too); registering twice is harmless.  0.
    PelkResult CallbackRegStream(void *stream);

    bool IsStreamRegistered(void *stream) const;

private:
    const int32_t devicePhyId_;
    const int32_t deviceLogicId_;
    PelkDispatcher const dispatcher_;
    const NICDeployment nicDeploy_;
    mutable std::mutex mutex_;
    std::set<void *> streams_;  // guarded by mutex_
    // Set once the null stream is in streams_ (every host send and receive registers it):
    // its later registrations need no lock.
    std::atomic<bool> nullRegistered_{false};
};

}  // namespace pelk

#endif
