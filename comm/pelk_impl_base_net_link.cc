// Network half: the per-tag transport map and the building of single links.
//
// A (tag, peer) is built by exactly one thread at a time: the first request marks the
// entry with a build record and builds without holding the map's lock; a request that
// meets a build under way waits for its outcome (bounded by the link time-out) and
// answers it.  A failed build leaves no entry, so a later request builds again.  Every
// build works on its own copy of the link-parameter record and of the resource record.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/tcp_send_thread_pool.h"
#include "runtime/orla_device_ctx.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Accepted range for a peer's RDMA port: BuildRdmaTransport refuses a port below 1024 or above
// 65535 with PELK_E_NET before it makes any link object.
constexpr uint32_t MIN_RDMA_PORT = 1024;
constexpr uint32_t MAX_RDMA_PORT = 65535;
// The server's WQE batch cap is memBlockNum / (16 × workers). For example, 4096 blocks and 8
// workers give 4096 / 128 = 32. The result is then raised to at least MIN_WQE_BATCH.
constexpr uint32_t WQE_BATCH_DIVISOR = 16;
constexpr uint32_t MIN_WQE_BATCH = 2;
// Makes a link object without throwing.
template <typename T, typename... Args>
TransportPtr MakeLink(Args &&...args) {
    try {
        // Allocation failure gives null from the nothrow new. A constructor that throws a
        // std::exception also ends as nullptr, so callers need only one null check.
        return TransportPtr(new (std::nothrow) T(std::forward<Args>(args)...));
    } catch (const std::exception &) {
        return nullptr;
    }
}

}  // namespace

TransportPtr PelkImplBase::GetTransport(int32_t tag, uint32_t remoteRank) const {
    // Under the reader lock, an unknown tag, an unknown peer, or an entry still being built (link
    // null, build record set) all give nullptr.
    ReaderLock lock(transportHeterogMap_.rwLock);
    auto t = transportHeterogMap_.map.find(tag);
    if (t == transportHeterogMap_.map.end()) {
        return nullptr;
    }
    auto e = t->second.find(remoteRank);
    return e == t->second.end() ? nullptr : e->second.link;
}

PelkResult PelkImplBase::BuildTransport(uint32_t port, uint32_t hostPort, int32_t tag,
                                        const std::vector<RoleTableNodeInfoTag> &nodes) {
    // The communicator's part of the link-parameter record, filled once; every peer's
    // build starts from a fresh copy of it (CreateAndSaveTransport).
    TagMachinePara para;
    para.collectiveId = collectiveId_;
    para.tag = std::to_string(tag);
    if (!devIpAddr_.empty()) {
        para.localIp = devIpAddr_[0];
    }
    para.deviceLogicId = deviceLogicId_;
    para.localUserRank = userRank_;
    para.localWorldRank = userRank_;
    para.keyMem = csInitDefaultMem_;
    para.valueMem = csInitDefaultMem_;
    // Pass 0 builds links to nodes on our serverId (shared memory), and pass 1 builds links to the
    // rest (TCP or RDMA). So every same-server link is tried before any cross-server one. The
    // first failure returns at once and leaves later nodes unbuilt.
    for (int pass = 0; pass < 2; ++pass) {
        const bool inner = pass == 0;
        for (const RoleTableNodeInfoTag &node : nodes) {
            PELK_INFO(
                "[BuildTransport]nodesInfo tag[%d] serverId_[%s] node.serverId[%s] node.rank[%u]",
                tag, serverId_.c_str(), node.serverId.c_str(), node.rankId);
            if ((node.serverId == serverId_) != inner) {
                continue;
            }
            // Per-peer fields such as remote ranks, key and value memory, and linkFlag are written
            // on a copy, so one build's values never reach another's.
            PELK_CHK(CreateAndSaveTransport(para, port, hostPort, tag, node, inner));
        }
    }
    // Counts only finished links. Entries still marked by another thread's build are skipped,
    // while links from earlier calls for this tag are included, so Num need not equal
    // nodes.size().
    size_t num = 0;
    {
        ReaderLock lock(transportHeterogMap_.rwLock);
        auto it = transportHeterogMap_.map.find(tag);
        if (it != transportHeterogMap_.map.end()) {
            num = static_cast<size_t>(
                std::count_if(it->second.begin(), it->second.end(),
                              [](const std::pair<const uint32_t, TransportSlot> &e) {
                                  return e.second.link != nullptr;
                              }));
        }
    }
    PELK_INFO("BuildTransport tag[%d] Num[%d]", tag, static_cast<int32_t>(num));
    return PELK_OK;
}

