// Test-only controls of the fabric: recorded platform calls, link-build faults and
// delays, and a look at listeners, white-list refusals and registered memory.
#ifndef PELK_PLATFORM_INFRA_TESTING_NET_TESTING_H
#define PELK_PLATFORM_INFRA_TESTING_NET_TESTING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace infra_testing {

// While alive, the net layer, socket managers, network managers, RA functions,
// listeners and links record their calls, one text line each, e.g.
// "PelkNetOpenDev(2,0,-1,127.0.0.2)", "ServerInit(127.0.0.2:16666)",
// "ListenerOpen(127.0.0.2:16666)", "LinkInit(TransportShmEvent,7,0->1)".
class NetCallRecorder {
public:
    NetCallRecorder();
    ~NetCallRecorder();
    NetCallRecorder(const NetCallRecorder &) = delete;
    NetCallRecorder &operator=(const NetCallRecorder &) = delete;

    std::vector<std::string> Calls() const;
    // Only the lines that start with one of the prefixes, in order.
    std::vector<std::string> Calls(const std::vector<std::string> &prefixes) const;
    void Clear();
};

struct LinkBuildInfo {
    std::string linkClass;
    std::string tag;
    uint32_t localRank;
    uint32_t remoteRank;
};
// Runs at the start of every link build (on the thread that builds it).  Answer
// PELK_OK to let the build go on; any other code makes the build fail.  May sleep.
using LinkBuildHook = std::function<PelkResult(const LinkBuildInfo &)>;
void SetLinkBuildHook(LinkBuildHook hook);
void ClearLinkBuildHook();
// Runs on a link's reader once it has read half of a message payload of at least
// `minBytes` bytes, before it reads the rest.  May sleep (the sender then waits on a
// full stream).
void SetHalfReadHook(uint64_t minBytes, std::function<void()> hook);
void ClearHalfReadHook();

// How long a listener keeps a connection whose link has not shown up (default 10 s).
void SetParkTimeMs(int ms);

// While on, shared-memory links built afterwards find that the kernel refuses to let
// them read their peer's memory by reference, and carry every message in their ring.
void RefuseReferenceReads(bool on);
// While on, shared-memory links built afterwards find no doorbell: each end reads its
// stream with a thread of its own.
void RefuseDoorbells(bool on);
// While on, every read by reference fails as if the kernel refused it (EPERM), also on
// links whose trial read succeeded: such a link carries that message and every later
// one in its ring.
void RefuseReferenceCopies(bool on);

// Shared-memory links built afterwards send messages of at least `bytes` by reference
// (one copy, process_vm_readv) where the kernel lets them; by default none do (measured
// slower than the ring on this host).  SendNothingByReference restores the default.
void SendByReferenceFrom(uint64_t bytes);
void SendNothingByReference();
// Shared-memory links built afterwards send messages of at least `bytes` from the
// device-memory arena through the peer's mapping of it (REFERENCE_OFF-like ~0: never);
// SendArenaByDefault restores the default threshold.
void SendArenaByReferenceFrom(uint64_t bytes);
void SendArenaByDefault();

// The next `times` one-sided registrations export `text` in place of their own export
// text (times 0 disarms): a text that another registration exports already, or one too
// long for a memory descriptor.
void OverrideExportTexts(const std::string &text, int times);

// The next `times` memory registrations on a link (RegMr) answer `code` and register
// nothing (times 0 disarms).
void FailLinkRegMr(PelkResult code, int times);
// The next `times` message requests that a link's Test finds complete and successful
// answer `code` instead (the request is given back to its link all the same; times 0
// disarms): a request that ended in error.
void FailLinkTests(PelkResult code, int times);

int ListenerRefCount(const std::string &addr, uint16_t port);
uint64_t RefusedConnections(const std::string &addr, uint16_t port);
size_t OpenListeners();
size_t RegisteredRegions();
int NetworkManagerInitTools();
int DlRaFunctionInits();

}  // namespace infra_testing

#endif
