// The algorithm context of a communicator (collective-algorithm library).
//
// A communicator's implementation object owns one PelkAlg: it constructs it with its
// CCL buffer manager and its two dispatchers, hands it the communicator's description
// in Init, and deletes it (through the virtual destructor) when it is destroyed.  The
// context builds the links of an operation tag (CreateComm for a broadcast or gather,
// CreateP2PCommAsync / CreateP2PCommQuerry for a send or receive) and runs the
// operations over them.
//
// Every operation answers a PelkResult: 0 done, 20 (PELK_E_RETRY) "run it again"
// (never an error), anything else a failure.  Break may be called from any thread
// while an operation runs; the prepare thread of a communicator may call the context
// for some tags while application threads run operations on others.
//
// This stand-in records what it is given and answers; it moves no data.  Operations
// that would move data answer 0 once the tag's links exist, 5 (PELK_E_UNSUPPORTED)
// otherwise.  Test controls: alg_testing/alg_testing.h.
#ifndef PELK_PLATFORM_ALG_PELK_ALG_H
#define PELK_PLATFORM_ALG_PELK_ALG_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "alg/alg_records.h"
#include "core/topo_info_parse.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/stream.h"
#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

class CCLBufferManager;
class WorkspaceResource;
class NotifyPool;
class QueueNotifyManager;

// Net-device handle of every opened address of a communicator.
using NetDevCtxMap = std::map<PelkIpAddress, void *>;
// Host address text -> (device physical id -> NIC address of that device).
using PhyIdNicInfoMap = std::unordered_map<std::string, std::map<uint32_t, PelkIpAddress>>;

// Link status written by the point-to-point link calls.
constexpr uint32_t PELK_P2P_STATUS_READY = 0;
constexpr uint32_t PELK_P2P_STATUS_CONNECTING = 1;

class PelkAlg {
public:
    // Keeps the buffer manager (not owned; it outlives the context) and the dispatchers
    // (either may be null).
    PelkAlg(CCLBufferManager &cclBufferManager, PelkDispatcher dispatcher,
            PelkDispatcher vDispatcher);
    virtual ~PelkAlg();
    PelkAlg(const PelkAlg &) = delete;
    PelkAlg &operator=(const PelkAlg &) = delete;

    // Takes the communicator's description.  The transport-resource record is given as
    // its address and size in bytes and is owned by the caller, as are the workspace
    // resource, the notify pool, the queue-notify manager and the net-device map; all
    // outlive the context.  0: ready.  A second Init answers 4 (PELK_E_INNER).
    PelkResult Init(void *transportResourceInfoAddr, uint64_t transportResourceInfoSize,
                    WorkspaceResource *workSpaceRes, NotifyPool *notifyPool,
                    NetDevCtxMap &netDevCtxMap, QueueNotifyManager *queueNotifyManager,
                    const PelkAlgoAttrDef &algoAttr, const PelkTopoAttr &topoAttr,
                    bool isHeterogComm);

    // The algorithm chosen for a command: the one set with SetAlgType, otherwise
    // {0, 0, 0}.  0.
    PelkResult GetAlgType(TagAlgType &algType, PelkCMDType opType);
    // Fixes the algorithm of a command.  0.
    PelkResult SetAlgType(TagAlgType algType, PelkCMDType opType);
    // The host-device-channel description of the job.  0.
    PelkResult SetVOXModeInfo(const PhyIdNicInfoMap &phyIdNicInfoMap,
                              const std::vector<uint32_t> &ranksPort, bool isNetworkStarted,
                              bool useRankPort);

    // Builds the links of `tag` over the given memories for a collective rooted at
    // `root`.  0: the tag's links exist (IsExistCommRes answers true).
    PelkResult CreateComm(const std::string &tag, DeviceMem &inputMem, DeviceMem &outputMem,
                          TagAlgType algType, uint32_t root, bool isP2p = false);
    bool IsExistCommRes(const std::string &tag);

    PelkResult Broadcast(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t root, Stream &stream);
    PelkResult Gather(const std::string &tag, void *inputPtr, void *outputPtr, uint32_t root,
                      uint64_t count, PelkDataType dataType, Stream &stream);

    // Starts building the point-to-point link of `tag` towards `peerRank` over `mem`;
    // writes the status (1 connecting, 0 ready).  0 unless the request is refused.
    PelkResult CreateP2PCommAsync(const std::string &tag, DeviceMem &mem, uint32_t peerRank,
                                  uint32_t &status);
    // Advances the link of `tag` and rewrites the status.  A tag never started: 6
    // (PELK_E_MISSING), status untouched.
    PelkResult CreateP2PCommQuerry(const std::string &tag, uint32_t &status);

    PelkResult Send(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                    uint32_t peerRank, Stream &stream);
    PelkResult Receive(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                       uint32_t peerRank, Stream &stream);

    // Whether deterministic optimisation is supported (false here).  0.
    PelkResult SupportDeterministicOptim(bool &isSupport);
    // Releases the links of every tag.  0.
    PelkResult ReleaseCommInfos();
    // Releases the links and resources of one tag.  0, also for an unknown tag.
    PelkResult ClearOpResource(const std::string &tag);
    // Ends the operations running on the context soon; they answer 20.  Thread-safe.
    PelkResult Break();

    // What Init was given; for diagnostics and tests.
    const PelkTopoAttr &GetTopoAttr() const { return topoAttr_; }
    const PelkAlgoAttrDef &GetAlgoAttr() const { return algoAttr_; }
    CCLBufferManager &GetCCLBufferManager() const { return cclBufferManager_; }
    PelkDispatcher GetDispatcher() const { return dispatcher_; }
    PelkDispatcher GetVDispatcher() const { return vDispatcher_; }
    bool IsInitialized() const;

private:
    PelkResult Enter(const char *operation);

    CCLBufferManager &cclBufferManager_;
    PelkDispatcher const dispatcher_;
    PelkDispatcher const vDispatcher_;
    const uint64_t instanceId_;
    std::atomic<bool> breakRequested_{false};

    mutable std::mutex mutex_;
    bool initialized_ = false;                 // guarded by mutex_
    PelkTopoAttr topoAttr_;                    // written once by Init
    PelkAlgoAttrDef algoAttr_;                 // written once by Init
    bool isHeterogComm_ = false;               // guarded by mutex_
    std::map<int32_t, TagAlgType> algTypes_;   // guarded by mutex_
    std::set<std::string> commTags_;           // guarded by mutex_
    std::map<std::string, uint32_t> p2pTags_;  // guarded by mutex_: tag -> status
};

// Bandwidth of one NPU at an algorithm level, for the rank count and the devices of one
// aggregation; writes `bandWidth`.  0; 1 for a level above 2.
PelkResult GetBandWidthPerNPU(uint32_t level, uint32_t userRankSize,
                              uint32_t deviceNumPerAggregation, float &bandWidth);

// Number of pipeline slices an operation of `dataSize` bytes is cut into (1: no
// pipelining).
uint64_t CalculatePiplineSliceNum(PelkCMDType opType, uint64_t dataSize, const TagAlgType &algType,
                                  DevType deviceType, uint32_t deviceNumPerServer,
                                  uint32_t serverNum);

}  // namespace pelk

#endif
