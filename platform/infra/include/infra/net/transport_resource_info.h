// The resource record every link of a communicator is built with.
//
// The communicator owns one record, sets its references when it is constructed and
// hands it by reference to every link constructor; a link copies what it needs while
// it is constructed and keeps no reference to the record.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_RESOURCE_INFO_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_RESOURCE_INFO_H

#include <cstdint>
#include <memory>

#include "infra/lockless_ring_memory_allocate.h"
#include "pelk/pelk_es_records.h"

namespace pelk {

class MrManager;
class HeterogMemBlocksManager;

// The owner's slot of one element pool: the pool may be made after the links (it is
// looked up when a link first needs it) and lives while the owner lives.
template <typename T>
using EsPoolSlot = std::unique_ptr<LocklessRingMemoryAllocate<T>>;

// One shared receive queue.  The three words are filled by orlaRaCreateSrq (0 while no
// queue exists); depth and event word are set by the caller before the creation.
struct SrqInfoDef {
    uint64_t srqHandle = 0;
    uint64_t srqContext = 0;
    uint64_t srqCq = 0;
    uint32_t depth = 0;
    uint32_t srqEvent = 0xFFFFFFFFu;
};

enum QpMode : uint32_t {
    NORMAL_QP_MODE = 0,
    OFFLINE_QP_MODE = 1,
    OPBASE_QP_MODE = 2,
    OFFLINE_QP_MODE_EXT = 3,
    OPBASE_QP_MODE_EXT = 4,
};

constexpr uint32_t SRQ_NUM = 2;
constexpr int64_t DEFAULT_LINK_TIME_OUT_MS = 120000;
constexpr uint64_t DEFAULT_SHM_RING_BYTES = 2ULL << 20;

struct TransportResourceInfo {
    // References kept by the communicator; the links pass them on and never free them.
    MrManager *mrManager = nullptr;
    // Links without a message or request pool here use pools of their own.
    EsPoolSlot<PelkMessageInfoDef> *msgInfosMem = nullptr;                 // probed-message records
    EsPoolSlot<PelkRequestInfo> *reqInfosMem = nullptr;                    // request records
    std::unique_ptr<HeterogMemBlocksManager> *memBlocksManager = nullptr;  // RDMA receive blocks
    EsPoolSlot<RecvWrInfo> *recvWrInfosMem = nullptr;                      // receive work requests
    SrqInfoDef srqInfo[SRQ_NUM];

    uint32_t qpMode = NORMAL_QP_MODE;
    int32_t deviceLogicId = 0;
    uint8_t isHostUseDevNic = 0;
    uint32_t memBlockNum = 65535;
    uint8_t isRemoteVox = 0;
    uint8_t isRdmaLinkBuilt = 0;
    uint32_t voxHostWqeBatchNum = 128;

    // Fabric settings of this host's links.
    int64_t linkTimeOutMs = DEFAULT_LINK_TIME_OUT_MS;  // set-up and data waits
    uint32_t linkStreamNum = 1;                        // TCP streams per link (1..8)
    uint64_t shmRingBytes = DEFAULT_SHM_RING_BYTES;    // each direction of a shared-memory link
};

}  // namespace pelk

#endif
