// Records and limits of the implementation object behind a communicator: the slot of a
// message-passing end point, a transfer area, what a world hands to its groups, the
// point-to-point prepare requests of the CPU communicator, and the limits its checks use.
#ifndef PELK_COMM_PELK_IMPL_BASE_TYPES_H
#define PELK_COMM_PELK_IMPL_BASE_TYPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alg/pelk_alg.h"
#include "comm/pelk_impl_base_net_types.h"
#include "infra/device_mem.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_types.h"

namespace pelk {

// One end point of the message passing: its transport once built (it then stays until
// the object is destroyed), the build while one runs.
struct TransportEndPointSlot {
    std::unique_ptr<TransportHeterog> transport;
    std::shared_ptr<LinkBuildState> build;
    // Links that broke and were replaced: messages and requests handed out on them stay
    // valid until the end points are torn down.
    std::vector<std::unique_ptr<TransportHeterog>> retired;
};

// Bytes of a tag's RDMA envelope transfer buffer.
constexpr uint64_t PELK_ES_ENVELOPE_TABLE_BYTES = 67584;

// The transfer area made under one resource name: the allocations that hold it, where
// it starts and how large it is.
struct TransferMemArea {
    std::vector<DeviceMem> owners;
    uint8_t *base = nullptr;
    uint64_t size = 0;
};

// What a world communicator hands to its sub-communicators.  Filled by the world's
// GetGroupCommonData, read by the group's Init; lives on the creator's stack.
struct worldGroupInfo {
    bool algSwitchOn = true;
    DevType deviceType = DEV_TYPE_UNSET;
    int32_t deviceLogicId = -1;
    bool profilingInitiated = false;
    std::string serverId;
    PhyIdNicInfoMap phyIdNicInfoMap;
    std::vector<TagRankInfo> worldRankInfoList;  // sorted by world user rank
    std::vector<uint32_t> ranksPort;             // device port per world rank
};

// Statuses of a point-to-point prepare request of the CPU communicator (the numbers are
// the interface RimoPrepareQuery reports; a queued request is reported as running).
constexpr uint32_t PREPARE_STATUS_READY = 0;
constexpr uint32_t PREPARE_STATUS_RUNNING = 1;
constexpr uint32_t PREPARE_STATUS_FAILED = 2;
constexpr uint32_t PREPARE_STATUS_QUEUED = 0xFFFFFFFFU;

// One queued point-to-point request of the CPU communicator.
struct PelkOpCommDescDef {
    void *buffer = nullptr;  // the user buffer of the first prepare of the tag; not owned
    uint64_t count = 0;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint32_t peerRank = 0;
    uint32_t status = PREPARE_STATUS_QUEUED;
};

// Largest element count of one operation.
constexpr uint64_t PELK_MAX_OP_COUNT = 0x7ffffffffULL;
// Size of the communicator-wide device workspace.
constexpr uint32_t PELK_COMM_WORKSPACE_SIZE = 0x1000000U;
// Device port of the first rank of a host whose table entry gives none.
constexpr uint32_t PELK_DEFAULT_DEVICE_PORT = 16666U;

// Fills ports[r] with the device port of rank r for every entry of the table whose
// rank id is below ports.size().  An entry without a device port (0 or 65536) gets a
// default that no other rank of the same host address uses: 16666 for the first such
// rank of the host in rank order, then the next port that no rank of the host names as
// its device or host port.  Every rank derives the same table from the same rank table.
void FillRankDevicePorts(const tagRankTable &rankTable, std::vector<uint32_t> &ports);
// Largest device physical id.
constexpr int32_t PELK_MAX_DEVICE_PHY_ID = 31;
// Largest number of devices of one server.
constexpr uint32_t PELK_MAX_SERVER_DEVICE_NUM = 8;

}  // namespace pelk

#endif
