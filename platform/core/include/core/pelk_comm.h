// Core library: the device communicator pelkComm.
//
// A world communicator is constructed with its two CCL buffer sizes and identifier and
// started from the parsed rank table (init); group communicators are made from it by
// CreateGroup and forgotten again by DestroyGroup.  This stand-in keeps identity,
// ranks, device and topology answers; it runs no collective operation.
//
// Data operations (pelk_comm_data.cc) move real data between the processes of the
// communicator's ranks: see the block before them below.
//
// Every live pelkComm is entered in a process-wide registry from construction to
// destruction, so a graph-mode handle (the address of a pelkComm as a 64-bit value)
// can be checked before it is used (IsLiveHandle).
//
// Thread use: start-up (init) runs on one thread before the communicator is shared;
// the getters are read-only afterwards; CreateGroup, DestroyGroup and ReleaseSubComms
// may run on any thread (the sub-communicator table has its own mutex).
#ifndef PELK_PLATFORM_CORE_PELK_COMM_H
#define PELK_PLATFORM_CORE_PELK_COMM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/send_recv_info.h"
#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_dump_info.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_topo_desc.h"
#include "pelk/pelk_vocab.h"

struct RimoCollOpInfo;

namespace pelk {

class IPelkOneSidedService;

// Sync mode of an all-reduce; 0 is the only mode.
enum SyncMode : int32_t { SYNC_MODE_DEFAULT = 0 };

// Where a rank of a communicator is reached: the end point of its process, its world
// rank and its server.
struct pelkCommRankEnd {
    std::string addr;
    uint32_t port = 0;
    uint32_t worldRank = 0xFFFFFFFFU;
    uint32_t serverIdx = 0;
};

struct pelkCommData;  // the channels of a communicator (pelk_comm_data.cc)
namespace coll {
enum DevKind : uint64_t;  // coll/dev_coll.h
}

// QoS configuration of a communicator on which none is set.
constexpr uint32_t PELK_QOS_CFG_UNSET = 0xFFFFFFFFU;

class pelkComm {
public:
    pelkComm(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    virtual ~pelkComm();
    pelkComm(const pelkComm &) = delete;
    pelkComm &operator=(const pelkComm &) = delete;

    // World start-up from the parsed rank table.  Reads the record's rank, user rank
    // (realUserRank), rank count (totalRanks), logical device, device type and CRC
    // (rankTableCrc; a record without one gets RankTableCrc of the table; a record without
    // a logical device gets the index of this rank's device in the table) and copies the
    // identifier into the record's identifier.  0 when ready; PELK_E_BAD_PARAM when rank is not
    // below totalRanks or totalRanks differs from the table's rank count; PELK_E_NOT_READY (7) for
    // a communicator already started.  On failure nothing is kept.
    PelkResult init(TagPELKCollectiveParams &params, const tagRankTable &rankTable);

    // Group start-up from the members' records (sorted, record i of group rank i), as a
    // communicator of another kind builds its groups: the record's rank is this
    // process's group rank, realUserRank its world rank.  0; PELK_E_BAD_PARAM when rank
    // is not below totalRanks or the list does not hold totalRanks records;
    // PELK_E_NOT_READY for a communicator already started.
    PelkResult init(TagPELKCollectiveParams &params, const std::vector<TagRankInfo> &ranks);

    // Builds the group communicator of `group` (identifier = the group name) with this
    // process at groupRank and world rank userRank; `groupRanks` are the members'
    // world ranks in group-rank order.  The new communicator goes to groupComm and is
    // remembered under the group name (an earlier one of that name stays remembered).
    // 0; PELK_E_NOT_READY on a communicator that is not started; PELK_E_BAD_PARAM for
    // an empty name, an empty member list, groupRank not below the member count, a
    // member outside this communicator or groupRanks[groupRank] != userRank.  On
    // failure groupComm is left as it was.
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &groupRanks,
                           std::shared_ptr<pelkComm> &groupComm);

    // Forgets the group communicator remembered under `group` (it ends once no other
    // owner holds it).  Always 0; a name never created is no error.
    PelkResult DestroyGroup(const std::string &group);

    // Forgets every remembered group communicator.  Always 0.
    PelkResult ReleaseSubComms();

