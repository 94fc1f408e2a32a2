/*
 * Holds the process-wide switches tests use to steer the fabric: call recording, park time,
 * reference thresholds, refusal flags, a link-build hook, a half-read hook and counted fault
 * injections. Single switches are lone atomics read with relaxed loads; everything else sits in a
 * leaked State behind one mutex. Hooks are stored as shared_ptr and copied out under the lock, so
 * they run unlocked and may sleep while a test replaces them. Each counted override fires for the
 * given number of Take calls and then disarms itself.
 */
#include "net/net_hooks.h"

#include <memory>
#include <mutex>

namespace pelk {
namespace fabric {
namespace hooks {
namespace {

struct State {
    // Read without the mutex by Recording, so FABRIC_RECORD skips building its line while
    // recording is off.
    std::atomic<bool> recording{false};
    std::atomic<int> parkMs{10000};
    // Mirrors buildHook != nullptr so RunLinkBuildHook skips the mutex on every build while no
    // hook is set.
    std::atomic<bool> hasBuildHook{false};
    std::atomic<uint64_t> halfReadMin{~0ULL};  // no hook: no payload is that large
    std::mutex mutex;
    std::vector<std::string> calls;              // guarded by mutex
    std::shared_ptr<LinkBuildHook> buildHook;    // guarded by mutex
    std::shared_ptr<HalfReadHook> halfReadHook;  // guarded by mutex
    std::string exportText;                      // guarded by mutex
    // Each count is the number of Take calls still to answer the override; 0 means disarmed.
    int exportTextUses = 0;                      // guarded by mutex
    PelkResult regMrFault = PELK_OK;             // guarded by mutex
    int regMrFaultUses = 0;                      // guarded by mutex
    PelkResult testFault = PELK_OK;              // guarded by mutex
    int testFaultUses = 0;                       // guarded by mutex
};

State &GetState() {
    static State *s = new State();  // never destroyed: read during exit
    return *s;
}

}  // namespace

bool Recording() {
    return GetState().recording.load(std::memory_order_relaxed);
}

void RecordCall(const std::string &line) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again under the mutex, so a line whose recording stopped before the lock was taken
    // is dropped.
    if (s.recording.load()) {
        s.calls.push_back(line);
    }
}

void StartRecording() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Cleared before the flag is set, under the lock RecordCall takes, so a new recording never
    // starts with lines of an earlier one.
    s.calls.clear();
    s.recording.store(true);
}

void StopRecording() {
    // Not under the mutex, so a RecordCall already holding it may still add its line.
    GetState().recording.store(false);
}

std::vector<std::string> RecordedCalls() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void ClearRecordedCalls() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

int ParkTimeMs() {
    return GetState().parkMs.load();
}

void SetParkTimeMs(int ms) {
    GetState().parkMs.store(ms);
}

namespace {
std::atomic<bool> g_refuseDoorbells{false};
std::atomic<bool> g_refuseReferenceReads{false};
std::atomic<bool> g_refuseReferenceCopies{false};
std::atomic<uint64_t> g_referenceMin{REFERENCE_OFF};
std::atomic<uint64_t> g_arenaReferenceMin{ARENA_REFERENCE_MIN};
}  // namespace

uint64_t ReferenceMinBytes() {
    return g_referenceMin.load(std::memory_order_relaxed);
}

void SetReferenceMinBytes(uint64_t bytes) {
    g_referenceMin.store(bytes);
}

uint64_t ArenaReferenceMinBytes() {
    return g_arenaReferenceMin.load(std::memory_order_relaxed);
}

void SetArenaReferenceMinBytes(uint64_t bytes) {
    g_arenaReferenceMin.store(bytes);
}

bool RefuseReferenceReads() {
    return g_refuseReferenceReads.load(std::memory_order_relaxed);
}

void SetRefuseReferenceReads(bool on) {
    g_refuseReferenceReads.store(on);
}

bool RefuseDoorbells() {
    return g_refuseDoorbells.load(std::memory_order_relaxed);
}

void SetRefuseDoorbells(bool on) {
    g_refuseDoorbells.store(on);
}

bool RefuseReferenceCopies() {
    return g_refuseReferenceCopies.load(std::memory_order_relaxed);
}

void SetRefuseReferenceCopies(bool on) {
    g_refuseReferenceCopies.store(on);
}

void SetLinkBuildHook(LinkBuildHook hook) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty function clears the hook, leaving a null pointer rather than a wrapper that would
    // throw when called.
    s.buildHook = hook ? std::make_shared<LinkBuildHook>(std::move(hook)) : nullptr;
    s.hasBuildHook.store(s.buildHook != nullptr);
}

PelkResult RunLinkBuildHook(const LinkBuildInfo &info) {
    State &s = GetState();
    if (!s.hasBuildHook.load()) {
        return PELK_OK;
    }
    std::shared_ptr<LinkBuildHook> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied out so the hook runs without the mutex, and a concurrent SetLinkBuildHook can
        // swap the pointer while this call keeps its own reference alive.
        hook = s.buildHook;
    }
    // The flag may be stale when a hook was cleared in between; the null test then answers
    // PELK_OK.
    return hook == nullptr ? PELK_OK : (*hook)(info);
}

void SetHalfReadHook(uint64_t minBytes, HalfReadHook hook) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.halfReadHook = hook ? std::make_shared<HalfReadHook>(std::move(hook)) : nullptr;
    // Clearing the hook resets the threshold whatever minBytes says. Example:
    // SetHalfReadHook(1024, h) makes HasHalfReadHook(1023) false and HasHalfReadHook(1024) true.
    s.halfReadMin.store(s.halfReadHook != nullptr ? minBytes : ~0ULL);
}

bool HasHalfReadHook(uint64_t size) {
    return size >= GetState().halfReadMin.load(std::memory_order_relaxed);
}

void RunHalfReadHook(uint64_t size) {
    State &s = GetState();
    std::shared_ptr<HalfReadHook> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hook = s.halfReadHook;
    }
    // There is no size test here; the size is only handed to the hook.
    if (hook != nullptr) {
        (*hook)(size);
    }
}

void SetExportTextOverride(const std::string &text, int times) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.exportText = text;
    // A negative count disarms like 0. Example: with times 2, two Take calls answer true and fill
    // the text, the third answers false.
    s.exportTextUses = times > 0 ? times : 0;
}

bool TakeExportTextOverride(std::string &text) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.exportTextUses == 0) {
        return false;
    }
    --s.exportTextUses;
    // The caller's text stays untouched while the override is disarmed.
    text = s.exportText;
    return true;
}

void SetLinkRegMrFault(PelkResult code, int times) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.regMrFault = code;
    s.regMrFaultUses = times > 0 ? times : 0;
}

bool TakeLinkRegMrFault(PelkResult &code) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.regMrFaultUses == 0) {
        return false;
    }
    --s.regMrFaultUses;
    code = s.regMrFault;
    return true;
}

void SetLinkTestFault(PelkResult code, int times) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.testFault = code;
    s.testFaultUses = times > 0 ? times : 0;
}

// Same counted pattern as TakeExportTextOverride, applied to the fault code.
bool TakeLinkTestFault(PelkResult &code) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.testFaultUses == 0) {
        return false;
    }
    --s.testFaultUses;
    code = s.testFault;
    return true;
}

}  // namespace hooks
}  // namespace fabric
}  // namespace pelk
