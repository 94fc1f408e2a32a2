// Record of a stand-in library's calls and its named fault switches.  Each stand-in
// library owns one CallRecord of its own; its test-only controls read and arm it.
// Recording is off until a test turns it on; fault switches work either way.
#ifndef PELK_PLATFORM_TESTKIT_INCLUDE_TESTKIT_CALL_RECORD_H
#define PELK_PLATFORM_TESTKIT_INCLUDE_TESTKIT_CALL_RECORD_H

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {

class CallRecord {
public:
    // Appends "name(args)" to the record while recording (the oldest call is dropped
    // beyond the cap), then answers the fault code armed for `name` (consuming one use
    // of it), or 0 when none is armed.
    PelkResult Call(const char *name, const std::string &args);

    // Appends "name(args)" to the record while recording.  When a fault is armed for
    // `name` (one use of it is consumed), sets `code` to the fault's code and answers
    // true; otherwise answers false and leaves `code` alone.
    bool Fault(PelkResult &code, const char *name, const std::string &args);

    // The same check without recording a call.
    bool Check(PelkResult &code, const char *name);

    // Whether calls are recorded: callers test it before they format a call's arguments.
    bool Recording() const { return recording_.load(std::memory_order_relaxed); }
    void SetRecording(bool on);

    // A copy of the recorded calls, oldest first.
    std::vector<std::string> Calls();
    void ClearCalls();

    // Arms `name` to fail with `code` for `times` calls (< 0: every call; 0: disarms),
    // once the `after` calls before them went through.
    void Arm(const std::string &name, PelkResult code, int times, int after = 0);
    void ClearFaults();

private:
    struct Armed {
        PelkResult code;
        int remaining;  // < 0: every call
        int passing;    // calls that still go through first
    };

    bool TakeFaultLocked(const char *name, PelkResult &code);

    std::mutex mutex_;
    std::deque<std::string> calls_;        // guarded by mutex_; bounded, oldest first
    std::map<std::string, Armed> faults_;  // guarded by mutex_
    std::atomic<bool> anyFault_{false};
    std::atomic<bool> recording_{false};
};

}  // namespace pelk

#endif