    // Getters; each answers 0 and the value (the ranks are all ones before init).  Both
    // rank getters answer this process's rank inside this communicator (on a group: its
    // rank in the group, not its world rank).
    PelkResult GetRankSize(uint32_t &rankSize) const;
    PelkResult GetGroupRank(uint32_t &groupRank) const;
    PelkResult GetUserRank(uint32_t &userRank) const;
    PelkResult GetDeviceId(int32_t &deviceId) const;
    // Devices of this process's server that form one mesh aggregation (here: the
    // devices of the server).
    PelkResult GetDeviceNumPerAggregation(uint32_t &deviceNum) const;
    // True when no two devices of this process's server are linked chip to chip
    // (link types 0 and 3 of the runtime's pair query).
    PelkResult IsStandardCard(bool &isStandard) const;
    // The algorithm levels of a command: {10, 4, 0} on a single server, else {12, 10, 5}.
    PelkResult GetAlgType(TagAlgType &algType, PelkCMDType cmdType) const;
    std::string GetIdentifier() const;
    // The same, without a copy (the identifier never changes).
    const std::string &Identifier() const { return identifier_; }
    uint64_t GetConfigInCCLbufferSize() const { return inCCLbufferSize_; }
    uint64_t GetConfigOutCCLbufferSize() const { return outCCLbufferSize_; }
    uint32_t GetRankTableCrc() const { return rankTableCrc_; }
    bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }
    // Number of group communicators remembered right now.
    size_t SubCommCount() const;

    // True when `handle` is the address of a pelkComm that is alive right now.
    static bool IsLiveHandle(int64_t handle);

    // ---- Data operations (pelk_comm_data.cc).  Each runs on the caller's thread after
    // the work queued on `stream` (a null stream: none), moves the data between the
    // ranks' processes and answers its real result; the layouts, the checks every rank
    // makes before data moves and the results of ranks that disagree are those of
    // coll/dev_coll.h (counts, displacements and the all-to-all-vc matrix are arrays of
    // unsigned 64-bit elements).  The communicator's channels are bound at its first data
    // operation: every rank of it must come to that operation (a send or receive binds
    // only the pair).  Operations of one communicator run one at a time; waits end after
    // the link time-out (PELK_CONNECT_TIMEOUT).  7 before init.
    PelkResult AllReduce(const std::string &tag, void *inputPtr, void *outputPtr, uint64_t count,
                         PelkDataType dataType, PelkReduceOp op, void *stream,
                         SyncMode syncMode = SYNC_MODE_DEFAULT);
    PelkResult Reduce(const std::string &tag, void *inputPtr, void *outputPtr, uint64_t count,
                      PelkDataType dataType, PelkReduceOp op, uint32_t root, void *stream);
    PelkResult ReduceScatter(const std::string &tag, void *inputPtr, void *outputPtr,
                             uint64_t count, PelkDataType dataType, PelkReduceOp op, void *stream);
    PelkResult ReduceScatterV(const std::string &tag, void *sendBuf, const void *sendCounts,
                              const void *sdispls, void *recvBuf, uint64_t recvCount,
                              PelkDataType dataType, PelkReduceOp op, void *stream);
    PelkResult Broadcast(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t root, void *stream);
    PelkResult Gather(const std::string &tag, void *inputPtr, void *outputPtr, uint32_t rootRank,
                      uint64_t inputCount, PelkDataType dataType, void *stream);
    PelkResult AllGather(const std::string &tag, void *inputPtr, void *outputPtr,
                         uint64_t inputCount, PelkDataType dataType, void *stream,
                         RimoCollOpInfo *opInfo);
    PelkResult AllGatherV(const std::string &tag, const void *sendBuf, uint64_t sendCount,
                          const void *recvBuf, const void *recvCounts, const void *rdispls,
                          PelkDataType dataType, void *stream);
    PelkResult send(const std::string &tag, void *inputPtr, uint64_t count, PelkDataType dataType,
                    uint32_t destRank, void *stream);
    PelkResult receive(const std::string &tag, void *outputPtr, uint64_t count,
                       PelkDataType dataType, uint32_t srcRank, void *stream);
    PelkResult AlltoAllV(const void *sendBuf, const void *sendCounts, const void *sdispls,
                         PelkDataType sendType, const void *recvBuf, const void *recvCounts,
                         const void *rdispls, PelkDataType recvType, void *stream,
                         const std::string &tag);
    PelkResult AlltoAllVC(const void *sendBuf, const void *sendCountMatrix, PelkDataType sendType,
                          const void *recvBuf, PelkDataType recvType, void *stream,
                          const std::string &tag);
    PelkResult AlltoAll(const void *sendBuf, uint64_t sendCount, PelkDataType sendType,
                        const void *recvBuf, uint64_t recvCount, PelkDataType recvType,
                        void *stream, const std::string &tag);
    // This rank refused a collective call of `kind` and `tag` with `code` before it
    // reached the communicator: tells the other ranks (coll::DevRefuse), so that those
    // that make the same call fail at once and the others never see it, and waits for
    // nobody.  Before the communicator's first operation (its ranks are not linked) a
    // thread of the communicator's links them and then tells them (the next data
    // operation waits for it); the verdict goes out with this rank's next operation if
    // they do not link within the link time-out.  Answers `code`, or the failure of
    // telling them.
    PelkResult RefuseOperation(const std::string &tag, coll::DevKind kind, PelkResult code);
    // The id of the stream the last data operation ran after (-1 before any).
    int32_t LastStreamId() const { return lastStreamId_.load(std::memory_order_relaxed); }

