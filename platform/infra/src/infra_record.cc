#include "infra_record.h"

#include <atomic>
#include <map>
#include <mutex>

namespace infra_internal {
namespace {

constexpr size_t kMaxRecordedCalls = 8192;

struct Fault {
    PelkResult code;
    int remaining;  // < 0: every call
};

struct Record {
    std::mutex mutex;
    std::vector<std::string> calls;       // guarded by mutex; the oldest dropped beyond the cap
    std::map<std::string, Fault> faults;  // guarded by mutex
    std::atomic<bool> anyFault{false};
};

Record &GetRecord() {
    static Record *record = new Record();  // never freed: calls may come during exit
    return *record;
}

bool TakeFaultLocked(Record &r, const char *name, PelkResult &code) {
    auto it = r.faults.find(name);
    if (it == r.faults.end()) {
        return false;
    }
    code = it->second.code;
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        r.faults.erase(it);
        r.anyFault.store(!r.faults.empty(), std::memory_order_release);
    }
    return true;
}

}  // namespace

PelkResult RecordCall(const char *name, const std::string &args) {
    PelkResult code = PELK_OK;
    return RecordFault(code, name, args) ? code : PELK_OK;
}

bool RecordFault(PelkResult &code, const char *name, const std::string &args) {
    Record &r = GetRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.calls.size() >= kMaxRecordedCalls) {
        r.calls.erase(r.calls.begin());
    }
    r.calls.push_back(std::string(name) + "(" + args + ")");
    return r.anyFault.load(std::memory_order_acquire) && TakeFaultLocked(r, name, code);
}

bool CheckFault(PelkResult &code, const char *name) {
    Record &r = GetRecord();
    if (!r.anyFault.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    return TakeFaultLocked(r, name, code);
}

std::vector<std::string> RecordedCalls() {
    Record &r = GetRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls;
}

void ClearRecordedCalls() {
    Record &r = GetRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.clear();
}

void ArmFault(const std::string &name, PelkResult code, int times) {
    Record &r = GetRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (times == 0) {
        r.faults.erase(name);
    } else {
        r.faults[name] = Fault{code, times};
    }
    r.anyFault.store(!r.faults.empty(), std::memory_order_release);
}

void ClearFaults() {
    Record &r = GetRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
    r.anyFault.store(false, std::memory_order_release);
}

}  // namespace infra_internal
