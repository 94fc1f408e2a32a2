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
// The context moves the data between the processes of its communicator.  The links of
// every communicator and tag between two processes ride on one connection of the
// platform's link classes (shared memory between processes of one server, TCP
// otherwise), which the process keeps while any context uses it; a tag's links are two
// channels on it, so preparing a new tag costs one message per peer and no new socket.
// Every context holds the process's connections from its Init on, so a group that
// comes and goes does not take them with it while the world still needs them.
// The peers are the communicator's ranks as Init describes them: each rank's host
// address and host port (rank record `hostIp`, `hostPort`; an unset port is 16666),
// its world rank and its server index.
//
// Broadcast: small buffers from the root to every rank at once, larger ones along a
// pipelined chain that enters every server once.  Gather: every rank's block straight
// into the root's output, all at once.  Waits without progress end after the link
// time-out (19, PELK_E_NET); a peer that fails an operation tells the others.  After
// an operation failed or was broken, later operations on its tag fail (19) until the
// tag is prepared again.
//
// Test controls: alg_testing/alg_testing.h (a test that wants the recording stand-in
// asks for it; linking the controls alone changes nothing).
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
namespace coll {
class CollComm;
class PeerHub;
}  // namespace coll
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

    // Builds the links of `tag` with every other rank of the communicator; blocks until
    // they exist (0; IsExistCommRes then answers true), the link time-out passed (9), or
    // a Break came (20).  The memories and the root are not kept.  7 before Init or for a
    // communicator whose ranks cannot be reached (no host address).
    PelkResult CreateComm(const std::string &tag, DeviceMem &inputMem, DeviceMem &outputMem,
                          TagAlgType algType, uint32_t root, bool isP2p = false);
    bool IsExistCommRes(const std::string &tag);

    PelkResult Broadcast(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t root, Stream &stream);
    PelkResult Gather(const std::string &tag, void *inputPtr, void *outputPtr, uint32_t root,
                      uint64_t count, PelkDataType dataType, Stream &stream);

    // Starts building the point-to-point link of `tag` towards `peerRank`; never blocks.
    // Writes the status (1 connecting, 0 ready).  0 unless the request is refused or the
    // connection to the peer could not be built.
    PelkResult CreateP2PCommAsync(const std::string &tag, DeviceMem &mem, uint32_t peerRank,
                                  uint32_t &status);
    // Advances the link of `tag` and rewrites the status; never blocks.  A tag never
    // started: 6 (PELK_E_MISSING), status untouched.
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
    // Makes the operations and link waits running on the context now answer 20 soon.
    // Thread-safe.  Operations started later are not affected.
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
    // The data path, made at the first link request.
    PelkResult Engine(const char *operation, std::shared_ptr<coll::CollComm> &engine);
    PelkResult BytesOf(const char *operation, uint64_t count, PelkDataType dataType,
                       uint64_t &bytes) const;
    // The data path if it is made already, else null.
    std::shared_ptr<coll::CollComm> CurrentEngine();
    // What a collective answers on the recording stand-in: 20 after a break, 0 for a
    // tag whose links were created, 5 otherwise.
    PelkResult StandInCollOutcome(const std::string &tag);
    // Send and receive: the same checks, then the engine in the one direction.
    PelkResult Transfer(const char *operation, bool isSend, const std::string &tag, void *ptr,
                        uint64_t count, PelkDataType dataType, uint32_t peerRank);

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

    const bool standIn_;         // the recording stand-in of the test controls
    int64_t linkTimeOutMs_ = 0;  // written once by Init
    uint32_t tcpStreams_ = 0;    // written once by Init
    uint64_t shmRingBytes_ = 0;  // written once by Init
    std::mutex engineMutex_;
    std::shared_ptr<coll::PeerHub> hub_;      // guarded by engineMutex_
    std::shared_ptr<coll::CollComm> engine_;  // guarded by engineMutex_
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
