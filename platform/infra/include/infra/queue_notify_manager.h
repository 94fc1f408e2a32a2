// Queue-notify manager of a communicator: hands out local notifies for the requests of
// a tag.  Every Alloc makes new notifies; the caller owns them (shared), and they are
// released when the caller's last share goes.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_QUEUE_NOTIFY_MANAGER_H
#define PELK_PLATFORM_INFRA_QUEUE_NOTIFY_MANAGER_H

#include <cstdint>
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

    // Makes `notifies` exactly notifyNum long, filled with new notifies.  0; 7 before
    // Init; 1 for an empty tag; 2 when a notify cannot be made.  On failure `notifies` is
    // left as it was.
    PelkResult Alloc(const std::string &tag, uint32_t notifyNum,
                     std::vector<std::shared_ptr<LocalNotify>> &notifies,
                     uint32_t loadType = NOTIFY_LOAD_TYPE_HOST);

private:
    std::mutex mutex_;
    bool initialized_ = false;  // guarded by mutex_
};

}  // namespace pelk

#endif
