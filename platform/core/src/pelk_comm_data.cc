// pelkComm: the data operations, over the collective engine (coll/dev_coll.h) and the
// process's connections to its peers (one per process pair: shared memory inside a
// server, TCP across).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "coll/coll_comm.h"
#include "coll/dev_coll.h"
#include "coll/process_hub.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core_api_faults.h"
#include "log/plat_log.h"
#include "pelk_comm_data.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// The channels of one communicator, made at its first data operation.
struct pelkCommData {
    std::mutex opMutex;  // one data operation of the communicator at a time
    // DataOf builds this once, with one peer entry per rank. The linker thread uses it without
    // holding opMutex while CreateComm runs.
    std::shared_ptr<coll::CollComm> comm;
    std::string collChan;         // the collective channel's name; set when made
    bool collBound = false;       // guarded by opMutex
    std::set<uint32_t> p2pBound;  // guarded by opMutex; peers
    coll::DevState state;         // guarded by opMutex
    // A collective refused before the collective channel exists links it on a thread of
    // its own (Link), so that the verdict reaches the ranks that make the refused call
    // while this rank does anything else; a data operation waits for it (linked).
    bool linking = false;            // guarded by opMutex
    std::condition_variable linked;  // notified with opMutex held as linking ends
    std::thread linker;              // started and joined with opMutex held; ~ joins it

    ~pelkCommData();
    // Starts the linker (call with opMutex held, the channel not bound, none linking).
    void StartLinking();
    // Waits while the linker runs (with opMutex held by `lock`).
    void AwaitLinking(std::unique_lock<std::mutex> &lock);

private:
    void Link();
};

