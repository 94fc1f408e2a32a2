// Queue-notify manager of a communicator: hands out the local notifies of a tag.
//
// The notifies of a tag are made on its first Alloc and handed out again, in the same
// order, by later ones (more are made when a later request asks for more).  The
// manager and every caller share them.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_QUEUE_NOTIFY_MANAGER_H
#define PELK_PLATFORM_INFRA_QUEUE_NOTIFY_MANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/local_notify.h"
#include "pelk/pelk_result.h"

namespace pelk {

enum NotifyLoadType : uint32_t {
    NOTIFY_LOAD_TYPE_HOST = 0,
    NOTIFY_LOAD_TYPE_DEVICE = 1,
};

class QueueNotifyManager {
public:
    QueueNotifyManager() = default;
    ~QueueNotifyManager() = default;
    QueueNotifyManager(const QueueNotifyManager &) = delete;
    QueueNotifyManager &operator=(const QueueNotifyManager &) = delete;

    // 0.
    PelkResult Init();

    // Makes `notifies` exactly notifyNum long, filled with the tag's first notifyNum
    // notifies.  0; 7 before Init; 1 for an empty tag.  On failure `notifies` is left.
    PelkResult Alloc(const std::string &tag, uint32_t notifyNum,
                     std::vector<std::shared_ptr<LocalNotify>> &notifies,
                     uint32_t loadType = NOTIFY_LOAD_TYPE_HOST);

    // Drops the manager's share of the tag's notifies; 0 also for an unknown tag.
    PelkResult Free(const std::string &tag);

private:
    std::mutex mutex_;
    bool initialized_ = false;  // guarded by mutex_
    std::map<std::string, std::vector<std::shared_ptr<LocalNotify>>>
        tagNotifies_;  // guarded by mutex_
};

}  // namespace pelk

#endif
