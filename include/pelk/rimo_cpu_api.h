// Exported functions of the CPU communicator: host processes without an accelerator
// start a world communicator from an in-memory cluster description, prepare the links
// of a broadcast, gather, send or receive on a group, and run those operations.
//
// Road of a collective: RimoPrepareStart (broadcast or gather; returns once the links
// exist), then RimoBcastByOS / RimoGatherByOs as often as wanted on the same buffers.
// Road of a send or receive: RimoPrepareStart (returns a request handle at once), poll
// RimoPrepareQuery until the status reads 0, then RimoSendByOS / RimoReceiveByOS with
// the same group, tag number and peer.  Every function answers a PelkResult; 20
// (PELK_E_RETRY) means "try again" and is not an error.
#ifndef PELK_INCLUDE_RIMO_CPU_API_H
#define PELK_INCLUDE_RIMO_CPU_API_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pelk/pelk_fwd.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

// Operation of a request record.
enum RimoOperationType : uint32_t {
    RIMO_OP_TYPE_SEND = 0,
    RIMO_OP_TYPE_RECEIVE = 1,
    RIMO_OP_TYPE_BROADCAST = 2,
    RIMO_OP_TYPE_GATHER = 3,
};

// Bytes of the group name field, terminating NUL included.
constexpr size_t RIMO_GROUP_NAME_LEN = 128;

// The collective part of a request record (broadcast, gather).
struct RimoCollOpInfo {
    char group[RIMO_GROUP_NAME_LEN];  // NUL-terminated; the world is "pelk_world_group"
    void *inputAddr;                  // the broadcast buffer of every rank; the gather input
    void *outputAddr;                 // the gather output (the root's: count x ranks elements)
    uint64_t count;                   // elements
    PelkDataType dataType;
    uint32_t root;  // rank in the group
};

// The point-to-point part of a request record (send, receive).
struct RimoP2pOpInfo {
    char group[RIMO_GROUP_NAME_LEN];
    uint32_t srTag;     // tag number shared by the send and its receive
    uint32_t peerRank;  // rank of the other side in the group
    void *addr;         // the send or receive buffer
    uint64_t count;     // elements
    PelkDataType dataType;
    uint32_t reserved;
};

// The 200-byte request record of RimoPrepareStart.
struct RimoOpDesc {
    uint32_t opType;     // RimoOperationType
    uint32_t schedType;  // only 0 is accepted
    uint8_t reserved0[16];
    union {
        RimoCollOpInfo coll;  // opType 2, 3
        RimoP2pOpInfo p2p;    // opType 0, 1
    };
    uint8_t reserved1[16];
};

static_assert(sizeof(RimoCollOpInfo) == 160, "the collective part is 160 bytes");
static_assert(sizeof(RimoP2pOpInfo) == 160, "the point-to-point part is 160 bytes");
static_assert(sizeof(RimoOpDesc) == 200, "RimoOpDesc is 200 bytes");
static_assert(offsetof(RimoOpDesc, coll) == 24, "the parts start after the 24-byte head");
static_assert(offsetof(RimoCollOpInfo, inputAddr) == 128, "inputAddr at byte 152");
static_assert(offsetof(RimoCollOpInfo, root) == 156, "root at byte 180");
static_assert(offsetof(RimoP2pOpInfo, addr) == 136, "addr at byte 160");
static_assert(offsetof(RimoOpDesc, reserved1) == 184, "reserved tail at byte 184");

// The caller's configuration of the CPU start-up.  Only execTimeOut is read.
struct PelkCpuCommConfig {
    uint8_t reserved[20];
    // Execution time-out in seconds of a broadcast or gather that keeps answering 20:
    // -1 (0xFFFFFFFF) tries once, 0 tries until the group is destroyed.
    uint32_t execTimeOut;
};
static_assert(sizeof(PelkCpuCommConfig) == 24, "the configuration record is 24 bytes");

// Statuses RimoPrepareQuery and RimoPrepareCancel write.
constexpr uint32_t RIMO_PREPARE_STATUS_READY = 0;
constexpr uint32_t RIMO_PREPARE_STATUS_RUNNING = 1;
constexpr uint32_t RIMO_PREPARE_STATUS_FAILED = 2;

extern "C" {

// Starts this process as rank `rank` of the CPU world described by `clusterInfoMem`
// (the rank-table text).  0 on success; 7 when a world communicator exists already.
PELK_API PelkResult PelkCpuCommInitClusterInfoMemConfig(const char *clusterInfoMem, uint32_t rank,
                                                        const PelkCpuCommConfig *config);

// Prepares one operation.  Broadcast and gather: returns once the links exist and
// writes a null handle.  Send and receive: queues the request and writes a handle that
// RimoPrepareQuery or RimoPrepareCancel release.  An unknown opType answers 1.
PELK_API PelkResult RimoPrepareStart(const RimoOpDesc *op, void **request);
// Status of a send/receive request: 1 while its link is built, 0 ready (the handle is
// released), 2 failed.  A null handle writes 0.
PELK_API PelkResult RimoPrepareQuery(void *request, uint32_t *status);
// Ends a send/receive request and releases its handle on success.
PELK_API PelkResult RimoPrepareCancel(void *request, uint32_t *status);

// Broadcast of `count` elements from `root` (a rank of `group`; null group: the world)
// over the links the last broadcast prepare of the group built.
PELK_API PelkResult RimoBcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                                  const char *group, uint64_t flag);
// Gather of `inputCount` elements of every rank into the root's output buffer.
PELK_API PelkResult RimoGatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                                   void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                                   int32_t root, const char *group, uint64_t flag);
// Send to / receive from `peerRank` of `group` on the link prepared for `tag`.
PELK_API PelkResult RimoSendByOS(void *buf, uint64_t count, PelkDataType dataType,
                                 uint32_t peerRank, uint32_t tag, const char *group);
PELK_API PelkResult RimoReceiveByOS(void *buf, uint64_t count, PelkDataType dataType,
                                    uint32_t peerRank, uint32_t tag, const char *group);

// Counts an operation running on a group (a group abort waits for the count to fall to
// 0).  Null group: nothing counted, 0.  A group without entry: 20.
PELK_API PelkResult RimoGroupRef(const char *group);
PELK_API PelkResult RimoGroupUnref(const char *group);

}  // extern "C"

// The base communicator of a group (null or "pelk_world_group": the world).  0: `comm`
// holds it; 6: no such group (comm unchanged); 2: no communicator.
PELK_API PelkResult DravoGetCommByGroup(const char *group,
                                        std::shared_ptr<pelk::PelkCommBase> &comm);

// The identifier of the live communicator whose address is `handle`; 2 for a value
// that is not one.
PELK_API PelkResult PelkCommGraphGetIdentifierCpu(int64_t handle, std::string &identifier);

#endif
