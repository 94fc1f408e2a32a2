// Per-tag service links of the embedding service: which nodes a tag links to, the
// parameter server's listen held open while its link builds run, and the teardown of a
// tag's links or of all of them.
//
// A worker links every tag to every parameter server.  A parameter server links a tag to
// the workers bound to it (CreateTagAndBuildLinks with a list) or to every worker.  The
// listen is counted: the first build of the object relies on the listener the server's
// start-up opened; every later build that finds no build running opens it, and the last
// running build closes what a build opened.  A failed build gives its count back.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/profiler.h"
#include "infra/net/network_manager.h"
#include "runtime/orla_vemo.h"

namespace pelk {

PelkResult PelkImplBase::CreateTagAndBuildLinks(int32_t tag, const uint32_t *workerRanks,
                                                uint64_t workerNum) {
    PELK_INFO("CreateTagAndBuildLinks tag[%u]", static_cast<uint32_t>(tag));
    if (workerNum == 0) {
        PELK_WARNING(
            "[CreateTagAndBuildLinks]workerNum is zero Default build all worker rank links");
        isEsAllLinkModel_.store(true);
        return BuildEsPsTransportLinks(tag, false);
    }
    PELK_CHK_PTR(workerRanks);
    const uint32_t key = static_cast<uint32_t>(tag);
    {
        MutexLock lock(tagNodesMutex_);
        if (tagNodesInfo_.find(key) != tagNodesInfo_.end()) {
            PELK_ERROR("[CreateTagAndBuildLinks]tag[%d] has been created, please check", tag);
            return PELK_E_BAD_PARAM;
        }
        const std::set<uint32_t> distinct(workerRanks, workerRanks + workerNum);
        if (distinct.size() < workerNum) {
            PELK_ERROR(
                "[CreateTagAndBuildLinks]tag[%d] workerRanks can't contains duplicate elements",
                tag);
            return PELK_E_BAD_PARAM;
        }
        // Only a complete binding is stored.
        std::vector<RoleTableNodeInfoTag> nodes;
        nodes.reserve(static_cast<size_t>(workerNum));
        for (uint64_t i = 0; i < workerNum; ++i) {
            const RoleTableNodeInfoTag *found = nullptr;
            for (const RoleTableNodeInfoTag &node : clientsInfo_) {
                if (node.rankId == workerRanks[i]) {
                    found = &node;
                    break;
                }
            }
            if (found == nullptr) {
                PELK_ERROR(
                    "[CreateTagAndBuildLinks]tag[%d] workerRanks[%u] can't find from clientsInfo_",
                    tag, workerRanks[i]);
                return PELK_E_BAD_PARAM;
            }
            nodes.push_back(*found);
        }
        for (const RoleTableNodeInfoTag &node : nodes) {
            PELK_INFO("[CreateTagAndBuildLinks]tagNodesInfo_ tag[%d] remoteRank[%u]", tag,
                      node.rankId);
        }
        tagNodesInfo_[key] = std::move(nodes);
    }
    const PelkResult ret = BuildEsPsTransportLinks(tag, true);
    if (ret != PELK_OK) {
        // The binding goes with the failed build, so that the caller may bind again.
        MutexLock lock(tagNodesMutex_);
        tagNodesInfo_.erase(key);
    }
    return ret;
}

namespace {

// The profiling task of a link build, from `begin` (cycles) to now.
PelkResult ReportBuildCsTransport(uint64_t begin) {
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin,
                                                                TASK_BUILD_CS_TRANSPORT);
}

}  // namespace

PelkResult PelkImplBase::BuildEsWorkerTransportLinks(int32_t tag) {
    const uint64_t begin = orlaVemoSysCycleTime();
    for (const RoleTableNodeInfoTag &node : clientsInfo_) {
        PELK_INFO("clientsInfo_ size[%u], rankId[%u], userRank_[%u].",
                  static_cast<uint32_t>(clientsInfo_.size()), node.rankId, userRank_);
        if (node.rankId != userRank_) {
            continue;
        }
        PELK_CHK(BuildTransport(node.port, node.peerPort, tag, serversInfo_));
        break;
    }
    // A process that is no worker builds nothing and only reports.
    PELK_CHK(ReportBuildCsTransport(begin));
    return PELK_OK;
}