pelkCommData::~pelkCommData() {
    std::unique_lock<std::mutex> lock(opMutex);
    // Nobody uses the communicator any more: the linker's wait ends now.  A break ends
    // only the waits that run when it comes, and the linker may not have begun its wait
    // yet, so it is repeated until the linker has ended.
    while (linking) {
        comm->Break();
        linked.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Seeing linking false under opMutex means Link has already released the mutex on its way out,
    // so joining while holding it cannot wait on the lock. The join also reaps a linker that ended
    // earlier.
    if (linker.joinable()) {
        linker.join();
    }
}

void pelkCommData::StartLinking() {
    if (linker.joinable()) {
        linker.join();  // a linker that ended (it failed: the peers did not come)
    }
    // linking is set under the caller's opMutex before the thread starts. Any data operation that
    // takes the mutex next therefore waits in AwaitLinking instead of binding the channel itself.
    linking = true;
    // The thread uses this; the destructor joins it, so the object outlives the thread.
    linker = std::thread([this] { Link(); });
}

void pelkCommData::AwaitLinking(std::unique_lock<std::mutex> &lock) {
    // wait gives up opMutex while blocked, and Link needs it to publish its result. The predicate
    // guards against spurious wake-ups and returns at once when nothing is linking.
    linked.wait(lock, [this] { return !linking; });
}

void pelkCommData::Link() {
    // Bounded by the link time-out (a Break from the destructor ends it sooner).  On
    // failure the verdicts keep waiting for this rank's next collective.
    const PelkResult ret = comm->CreateComm(collChan);
    // CreateComm above runs without opMutex, so meanwhile RefuseOperation can still record further
    // refusals, which DevTellUnsent then sends. Data operations stay blocked in AwaitLinking all
    // the while.
    std::lock_guard<std::mutex> lock(opMutex);
    if (ret == PELK_OK) {
        collBound = true;
        const coll::DevChannel ch{*comm, collChan, state};
        const PelkResult told = coll::DevTellUnsent(ch);
        if (told != PELK_OK) {
            PLAT_WARNING("[pelkComm][Link]channel[%s] the refusals were not told, ret[%d]",
                         collChan.c_str(), told);
        }
    } else {
        PLAT_WARNING("[pelkComm][Link]channel[%s] not linked on a refusal, ret[%d]",
                     collChan.c_str(), ret);
    }
    // Both are done under opMutex, so neither AwaitLinking nor the destructor's timed wait can
    // miss the change.
    linking = false;
    linked.notify_all();
}

namespace {

// This is the fallback port for a rank whose records give no usable one; see RankEndsOf.
constexpr uint32_t DEFAULT_PORT = 16666;
constexpr uint32_t MAX_PORT = 65535;
constexpr uint32_t COLL_TCP_STREAMS = 4;
// Passed to the process hub together with the stream count; 4ULL << 20 is 4 MiB.
constexpr uint64_t SHM_RING_BYTES = 4ULL << 20;

bool UsablePort(uint32_t port) {
    // Port 0 and anything above 65535 are unusable, so 70000 falls through to the next choice in
    // RankEndsOf.
    return port != 0 && port <= MAX_PORT;
}

int64_t LinkTimeoutMs() {
    const int64_t s = GetExternalInputPelkLinkTimeOut();
    // The setting is in seconds, and zero or negative falls back to 120, so the default gives
    // 120000 ms.
    return (s > 0 ? s : 120) * 1000;
}

}  // namespace

std::vector<pelkCommRankEnd> RankEndsOf(const tagRankTable &rankTable) {
    // The result is indexed by rankId and sized by the list length. A rankId at or above that
    // length is skipped and leaves a default entry, and a repeated rankId overwrites the earlier
    // one.
    std::vector<pelkCommRankEnd> ends(rankTable.rankList.size());
    for (const auto &r : rankTable.rankList) {
        if (r.rankId >= ends.size()) {
            continue;
        }
        pelkCommRankEnd &e = ends[r.rankId];
        e.addr = r.hostIp.GetReadableIP();
        // The host IP is used unless it is invalid and a device IP exists; in that case the first
        // device IP is taken.
        if (r.hostIp.IsInvalid() && !r.deviceInfo.deviceIp.empty()) {
            e.addr = r.deviceInfo.deviceIp[0].GetReadableIP();
        }
        // Port preference is the device port, then the host port, then DEFAULT_PORT: device 0 and
        // host 60001 give 60001, and both 0 give 16666.
        e.port = UsablePort(r.deviceInfo.port) ? r.deviceInfo.port
                 : UsablePort(r.hostPort)      ? r.hostPort
                                               : DEFAULT_PORT;
        e.worldRank = r.rankId;
        e.serverIdx = r.serverIdx;
    }
    return ends;
}

// Unlike the rank-table overload, the ends here follow the list's order rather than rank ids, and
// only the host address and host port are considered.
std::vector<pelkCommRankEnd> RankEndsOf(const std::vector<TagRankInfo> &ranks) {
    std::vector<pelkCommRankEnd> ends;
    for (const auto &r : ranks) {
        pelkCommRankEnd e;
        e.addr = r.hostIp.GetReadableIP();
        e.port = UsablePort(r.hostPort) ? r.hostPort : DEFAULT_PORT;
        e.worldRank = r.worldRank;
        e.serverIdx = r.serverIdx;
        ends.push_back(e);
    }
    return ends;
}

PelkResult pelkComm::DataOf(const char *what, std::shared_ptr<pelkCommData> &data) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // The channel data is made once per communicator under dataMutex_, at the first data operation
    // or refusal, and later calls get the same object.
    if (data_ == nullptr) {
        // A sub-communicator whose members were partly skipped when its ends were copied fails
        // here, since ends_ must hold exactly one entry per rank.
        if (ends_.size() != rankSize_ || rank_ >= rankSize_) {
            PLAT_ERROR("[pelkComm][%s]communicator[%s] does not know its %u ranks' end points",
                       what, identifier_.c_str(), rankSize_);
            return PELK_E_NOT_READY;
        }
        coll::CommSpec spec;
        spec.rank = rank_;
        spec.size = rankSize_;
        spec.linkTimeoutMs = LinkTimeoutMs();
        const pelkCommRankEnd &me = ends_[rank_];
        // Every rank, this one included, gets a peer entry keyed "addr:port", so the peer list is
        // indexed by rank. sameServer compares serverIdx with this rank's own.
        for (const pelkCommRankEnd &e : ends_) {
            coll::PeerSpec p;
            p.key = e.addr + ":" + std::to_string(e.port);
            p.localKey = me.addr + ":" + std::to_string(me.port);
            p.localWorldRank = me.worldRank;
            p.remoteWorldRank = e.worldRank;
            p.localAddr = me.addr;
            p.localPort = me.port;
            p.remoteAddr = e.addr;
            p.remotePort = e.port;
            p.sameServer = e.serverIdx == me.serverIdx;
            spec.peers.push_back(std::move(p));
            spec.serverOf.push_back(e.serverIdx);
        }
        coll::LinkWireConfig config;
        config.linkTimeOutMs = spec.linkTimeoutMs;
        config.tcpStreams = COLL_TCP_STREAMS;
        config.shmRingBytes = SHM_RING_BYTES;
        auto fresh = std::make_shared<pelkCommData>();
        fresh->collChan = coll::DevCollChannel(identifier_);
        fresh->comm =
            std::make_shared<coll::CollComm>(std::move(spec), coll::AcquireProcessHub(config));
        data_ = std::move(fresh);
    }
    // The caller's copy of the shared pointer keeps the data alive for the whole operation.
    data = data_;
    return PELK_OK;
}

