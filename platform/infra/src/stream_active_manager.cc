/*
 * Tracks which streams are active on each logical device. GetInstance gives one manager per device
 * id, Init marks it ready, StreamActive records activeStream with streamPtr, and StreamsUnactive
 * drops the entries of the given streams. Each manager's mutex_ guards its flag and map.
 */
#include "infra/stream_active_manager.h"

#include <map>
#include <memory>

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

StreamActiveManager &StreamActiveManager::GetInstance(int32_t deviceLogicId) {
    // The registry and its mutex are allocated on the heap and never freed, so lookups stay valid
    // during static destruction. A manager is created on the first request for its id and reused
    // afterwards.
    static std::mutex *mutex = new std::mutex();  // never freed, as the managers
    static auto *managers = new std::map<int32_t, StreamActiveManager *>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = managers->find(deviceLogicId);
    if (it == managers->end()) {
        it = managers->emplace(deviceLogicId, new StreamActiveManager(deviceLogicId)).first;
    }
    return *it->second;
}

PelkResult StreamActiveManager::Init() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "StreamActiveManager::Init",
                                    std::to_string(deviceLogicId_))) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    return PELK_OK;
}

PelkResult StreamActiveManager::StreamActive(void *activeStream, void *streamPtr) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "StreamActiveManager::StreamActive",
                                    std::to_string(deviceLogicId_))) {
        return ret;
    }
    if (activeStream == nullptr) {
        // A null activeStream is refused before the readiness check, so it answers PELK_E_PTR even
        // before Init.
        return PELK_E_PTR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        PLAT_LOG(WLOG_ERROR, "[StreamActiveManager]device[%d] activation before Init",
                 deviceLogicId_);
        return PELK_E_NOT_READY;
    }
    // Activating the same stream again overwrites the earlier pairing; a null streamPtr is stored
    // as given.
    activeOn_[activeStream] = streamPtr;
    return PELK_OK;
}

PelkResult StreamActiveManager::StreamsUnactive(const std::vector<Stream> &streams) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(
            ret, "StreamActiveManager::StreamsUnactive",
            std::to_string(deviceLogicId_) + ", " + std::to_string(streams.size()))) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // erase skips streams that were never activated, and this loop runs even before Init.
    for (const auto &s : streams) {
        activeOn_.erase(s.ptr());
    }
    return PELK_OK;
}

bool StreamActiveManager::IsActive(void *stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activeOn_.count(stream) != 0;
}

size_t StreamActiveManager::ActiveCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activeOn_.size();
}

}  // namespace pelk
