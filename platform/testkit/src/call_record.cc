/*
 * Records calls by name and injects armed failure codes into them for tests. Call and Fault append
 * "name(args)" to a bounded log while recording is on, then consult the faults armed per name by
 * Arm. The atomic anyFault_ mirrors whether any fault is armed, so Check skips the mutex when none
 * is. One mutex guards both the log and the fault map.
 */
#include "testkit/call_record.h"

namespace pelk {
namespace {

// Once full, each new call drops the oldest entry.
constexpr size_t kMaxRecordedCalls = 8192;

}  // namespace

// Caller must hold mutex_. Example: Arm(n, c, 2, 1) lets one call pass, fails the next two, then
// erases the entry. A non-positive remaining never expires.
bool CallRecord::TakeFaultLocked(const char *name, PelkResult &code) {
    auto it = faults_.find(name);
    if (it == faults_.end()) {
        return false;
    }
    if (it->second.passing > 0) {
        --it->second.passing;
        return false;
    }
    code = it->second.code;
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        faults_.erase(it);
        anyFault_.store(!faults_.empty(), std::memory_order_release);
    }
    return true;
}

PelkResult CallRecord::Call(const char *name, const std::string &args) {
    PelkResult code = PELK_OK;
    return Fault(code, name, args) ? code : PELK_OK;
}

bool CallRecord::Fault(PelkResult &code, const char *name, const std::string &args) {
    // Without recording, no line is built and the lock is taken only while faults are armed.
    if (!Recording()) {
        return Check(code, name);
    }
    std::string line = std::string(name) + "(" + args + ")";
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.size() >= kMaxRecordedCalls) {
        calls_.pop_front();
    }
    calls_.push_back(std::move(line));
    return anyFault_.load(std::memory_order_acquire) && TakeFaultLocked(name, code);
}

bool CallRecord::Check(PelkResult &code, const char *name) {
    if (!anyFault_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeFaultLocked(name, code);
}

void CallRecord::SetRecording(bool on) {
    recording_.store(on, std::memory_order_relaxed);
}

std::vector<std::string> CallRecord::Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(calls_.begin(), calls_.end());
}

void CallRecord::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void CallRecord::Arm(const std::string &name, PelkResult code, int times, int after) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero times disarms; a negative after counts as zero.
    if (times == 0) {
        faults_.erase(name);
    } else {
        faults_[name] = Armed{code, times, after > 0 ? after : 0};
    }
    anyFault_.store(!faults_.empty(), std::memory_order_release);
}

void CallRecord::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    anyFault_.store(false, std::memory_order_release);
}

}  // namespace pelk
