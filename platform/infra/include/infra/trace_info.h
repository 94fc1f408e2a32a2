// Trace recorder of an operation-based communicator: keeps the most recent trace texts
// under its name (up to kMaxLines) for diagnostics.
#ifndef PELK_PLATFORM_INFRA_TRACE_INFO_H
#define PELK_PLATFORM_INFRA_TRACE_INFO_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {

enum KtraceOption : uint32_t {
    KTRACE_OPTION_SAVE = 0,   // keep the text
    KTRACE_OPTION_FLUSH = 1,  // keep the text and write every kept text to the log
};

class PelkTraceInfo {
public:
    static constexpr size_t kMaxLines = 1024;

    PelkTraceInfo() = default;
    ~PelkTraceInfo() = default;
    PelkTraceInfo(const PelkTraceInfo &) = delete;
    PelkTraceInfo &operator=(const PelkTraceInfo &) = delete;

    // Names the recorder.  0; 1 for an empty name.
    PelkResult Init(const std::string &name);
    // Forgets the kept texts.  0.
    PelkResult DeInit();
    // Keeps one text (the oldest is dropped beyond kMaxLines).  0; 7 before Init.
    PelkResult SaveTraceInfo(const std::string &text, KtraceOption option);

    std::string Name() const;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;
    bool initialized_ = false;       // guarded by mutex_
    std::string name_;               // guarded by mutex_
    std::deque<std::string> lines_;  // guarded by mutex_
};

}  // namespace pelk

#endif
