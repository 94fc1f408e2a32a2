// The implementation object behind every communicator of the CPU, RPC and client/server
// kinds: identity, member ranks and topology, network and RDMA resources, links,
// algorithm context, prepare machinery, workspace, profiling and the per-tag state of
// the embedding service.
//
// One PelkImplBase per PelkCommBase, created by the derived communicator's InitImpl and
// deleted by the communicator.  The object is started once (world or group Init, after
// its atomic initialised flag was set) on the creating thread before it is published;
// afterwards its topology members no longer change and the forwarders run on the
// callers' threads.  The destructor runs after every operation on the communicator has
// returned, except the prepare thread, which it stops and joins first.
//
// The class is split by concern: the core half (start-up, topology, checks, algorithm
// context, workspace, profiling, teardown) in pelk_impl_base_core*.cc, the network half
// in pelk_impl_base_net.cc, the embedding-service members in pelk_impl_base_es.cc.  Its
// records and limits are in pelk_impl_base_types.h, the snapshots it shows of itself in
// pelk_impl_base_view.h (taken in pelk_impl_base_view.cc).
#ifndef PELK_COMM_PELK_IMPL_BASE_H
#define PELK_COMM_PELK_IMPL_BASE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "alg/alg_records.h"
#include "alg/pelk_alg.h"
#include "comm/pelk_impl_base_net_types.h"
#include "comm/pelk_impl_base_types.h"
#include "comm/pelk_impl_base_view.h"
#include "common/pelk_mutex.h"
#include "core/topo_info_parse.h"
#include "es/alg_base.h"
#include "es/es_utils.h"
#include "es/op_executor.h"
#include "es/spin_mutex.h"
#include "infra/callback_task.h"
#include "infra/ccl_buffer_manager.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/host_mem.h"
#include "infra/lockless_ring_memory_allocate.h"
#include "infra/net/heterog_mem_blocks_manager.h"
#include "infra/net/mr_manager.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/net/ra_function.h"
#include "infra/net/tag_machine_para.h"
#include "infra/net/transport_resource_info.h"
#include "infra/notify_pool.h"
#include "infra/profiler_manager.h"
#include "infra/queue_notify_manager.h"
#include "infra/stream.h"
#include "infra/trace_info.h"
#include "infra/workspace_resource.h"
#include "opkit/sarn_reduce.h"
#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_dump_info.h"
#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_topo_desc.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {

class PELK_API PelkImplBase {
public:
    PelkImplBase();
    virtual ~PelkImplBase();
    PelkImplBase(const PelkImplBase &) = delete;
    PelkImplBase &operator=(const PelkImplBase &) = delete;

    // ---- Virtual operations, in slot order (slots 1 and 2: the destructors). ----

    // World start-up from a parsed rank table.
    virtual PelkResult Init(TagPELKCollectiveParams &params, const tagRankTable &rankTable);
    // Group start-up from the world's records of the members (sorted, record i having
    // user rank i) and the world's common data.
    virtual PelkResult Init(TagPELKCollectiveParams &params, const std::vector<TagRankInfo> &ranks,
                            worldGroupInfo &groupCommonData);
    virtual PelkResult GetAlgType(TagAlgType &algType, PelkCMDType opType);
    virtual PelkResult GetDeviceNumPerAggregation(uint32_t &deviceNumPerAggregation);
    virtual PelkResult GetBandWidthPerNPU(uint32_t level, float &bandWidth);
    virtual PelkResult CreateOrUpdateTransferMem(PelkOperator<EmbeddingServiceParam> *request);
    virtual PelkResult RegEsWorkSpaceResource(PelkOperator<EmbeddingServiceParam> *request);
    virtual PelkResult ServiceCancel(PelkOperator<EmbeddingServiceParam> *request);
    virtual PelkResult SupportDeterministicOptim(bool &isDeterministicOptim);
    virtual PelkResult CheckDataType(PelkDataType dataType, bool needReduce);
    virtual PelkResult CheckReduceDataType(PelkDataType dataType, PelkReduceOp op);
    virtual PelkResult ReleaseCommInfos();
    virtual bool IsStandardCard();
    virtual PelkResult RegisterMemory(void *addr, uint64_t size);
    virtual PelkResult UnregisterMemory(void *addr);
    virtual PelkResult ClearOpResource(const std::string &tag);
    virtual PelkResult Break();
    virtual PelkResult SaveTraceInfo(std::string &logInfo);

    // ---- Identity and state. ----

    // Marks the object initialised: 0, or 4 when it already was.
    PelkResult AtomicInitSet();
    void AtomicInitClear();
    bool IsAtomicInit() const;
    uint32_t GetGroupRank() const { return userRank_; }
    uint32_t GetUserRank() const { return realUserRank_; }
    uint32_t GetRankSize() const { return userRankSize_; }
    PelkResult GetDeviceId(int32_t &deviceId) const;
    uint32_t GetRankTableCrc() const { return rankTableCrc_; }
    PelkResult SetDevicePid(int32_t devicePid);
    // Process id, a process-wide counter and the system time, as one decimal text.
    static std::string GetUniqueId();
    PelkResult InitCommunicatorParams(const TagPELKCollectiveParams &params);