template <typename Body>
PelkResult pelkComm::RunData(const char *what, void *stream, bool p2p, uint32_t peer, Body body) {
    // The checks run in a fixed order: core_faults, initialisation, stream synchronisation, peer
    // validity, then channel data. Each failure returns before any channel is bound.
    const PelkResult fault = core_faults::Take(what);
    if (fault != PELK_OK) {
        return fault;
    }
    if (!IsInitialized()) {
        PLAT_ERROR("[pelkComm][%s]communicator[%s] is not initialised", what, identifier_.c_str());
        return PELK_E_NOT_READY;
    }
    if (stream != nullptr) {
        const PelkResult ret = pelkStreamSynchronize(stream);
        if (ret != PELK_OK) {
            PLAT_ERROR("[pelkComm][%s]stream synchronisation failed, ret[%d]", what, ret);
            return ret;
        }
    }
    int32_t streamId = -1;
    // The stream id is recorded whenever the runtime reports one, for a null stream too, and a
    // failed lookup is ignored.
    if (orlaGetStreamId(stream, streamId) == PELK_OK) {
        lastStreamId_.store(streamId, std::memory_order_relaxed);
    }
    // A point-to-point peer must be another rank of this communicator. With rankSize_ 4 and rank_
    // 1, peers 0, 2 and 3 pass, while 1 and 4 are refused.
    if (p2p && (peer >= rankSize_ || peer == rank_)) {
        PLAT_ERROR("[pelkComm][%s]peer[%u] is not another rank of the %u of communicator[%s]", what,
                   peer, rankSize_, identifier_.c_str());
        return PELK_E_BAD_PARAM;
    }
    std::shared_ptr<pelkCommData> data;
    const PelkResult made = DataOf(what, data);
    if (made != PELK_OK) {
        return made;
    }
    // opMutex is held until body returns, so data operations on one communicator run one at a
    // time, and a running linker is waited out before anything is bound.
    std::unique_lock<std::mutex> opLock(data->opMutex);
    data->AwaitLinking(opLock);
    coll::CollComm &comm = *data->comm;
    std::string p2pChan;
    if (!p2p) {
        if (!data->collBound) {
            // The collective channel is linked once, and collBound skips this step on later calls.
            // A failure leaves it unbound, so the next collective tries again.
            const PelkResult ret = comm.CreateComm(data->collChan);
            if (ret != PELK_OK) {
                PLAT_ERROR("[pelkComm][%s]communicator[%s] could not link its ranks, ret[%d]", what,
                           identifier_.c_str(), ret);
                return ret;
            }
            data->collBound = true;
        }
    } else {
        // The channel name is built from the identifier, rank_ and the peer, so each peer of this
        // rank has its own channel.
        p2pChan = coll::DevP2PChannel(identifier_, rank_, peer);
        const std::string &chan = p2pChan;
        if (data->p2pBound.count(peer) == 0) {
            uint32_t status = coll::P2P_BUILDING;
            PelkResult ret = comm.StartP2P(chan, peer, status);
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimeoutMs());
            // StartP2P may finish at once. Otherwise the status is polled every 200 µs until
            // P2P_READY, an error or the link time-out, so the default 120 s allows roughly 600000
            // polls.
            while (ret == PELK_OK && status != coll::P2P_READY) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ret = PELK_E_LINK_SETUP;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ret = comm.QueryP2P(chan, status);
            }
            // On failure the half-built channel is cleared and the peer is not marked bound, so
            // the next operation to this peer starts over.
            if (ret != PELK_OK) {
                PLAT_ERROR("[pelkComm][%s]communicator[%s] could not link rank[%u], ret[%d]", what,
                           identifier_.c_str(), peer, ret);
                (void)comm.Clear(chan);
                return ret;
            }
            data->p2pBound.insert(peer);
        }
    }
    // p2pChan stays empty for collectives, which use collChan instead.
    coll::DevChannel ch{comm, p2p ? p2pChan : data->collChan, data->state};
    return body(ch);
}