PelkResult PelkImplBase::CreateAndSaveTransport(const TagMachinePara &machinePara, uint32_t port,
                                                uint32_t hostPort, int32_t tag,
                                                const RoleTableNodeInfoTag &node,
                                                bool isServerInner) {
    PELK_INFO("CreateAndSaveTransport start isServerInner[%d]", isServerInner);
    std::shared_ptr<LinkBuildState> build;
    std::shared_ptr<LinkBuildState> waitFor;
    {
        WriterLock lock(transportHeterogMap_.rwLock);
        // operator[] creates an empty slot for a new (tag, peer). A slot then holds a finished
        // link, a build record, or neither.
        TransportSlot &slot = transportHeterogMap_.map[tag][node.rankId];
        if (slot.link != nullptr) {
            // Already built: repeated requests return PELK_OK without building again.
            return PELK_OK;
        }
        if (slot.build != nullptr) {
            // Holding the shared_ptr keeps the record alive even if the builder erases the slot.
            waitFor = slot.build;
        } else {
            build = std::make_shared<LinkBuildState>();
            slot.build = build;
        }
    }
    if (waitFor != nullptr) {
        // Another thread builds this (tag, peer): its outcome is ours.
        const auto bound = std::chrono::milliseconds(LinkTimeOutMs() + BUILD_WAIT_MARGIN_MS);
        // The wait runs for the link time-out plus BUILD_WAIT_MARGIN_MS. The predicate covers
        // spurious wakeups and a notify sent before this thread began waiting, when done is
        // already true.
        MutexLock lock(waitFor->mutex);
        if (!lock.WaitFor(waitFor->cv, bound,
                          [&]() PELK_REQUIRES(waitFor->mutex) { return waitFor->done; })) {
            PELK_ERROR(
                "[CreateAndSaveTransport]tag[%d] remoteRank[%u]: the build under way did not end "
                "within the link time-out",
                tag, node.rankId);
            // On time-out this caller leaves the slot alone, and the other build may still finish
            // and publish its link.
            return PELK_E_LINK_SETUP;
        }
        if (waitFor->result != PELK_OK) {
            PELK_TRACE_RET(waitFor->result);
        }
        // The waiter gets only the builder's result. The link itself is read from the map through
        // GetTransport.
        return waitFor->result;
    }

    // Build without the map's lock, on this build's own copies of the records.
    TagMachinePara para = machinePara;
    TransportPtr link;
    // isServerInner picks the transport: hostPort feeds the shared-memory link, and port feeds the
    // TCP or RDMA link.
    const PelkResult ret = isServerInner ? BuildEsInnerTransport(para, hostPort, tag, node, link)
                                         : BuildEsInterTransport(para, port, tag, node, link);

    TransportPtr failed;
    {
        WriterLock lock(transportHeterogMap_.rwLock);
        // The entry may have been removed by a teardown meanwhile.
        TagTransportTable &table = transportHeterogMap_.map[tag];
        // The table may be new here; it is then empty and it is nil.
        auto it = table.find(node.rankId);
        if (ret == PELK_OK) {
            TransportSlot &slot = table[node.rankId];
            slot.link = link;
            // The build record is cleared only if it is still ours, so a build started after a
            // teardown removed our slot is left undisturbed. Our link is stored in either case.
            if (slot.build == build) {
                slot.build = nullptr;
            }
        } else {
            // The half-made link, if any, is kept for the report and for DeInit after the lock is
            // released.
            failed = link;
            // The slot is erased only if it still carries our record, and an emptied tag table is
            // dropped, so a failed build leaves no entry and the next request builds anew.
            if (it != table.end() && it->second.build == build) {
                table.erase(it);
            }
            if (table.empty()) {
                transportHeterogMap_.map.erase(tag);
            }
        }
    }
    {
        // done and result change together under the record's mutex, and notify_all follows the
        // unlock. A waiter's predicate therefore sees both or neither.
        MutexLock lock(build->mutex);
        build->done = true;
        build->result = ret;
    }
    build->cv.notify_all();

    if (ret == PELK_E_LINK_SETUP) {
        // A peer builds its end of a tag's links only when it comes to the tag: name the
        // tag and the peer that never came, and why that happens.
        if (isEsWorker_ == 0) {
            PELK_ERROR(
                "[CreateAndSaveTransport]tag[%d]: worker rank[%u] did not build its end of the "
                "tag's link within the link time-out (%lld ms).  A worker builds a tag's links "
                "when it first uses the tag: bind a tag when it is about to be served, and "
                "serve tags in the order the workers use them",
                tag, node.rankId, static_cast<long long>(LinkTimeOutMs()));
        } else {
            PELK_ERROR(
                "[CreateAndSaveTransport]tag[%d]: parameter server rank[%u] did not build its "
                "end of the tag's link within the link time-out (%lld ms).  A server builds a "
                "tag's links when it binds the tag (PelkPsAssociateWorkers)",
                tag, node.rankId, static_cast<long long>(LinkTimeOutMs()));
        }
        // The tag's links and the one that failed, in peer order.
        std::map<uint32_t, TransportHeterog *> links;
        {
            // The report reads raw pointers taken from the map's shared pointers. The reader lock
            // stays held across it, so no writer can replace or erase those entries meanwhile.
            ReaderLock lock(transportHeterogMap_.rwLock);
            auto t = transportHeterogMap_.map.find(tag);
            if (t != transportHeterogMap_.map.end()) {
                for (const auto &e : t->second) {
                    // Entries still being built by another thread contribute a nullptr.
                    links[e.first] = e.second.link.get();
                }
            }
            if (failed != nullptr) {
                // The failed link is no longer in the map, so it is added under its peer's rank to
                // be covered by the report.
                links[node.rankId] = failed.get();
            }
            ExceptionTransportInfoRetriever(realUserRank_, links);
        }
    }
    // DeInit runs only after the report and outside every lock.
    if (failed != nullptr) {
        (void)failed->DeInit();
    }
    if (ret != PELK_OK) {
        PELK_TRACE_RET(ret);
    }
    return ret;
}

