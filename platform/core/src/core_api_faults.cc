/*
 * Keeps process-wide fault switches, call counters, rendezvous points and a fixed algorithm-type
 * answer, all in one State guarded by one mutex. Take counts every call and consumes an armed
 * repetition. Rendezvous holds callers until the armed number of parties arrive. Arm,
 * ArmRendezvous, FixAlgType and ClearAll change what those calls return.
 */
#include "core_api_faults.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pelk {
namespace core_faults {

namespace {

struct Armed {
    PelkResult code = PELK_OK;
    uint32_t times = 0;
};

struct State {
    std::mutex mutex;
    // Looked up by the caller's text as it is (std::less<>): counting a call makes no
    // string once its site has an entry.
    std::map<std::string, Armed, std::less<>> armed;     // guarded by mutex
    std::map<std::string, uint32_t, std::less<>> calls;  // guarded by mutex
    std::condition_variable arrived;
    std::map<std::string, uint32_t> rendezvous;  // guarded by mutex: parties still awaited
    bool algTypeFixed = false;                   // guarded by mutex
    TagAlgType algType;                          // guarded by mutex
};

State &GetState() {
    static State *s = new State();  // never freed: asked from exit paths too
    return *s;
}

}  // namespace

PelkResult Take(const char *site) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string_view name(site);
    // Only the first call of a site allocates its key; later calls find it through the transparent
    // comparator, using the string_view.
    auto counted = s.calls.find(name);
    if (counted == s.calls.end()) {
        counted = s.calls.emplace(std::string(name), 0U).first;
    }
    ++counted->second;
    auto it = s.armed.find(name);
    // Every call is counted, armed or not. A site armed with times 2 answers its code twice, then
    // PELK_OK, while its entry stays with times 0.
    if (it == s.armed.end() || it->second.times == 0) {
        return PELK_OK;
    }
    --it->second.times;
    return it->second.code;
}

void Rendezvous(const char *site) {
    State &s = GetState();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.rendezvous.find(site);
    if (it == s.rendezvous.end() || it->second == 0) {
        return;
    }
    // With parties 2, the first caller drops the count to 1 and waits, and the second drops it to
    // 0 and wakes the first. A waiter returns after five seconds even if others never come, and
    // callers arriving after the count reached 0 pass at once.
    if (--it->second == 0) {
        s.arrived.notify_all();
        return;
    }
    const std::string key = site;
    s.arrived.wait_for(lock, std::chrono::seconds(5),
                       [&s, &key] { return s.rendezvous[key] == 0; });
}

void ArmRendezvous(const std::string &site, uint32_t parties) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rendezvous[site] = parties;
}

void Arm(const std::string &site, PelkResult code, uint32_t times) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed[site] = Armed{code, times};
}

void ClearAll() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed.clear();
    s.calls.clear();
    s.rendezvous.clear();
    s.algTypeFixed = false;
    // Waking the waiters lets them re-check; with the map cleared, their predicate reads 0 and
    // they return.
    s.arrived.notify_all();
}

uint32_t Calls(const std::string &site) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.calls.find(site);
    return it == s.calls.end() ? 0 : it->second;
}

void FixAlgType(const TagAlgType *algType) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // FixAlgType(nullptr) clears the flag but keeps the old value; FixedAlgType then leaves its
    // argument untouched.
    s.algTypeFixed = algType != nullptr;
    if (algType != nullptr) {
        s.algType = *algType;
    }
}

bool FixedAlgType(TagAlgType &algType) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.algTypeFixed) {
        algType = s.algType;
    }
    return s.algTypeFixed;
}

}  // namespace core_faults
}  // namespace pelk