namespace {

// Count and displacement arguments arrive as void pointers and are read as uint64_t arrays.
const uint64_t *U64(const void *p) {
    return static_cast<const uint64_t *>(p);
}

}  // namespace

PelkResult pelkComm::AllReduce(const std::string &tag, void *inputPtr, void *outputPtr,
                               uint64_t count, PelkDataType dataType, PelkReduceOp op, void *stream,
                               SyncMode syncMode) {
    (void)syncMode;
    // syncMode is accepted but not consulted. Like every collective here, the call goes through
    // RunData with p2p false, so the peer argument of 0 is ignored.
    return RunData("pelkComm::AllReduce", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevAllReduce(ch, tag, inputPtr, outputPtr, count, dataType, op);
    });
}

PelkResult pelkComm::Reduce(const std::string &tag, void *inputPtr, void *outputPtr, uint64_t count,
                            PelkDataType dataType, PelkReduceOp op, uint32_t root, void *stream) {
    return RunData("pelkComm::Reduce", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevReduce(ch, tag, inputPtr, outputPtr, count, dataType, op, root);
    });
}

PelkResult pelkComm::ReduceScatter(const std::string &tag, void *inputPtr, void *outputPtr,
                                   uint64_t count, PelkDataType dataType, PelkReduceOp op,
                                   void *stream) {
    return RunData("pelkComm::ReduceScatter", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevReduceScatter(ch, tag, inputPtr, outputPtr, count, dataType, op);
    });
}

PelkResult pelkComm::ReduceScatterV(const std::string &tag, void *sendBuf, const void *sendCounts,
                                    const void *sdispls, void *recvBuf, uint64_t recvCount,
                                    PelkDataType dataType, PelkReduceOp op, void *stream) {
    return RunData("pelkComm::ReduceScatterV", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevReduceScatterV(ch, tag, sendBuf, U64(sendCounts), U64(sdispls), recvBuf,
                                       recvCount, dataType, op);
    });
}

PelkResult pelkComm::Broadcast(const std::string &tag, void *ptr, uint64_t count,
                               PelkDataType dataType, uint32_t root, void *stream) {
    return RunData("pelkComm::Broadcast", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevBroadcast(ch, tag, ptr, count, dataType, root);
    });
}

PelkResult pelkComm::Gather(const std::string &tag, void *inputPtr, void *outputPtr,
                            uint32_t rootRank, uint64_t inputCount, PelkDataType dataType,
                            void *stream) {
    return RunData("pelkComm::Gather", stream, false, 0, [&](const coll::DevChannel &ch) {
        // rootRank is passed last here, after the count and type, following DevGather's parameter
        // order rather than this method's.
        return coll::DevGather(ch, tag, inputPtr, outputPtr, inputCount, dataType, rootRank);
    });
}

PelkResult pelkComm::AllGather(const std::string &tag, void *inputPtr, void *outputPtr,
                               uint64_t inputCount, PelkDataType dataType, void *stream,
                               RimoCollOpInfo *opInfo) {
    (void)opInfo;
    // opInfo is accepted but not consulted.
    return RunData("pelkComm::AllGather", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevAllGather(ch, tag, inputPtr, outputPtr, inputCount, dataType);
    });
}