PelkResult PelkImplBase::BuildEsInnerTransport(TagMachinePara &machinePara, uint32_t hostPort,
                                               int32_t tag, const RoleTableNodeInfoTag &node,
                                               TransportPtr &link) {
    PELK_INFO(
        "Build Inner Transport serverId_[%s], localIp[%s], localRank[%u], node.serverId[%s], "
        "nodeIp[%s]remoteRank[%u]",
        serverId_.c_str(), devIpAddr_.empty() ? "" : devIpAddr_[0].GetReadableAddress(), userRank_,
        node.serverId.c_str(), node.ip.GetReadableAddress(), node.rankId);
    // This build's copy of the record gets the peer's rank as both user and world rank.
    machinePara.remoteUserRank = node.rankId;
    machinePara.remoteWorldRank = node.rankId;
    PELK_CHK(BuildShmTransport(hostPort, tag, node, machinePara, link));
    if (isEsWorker_ == 0) {
        PELK_INFO("tag[%d], node.rankId[%u], serverId[%s] GetScratchMem", tag, node.rankId,
                  serverId_.c_str());
        WriterLock lock(scratchMemMapLock_);
        // operator[] creates the peer's list even when the link is not a TransportShmEvent. That
        // peer then stays with an empty list, which CopyWorkerTransferMems reports as is.
        std::vector<DeviceMem> &list = scratchMemMap_[static_cast<uint32_t>(tag)][node.rankId];
        auto *shm = dynamic_cast<TransportShmEvent *>(link.get());
        if (shm != nullptr) {
            PELK_CHK(shm->GetScratchMem(list));
        }
    }
    return PELK_OK;
}

