/*
 * Registers streams for a callback task in a set that the mutex guards and that IsStreamRegistered
 * reads. CallbackRegStream first checks the call record and answers an armed fault before it
 * touches the set. The constructor and destructor only record themselves, and the constructor
 * builds its argument text only while recording is on.
 */
#include "infra/callback_task.h"

#include "infra_record.h"

namespace pelk {

PelkCallbackTask::PelkCallbackTask(int32_t devicePhyId, int32_t deviceLogicId,
                                   PelkDispatcher dispatcher, NICDeployment nicDeploy)
    : devicePhyId_(devicePhyId),
      deviceLogicId_(deviceLogicId),
      dispatcher_(dispatcher),
      nicDeploy_(nicDeploy) {
    infra_internal::RecordCall("PelkCallbackTask::PelkCallbackTask", [&] {
        return std::to_string(devicePhyId_) + ", " + std::to_string(deviceLogicId_) + ", " +
               (dispatcher_ == nullptr ? "null" : "dispatcher") + ", " + std::to_string(nicDeploy_);
    });
}

PelkCallbackTask::~PelkCallbackTask() {
    infra_internal::RecordCall("PelkCallbackTask::~PelkCallbackTask");
}

PelkResult PelkCallbackTask::CallbackRegStream(void *stream) {
    PelkResult ret = PELK_OK;
    // On every send and receive: nothing is formatted unless a test records calls.
    if (infra_internal::RecordFault(ret, "PelkCallbackTask::CallbackRegStream",
                                    [&] { return stream == nullptr ? "null" : "stream"; })) {
        return ret;
    }
    // Once the null stream is registered, later null registrations skip the lock. The release
    // store below pairs with this acquire load, so the fast path sees true only after the insert
    // has happened.
    if (stream == nullptr && nullRegistered_.load(std::memory_order_acquire)) {
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.insert(stream);
    if (stream == nullptr) {
        nullRegistered_.store(true, std::memory_order_release);
    }
    return PELK_OK;
}

bool PelkCallbackTask::IsStreamRegistered(void *stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.count(stream) != 0;
}

}  // namespace pelk
