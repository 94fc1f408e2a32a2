/*
 * Buffers named trace lines in memory. Init sets the name and marks the buffer ready,
 * SaveTraceInfo appends while ready and keeps at most kMaxLines by dropping the oldest, and the
 * flush option logs the whole buffer. DeInit clears lines and readiness; mutex_ guards all state.
 */
#include "infra/trace_info.h"

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult PelkTraceInfo::Init(const std::string &name) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkTraceInfo::Init", name)) {
        return ret;
    }
    if (name.empty()) {
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    initialized_ = true;
    return PELK_OK;
}

PelkResult PelkTraceInfo::DeInit() {
    // No fault can stop DeInit: it clears the buffer whatever RecordCall answers and then returns
    // that answer.
    PelkResult ret = infra_internal::RecordCall("PelkTraceInfo::DeInit");
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    initialized_ = false;
    return ret;
}

PelkResult PelkTraceInfo::SaveTraceInfo(const std::string &text, KtraceOption option) {
    PelkResult ret = PELK_OK;
    if (infra_internal::CheckFault(ret, "PelkTraceInfo::SaveTraceInfo")) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return PELK_E_NOT_READY;
    }
    if (lines_.size() >= kMaxLines) {
        lines_.pop_front();
    }
    lines_.push_back(text);
    if (option == KTRACE_OPTION_FLUSH) {
        // A flush logs every buffered line but keeps them, so a later flush logs them again.
        for (const auto &line : lines_) {
            PLAT_LOG(WLOG_INFO, "[Trace][%s]%s", name_.c_str(), line.c_str());
        }
    }
    return PELK_OK;
}

std::string PelkTraceInfo::Name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

std::vector<std::string> PelkTraceInfo::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(lines_.begin(), lines_.end());
}

}  // namespace pelk
