/*
 * Keeps one process-wide record of the algorithm contexts behind two atomic switches. While
 * recording is on, each context registers its address and gets an instance number, and each
 * recorded call is appended to the call list, checked against the injected faults and passed to an
 * optional hook. All shared State is reached under its one mutex. Hooks are copied under the mutex
 * and run after it is released, so a hook may call Calls, LiveCount or SetFault without
 * deadlocking.
 */
#include "alg_state.h"

#include <atomic>
#include <map>
#include <mutex>

#include "log/plat_log.h"

namespace pelk {
namespace alg_internal {
namespace {

// An injected result and how many more calls get it. A positive count drops by one per matching
// call, and the entry is erased when the count reaches zero.
struct Fault {
    PelkResult result = PELK_OK;
    int remaining = 0;  // < 0: every call
};

struct State {
    std::mutex mutex;
    uint64_t nextInstance = 1;                                // guarded by mutex
    std::map<const void *, uint64_t> live;                    // guarded by mutex
    std::vector<AlgCallRecord> calls;                         // guarded by mutex
    size_t useAfterDestroy = 0;                               // guarded by mutex
    std::map<std::string, Fault> faults;                      // guarded by mutex
    std::function<void(uint64_t, const std::string &)> hook;  // guarded by mutex
};

std::atomic<bool> g_recording{false};
std::atomic<bool> g_standIn{false};

State &GetState() {
    static State *state = new State();  // never destroyed: contexts may die at exit
    return *state;
}

}  // namespace

void EnableRecording(bool on) {
    g_recording.store(on);
}

bool RecordingEnabled() {
    return g_recording.load(std::memory_order_relaxed);
}

void SetStandIn(bool on) {
    g_standIn.store(on);
}

bool StandIn() {
    return g_standIn.load();
}

// Answers 0 while recording is off. Numbers start at 1, so 0 never names a registered context. The
// construction itself is recorded as a call named "PelkAlg" under the new number.
uint64_t RegisterInstance(const void *self) {
    if (!RecordingEnabled()) {
        return 0;
    }
    State &s = GetState();
    std::function<void(uint64_t, const std::string &)> hook;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        id = s.nextInstance++;
        s.live[self] = id;
        s.calls.push_back({id, "PelkAlg"});
        hook = s.hook;
    }
    if (hook) {
        hook(id, "PelkAlg");
    }
    return id;
}

void UnregisterInstance(const void *self) {
    if (!RecordingEnabled()) {
        return;
    }
    State &s = GetState();
    std::function<void(uint64_t, const std::string &)> hook;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.live.find(self);
        // An address that is not in the live map is counted as a use after destruction and leaves
        // no call record.
        if (it == s.live.end()) {
            ++s.useAfterDestroy;
            return;
        }
        id = it->second;
        s.live.erase(it);
        s.calls.push_back({id, "~PelkAlg"});
        hook = s.hook;
    }
    if (hook) {
        hook(id, "~PelkAlg");
    }
}

PelkResult RecordCall(const void *self, const char *operation) {
    if (!RecordingEnabled()) {
        return PELK_OK;
    }
    State &s = GetState();
    std::function<void(uint64_t, const std::string &)> hook;
    uint64_t id = 0;
    PelkResult result = PELK_OK;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.live.find(self);
        if (it == s.live.end()) {
            ++s.useAfterDestroy;
            PLAT_ERROR("[PelkAlg]%s called on an algorithm context that no longer exists",
                       operation);
            return PELK_E_INNER;
        }
        id = it->second;
        s.calls.push_back({id, operation});
        // The fault is looked up after the call is recorded, so a failed call still shows in
        // Calls. Example: SetFault("Broadcast", 20, 2) makes the next two Broadcast calls answer
        // 20 and the third answer 0. A negative count never reaches the erase, so it answers every
        // call until cleared.
        auto f = s.faults.find(operation);
        if (f != s.faults.end()) {
            result = f->second.result;
            if (f->second.remaining > 0 && --f->second.remaining == 0) {
                s.faults.erase(f);
            }
        }
        hook = s.hook;
    }
    if (hook) {
        hook(id, operation);
    }
    return result;
}

std::vector<AlgCallRecord> Calls() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

size_t LiveCount() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.live.size();
}

size_t UseAfterDestroyCount() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.useAfterDestroy;
}

void SetFault(const std::string &operation, PelkResult result, int times) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A count of zero removes the operation's fault. Any other count replaces an existing entry
    // and restarts its count.
    if (times == 0) {
        s.faults.erase(operation);
    } else {
        s.faults[operation] = Fault{result, times};
    }
}

void SetCallHook(std::function<void(uint64_t, const std::string &)> hook) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hook = std::move(hook);
}

// Clears calls, faults, the hook and the use counter, but keeps the live map and the instance
// counter. Contexts alive across a Reset stay known, and numbers keep rising. Both switches are
// left as they were.
void Reset() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.useAfterDestroy = 0;
    s.faults.clear();
    s.hook = nullptr;
}

}  // namespace alg_internal
}  // namespace pelk