// The transport map is read first and the scratch map afterwards, never both at once. If the tag
// has no scratch entries, mems is left untouched. Otherwise mems is cleared and rebuilt from the
// scratch entries alone, so peers that appear only among the links are not reported.
void PelkImplBase::CopyWorkerTransferMems(int32_t tag,
                                          std::map<uint32_t, std::list<DeviceMem>> &mems) {
    // The links' views first (the scratch lock is never held with the transport map's).
    std::map<uint32_t, std::vector<DeviceMem>> moved;
    {
        ReaderLock lock(transportHeterogMap_.rwLock);
        auto t = transportHeterogMap_.map.find(tag);
        if (t != transportHeterogMap_.map.end()) {
            for (const auto &e : t->second) {
                auto *shm = dynamic_cast<TransportShmEvent *>(e.second.link.get());
                std::vector<DeviceMem> views;
                // A peer whose link is not shared memory, or whose PeerTransferViews returns
                // false, keeps its stored scratch list.
                if (shm != nullptr && shm->PeerTransferViews(views)) {
                    moved[e.first] = views;
                }
            }
        }
    }
    WriterLock lock(scratchMemMapLock_);
    auto it = scratchMemMap_.find(static_cast<uint32_t>(tag));
    if (it == scratchMemMap_.end()) {
        return;
    }
    mems.clear();
    for (auto &peer : it->second) {
        auto m = moved.find(peer.first);
        if (m != moved.end()) {
            // The stored list is overwritten, so later calls return these views even after the
            // link is gone.
            peer.second = m->second;
        }
        mems[peer.first].assign(peer.second.begin(), peer.second.end());
    }
}