    // ---- What the object shows of itself: its layout and what its start-up opened,
    // for diagnostics and tests.  Snapshots, read on the thread that started the object
    // or after its start-up was published.  Kept out of the library's export list. ----

    __attribute__((visibility("hidden"))) PelkImplLayout GetLayout() const;
    // Describes the object as a start-up would have left it, without running one: for
    // tests of the steps that follow a start-up (read the layout, change it, set it).
    __attribute__((visibility("hidden"))) void SetLayout(const PelkImplLayout &l);
    __attribute__((visibility("hidden"))) PelkImplOpened GetOpened() const;
    // The algorithm context operations run through: null before InitPara made it, and
    // for the RPC kind, which has none.
    __attribute__((visibility("hidden"))) PelkAlg *GetAlgContext() const { return implAlg_.get(); }
    // The dispatchers InitPara made and handed to the algorithm context.
    __attribute__((visibility("hidden"))) PelkDispatcher GetDispatcher() const {
        return dispatcher_;
    }
    __attribute__((visibility("hidden"))) PelkDispatcher GetVDispatcher() const {
        return vDispatcher_;
    }
    // The trace record of operations (null before InitCommunicatorParams).
    __attribute__((visibility("hidden"))) const PelkTraceInfo *GetTraceInfo() const {
        return opBaseKtraceInfo_.get();
    }
    // The tags that have sub-streams recorded, with the number of notifies of each.
    __attribute__((visibility("hidden"))) std::map<std::string, size_t> GetTagStreamNotifies()
        const;
    // The tags that hold embedding-service transfer memories.
    __attribute__((visibility("hidden"))) std::vector<int32_t> GetTransferMemTags() const;
    // The embedding service's element pools, null until made: the same pools after a
    // second start-up show that they are made once.
    struct EsPools {
        const LocklessRingMemoryAllocate<PelkMessageInfoDef> *message = nullptr;
        const LocklessRingMemoryAllocate<PelkRequestInfo> *request = nullptr;
        const LocklessRingMemoryAllocate<RecvWrInfo> *recvWr = nullptr;
        const HeterogMemBlocksManager *memBlocks = nullptr;
    };
    __attribute__((visibility("hidden"))) EsPools GetEsPools() const {
        return EsPools{pMsgInfosMem_.get(), pReqInfosMem_.get(), pRecvWrInfosMem_.get(),
                       memBlocksManager_.get()};
    }
    __attribute__((visibility("hidden"))) PelkImplNetState GetNetState() const;
    __attribute__((visibility("hidden"))) void SetNetState(const PelkImplNetState &s);
    // The memory-region manager and the socket manager the network half made (null
    // before, and after teardown).
    __attribute__((visibility("hidden"))) const MrManager *GetMrManager() const {
        return mrManager_.get();
    }
    __attribute__((visibility("hidden"))) const PelkSocketManager *GetSocketManager() const {
        return socketManager_.get();
    }
    // The device contexts opened, by logical device id.
    __attribute__((visibility("hidden"))) std::unordered_map<uint32_t, void *> GetDeviceContexts()
        const {
        return logicIdCtxMap_;
    }
    // The record handed to the links; read once the links of a tag are built.
    __attribute__((visibility("hidden"))) const TransportResourceInfo &GetTransportResources()
        const {
        return transportResourceInfo_;
    }
    // The link table of a tag: for every peer in it, whether it holds a link.  False when
    // the tag has no table.  Takes the table's lock shared, as an operation's lookup does.
    __attribute__((visibility("hidden"))) bool GetTagLinks(int32_t tag,
                                                           std::map<uint32_t, bool> &peers) const;
    // The scratch buffers of the shared-memory link of a tag to a peer.
    __attribute__((visibility("hidden"))) std::vector<const void *> GetScratchBuffers(
        int32_t tag, uint32_t peer) const;

    // ---- Rank list and rank-table checks. ----

    PelkResult GetRankInfoList(const tagRankTable &rankTable);
    PelkResult SortRankInfoList();
    static bool CompareWithUserRank(const TagRankInfo &left, const TagRankInfo &right);
    PelkResult CheckRankTable(const tagRankTable &rankTable,
                              const std::map<std::string, std::vector<tagRankInfo>> &servRankInfo);
    PelkResult CheckNicDeploy(NICDeployment nicDeploy, DevType deviceType) const;
    PelkResult CheckDevCount(uint32_t devNum);
    bool Check2N(uint32_t num) const;
    PelkResult CheckDevPhyId(const int32_t &devicePhyId) const;
    PelkResult CheckSingleServerComm(const std::vector<tagRankInfo> &rankList) const;

    // ---- Server and module topology. ----

