// Stream activation of a logical device: which sub-streams are activated on which main
// stream.  One manager per logical device, alive until exit.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_STREAM_ACTIVE_MANAGER_H
#define PELK_PLATFORM_INFRA_STREAM_ACTIVE_MANAGER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "infra/stream.h"
#include "pelk/pelk_result.h"

namespace pelk {

class StreamActiveManager {
public:
    // The manager of the device; never fails.
    static StreamActiveManager &GetInstance(int32_t deviceLogicId);

    // 0; a second Init changes nothing.
    PelkResult Init();

    // Activates activeStream on streamPtr.  0; 2 for a null activeStream; 7 before Init.
    PelkResult StreamActive(void *activeStream, void *streamPtr);

    // Deactivates each stream of the list; a stream that is not active is skipped.  0.
    PelkResult StreamsUnactive(const std::vector<Stream> &streams);

    bool IsActive(void *stream) const;
    size_t ActiveCount() const;

    StreamActiveManager(const StreamActiveManager &) = delete;
    StreamActiveManager &operator=(const StreamActiveManager &) = delete;

private:
    explicit StreamActiveManager(int32_t deviceLogicId) : deviceLogicId_(deviceLogicId) {}
    ~StreamActiveManager() = default;

    const int32_t deviceLogicId_;
    mutable std::mutex mutex_;
    bool initialized_ = false;           // guarded by mutex_
    std::map<void *, void *> activeOn_;  // guarded by mutex_: sub-stream -> main stream
};

}  // namespace pelk

#endif
