// Exported functions and records of the one-sided memory service.
//
// A process registers device or host memory for a remote rank (PelkRegisterMem),
// exchanges the resulting descriptors with that rank (PelkExchangeMemDesc), enables
// access to each descriptor it received (PelkEnableMemAccess), then puts and gets
// batches without the peer taking part (PelkBatchPut, PelkBatchGet), and finally
// disables access and deregisters.  Every function answers a PelkResult and lets no
// exception out.  One caller at a time per communicator.
#ifndef PELK_INCLUDE_PELK_ONE_SIDED_H
#define PELK_INCLUDE_PELK_ONE_SIDED_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {
class IPelkOneSidedService;
class PelkSocketManager;
class NotifyPool;
class pelkComm;
}  // namespace pelk

// Kind of registered memory.
enum PelkMemType : int32_t {
    PELK_MEM_TYPE_DEVICE = 0,
    PELK_MEM_TYPE_HOST = 1,
};

// Bytes of the export text of a descriptor, its terminating zero included.
constexpr size_t PELK_MEM_DESC_TEXT_LEN = 504;

// The memory descriptor a registration produces and ranks exchange as raw bytes.
struct PelkMemDesc {
    uint32_t localRankId;               // rank that registered the memory
    uint32_t remoteRankId;              // rank it was registered for
    char desc[PELK_MEM_DESC_TEXT_LEN];  // export text, zero-terminated, zero-padded
};
static_assert(sizeof(PelkMemDesc) == 512, "PelkMemDesc is 512 bytes");
static_assert(offsetof(PelkMemDesc, localRankId) == 0, "localRankId at 0");
static_assert(offsetof(PelkMemDesc, remoteRankId) == 4, "remoteRankId at 4");
static_assert(offsetof(PelkMemDesc, desc) == 8, "desc at 8");

// A view of an array of descriptors.
struct PelkMemDescs {
    PelkMemDesc *array;
    uint32_t arrayLength;
};

// Remote memory made reachable by PelkEnableMemAccess.
struct PelkMem {
    PelkMemType type;
    void *addr;
    uint64_t size;
};

// One item of a batch: count elements of dataType between localAddr and remoteAddr.
struct PelkOneSideOpDesc {
    void *localAddr;
    void *remoteAddr;
    uint64_t count;
    PelkDataType dataType;
};

// Largest registrations: 64 GiB of device memory, 1 TiB of host memory.
constexpr uint64_t PELK_MEM_DEVICE_MAX = 68719476736ULL;
constexpr uint64_t PELK_MEM_HOST_MAX = 1099511627776ULL;

// The functions below are C functions: their names are not mangled, so any caller that
// passes a communicator pointer and plain values can bind to them.
extern "C" {

// Registers [addr, addr + size) for remoteRank and writes its descriptor into desc.
// Own rank: 0 and desc untouched.  memType other than 0/1, size 0 or above the limit: 1.
PELK_API PelkResult PelkRegisterMem(pelk::pelkComm *comm, uint32_t remoteRank, PelkMemType memType,
                                    void *addr, uint64_t size, PelkMemDesc *desc);
// Deregisters a descriptor of this process.  None registered: 6; unknown descriptor: 4.
PELK_API PelkResult PelkDeregisterMem(pelk::pelkComm *comm, PelkMemDesc *desc);
// Sends this process's descriptors to remoteRank and receives at most
// remote->arrayLength of its descriptors; actualNum gets their number.  The first call
// for a rank connects to it within `timeout` seconds, opening the net devices first when
// no registration has (a process that only reaches its peer's memory registers nothing).
PELK_API PelkResult PelkExchangeMemDesc(pelk::pelkComm *comm, uint32_t remoteRank,
                                        PelkMemDescs *local, int32_t timeout, PelkMemDescs *remote,
                                        uint32_t *actualNum);
// Makes a descriptor received from its owner reachable; remoteMem says where.
PELK_API PelkResult PelkEnableMemAccess(pelk::pelkComm *comm, PelkMemDesc *remoteMemDesc,
                                        PelkMem *remoteMem);
PELK_API PelkResult PelkDisableMemAccess(pelk::pelkComm *comm, PelkMemDesc *remoteMemDesc);
// Writes (reads) every item to (from) remoteRank's enabled memory in order on
// `stream`, then a fence.  An item goes through the newest enabled descriptor whose range
// holds it; outside every enabled range it fails and moves nothing.  Once an IPC
// connection is known closed (the owner ended its communicator or died) every item
// answers 19 and moves nothing.
PELK_API PelkResult PelkBatchPut(pelk::pelkComm *comm, uint32_t remoteRank, PelkOneSideOpDesc *desc,
                                 uint32_t descNum, void *stream);
PELK_API PelkResult PelkBatchGet(pelk::pelkComm *comm, uint32_t remoteRank, PelkOneSideOpDesc *desc,
                                 uint32_t descNum, void *stream);

// The process-wide switch of the batches' profiling reports: off only while profiling
// is on as a whole in workflow mode 1.  Set: always 0.  Reset turns reports back on.
PELK_API PelkResult PelkOneSidedSetIfProfile();
PELK_API void PelkOneSidedResetIfProfile();

}  // extern "C"

// The factory the core library creates a communicator's one-sided service with;
// installed at load.  A service `service` held before is destroyed after the new one
// is in place; on failure `service` is left as it was.
PELK_API PelkResult
PelkBuildOneSidedService(std::unique_ptr<pelk::IPelkOneSidedService> &service,
                         std::unique_ptr<pelk::PelkSocketManager> &socketManager,
                         std::unique_ptr<pelk::NotifyPool> &notifyPool);

#endif