    PelkResult GetServerId(const tagRankTable &rankTable);
    PelkResult GetServerNum(const std::vector<tagRankInfo> &rankList);
    PelkResult GetInnerServerAverageDevice(const tagRankTable &rankTable);
    PelkResult GetInnerServerAverageDevice(const std::vector<TagRankInfo> &rankList);
    PelkResult TransformRankInfoByServerId(
        const std::vector<tagRankInfo> &rankList,
        std::map<std::string, std::vector<tagRankInfo>> &servRankInfo) const;
    PelkResult GetModuleInfo(const std::vector<tagRankInfo> &rankList);
    PelkResult GetModuleIdx(const tagRankInfo &rankInfo, uint32_t &moduleIdx);
    bool IsDiffDeviceModule(const std::vector<tagRankInfo> &rankList) const;
    uint32_t GetSuperPodNum(const std::vector<TagRankInfo> &rankList) const;
    uint32_t CalMeshAggRankSize(int32_t halfDevNum) const;
    PelkResult CalAndSetMeshAggRankSize();
    PelkResult SetMeshAggregationRankSize(uint32_t size);
    std::vector<TagRankInfo> GetRanksList() const;
    static bool CompareWithDevicePhyId(const tagRankInfo &left, const tagRankInfo &right);
    static bool CompareWithServerId(const tagServerInfo &left, const tagServerInfo &right);
    static bool CompareWithNicName(const tagNetworkInfo &left, const tagNetworkInfo &right);

    // ---- Sub-communicator start-up. ----

    PelkResult GetGroupCommonData(worldGroupInfo &groupCommonData) const;
    PelkResult GetGroupRanksInfo(const std::vector<uint32_t> &groupRanks,
                                 std::vector<TagRankInfo> &groupRanksInfo);
    PelkResult TransformRankList(const std::vector<TagRankInfo> &rankList,
                                 std::vector<tagRankInfo> &rankTableList);

    // ---- Algorithm context and dispatchers. ----

    PelkResult InitPara(const std::string &collectiveId);
    void CollectTopoAttr(PelkTopoAttr &topoAttr) const;
    void CollectAlgoAttr(PelkAlgoAttrDef &algoAttr) const;

    // ---- Argument validation. ----

    PelkResult CheckDeviceType(DevType deviceType) const;
    PelkResult CheckReductionOp(PelkReduceOp op) const;
    PelkResult CheckUserRank(uint32_t userRank) const;
    PelkResult CheckCount(uint64_t count) const;

    // ---- Workspace, CCL buffers and sub-streams. ----