    // ---- Management: workspaces, bandwidth, topology, settings and forwarded requests
    // (pelk_comm_mgmt.cc).  Every method answers 0 on success and writes its outputs
    // only then; each may run on any thread (the state below has its own mutex).  Sizes
    // are in bytes, element sizes those of PelkDataTypeSize; a data type without a size
    // answers 1, a product beyond 64 bits answers 1.

    // count x element size x rankSize.
    PelkResult GetWorkspaceMemSize(const std::string &opType, uint64_t count, PelkDataType dataType,
                                   uint32_t &rankSize, uint64_t &memSize) const;
    // Keeps the workspace and streams of `tag` (replacing earlier ones) until
    // ClearOpResource(tag).  1 for an empty tag.
    PelkResult SetWorkspaceResource(const std::string &tag, void *memPtr, uint64_t &maxSize,
                                    std::vector<void *> &stream);
    // What SetWorkspaceResource keeps for `tag`; 6 when nothing is kept.
    PelkResult GetWorkspaceResource(const std::string &tag, void *&memPtr, uint64_t &maxSize,
                                    std::vector<void *> &stream) const;
    // Forgets what is kept for `tag`; a tag without resources is no error.
    PelkResult ClearOpResource(const std::string &tag);
    // Extra streams of an operation: the devices of the mesh aggregation minus one
    // when the command's level-0 algorithm (GetAlgType) is a mesh (2, 3, 4, 8), else 0.
    PelkResult GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize,
                                        PelkCMDType opType) const;
    // Scratch of an all-reduce: twice the message, count x element size x 2.
    PelkResult GetAllReduceScratchSize(uint32_t count, PelkDataType dataType,
                                       uint64_t &scratchSize) const;
    // Staging of an all-to-all over this communicator's ranks (each array holds one
    // entry per rank): the largest displacement + count of the send side times its
    // element size, plus the same of the receive side.  2 for a null array.
    PelkResult GetAlltoAllStagedWorkSpaceMemSize(const uint64_t *sendCounts,
                                                 const uint64_t *sdispls, PelkDataType sendType,
                                                 const uint64_t *recvCounts,
                                                 const uint64_t *rdispls, PelkDataType recvType,
                                                 uint64_t &memSize) const;
    // The same for each record (its arrays as long as its counts), the largest of them;
    // 1 when a record's displacement list is shorter than its count list.
    PelkResult GetAlltoAllStagedWorkSpaceMemSize(
        const std::vector<SendRecvInfo> &allMeshAggregation, uint64_t &memSize) const;
    // Bandwidth of one device in GB/s: level 0 (inside a server) 100, level 1 (between
    // servers) 25, level 2 12.5; 1 for any other level.
    PelkResult GetBandWidthPerNPU(uint32_t level, float &bandWidth) const;
    // Fills at most topoSize descriptions, one per algorithm level (3): the level's
    // algorithm of command PELK_CMD_ALL, the ranks at that level (devices of the
    // aggregation, servers, 1) and 1 in linkFlags when chip-to-chip links exist.  2
    // for a null array.
    PelkResult GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize) const;
    // Chip-to-chip links of this device: the other devices of its aggregation when
    // they are linked so, else 0.
    PelkResult GetMirzLinkNum(uint32_t &linkNum) const;
    PelkResult SetAttachedStream(const std::vector<void *> &streams);
    PelkResult SetGlobalWorkSpace(std::vector<void *> &globalWorkSpaceAddr);
    // Appends an overflowed task; GetandClearOverFlowTasks hands every recorded task
    // over (oldest first) and forgets them.
    void RecordOverFlowTask(const PelkDumpInfo &task);
    PelkResult GetandClearOverFlowTasks(std::vector<PelkDumpInfo> &taskList);
    // True when the process's deterministic switch (SetDeterministic) is on.
    PelkResult SupportDeterministicOptim(bool &isDeterministicOptim) const;
    // QoS configuration: PELK_QOS_CFG_UNSET until set and after ResetQosCfg.
    PelkResult SetQosCfg(uint32_t qosCfg);
    PelkResult ResetQosCfg();
    PelkResult GetQosCfg(uint32_t &qosCfg) const;
    PelkResult ClearQvecSyncBuf(bool sync);
    // Restarts the virtual NIC of this process's device.  1 when the record's rank is
    // not below the table's rank count.
    PelkResult ReStartVnic(const TagPELKCollectiveParams &params, const tagRankTable &rankTable);

    // ---- One-sided memory service (pelk_comm_one_sided.cc).  One caller at a time.

    // The communicator's service, made on first use through the installed factory with
    // this communicator's socket manager and notify pool and filled with the local end
    // points and the rank table.  0 and the service (it stays this communicator's);
    // 7 before init; no factory installed: 5; the factory's own failure as it is.
    PelkResult GetOneSidedService(IPelkOneSidedService *&service);
    // Opens the RDMA and IPC net devices of this rank that the service lacks (the RDMA one
    // with its listener on the rank's device port) and hands them to the service.
    PelkResult InitOneSidedServiceNetDevCtx(uint32_t remoteRank);
    // Keeps one trace text (the newest PelkTraceInfo::kMaxLines).  0, or the store's failure.
    PelkResult SaveTraceInfo(const std::string &text);
    std::vector<std::string> GetTraceInfo() const;