PelkResult PelkImplBase::BuildEsPsTransportLinks(int32_t tag, bool useTagNodes) {
    const uint64_t begin = orlaVemoSysCycleTime();
    const RoleTableNodeInfoTag *own = nullptr;
    for (const RoleTableNodeInfoTag &node : serversInfo_) {
        if (node.rankId == userRank_) {
            own = &node;
            break;
        }
    }
    if (own == nullptr) {
        // A process that is no parameter server builds nothing and only reports.
        PELK_CHK(ReportBuildCsTransport(begin));
        return PELK_OK;
    }
    const uint32_t listenPort = userRank_ < ranksPort_.size() ? ranksPort_[userRank_] : 0;
    NetworkManager &net = NetworkManager::GetInstance(deviceLogicId_);
    {
        MutexLock lock(buildTransportMutex_);
        PELK_DEBUG("buildTransportRefCount_[%u] firstBuildTransportFlag_[%d]",
                   buildTransportRefCount_, firstBuildTransportFlag_);
        if (buildTransportRefCount_ == 0) {
            if (firstBuildTransportFlag_) {
                firstBuildTransportFlag_ = false;
            } else {
                PELK_CHK(net.HeterogStartListen(loopBackIp_, listenPort));
                psListenOpen_ = true;
            }
        }
        ++buildTransportRefCount_;
    }
    // The peer list is copied under the mutex: a binding may go while the build runs.
    std::vector<RoleTableNodeInfoTag> peers;
    {
        MutexLock lock(tagNodesMutex_);
        if (useTagNodes) {
            auto it = tagNodesInfo_.find(static_cast<uint32_t>(tag));
            if (it != tagNodesInfo_.end()) {
                peers = it->second;
            }
        } else {
            peers = clientsInfo_;
        }
    }
    const PelkResult built = BuildTransport(own->port, own->peerPort, tag, peers);
    if (built != PELK_OK) {
        PELK_TRACE_RET(built);
    }
    PelkResult stopped = PELK_OK;
    {
        MutexLock lock(buildTransportMutex_);
        --buildTransportRefCount_;
        if (buildTransportRefCount_ == 0 && psListenOpen_) {
            psListenOpen_ = false;
            stopped = net.HeterogStopListen(loopBackIp_, listenPort, false);
        }
    }
    if (built != PELK_OK) {
        return built;
    }
    PELK_CHK(stopped);
    PELK_CHK(ReportBuildCsTransport(begin));
    return PELK_OK;
}

PelkResult PelkImplBase::DestroyCDomainResource(int32_t tag) {
    PELK_INFO("[PelkImplBase]DestroyCDomainResource started. tag[%d]", tag);
    // A road that runs the executor holds its own owner: the executor goes when the
    // last of them lets go.
    std::shared_ptr<OpExecutor> executor;
    {
        MutexLock teardown(opExecutorMapMutex_);
        WriterLock lock(tagOpExecutorLock_);
        auto it = tagOpExecutorMap_.find(tag);
        if (it != tagOpExecutorMap_.end()) {
            executor = std::move(it->second);
            tagOpExecutorMap_.erase(it);
        }
    }
    executor.reset();
    PELK_INFO("[PelkImplBase]DestroyCDomainResource tagOpExecutorMap_ erase tag[%d]", tag);
    {
        WriterLock lock(transportHeterogMap_.rwLock);
        auto t = transportHeterogMap_.map.find(tag);
        if (t != transportHeterogMap_.map.end()) {
            for (auto &entry : t->second) {
                if (entry.second.link == nullptr) {
                    continue;
                }
                const PelkResult ret = entry.second.link->DeInit();
                if (ret != PELK_OK) {
                    PELK_TRACE_RET_IN("DestroyCDomainResource", ret);
                    return ret;
                }
            }
            transportHeterogMap_.map.erase(t);
        }
    }
    {
        MutexLock lock(tagNodesMutex_);
        tagNodesInfo_.erase(static_cast<uint32_t>(tag));
    }
    PELK_INFO("[PelkImplBase]DestroyCDomainResource transportHeterogMap_ erase tag[%u]",
              static_cast<uint32_t>(tag));
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitAndClearTransportMap() {
    WriterLock lock(transportHeterogMap_.rwLock);
    auto &map = transportHeterogMap_.map;
    for (auto t = map.begin(); t != map.end();) {
        for (auto &entry : t->second) {
            if (entry.second.link == nullptr) {
                continue;
            }
            if (entry.second.link->DeInit() != PELK_OK) {
                PELK_ERROR("transport rankId[%u] deinit failed", entry.first);
                PELK_ERROR("[%s]Failed, exception caught:%s", "DeinitAndClearTransportMap",
                           "transport deinit failed");
                return PELK_E_INNER;
            }
        }
        PELK_INFO("[PelkImplBase]DestroyCDomainResource transportHeterogMap_ erased by tag");
        t = map.erase(t);
    }
    return PELK_OK;
}

}  // namespace pelk