PelkResult PelkImplBase::BuildShmTransport(uint32_t hostPort, int32_t tag,
                                           const RoleTableNodeInfoTag &node,
                                           TagMachinePara &machinePara, TransportPtr &link) {
    PELK_DEBUG("transport mode is SHM, remote rankId[%d].", static_cast<int32_t>(node.rankId));
    // A worker takes key and value memory from transferMemMap_[tag] only when it holds at least
    // two entries. Otherwise the csInitDefaultMem_ values set in BuildTransport remain.
    if (isEsWorker_ == 1) {
        MutexLock lock(transferMemMutex_);
        auto it = transferMemMap_.find(tag);
        if (it != transferMemMap_.end() && it->second.size() >= 2) {
            machinePara.keyMem = it->second[0];
            machinePara.valueMem = it->second[1];
            PELK_DEBUG("BuildShmTransport: key mem[%p] size %llu, value mem[%p] size %llu",
                       machinePara.keyMem.ptr(),
                       static_cast<unsigned long long>(machinePara.keyMem.size()),
                       machinePara.valueMem.ptr(),
                       static_cast<unsigned long long>(machinePara.valueMem.size()));
        }
    }
    const int64_t timeoutMs = LinkTimeOutMs();
    // Starts as the physical id. For a host peer (HOST_DEVICE_ID) it stays so, and
    // remoteLogicDevId is left unset.
    int32_t remoteLogicId = node.devicePhyId;
    if (node.devicePhyId != HOST_DEVICE_ID) {
        PELK_CHK(orlaGetDeviceIndexByPhyId(static_cast<uint32_t>(node.devicePhyId), remoteLogicId));
        machinePara.remoteLogicDevId = static_cast<uint32_t>(remoteLogicId);
        PELK_DEBUG("BuildShmTransport: logicDevId=%u.", static_cast<uint32_t>(remoteLogicId));
    }
    OrlaContext ctx = nullptr;
    PELK_CHK(orlaCtxGetCurrent(&ctx));
    // A server replaces the current context with the one SetDevice created for the remote's
    // logical id, or with nullptr when none was recorded under that id.
    if (isEsWorker_ == 0) {
        auto it = logicIdCtxMap_.find(static_cast<uint32_t>(remoteLogicId));
        ctx = it == logicIdCtxMap_.end() ? nullptr : it->second;
    }
    PELK_INFO(
        "selfIp[%s] peerIp[%s] selfPort[%u] peerPort[%u], node.devicePhyId[%d], "
        "remoteDevLogicId[%d] "
        "rtCtx[%p].",
        loopBackIp_.GetReadableAddress(), loopBackIp_.GetReadableAddress(), hostPort, node.peerPort,
        node.devicePhyId, remoteLogicId, ctx);
    PELK_INFO("serverId_[%s], node.serverId[%s].", serverId_.c_str(), node.serverId.c_str());
    TransportResourceInfo res;
    {
        MutexLock lock(transportResMutex_);
        // The link gets a snapshot of the shared resource record, taken under its mutex.
        res = transportResourceInfo_;
    }
    // Both addresses are loopBackIp_. The peer listens on node.peerPort and we use hostPort.
    link = MakeLink<TransportShmEvent>(
        dispatcher_, notifyPool_.get(), machinePara, timeoutMs, loopBackIp_, loopBackIp_,
        node.peerPort, hostPort, static_cast<uint32_t>(deviceLogicId_), isEsWorker_, res, ctx);
    if (link == nullptr) {
        PELK_ERROR("[Init][Transport]In create link, new link failed.");
        return PELK_E_PTR;
    }
    PelkResult result = PELK_OK;
    std::unique_ptr<std::thread> initThread;
    try {
        // link and result are captured by reference. This is valid because the thread is joined
        // before either leaves scope.
        initThread.reset(new (std::nothrow) std::thread(
            [this, &link, &result] { (void)TransportInitThread(link, result); }));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_INNER;
    }
    if (initThread == nullptr) {
        PELK_ERROR("[BuildShmTransport]threads failed ");
        return PELK_E_INNER;
    }
    // No joinable check is needed: the thread was just constructed.
    initThread->join();
    // On failure the link stays in the caller's out parameter, so CreateAndSaveTransport receives
    // it as the failed link and calls DeInit on it.
    if (result != PELK_OK) {
        PELK_ERROR("[BuildShmTransport]init failed, ret[%u]", static_cast<uint32_t>(result));
        return result;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::TransportInitThread(TransportPtr &link, PelkResult &result) {
    PELK_INFO("[TransportInitThread] entry.");
    // The result goes both into the out parameter and into the return value. The caller ignores
    // the return value and reads the out parameter.
    result = link->Init();
    if (result != PELK_OK) {
        PELK_TRACE_RET(result);
        return result;
    }
    PELK_DEBUG("BuildShmTransport: SHM transport connect success!.");
    PELK_INFO("[TransportInitThread] exit");
    return PELK_OK;
}

PelkResult PelkImplBase::BuildEsInterTransport(TagMachinePara &machinePara, uint32_t port,
                                               int32_t tag, const RoleTableNodeInfoTag &node,
                                               TransportPtr &link) {
    PELK_INFO(
        "Build Inter Transport serverId_[%s], localIp[%s], localRank[%u], node.serverId[%s], "
        "nodeIp[%s]remoteRank[%u]",
        serverId_.c_str(), devIpAddr_.empty() ? "" : devIpAddr_[0].GetReadableAddress(), userRank_,
        node.serverId.c_str(), node.ip.GetReadableAddress(), node.rankId);
    machinePara.remoteUserRank = node.rankId;
    machinePara.remoteWorldRank = node.rankId;
    // The TCP path takes no machinePara, so the remote ranks set above are used only by RDMA.
    if (GetExternalInputPelkIsTcpMode()) {
        PELK_CHK(BuildTcpTransport(port, tag, node, link));
    } else {
        PELK_CHK(BuildRdmaTransport(port, node, machinePara, link));
    }
    return PELK_OK;
}

PelkResult PelkImplBase::BuildTcpTransport(uint32_t port, int32_t tag,
                                           const RoleTableNodeInfoTag &node, TransportPtr &link) {
    // With no device address, a default-constructed address is used.
    const PelkIpAddress selfIp = devIpAddr_.empty() ? PelkIpAddress() : devIpAddr_[0];
    PELK_INFO("selfIp[%s] peerIp[%s] selfPort[%u] peerPort[%u].", selfIp.GetReadableAddress(),
              node.ip.GetReadableAddress(), port, node.port);
    {
        // One share of the process's send pool serves every TCP link of this object.
        MutexLock lock(linkSendPoolMutex_);
        // Pool start-up is tried per object until one Init succeeds. A failed or throwing Init
        // leaves the flag false, so the next TCP build retries it. The link is built either way.
        // tcpSendPoolShares_ rises once per object that gets a share.
        if (!linkSendPoolShare_) {
            try {
                if (TcpSendThreadPool::GetSendPoolInstance()->Init(
                        static_cast<uint32_t>(devicePhyId_)) == PELK_OK) {
                    linkSendPoolShare_ = true;
                    ++tcpSendPoolShares_;
                }
            } catch (const std::exception &e) {
                PELK_WARNING("[%s]send pool not started: %s", __func__, e.what());
            }
        }
    }
    TransportResourceInfo res;
    {
        MutexLock lock(transportResMutex_);
        res = transportResourceInfo_;
    }
    // The link time-out is overridden on this copy only, not on the shared record.
    res.linkTimeOutMs = LinkTimeOutMs();
    link = MakeLink<TransportHeterogEventTcp>(std::to_string(tag), selfIp, node.ip, node.port, port,
                                              devicePhyId_, res);
    if (link == nullptr) {
        PELK_ERROR("[Init][Transport]In create link, new link failed.");
        return PELK_E_PTR;
    }
    PELK_CHK(link->Init(userRank_, node.rankId));
    return PELK_OK;
}

PelkResult PelkImplBase::BuildRdmaTransport(uint32_t port, const RoleTableNodeInfoTag &node,
                                            TagMachinePara &machinePara, TransportPtr &link) {
    if (node.port < MIN_RDMA_PORT || node.port > MAX_RDMA_PORT) {
        PELK_ERROR("[NetworkManager][HeterogStartListen] port error[%u]", node.port);
        return PELK_E_NET;
    }
    PelkIpAddress selfIp = devIpAddr_.empty() ? PelkIpAddress() : devIpAddr_[0];
    PelkIpAddress peerIp = node.ip;
    // Set on this build's copy of the record only.
    machinePara.linkFlag = 1;
    // This build's own copy of the resource record.
    TransportResourceInfo res;
    {
        MutexLock lock(transportResMutex_);
        // Set on the shared record as well, not only on the copy, so later snapshots, SHM builds
        // included, carry it. It stays set even if this build then fails.
        transportResourceInfo_.isRdmaLinkBuilt = 1;
        res = transportResourceInfo_;
    }
    res.linkTimeOutMs = LinkTimeOutMs();
    const int64_t timeoutMs = res.linkTimeOutMs;

    // The device-NIC road takes precedence over the remote check used by road B.
    if (isHostUseDevNic_) {
        // Road A: the device NIC.
        res.deviceLogicId = deviceLogicId_;
        res.isHostUseDevNic = 1;
        // A failed block count is traced but not fatal. memBlockNum keeps the value from the
        // copied record.
        const PelkResult blocks = GetMemBlockNum(devicePhyId_, res.memBlockNum);
        if (blocks != PELK_OK) {
            PELK_TRACE_CONT(blocks);
        }
        int32_t logicId = -1;
        DevType type = DEV_TYPE_UNSET;
        if (isEsWorker_ != 0) {
            // On a worker, the peer's address is the device IP on node.hostIp. In plane it is
            // looked up with our own physical id; otherwise it is looked up by the peer's rank.
            // The QP mode follows our device's type and the workflow mode.
            bool inPlane = false;
            PELK_CHK(IsRemoteDevNicInPlane(inPlane));
            const uint32_t phyId = static_cast<uint32_t>(devicePhyId_);
            if (inPlane) {
                PELK_CHK(GetDevIP(node.hostIp, phyId, peerIp));
            } else {
                uint32_t unused = 0;
                PELK_CHK(GetDevIP(node.rankId, node.hostIp, unused, peerIp));
            }
            PELK_CHK(orlaGetDeviceIndexByPhyId(phyId, logicId));
            PELK_CHK(orlaHalGetDeviceType(static_cast<uint32_t>(logicId), type));
            const bool opBase = GetWorkflowMode() == 1;
            res.qpMode = type == DEV_TYPE_2 ? (opBase ? OPBASE_QP_MODE_EXT : OFFLINE_QP_MODE_EXT)
                                            : (opBase ? OPBASE_QP_MODE : OFFLINE_QP_MODE);
        } else {
            bool inPlane = false;
            // On a server, our own address is the device IP on hostIp_ for the peer's physical
            // device, and the logical id comes from that same device.
            PELK_CHK(IsLocalDevNicInPlane(inPlane));
            uint32_t phyId = static_cast<uint32_t>(node.devicePhyId);
            if (inPlane) {
                PELK_CHK(GetDevIP(hostIp_, phyId, selfIp));
            } else {
                PELK_CHK(GetDevIP(userRank_, hostIp_, phyId, selfIp));
            }
            PELK_CHK(orlaGetDeviceIndexByPhyId(phyId, logicId));
            PELK_CHK(orlaHalGetDeviceType(static_cast<uint32_t>(logicId), type));
            if (type == DEV_TYPE_2) {
                PELK_DEBUG("qpmode is OPBASE_QP_MODE_EXT");
                res.qpMode = OPBASE_QP_MODE_EXT;
            } else {
                res.qpMode = OPBASE_QP_MODE;
            }
            const uint32_t workers = static_cast<uint32_t>(clientsInfo_.size());
            // Zero workers give 0 instead of a division by zero, which the floor below then raises
            // to 2. For example, 1000 blocks and 4 workers give 1000 / 64 = 15, and the batch
            // becomes min(current, 15).
            const uint32_t perWorker =
                workers == 0 ? 0 : res.memBlockNum / (WQE_BATCH_DIVISOR * workers);
            res.voxHostWqeBatchNum = std::min(res.voxHostWqeBatchNum, perWorker);
            if (res.voxHostWqeBatchNum < MIN_WQE_BATCH) {
                PELK_WARNING("voxHostWqeBatchNum Must be greater than 2");
                res.voxHostWqeBatchNum = MIN_WQE_BATCH;
            }
        }
        PELK_INFO("selfIp[%s] peerIp[%s] selfPort[%u] peerPort[%u].", selfIp.GetReadableAddress(),
                  peerIp.GetReadableAddress(), port, node.port);
        link =
            MakeLink<TransportHeterogRoce>(machinePara.tag, selfIp, peerIp, node.port, port, res);
        if (link == nullptr) {
            PELK_ERROR("[Init][Transport]In create link, new link failed.");
            return PELK_E_PTR;
        }
        // The device index is set before Init.
        PELK_CHK(link->SetDeviceIndex(logicId));
        PELK_CHK(link->Init(userRank_, node.rankId));
        PELK_INFO(
            "BuildRdmaTransport: HostUseDevNic RDMA transport connection created! remote "
            "rankId[%d].",
            static_cast<int32_t>(node.rankId));
        // A worker returns right after Init. Only the server waits for the peer's side to
        // complete.
        if (isEsWorker_ != 0) {
            return PELK_OK;
        }
        PELK_CHK(WaitBuildLinkComplete(node.rankId, link));
        PELK_INFO(
            "BuildRdmaTransport: HostUseDevNic RDMA transport connect success! remote rankId[%d].",
            static_cast<int32_t>(node.rankId));
        return PELK_OK;
    }
    if (isEsWorker_ == 0 && GetRemoteIsVox()) {
        // Road B: the host NIC of a parameter server whose peers come over the
        // host-device channel.
        PELK_INFO("selfIp[%s] peerIp[%s] selfPort[%u] peerPort[%u].", selfIp.GetReadableAddress(),
                  peerIp.GetReadableAddress(), port, node.port);
        res.deviceLogicId = deviceLogicId_;
        res.isHostUseDevNic = 0;
        res.isRemoteVox = 1;
        res.qpMode = NORMAL_QP_MODE;
        link =
            MakeLink<TransportHeterogRoce>(machinePara.tag, selfIp, peerIp, node.port, port, res);
        if (link == nullptr) {
            PELK_ERROR("[Init][Transport]In create link, new link failed.");
            return PELK_E_PTR;
        }
        PELK_CHK(link->SetDeviceIndex(deviceLogicId_));
        PELK_CHK(link->Init(userRank_, node.rankId));
        PELK_CHK(WaitBuildLinkComplete(node.rankId, link));
        PELK_INFO(
            "BuildRdmaTransport: HostUseDevNic RDMA transport connect success! remote rankId[%d].",
            static_cast<int32_t>(node.rankId));
        PELK_INFO("BuildRdmaTransport: peer RDMA transport connection created! remote rankId[%d].",
                  static_cast<int32_t>(node.rankId));
        return PELK_OK;
    }
    // Road C: the host NIC otherwise.
    PELK_INFO("selfIp[%s] peerIp[%s] selfPort[%u] peerPort[%u].", selfIp.GetReadableAddress(),
              peerIp.GetReadableAddress(), port, node.port);
    // TransportRoce takes our port before the peer's, whereas TransportHeterogRoce above takes
    // node.port first.
    link = MakeLink<TransportRoce>(dispatcher_, notifyPool_.get(), machinePara, timeoutMs, selfIp,
                                   peerIp, port, node.port, res, 0xFFFFFFFFu, false, false);
    if (link == nullptr) {
        PELK_ERROR("[Init][Transport]In create link, new link failed.");
        return PELK_E_PTR;
    }
    PELK_CHK(link->Init());
    PELK_INFO("BuildRdmaTransport: peer RDMA transport connection created! remote rankId[%d].",
              static_cast<int32_t>(node.rankId));
    return PELK_OK;
}

PelkResult PelkImplBase::WaitBuildLinkComplete(uint32_t remoteRank, const TransportPtr &link) {
    const PelkResult ret = link->WaitBuildLinkComplete();
    // Only PELK_E_LINK_SETUP is logged, with both ranks. Other results pass back unlogged.
    if (ret == PELK_E_LINK_SETUP) {
        PELK_ERROR("[WaitBuildLinkComplete]localRank[%u], remoteRank[%u]", userRank_, remoteRank);
    }
    return ret;
}

PelkResult PelkImplBase::DestroyHeterogTransport() {
    // The transports leave the map under the lock and are destroyed after it.
    std::unordered_map<TransportEndPointInfoDef, TransportEndPointSlot, TransportEndPointInfoHash>
        gone;
    {
        SpinMutexLock lock(transportEndPointLock_);
        // The swap empties transportEndPointMap_ under the spin lock, and clear() then destroys
        // the slots outside it, so their destructors never run with the lock held.
        gone.swap(transportEndPointMap_);
    }
    gone.clear();
    return PELK_OK;
}

}  // namespace pelk
