/*
 * Wraps a runtime stream handle. One constructor adopts an existing handle without owning it; the
 * other creates a stream and shares ownership, so the last copy destroys it.
 */
#include "infra/stream.h"

#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {

Stream::Stream(void *handle, bool isMainStream) : handle_(handle), isMainStream_(isMainStream) {}

Stream::Stream(StreamType type, bool isMainStream) : isMainStream_(isMainStream) {
    void *handle = nullptr;
    PelkResult ret = orlaStreamCreate(&handle, static_cast<int32_t>(type));
    // A failed create only logs: nothing is owned and handle_ is never assigned.
    if (ret != PELK_OK || handle == nullptr) {
        PLAT_LOG(WLOG_ERROR, "[Stream]create stream of type[%d] failed, ret[%d]",
                 static_cast<int32_t>(type), ret);
        return;
    }
    owned_ = std::shared_ptr<void>(handle, [](void *h) { orlaStreamDestroy(h); });
    handle_ = handle;
}

int32_t Stream::id() const {
    int32_t id = 0;
    (void)orlaGetStreamId(handle_, id);
    return id;
}

}  // namespace pelk
