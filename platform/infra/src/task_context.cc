/*
 * Keeps a process-wide table of open task contexts keyed by dispatcher and stream handle. InitTask
 * opens a context and stores its key text, LaunchTask closes it, and OpenTaskKey reads the key of
 * an open one. Calls must pair for each dispatcher and stream: a second InitTask without
 * LaunchTask, or a LaunchTask without InitTask, is refused.
 */
#include "infra/task_context.h"

#include <map>
#include <mutex>
#include <utility>

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {
namespace {

using ContextKey = std::pair<PelkDispatcher, void *>;  // (dispatcher, stream handle)

struct Contexts {
    std::mutex mutex;
    std::map<ContextKey, std::string> open;  // guarded by mutex: key text of each context
};

Contexts &GetContexts() {
    static Contexts *c = new Contexts();  // never freed: calls may come during exit
    return *c;
}

}  // namespace

PelkResult InitTask(PelkDispatcher dispatcher, Stream &stream, bool isBlocking,
                    const std::string &key) {
    (void)isBlocking;
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "InitTask", key)) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    Contexts &c = GetContexts();
    std::lock_guard<std::mutex> lock(c.mutex);
    // emplace keeps the existing entry on a duplicate key, so the first context's key text
    // survives the refused call.
    if (!c.open.emplace(ContextKey{dispatcher, stream.ptr()}, key).second) {
        PLAT_LOG(WLOG_ERROR, "[InitTask]stream[%d] has an open task context", stream.id());
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult LaunchTask(PelkDispatcher dispatcher, Stream &stream) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "LaunchTask")) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    Contexts &c = GetContexts();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.open.erase(ContextKey{dispatcher, stream.ptr()}) == 0) {
        PLAT_LOG(WLOG_ERROR, "[LaunchTask]stream[%d] has no open task context", stream.id());
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

bool OpenTaskKey(PelkDispatcher dispatcher, const Stream &stream, std::string &key) {
    Contexts &c = GetContexts();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.open.find(ContextKey{dispatcher, stream.ptr()});
    // A null dispatcher is not rejected here; it only finds no entry.
    if (it == c.open.end()) {
        return false;
    }
    key = it->second;
    return true;
}

}  // namespace pelk