    PelkResult GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize, PelkCMDType opType);
    PelkResult GetWorkspaceMemSize(const std::string &opType, uint64_t count, PelkDataType dataType,
                                   uint32_t &rankSize, uint64_t &memSize,
                                   DevType &deviceType) const;
    PelkResult SetWorkspaceResource(const std::string &tag, void *memPtr, uint64_t &maxSize,
                                    std::vector<void *> &stream);
    PelkResult DestroyWorkspaceResource(const std::string &tag);
    PelkResult CreateOpBasedResources(PelkCMDType opType, const std::string &tag,
                                      const RimoCollOpInfo &opInfo);
    PelkResult CreateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);
    PelkResult CreateOrUpdateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);
    PelkResult DestroyRemoteOpBasedMem(const std::string &tag);
    PelkResult InitCCLbuffer(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize);
    PelkResult CreateCommCCLbuffer();
    PelkResult ReleaseCommCCLbuffer();
    PelkResult GetInCCLbuffer(void *&buffer, uint64_t &size);
    PelkResult GetOutCCLbuffer(void *&buffer, uint64_t &size);
    PelkResult InitWorkSpace();
    PelkResult CreateWorkSpace(uint64_t size, DeviceMem &buffer) const;
    PelkResult GetWorkSpace(uint64_t &workSpaceSize, uint64_t &workSpace) const;
    void ReleaseWorkSpacebuffer();
    PelkResult SetGlobalWorkSpace(std::vector<void *> &globalWorkSpaceAddr);
    PelkResult RegSubStreamAndNotify(PelkOperator<EmbeddingServiceParam> *request,
                                     uint32_t pieceNum);

    // ---- Profiling, task exceptions, overflow, QoS and topology queries. ----

    PelkResult InitProfiling();
    PelkResult DeinitProfiling();
    PelkResult InitProfiler();
    PelkResult InitESProfiler();
    PelkResult RegistTaskExceptionHandler() const;
    PelkResult UnRegistTaskExceptionHandler() const;
    PelkResult GetandClearOverFlowTasks(std::vector<PelkDumpInfo> &taskList);
    bool IsOverFlowInfnanMode() const;
    PelkResult SetQosCfg(uint32_t qosCfg);
    PelkResult ResetQosCfg();
    PelkResult GetQosCfg(uint32_t &qosCfg);
    PelkResult GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize);
    PelkResult GetMirzLinkNum(uint32_t &linkNum);

    // ---- Prepare thread of the CPU communicator. ----

    void NotifyPrepareComm();
    // Waits until woken or told to stop, at most `timeoutUs` microseconds.
    void WaitPrepareComm(uint64_t timeoutUs);
    // Tells the prepare thread to stop, wakes it and joins it.
    void StopPrepareComm();
    // The prepare thread's body: advances every queued and running request of
    // opCommDescMap_ through the algorithm context until it is ready or failed.
    void PrepareCommAsync();
    // First and later steps of one point-to-point link (the prepare thread holds
    // prepareMutex_); both write the request's status.
    PelkResult PrepareCommStart(const std::string &tag, void *buffer, uint64_t count,
                                PelkDataType dataType, uint32_t peerRank, uint32_t &status);
    PelkResult PrepareCommQuerry(const std::string &tag, uint32_t &status);
    // The collective prepares as the base class offers them (nothing in the system calls
    // them; the CPU communicator has its own).
    PelkResult PrepareBroadcast(const std::string &tag, const RimoCollOpInfo &info,
                                RimoOperationType opType);
    PelkResult PrepareGather(const std::string &tag, const RimoCollOpInfo &info,
                             RimoOperationType opType);

    // ---- Network half (pelk_impl_base_net*.cc). ----

    // Transport choice (pelk_impl_base_net.cc).
    PelkResult InitTcpMode(const tagRankTable &rankTable) const;
    bool IsSupportEnableRoce();
    bool IsEnableRoce();
    bool IsUsedRdmaLevel0AndIpInvalid();
    bool IsNeedNicInit();
    PelkResult IsLocalDevNicInPlane(bool &inPlane);
    PelkResult IsRemoteDevNicInPlane(bool &inPlane);
    bool IsNeedGlobalMrManager();
    uint32_t GetLocalNicPort();
    bool GetNicInitialized() const { return nicInitialized_; }
    PhyIdNicInfoMap &GetPhyIdNicInfo() { return phyIdNicInfoMap_; }
    std::vector<uint32_t> GetRanksPort() const { return ranksPort_; }

    // NICs and RDMA-adapter resources (pelk_impl_base_net.cc).
    PelkResult InitRaResource();
    PelkResult InitNic();
    PelkResult InitHeterogHostNic();
    PelkResult DestroyNetworkResources();
    PelkResult DeinitNic();
    PelkResult DeinitHeterogHostNic();
    PelkResult InitPreResource(const tagRankTable &rankTable);
    PelkResult DisablePreResource();
    PelkResult InitHeterogRaResource(const tagRankTable &rankTable);
    PelkResult DeinitHeterogRaResource();
    PelkResult GetNicInfo(const NICDeployment &nicDeploy, uint32_t rankIndex,
                          const std::vector<tagRankInfo> &serverRankList,
                          TagRankInfo &rankInfo) const;
    PelkResult GetDeviceNicInfo(TagRankInfo &hostRank);
    PelkResult GetDevIP(const PelkIpAddress &hostIp, const uint32_t &devicePhyId,
                        PelkIpAddress &devIp);
    PelkResult GetDevIP(const uint32_t &psRankId, const PelkIpAddress &hostIp,
                        uint32_t &devicePhyId, PelkIpAddress &devIp);
    PelkResult SetWorldGroupInfo(PhyIdNicInfoMap phyIdNicInfoMap,
                                 std::vector<TagRankInfo> worldRankInfoList,
                                 std::vector<uint32_t> ranksPort);

    // Shared receive queues and memory regions (pelk_impl_base_net_mr.cc).
    PelkResult MrManagerInit();
    PelkResult MrManagerDeInit();
    PelkResult CreateSrq();
    PelkResult DestroySrq();
    PelkResult InitHeterogRecvExecutor() const;

    // Device contexts (pelk_impl_base_net_dev.cc).
    PelkResult SetDevice(bool useNicMap);
    PelkResult ResetDevice();
    PelkResult SetDeviceThread(bool useNicMap);
    PelkResult resetDeviceThread();
    PelkResult CreateCtxAndSetDev(uint32_t devicePhyId);

    // Transport map and link building (pelk_impl_base_net_link.cc).
    PelkResult BuildTransport(uint32_t port, uint32_t hostPort, int32_t tag,
                              const std::vector<RoleTableNodeInfoTag> &nodes);
    PelkResult CreateAndSaveTransport(const TagMachinePara &machinePara, uint32_t port,
                                      uint32_t hostPort, int32_t tag,
                                      const RoleTableNodeInfoTag &node, bool isServerInner);
    PelkResult BuildEsInnerTransport(TagMachinePara &machinePara, uint32_t hostPort, int32_t tag,
                                     const RoleTableNodeInfoTag &node, TransportPtr &link);
    PelkResult BuildShmTransport(uint32_t hostPort, int32_t tag, const RoleTableNodeInfoTag &node,
                                 TagMachinePara &machinePara, TransportPtr &link);
    // A parameter server's views of its workers' transfer buffers on the tag's shared-
    // memory links, refreshed from the links (a worker whose buffers moved told its link)
    // and copied into `mems`.
    __attribute__((visibility("hidden"))) void CopyWorkerTransferMems(
        int32_t tag, std::map<uint32_t, std::list<DeviceMem>> &mems);
    PelkResult TransportInitThread(TransportPtr &link, PelkResult &result);
    PelkResult BuildEsInterTransport(TagMachinePara &machinePara, uint32_t port, int32_t tag,
                                     const RoleTableNodeInfoTag &node, TransportPtr &link);
    PelkResult BuildTcpTransport(uint32_t port, int32_t tag, const RoleTableNodeInfoTag &node,
                                 TransportPtr &link);
    PelkResult BuildRdmaTransport(uint32_t port, const RoleTableNodeInfoTag &node,
                                  TagMachinePara &machinePara, TransportPtr &link);
    PelkResult WaitBuildLinkComplete(uint32_t remoteRank, const TransportPtr &link);
    PelkResult DestroyHeterogTransport();
    // The link of (tag, peer) as a shared owner: it stays alive for the caller even when
    // the tag is torn down meanwhile.  Null when there is none.
    TransportPtr GetTransport(int32_t tag, uint32_t remoteRank) const;

    // Parameter-server and worker RDMA-adapter resources (pelk_impl_base_net_ra.cc).
    PelkResult InitPsRaResource();
    PelkResult InitPsRaResource(uint32_t deviceLogicId, int32_t devicePhyId,
                                const PelkIpAddress &ipAddr, uint32_t port, bool isHostUseDevNic,
                                bool flag);
    PelkResult InitPsVoxRaResource();
    PelkResult InitVoxWhlistAdd();
    PelkResult InitVoxWhlistAddImpl(int32_t deviceLogicId, const PelkIpAddress &ipAddr,
                                    const std::vector<socket_wlist_info_t> &entries);
    PelkResult InitWorkerRaResource();
    PelkResult DeinitPsRaResource();
    PelkResult DeinitPsRaResource(uint32_t deviceLogicId, int32_t devicePhyId,
                                  const PelkIpAddress &ipAddr, uint32_t port);
    PelkResult DeinitVoxPsRaResource();
    PelkResult DeinitWorkerRaResource();
    PelkResult InitPsRdmaHandle();
    PelkResult InitPsRdmaHandle(uint32_t deviceLogicId, int32_t devicePhyId,
                                const PelkIpAddress &ipAddr, bool disabledLiteThread,
                                bool enableVexaALite);
    PelkResult InitVoxPsRdmaHandle();
    PelkResult NetWorkRdmaSetQpDepth();

    // ---- Embedding service (pelk_impl_base_es.cc). ----

    PelkResult CsInit(const RoleTableInfoTag &roleTableInfo);
    PelkResult CsDeInit();
    PelkResult InitRecvMsgAndRequestBuffer();
    PelkResult InitMemBlocksAndRecvWrMem();
    PelkResult DeInitTransportMem();
    // Releases the memory blocks' key and the memory-block manager; a failed release
    // keeps both.
    __attribute__((visibility("hidden"))) PelkResult DeInitMemBlocks();
    PelkResult GetPsMap(std::map<uint32_t, uint32_t> &psMap);
    PelkResult GetWorkerList(std::vector<uint32_t> &workerList);
    PelkResult GetTagWorkerList(uint32_t tag, std::vector<uint32_t> &workerList);
    // Whether a node of `nodes` lives on this process's server; the first answer is kept
    // for the life of the object, whichever list asked.
    bool GetBoardVersion(const std::vector<RoleTableNodeInfoTag> &nodes);
    PelkResult ClearPsTagNodesInfo();
    // Transfer memory (pelk_impl_base_es_mem.cc).
    PelkResult RegEsPsTransferMem(const PelkOperator<EmbeddingServiceParam> *request);
    // Registers every shared-memory range of this process (the driver's groups) with the
    // memory-region manager, once per range: a range already registered with the same size
    // is kept, one that grew is registered again.  Nothing is registered in TCP mode.  0;
    // 1 for more than 1023 groups or ranges; the failing step's code otherwise (ranges
    // registered before stay).
    PelkResult RegisterShareMemory();
    // Envelopes of the worker's update (pelk_impl_base_es_envelope.cc).  The RoCE envelope
    // template of the link to `psRank`: the tag's whole transfer area is registered with
    // the link and its key goes into the envelope.  2 when the link is not a RoCE link.
    PelkResult FillEnvelope(const KytoEmbeddingServiceParam &block, uint32_t psRank,
                            PelkEnvelopeDef &envelope);
    // The tag's host envelope table (256 rows, made on the tag's first update and kept):
    // row i names the kind of the link to the i-th server and, for RoCE, its key and value
    // envelopes.  Sets the block's haveRdmaConn.  1 for a link of another kind; 2 for a
    // server without a link.
    PelkResult PrepareHostEnvelopeTemplates(KytoEmbeddingServiceParam &block);
    // With haveRdmaConn set, copies the rows of the servers to the envelope transfer buffer
    // on `stream` (read when the stream reaches the copy).  1 for an envelope buffer that
    // is missing or smaller than the table.
    PelkResult AsyncCopyHostEnvelopeToDev(const KytoEmbeddingServiceParam &block, void *stream);
    // One range of RegisterShareMemory (shareMemMutex_ taken here).
    __attribute__((visibility("hidden"))) PelkResult RegisterShareRange(void *addr, uint64_t size);
    // The tag's transfer buffers (key, value, envelope), empty when it has none.
    __attribute__((visibility("hidden"))) std::vector<DeviceMem> GetTransferMems(int32_t tag) const;
    // The dense index of a parameter server: its place in the server list, sorted by id.
    // False when `psId` names no server.
    __attribute__((visibility("hidden"))) bool GetPsIndex(uint32_t psId, uint32_t &index) const;

    // Per-tag algorithms (pelk_impl_base_es_alg.cc).  The factory constructs a T and
    // stores it for the tag unless the tag holds an algorithm already (an empty entry is
    // filled); it answers the tag's algorithm, of whatever class, and throws what the
    // construction or the lock throws.  Instances: AlgRemoteLookUp, AlgCollRemoteUpdate.
    template <typename T>
    AlgBase *GenerateEmbAlg(uint32_t tag);
    // Stores `alg` for the tag unless it holds one (then `alg` is destroyed); answers the
    // tag's algorithm.
    __attribute__((visibility("hidden"))) AlgBase *InsertEmbAlgIfAbsent(
        int32_t tag, std::unique_ptr<AlgBase> alg);
    // The tag's algorithm, or null; inserts nothing.
    __attribute__((visibility("hidden"))) AlgBase *FindEmbAlg(int32_t tag);
    // The tag's executor as a shared owner, or null; inserts nothing.
    __attribute__((visibility("hidden"))) std::shared_ptr<OpExecutor> FindTagExecutor(int32_t tag);
    // The communicator that owns this object, recorded in the requests it issues; set by
    // the communicator's InitImpl before the object is started.
    void SetEsComm(void *comm) { esComm_ = comm; }
    void *GetEsComm() const { return esComm_; }

    // Per-tag service links (pelk_impl_base_es_links.cc).  Both builders end with the
    // profiling task "Build_Cs_Transport" and answer its result; a process without a
    // node of the builder's role builds nothing and only reports.
    PelkResult CreateTagAndBuildLinks(int32_t tag, const uint32_t *workerRanks, uint64_t workerNum);
    PelkResult BuildEsWorkerTransportLinks(int32_t tag);
    PelkResult BuildEsPsTransportLinks(int32_t tag, bool useTagNodes);
    PelkResult DestroyCDomainResource(int32_t tag);
    PelkResult DeinitAndClearTransportMap();