PelkResult pelkComm::AllGatherV(const std::string &tag, const void *sendBuf, uint64_t sendCount,
                                const void *recvBuf, const void *recvCounts, const void *rdispls,
                                PelkDataType dataType, void *stream) {
    return RunData("pelkComm::AllGatherV", stream, false, 0, [&](const coll::DevChannel &ch) {
        // recvBuf is declared const in this signature, and its const is removed for DevAllGatherV.
        return coll::DevAllGatherV(ch, tag, sendBuf, sendCount, const_cast<void *>(recvBuf),
                                   U64(recvCounts), U64(rdispls), dataType);
    });
}

PelkResult pelkComm::send(const std::string &tag, void *inputPtr, uint64_t count,
                          PelkDataType dataType, uint32_t destRank, void *stream) {
    // The destination serves as RunData's peer, so it selects the pair channel, and links it if
    // needed, before DevSend runs.
    return RunData("pelkComm::send", stream, true, destRank, [&](const coll::DevChannel &ch) {
        return coll::DevSend(ch, tag, inputPtr, count, dataType, destRank);
    });
}

PelkResult pelkComm::receive(const std::string &tag, void *outputPtr, uint64_t count,
                             PelkDataType dataType, uint32_t srcRank, void *stream) {
    // The source rank serves as RunData's peer, so on this side sends to and receives from one
    // rank share the same per-peer channel.
    return RunData("pelkComm::receive", stream, true, srcRank, [&](const coll::DevChannel &ch) {
        return coll::DevReceive(ch, tag, outputPtr, count, dataType, srcRank);
    });
}

PelkResult pelkComm::AlltoAllV(const void *sendBuf, const void *sendCounts, const void *sdispls,
                               PelkDataType sendType, const void *recvBuf, const void *recvCounts,
                               const void *rdispls, PelkDataType recvType, void *stream,
                               const std::string &tag) {
    return RunData("pelkComm::AlltoAllV", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevAlltoAllV(ch, tag, sendBuf, U64(sendCounts), U64(sdispls), sendType,
                                  const_cast<void *>(recvBuf), U64(recvCounts), U64(rdispls),
                                  recvType);
    });
}

PelkResult pelkComm::AlltoAllVC(const void *sendBuf, const void *sendCountMatrix,
                                PelkDataType sendType, const void *recvBuf, PelkDataType recvType,
                                void *stream, const std::string &tag) {
    return RunData("pelkComm::AlltoAllVC", stream, false, 0, [&](const coll::DevChannel &ch) {
        // sendCountMatrix is read as a uint64_t array, like the other count arguments.
        return coll::DevAlltoAllVC(ch, tag, sendBuf, U64(sendCountMatrix), sendType,
                                   const_cast<void *>(recvBuf), recvType);
    });
}

PelkResult pelkComm::AlltoAll(const void *sendBuf, uint64_t sendCount, PelkDataType sendType,
                              const void *recvBuf, uint64_t recvCount, PelkDataType recvType,
                              void *stream, const std::string &tag) {
    return RunData("pelkComm::AlltoAll", stream, false, 0, [&](const coll::DevChannel &ch) {
        return coll::DevAlltoAll(ch, tag, sendBuf, sendCount, sendType, const_cast<void *>(recvBuf),
                                 recvCount, recvType);
    });
}

PelkResult pelkComm::RefuseOperation(const std::string &tag, coll::DevKind kind, PelkResult code) {
    std::shared_ptr<pelkCommData> data;
    // Without an initialised communicator or channel data, nothing is recorded and the caller's
    // code is returned unchanged.
    if (!IsInitialized() || DataOf("pelkComm::RefuseOperation", data) != PELK_OK) {
        return code;
    }
    std::lock_guard<std::mutex> opLock(data->opMutex);
    if (!data->collBound) {
        // Before the collective channel exists, the refusal is only recorded in state, and a
        // linker is started unless one is already running. DevTellUnsent then delivers the refusal
        // once the ranks are linked.
        const PelkResult ret = coll::DevRefuseUnlinked(data->state, tag, kind, code);
        if (!data->linking) {
            data->StartLinking();
        }
        return ret;
    }
    // Once the channel is linked, the refusal goes out over the collective channel straight away.
    const coll::DevChannel ch{*data->comm, data->collChan, data->state};
    return coll::DevRefuse(ch, tag, kind, code);
}

}  // namespace pelk
