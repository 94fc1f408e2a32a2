// Test seams of the fabric.  Production code only reads them; the controls live in
// testing/infra_testing (fault switches stay out of the contract headers).
#ifndef PELK_PLATFORM_INFRA_SRC_NET_NET_HOOKS_H
#define PELK_PLATFORM_INFRA_SRC_NET_NET_HOOKS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {
namespace fabric {
namespace hooks {

// Recorded platform calls, for tests that assert call sequences.
bool Recording();
void RecordCall(const std::string &line);
void StartRecording();
void StopRecording();
std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();

// How long a listener keeps a connection whose link has not registered yet.
int ParkTimeMs();
void SetParkTimeMs(int ms);

// Called at the start of every link build.  Answers PELK_OK to go on; any other code
// makes the build fail with it.  May sleep.
struct LinkBuildInfo {
    std::string linkClass;
    std::string tag;
    uint32_t localRank;
    uint32_t remoteRank;
};
using LinkBuildHook = std::function<PelkResult(const LinkBuildInfo &)>;
void SetLinkBuildHook(LinkBuildHook hook);
PelkResult RunLinkBuildHook(const LinkBuildInfo &info);

// Called by a link's reader once it has read half of a message payload of at least the
// hook's size, before it reads on (on the reader's thread).  May sleep.
using HalfReadHook = std::function<void(uint64_t size)>;
void SetHalfReadHook(uint64_t minBytes, HalfReadHook hook);
bool HasHalfReadHook(uint64_t size);
void RunHalfReadHook(uint64_t size);

// Makes shared-memory links built from now on behave as if the kernel refused to let
// them read their peer's memory by reference.
bool RefuseReferenceReads();
void SetRefuseReferenceReads(bool on);

// Makes shared-memory links built from now on find no doorbell, so that each end reads
// its stream with a thread of its own.
bool RefuseDoorbells();
void SetRefuseDoorbells(bool on);

// Makes every read by reference fail as if the kernel refused it (EPERM), also on links
// whose trial read at set-up succeeded.
bool RefuseReferenceCopies();
void SetRefuseReferenceCopies(bool on);

// Messages of at least this many bytes go by reference on links built from now on
// (shared memory whose peer can be read).  Measured on this host, a copy by reference
// (process_vm_readv) is slower than the ring's two copies at every size, so by default
// no message goes by reference.
constexpr uint64_t REFERENCE_OFF = ~0ULL;
uint64_t ReferenceMinBytes();
void SetReferenceMinBytes(uint64_t bytes);

// Messages of at least this many bytes whose buffer lies in the device-memory arena go
// by reference through the peer's mapping of the arena, on shared-memory links built
// from now on that exchanged their arenas.  Measured on this host (bench/fabric, both
// ends in one process): at 16 KiB the ring is faster (0.68 against 0.43 GB/s), from
// 64 KiB on the mapping (1.3 against 0.8 GB/s; 8 against 3.2 GB/s at 16 MiB).
constexpr uint64_t ARENA_REFERENCE_MIN = 64 * 1024;
uint64_t ArenaReferenceMinBytes();
void SetArenaReferenceMinBytes(uint64_t bytes);

// The next `times` export texts of the one-sided memory layer are `text` instead of the
// registration's own (times 0 disarms).  Answers true and fills `text` while armed.
void SetExportTextOverride(const std::string &text, int times);
bool TakeExportTextOverride(std::string &text);

// The next `times` memory registrations on a link answer `code` and register nothing
// (times 0 disarms).  Answers true and fills `code` while armed.
void SetLinkRegMrFault(PelkResult code, int times);
bool TakeLinkRegMrFault(PelkResult &code);

// The next `times` message requests that a link's Test finds complete and successful
// answer `code` instead, given back to the link all the same (times 0 disarms).
void SetLinkTestFault(PelkResult code, int times);
bool TakeLinkTestFault(PelkResult &code);

}  // namespace hooks
}  // namespace fabric
}  // namespace pelk

// Records a call line; the expression is evaluated only while a test records.
#define FABRIC_RECORD(expr)                            \
    do {                                               \
        if (::pelk::fabric::hooks::Recording()) {      \
            ::pelk::fabric::hooks::RecordCall((expr)); \
        }                                              \
    } while (0)

#endif