protected:
    // Network half: creation of the memory-region manager at construction.
    void CreateMrManager();
    // The network start-up the base collective prepares share: opens what this rank
    // needs once and hands the network mode to the algorithm side.  Kept out of the
    // library's export list.
    __attribute__((visibility("hidden"))) PelkResult PrepareBaseCollNetwork();
    // The links of a collective prepare, broadcast or gather by `cmd`, over the caller's
    // buffers: the element size, the buffer views (a gather's output by role: the root's
    // whole output, a rank of a group across hosts its own block, which with a null output
    // is its input when `nullOutputTakesInput`, a rank of a group on one host the tag's
    // workspace, made at the first prepare of the tag or again when too small), then
    // `network` (the variant's network start-up), the star algorithm and the link build.
    __attribute__((visibility("hidden"))) PelkResult PrepareCollLinks(
        const std::string &tag, const RimoCollOpInfo &info, PelkCMDType cmd,
        bool nullOutputTakesInput, const std::function<PelkResult()> &network);

    // Client/server start-up steps (pelk_impl_base_es.cc): the steps of CsInit, which
    // closes what they opened when one fails, and the matching of one role-table list to
    // the rank list (server ids matched go to `psIds`).
    __attribute__((visibility("hidden"))) PelkResult CsInitSteps(const RoleTableInfoTag &roleTable);
    __attribute__((visibility("hidden"))) PelkResult MatchRoleNodes(
        std::vector<RoleTableNodeInfoTag> &nodes, bool isServer, std::vector<uint32_t> &psIds);

    // World start-up steps done by the start-up itself.
    void BuildNicList();
    PelkResult ParseWorldTopology(const tagRankTable &rankTable);
    void SetOwnRankInfo();
    PelkResult BuildRanksPort(const tagRankTable &rankTable);
    PelkResult InitHeterogBranch(const TagPELKCollectiveParams &params,
                                 const tagRankTable &rankTable);
    PelkResult InitDeviceBranch(const TagPELKCollectiveParams &params,
                                const tagRankTable &rankTable);
    // Group start-up steps.
    PelkResult ParseGroupTopology(const std::vector<TagRankInfo> &ranks);
    void BuildGroupRanksPort(const std::vector<TagRankInfo> &ranks);
    void NarrowGroupNicList(const std::vector<TagRankInfo> &ranks);

    // ---- Identity and state. ----
    std::atomic<bool> initialized_{false};
    uint32_t userRank_ = 0xFFFFFFFFU;
    uint32_t realUserRank_ = 0xFFFFFFFFU;
    uint32_t userRankSize_ = 0xFFFFFFFFU;
    int32_t deviceLogicId_ = -1;
    int32_t devicePhyId_ = HOST_DEVICE_ID;
    DevType deviceType_ = DEV_TYPE_UNSET;
    std::string collectiveId_;
    std::string commIdentifier_;
    uint32_t workmode_ = 0;
    bool isHeterogComm_ = false;
    uint32_t rankTableCrc_ = 0;
    int32_t devicePid_ = -1;
    bool worldNicInitialized_ = false;
    std::unique_ptr<PelkTraceInfo> opBaseKtraceInfo_;

    // ---- Ranks and topology. ----
    std::vector<TagRankInfo> rankInfoList_;
    std::map<std::string, std::vector<tagRankInfo>> servRankInfo_;
    std::string serverId_;
    uint32_t localRank_ = 0xFFFFFFFFU;
    uint32_t serverNum_ = 0;
    uint32_t moduleNum_ = 0;
    uint32_t deviceNumPerServer_ = 0;
    uint32_t deviceNumPerAggregation_ = 0;
    uint32_t meshAggregationRankSize_ = 0;
    bool isSingleMeshAggregation_ = false;
    bool multiModuleDiffDeviceNumMode_ = false;
    bool isDiffDeviceModule_ = false;
    bool isAllRankSamePlane_ = false;
    bool isStandardCard_ = false;
    LinkTypeCounterMap linkTypeCounter_;
    LinkTypeRankPeersMap linkTypeRankPeers_;
    std::unique_ptr<TopoInfoParse> topoInfoParse_;
    std::vector<uint32_t> nicList_;
    NICDeployment nicDeploy_ = NIC_DEPLOYMENT_DEVICE;
    std::vector<PelkIpAddress> devIpAddr_;
    PelkIpAddress hostIp_;
    uint32_t hostPort_ = PELK_RANK_TABLE_NO_PORT;
    bool isHostRank_ = false;
    bool isHaveCpuRank_ = false;
    bool isUseRankPort_ = false;
    std::vector<uint32_t> ranksPort_;
    std::vector<uint32_t> groupRanksPort_;
    std::vector<TagRankInfo> worldRankInfoList_;
    PhyIdNicInfoMap phyIdNicInfoMap_;
    bool interServer_ = false;
    bool isServerInter_ = false;
    uint32_t superPodNum_ = 0;
    std::string superPodId_;
    bool useSuperPodMode_ = false;
    bool algSwitchOn_ = true;

    // ---- Network (the network half fills these). ----
    bool isUsedRdmaLevel0_ = false;
    bool nicInitialized_ = false;
    bool raResourceInit_ = false;
    bool heterogRaInit_ = false;
    bool isPsRdmaHandleInit_ = false;
    NetDevCtxMap netDevCtxMap_;
    PelkIpAddress loopBackIp_;
    bool isHostUseDevNic_ = false;
    bool p2pEnabled_ = false;
    std::vector<uint32_t> p2pDevices_;
    bool mrManagerInit_ = false;
    bool srqCreated_ = false;
    uint32_t isEsWorker_ = 0;
    uint32_t tcpSendPoolShares_ = 0;  // shares of the process's TCP send pool this object took
    std::unique_ptr<PelkSocketManager> socketManager_;
    PelkIpAddress vnicIp_;
    uint32_t nicPort_ = 0;
    bool heterogHostNicInit_ = false;
    // What the start-ups opened, whatever their flags say: teardown closes exactly this.
    bool netInitDevice_ = false;                                  // PelkNetInit of the device side
    bool netInitHost_ = false;                                    // PelkNetInit of the host side
    std::vector<std::pair<PelkIpAddress, uint32_t>> nicServers_;  // InitNic
    std::vector<std::pair<PelkIpAddress, uint32_t>> hostNicServers_;  // InitHeterogHostNic
    bool vnicServerStarted_ = false;
    std::unique_ptr<MrManager> mrManager_;
    void *mrRdmaHandle_ = nullptr;  // the handle mrManager_ is bound to
    Mutex transportResMutex_;       // guards transportResourceInfo_ once links are built
    std::unordered_map<uint32_t, void *> logicIdCtxMap_;
    bool isPsRaInit_ = false;
    bool isWorkerRaInit_ = false;
    uint32_t workerRaPort_ = 0;  // the port InitWorkerRaResource opened

    // ---- Links. ----
    UniversalConcurrentMap<int32_t, TagTransportTable> transportHeterogMap_;
    mutable SharedMutex scratchMemMapLock_;
    ScratchMemMap scratchMemMap_ PELK_GUARDED_BY(scratchMemMapLock_);
    // The point-to-point transports of the message passing, one per end point; an entry
    // whose build runs names the build, which later callers wait for.
    SpinMutex transportEndPointLock_;
    std::unordered_map<TransportEndPointInfoDef, TransportEndPointSlot, TransportEndPointInfoHash>
        transportEndPointMap_ PELK_GUARDED_BY(transportEndPointLock_);
    Mutex buildTransportMutex_;
    bool firstBuildTransportFlag_ PELK_GUARDED_BY(buildTransportMutex_) = true;
    uint32_t buildTransportRefCount_ PELK_GUARDED_BY(buildTransportMutex_) = 0;
    bool psListenOpen_ PELK_GUARDED_BY(buildTransportMutex_) = false;  // a build started it
    Mutex linkSendPoolMutex_;
    bool linkSendPoolShare_ PELK_GUARDED_BY(linkSendPoolMutex_) = false;

    // ---- Algorithm context and dispatchers. ----
    CCLBufferManager cclBufferManager_;
    std::unique_ptr<PelkAlg> implAlg_;
    PelkDispatcher dispatcher_ = nullptr;
    PelkDispatcher vDispatcher_ = nullptr;
    std::unique_ptr<NotifyPool> notifyPool_;
    std::unique_ptr<QueueNotifyManager> queueNotifyManager_;
    std::unique_ptr<PelkCallbackTask> callbackTask_;
    TransportResourceInfo transportResourceInfo_;  // handed to the algorithm context and the links

    // ---- Workspace. ----
    std::unique_ptr<WorkspaceResource> workSpaceRes_;
    DeviceMem workSpaceMem_;
    uint32_t workSpaceMemSize_ = 0;
    std::map<std::string, Level1StreamInfo> tagStreamInfo_;
    std::map<std::string, TagCommInfo> tagCommInfo_;
    std::vector<Stream> slaveStreams_;

    // ---- Profiling and diagnostics. ----
    std::string profilingOption_;
    uint32_t profilingMode_ = 0;
    bool profilingInitiated_ = false;
    bool profilingStarted_ = false;
    std::shared_ptr<ProfilerManager> profilerManager_;

    // ---- CPU prepare machinery. ----
    std::map<uint32_t, std::string> heterogCollTagMap_;
    std::map<std::string, HostMem> tagWorkSpaceMem_;
    Mutex prepareMutex_;
    std::unique_ptr<std::thread> prepareThread_;  // started and joined by this object
    Mutex prepareWakeMutex_;
    std::condition_variable prepareWakeCond_;
    bool prepareWake_ PELK_GUARDED_BY(prepareWakeMutex_) = false;
    std::atomic<bool> prepareStop_{false};
    bool isVoxPsRaInit_ = false;
    std::map<std::string, PelkOpCommDescDef> opCommDescMap_ PELK_GUARDED_BY(prepareMutex_);
    bool isHostPsRaInit_ = false;  // the host branch of a collective prepare's network start-up

    // ---- Embedding service. ----
    void *esComm_ = nullptr;           // the owning communicator (SetEsComm)
    bool isCsInit_ = false;            // CsInit made the pools; CsDeInit acts only then
    bool isTransportMemInit_ = false;  // memory blocks and receive pools of the RDMA start-up
    std::vector<RoleTableNodeInfoTag> serversInfo_;  // sorted by id as unsigned
    std::vector<RoleTableNodeInfoTag> clientsInfo_;  // role-table order
    Mutex tagNodesMutex_;
    std::map<uint32_t, std::vector<RoleTableNodeInfoTag>> tagNodesInfo_
        PELK_GUARDED_BY(tagNodesMutex_);
    std::atomic<bool> isEsAllLinkModel_{false};
    // Each tag's algorithm; entries are never removed before the object is destroyed, so
    // an algorithm found here stays valid.  The lock is never held while one runs.
    SharedMutex tagAlgMapMutex_;
    std::unordered_map<int32_t, std::unique_ptr<AlgBase>> tagAlgMap_
        PELK_GUARDED_BY(tagAlgMapMutex_);
    // Each tag's executor.  A road runs an executor through a shared owner taken from the
    // map, so that a teardown of the tag never frees one in use.  A tag's teardown holds
    // opExecutorMapMutex_ around the map's write lock: it guards no data of its own and
    // makes tag teardowns take executors out of the map one at a time.
    Mutex opExecutorMapMutex_;
    SharedMutex tagOpExecutorLock_;
    std::unordered_map<int32_t, std::shared_ptr<OpExecutor>> tagOpExecutorMap_
        PELK_GUARDED_BY(tagOpExecutorLock_);
    // The registration of a tag's executor under way, which later callers wait for.
    std::unordered_map<int32_t, std::shared_ptr<LinkBuildState>> tagExecutorBuilds_
        PELK_GUARDED_BY(tagOpExecutorLock_);
    // The collective lookup receives of each tag in flight, each with its own executor.
    Mutex tagPendingOpMutex_;
    std::map<int32_t, std::set<PelkOperator<EmbeddingServiceParam> *>> tagPendingOpMap_
        PELK_GUARDED_BY(tagPendingOpMutex_);
    // How many times each tag was stopped (AbortSelf): a collective lookup receive that
    // began before a stop ends with it, also when it had not yet reached its executor.
    std::map<int32_t, uint64_t> tagAbortCount_ PELK_GUARDED_BY(tagPendingOpMutex_);
    // Each tag's three transfer buffers (key, value, envelope table), and the area last
    // made under each resource name with its size.
    mutable Mutex transferMemMutex_;
    std::map<int32_t, std::vector<DeviceMem>> transferMemMap_ PELK_GUARDED_BY(transferMemMutex_);
    std::unordered_map<std::string, TransferMemArea> transferMemBaseMap_
        PELK_GUARDED_BY(transferMemMutex_);
    // Each tag's host envelope table of its updates.  The rows are read by the stream
    // after the update returned, so a table is never freed before the object.
    Mutex esRdmaInfoMutex_;
    std::unordered_map<uint32_t, std::unique_ptr<PelkEsRdmaInfoForUpdate[]>> esRdmaInfoMap_
        PELK_GUARDED_BY(esRdmaInfoMutex_);
    // The shared-memory ranges RegisterShareMemory registered: address to size.
    Mutex shareMemMutex_;
    std::map<uint64_t, uint64_t> shareMemRanges_ PELK_GUARDED_BY(shareMemMutex_);
    DeviceMem csInitDefaultMem_;
    std::unique_ptr<LocklessRingMemoryAllocate<PelkMessageInfoDef>> pMsgInfosMem_;
    std::unique_ptr<LocklessRingMemoryAllocate<PelkRequestInfo>> pReqInfosMem_;
    std::unique_ptr<LocklessRingMemoryAllocate<RecvWrInfo>> pRecvWrInfosMem_;
    std::unique_ptr<HeterogMemBlocksManager> memBlocksManager_;
    uint32_t memBlocksKey_ = 0;      // key of the blocks' range, while registered
    bool memBlocksKeyHeld_ = false;  // the range is registered with mrManager_
    SarnReduce::SarnUnsortedSegmentSum sarnUnsortedSegmentSum_;
    SarnReduce::SarnCrackCleard sarnCrackCleard_;
    bool boardVersion_ = false;
    bool boardVersionChecked_ = false;
};

}  // namespace pelk

#endif
