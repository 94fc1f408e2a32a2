// The communicator object of the CPU, RPC and client/server kinds, world and group.
//
// A thin facade over exactly one implementation object (PelkImplBase), which the
// derived class creates in InitImpl (a plain PelkCommBase has none).  It runs the world
// and group start-up sequences and owns two pieces of embedding-service state: the pool
// of request objects and the per-tag round-robin index of a parameter server.
//
// Start-up and destruction run on one thread; the forwarders run on the callers'
// threads and rely on the implementation object's own locks.  The world communicator is
// shared by the process context's base slot, a group communicator by its group entry.
#ifndef PELK_COMM_PELK_COMM_BASE_H
#define PELK_COMM_PELK_COMM_BASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_mutex.h"
#include "es/es_utils.h"
#include "infra/device_mem.h"
#include "infra/lockless_ring_memory_allocate.h"
#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_fwd.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_root_info.h"
#include "pelk/pelk_topo_desc.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Capacity of the embedding-service request pool of a communicator.
constexpr uint64_t PELK_ES_OP_POOL_CAPACITY = 4096;

class PELK_API PelkCommBase {
public:
    PelkCommBase(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                 const std::string &identifier);
    virtual ~PelkCommBase();
    PelkCommBase(const PelkCommBase &) = delete;
    PelkCommBase &operator=(const PelkCommBase &) = delete;

    // ---- Virtual operations, in slot order (slots 1 and 2: the destructors). ----

    // Creates the implementation object of the derived kind; here nothing.  0.
    virtual PelkResult InitImpl(DevType deviceType);
    // Creates a group communicator of this world; here nothing.  0.
    virtual PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                   const std::vector<uint32_t> &ranks,
                                   std::shared_ptr<PelkCommBase> &groupComm);
    virtual PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                   const std::vector<uint32_t> &ranks,
                                   std::shared_ptr<pelkComm> &groupComm);

    // ---- Start-up. ----

    // World start-up from a parsed rank table.
    PelkResult init(TagPELKCollectiveParams &params, const tagRankTable &rankTable);
    // Group start-up from the world's member records and common data.
    PelkResult init(TagPELKCollectiveParams &params, const std::vector<TagRankInfo> &ranks,
                    worldGroupInfo &groupCommonData);
    void UpdateIsHaveCpuRank(const tagRankTable &rankTable);
    void UpdateIsHaveCpuRank(const std::vector<TagRankInfo> &rankList);
    // Client/server start-up of the embedding service.
    PelkResult CsInit(const RoleTableInfoTag &roleTableInfo);
    // "pelk-" and the process-unique id, into the caller's root-info buffer.
    static PelkResult GetUniqueId(PelkRootInfoDef *uniqueId);
    void RealeaseBarrierMemory();

    // ---- Forwarders to the implementation object. ----

    std::string GetIdentifier() const { return identifier_; }
    PelkResult GetDevType(DevType &devType) const;
    PelkResult GetUserRank(uint32_t &userRank) const;
    PelkResult GetRankSize(uint32_t &rankSize) const;
    uint32_t GetRankTableCrc() const;
    PelkResult IsStandardCard(bool &isStandardCard);
    PelkResult Break();
    PelkResult ClearOpResource(const std::string &tag);
    PelkResult CreateCommCCLbuffer() const;
    PelkResult GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize,
                                        PelkCMDType opType) const;
    PelkResult GetWorkspaceMemSize(const std::string &opType, uint64_t count, PelkDataType dataType,
                                   uint32_t &rankSize, uint64_t &memSize);
    PelkResult SetWorkspaceResource(const std::string &tag, void *memPtr, uint64_t &maxSize,
                                    std::vector<void *> &stream);
    PelkResult CreateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);
    PelkResult CreateOrUpdateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);
    PelkResult DestroyRemoteOpBasedMem(const std::string &tag);
    PelkResult GetMirzLinkNum(uint32_t &linkNum);
    PelkResult GetPsMap(std::map<uint32_t, uint32_t> &psMap);
    PelkResult PsAssociateWorkers(int32_t tag, const uint32_t *workerRanks, uint64_t workerNum);
    PelkResult DestoryResource(int32_t tag);
    PelkResult DestroyGroup(const std::string &group) const;
    PelkResult ServiceCancel(void *request);
    PelkResult SetDevicePid(int32_t devicePid);
    PelkResult GetTagWorkerList(uint32_t tag, std::vector<uint32_t> &workerList);
    PelkResult GetWorkerList(std::vector<uint32_t> &workerList);
    PelkResult GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize);

    // ---- Embedding-service request pool. ----

    PelkOperator<EmbeddingServiceParam> *EsOpNew();
    void EsOpDelete(PelkOperator<EmbeddingServiceParam> *op);

    // The implementation object, or null before InitImpl made one.
    PelkImplBase *GetImpl() const { return impl_.get(); }

    // What the start-up decided and the request pool, for diagnostics and tests.  Kept
    // out of the library's export list.
    __attribute__((visibility("hidden"))) bool IsHeterogComm() const { return isHeterogComm_; }
    __attribute__((visibility("hidden"))) bool IsRpcWorkmode() const { return isRpcWorkmode_; }
    __attribute__((visibility("hidden"))) bool HasCpuRank() const { return isHaveCpuRank_; }
    __attribute__((visibility("hidden")))
    const LocklessRingMemoryAllocate<PelkOperator<EmbeddingServiceParam>>
        &GetEsOpPool() const {
        return esOpPool_;
    }

protected:
    // What both group creations of a world share: the checks of the name and the group
    // rank, the collective id ("pelk-", the process-unique id, "-", the name), the start-up
    // record, the world's common data and the members' records.  Each failure is answered
    // with its code and line; nothing is allocated.
    __attribute__((visibility("hidden"))) PelkResult PrepareGroup(
        const std::string &group, uint32_t groupRank, uint32_t userRank,
        const std::vector<uint32_t> &ranks, TagPELKCollectiveParams &params,
        worldGroupInfo &groupCommonData, std::vector<TagRankInfo> &groupRanksInfo);

    std::unique_ptr<PelkImplBase> impl_;
    uint64_t inCCLbufferSize_;
    uint64_t outCCLbufferSize_;
    DevType devType_ = DEV_TYPE_UNSET;
    DeviceMem barrierInMem_;
    DeviceMem barrierOutMem_;
    std::string identifier_;
    bool isHeterogComm_ = false;
    LocklessRingMemoryAllocate<PelkOperator<EmbeddingServiceParam>> esOpPool_;
    SharedMutex tagRoundRobinLock_;
    std::unordered_map<int32_t, uint32_t> tagRoundRobinMap_ PELK_GUARDED_BY(tagRoundRobinLock_);
    bool isRpcWorkmode_ = false;
    bool isHaveCpuRank_ = false;
};

}  // namespace pelk

#endif