private:
    struct OneSidedState;
    std::shared_ptr<OneSidedState> oneSided_;  // made on first use; owns the service
    tagRankTable rankTable_;                   // the world's table, kept by init

    const uint64_t inCCLbufferSize_;
    const uint64_t outCCLbufferSize_;
    const std::string identifier_;
    std::atomic<bool> initialized_{false};
    uint32_t rank_ = 0xFFFFFFFFU;      // inside this communicator
    uint32_t userRank_ = 0xFFFFFFFFU;  // in the world
    uint32_t rankSize_ = 0xFFFFFFFFU;
    int32_t deviceId_ = -1;
    DevType deviceType_ = DEV_TYPE_UNSET;
    uint32_t rankTableCrc_ = 0;
    uint32_t serverNum_ = 0;
    uint32_t deviceNumPerAggregation_ = 0;
    bool isStandardCard_ = true;
    mutable std::mutex subCommsMutex_;
    std::map<std::string, std::shared_ptr<pelkComm>> subComms_;  // guarded by subCommsMutex_
    std::vector<pelkCommRankEnd> ends_;  // by rank; set by init and CreateGroup

    // ---- Data state (pelk_comm_data.cc). ----
    template <typename Body>
    PelkResult RunData(const char *what, void *stream, bool p2p, uint32_t peer, Body body);
    // The communicator's channels, made (not linked) on the first call; 0, or
    // PELK_E_NOT_READY when the ranks' end points are not known.
    PelkResult DataOf(const char *what, std::shared_ptr<pelkCommData> &data);
    mutable std::mutex dataMutex_;
    std::shared_ptr<pelkCommData> data_;  // guarded by dataMutex_; made at the first operation
    std::atomic<int32_t> lastStreamId_{-1};

    // ---- Management state. ----
    struct TagWorkspace {
        void *memPtr = nullptr;
        uint64_t maxSize = 0;
        std::vector<void *> streams;
    };
    mutable std::mutex mgmtMutex_;
    std::map<std::string, TagWorkspace> tagWorkspaces_;  // guarded by mgmtMutex_
    std::vector<PelkDumpInfo> overFlowTasks_;            // guarded by mgmtMutex_
    uint32_t qosCfg_ = PELK_QOS_CFG_UNSET;               // guarded by mgmtMutex_
};

// Number of pelkComm objects alive in the process.
size_t LivePelkCommCount();

// CRC-32 (IEEE) of a rank table's ranks: rank id, server id, device id and host address
// of every entry, in list order.  Equal tables give equal values.
uint32_t RankTableCrc(const tagRankTable &rankTable);

}  // namespace pelk

#endif
