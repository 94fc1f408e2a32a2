/*
 * Keeps injected results per operation name in a mutex-guarded map. SetCoreFault arms a result or,
 * with times 0, removes it; TakeCoreFault answers with it and counts it down; ClearCoreFaults
 * drops all.
 */
#include "core_faults.h"

#include <map>
#include <mutex>

namespace pelk {
namespace core_internal {
namespace {

struct Fault {
    PelkResult result = PELK_OK;
    int remaining = 0;  // < 0: every call
};

struct Faults {
    std::mutex mutex;
    std::map<std::string, Fault> byOperation;  // guarded by mutex
};

Faults &GetFaults() {
    static Faults *faults = new Faults();  // never destroyed: used until exit
    return *faults;
}

}  // namespace

PelkResult TakeCoreFault(const char *operation) {
    Faults &f = GetFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.byOperation.empty()) {
        return PELK_OK;
    }
    auto it = f.byOperation.find(operation);
    if (it == f.byOperation.end()) {
        return PELK_OK;
    }
    const PelkResult result = it->second.result;
    // A positive count is used up and erased at 0: times 2 fails two calls, and the third gets
    // PELK_OK. A negative count is never erased.
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        f.byOperation.erase(it);
    }
    return result;
}

void SetCoreFault(const std::string &operation, PelkResult result, int times) {
    Faults &f = GetFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (times == 0) {
        f.byOperation.erase(operation);
        return;
    }
    f.byOperation[operation] = Fault{result, times};
}

void ClearCoreFaults() {
    Faults &f = GetFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.byOperation.clear();
}

}  // namespace core_internal
}  // namespace pelk
