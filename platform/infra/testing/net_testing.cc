/*
 * Thin test-side wrappers over the fabric's hook switches and registries: each call forwards one
 * setting or query to the hooks or to a registry singleton, so tests can steer link builds, reads,
 * references and faults without reaching into the net layer. NetCallRecorder ties recording to its
 * own lifetime. The callback setters wrap the test's function in a lambda of the hook's own
 * signature, and a null callback clears the hook instead.
 */
#include "infra_testing/net_testing.h"

#include <algorithm>

#include "net/listener.h"
#include "net/mr_registry.h"
#include "net/net_hooks.h"
#include "net/net_util.h"

namespace pelk {
// Declared here so the wrappers at the end can forward to the library's functions of the same
// names.
int NetworkManagerInitTools();
int DlRaFunctionInits();
}  // namespace pelk

namespace infra_testing {

namespace hooks = pelk::fabric::hooks;

NetCallRecorder::NetCallRecorder() {
    hooks::StartRecording();
}

// Stopping and clearing together leaves an empty record for the next recorder.
NetCallRecorder::~NetCallRecorder() {
    hooks::StopRecording();
    hooks::ClearRecordedCalls();
}

std::vector<std::string> NetCallRecorder::Calls() const {
    return hooks::RecordedCalls();
}

// Keeps the recorded lines that begin with any of the prefixes, in recorded order; an empty prefix
// matches every line, and an empty list matches none.
std::vector<std::string> NetCallRecorder::Calls(const std::vector<std::string> &prefixes) const {
    std::vector<std::string> out;
    for (const auto &line : hooks::RecordedCalls()) {
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const std::string &p) { return line.compare(0, p.size(), p) == 0; })) {
            out.push_back(line);
        }
    }
    return out;
}

void NetCallRecorder::Clear() {
    hooks::ClearRecordedCalls();
}

void SetLinkBuildHook(LinkBuildHook hook) {
    // A null hook is passed on as null rather than wrapped, since calling a wrapper around an
    // empty std::function would throw.
    if (!hook) {
        hooks::SetLinkBuildHook(nullptr);
        return;
    }
    hooks::SetLinkBuildHook([hook](const hooks::LinkBuildInfo &i) {
        // Copies the fabric's build info into the testing type, so tests never see the fabric's
        // struct.
        return hook(LinkBuildInfo{i.linkClass, i.tag, i.localRank, i.remoteRank});
    });
}

void ClearLinkBuildHook() {
    hooks::SetLinkBuildHook(nullptr);
}

void SetHalfReadHook(uint64_t minBytes, std::function<void()> hook) {
    if (!hook) {
        hooks::SetHalfReadHook(minBytes, nullptr);
        return;
    }
    // The byte count the fabric passes is dropped, since the test's hook takes no arguments.
    hooks::SetHalfReadHook(minBytes, [hook](uint64_t) { hook(); });
}

void ClearHalfReadHook() {
    hooks::SetHalfReadHook(0, nullptr);
}

void SetParkTimeMs(int ms) {
    hooks::SetParkTimeMs(ms);
}

void RefuseReferenceReads(bool on) {
    hooks::SetRefuseReferenceReads(on);
}

void RefuseDoorbells(bool on) {
    hooks::SetRefuseDoorbells(on);
}

void RefuseReferenceCopies(bool on) {
    hooks::SetRefuseReferenceCopies(on);
}

void SendByReferenceFrom(uint64_t bytes) {
    hooks::SetReferenceMinBytes(bytes);
}

void SendNothingByReference() {
    hooks::SetReferenceMinBytes(hooks::REFERENCE_OFF);
}

void SendArenaByReferenceFrom(uint64_t bytes) {
    hooks::SetArenaReferenceMinBytes(bytes);
}

void SendArenaByDefault() {
    hooks::SetArenaReferenceMinBytes(hooks::ARENA_REFERENCE_MIN);
}

static pelk::fabric::SockAddr ListenerAddr(const std::string &addr, uint16_t port) {
    pelk::fabric::SockAddr a;
    (void)pelk::fabric::SockAddr::FromText(addr, port, a);
    return a;
}

int ListenerRefCount(const std::string &addr, uint16_t port) {
    return pelk::fabric::ListenerRegistry::Instance().RefCount(ListenerAddr(addr, port));
}

uint64_t RefusedConnections(const std::string &addr, uint16_t port) {
    return pelk::fabric::ListenerRegistry::Instance().RefusedCount(ListenerAddr(addr, port));
}

size_t OpenListeners() {
    return pelk::fabric::ListenerRegistry::Instance().OpenCount();
}

void OverrideExportTexts(const std::string &text, int times) {
    hooks::SetExportTextOverride(text, times);
}

void FailLinkRegMr(PelkResult code, int times) {
    hooks::SetLinkRegMrFault(code, times);
}

void FailLinkTests(PelkResult code, int times) {
    hooks::SetLinkTestFault(code, times);
}

size_t RegisteredRegions() {
    return pelk::fabric::MrRegistry::Instance().Count();
}

int NetworkManagerInitTools() {
    return pelk::NetworkManagerInitTools();
}

int DlRaFunctionInits() {
    return pelk::DlRaFunctionInits();
}

}  // namespace infra_testing
