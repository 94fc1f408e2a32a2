// An in-process fabric for testing the collective engine with threads as ranks.
//
// Every rank (thread) has its own PeerHub built over MemFabric::Factory(rankKey); two
// ranks' Build calls for each other meet and return the two ends of one MemWire.  A
// message is copied straight into a posted receive, or kept until one is posted.
#ifndef PELK_TESTS_PLATFORM_COLL_MEM_FABRIC_H
#define PELK_TESTS_PLATFORM_COLL_MEM_FABRIC_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coll/coll_comm.h"
#include "coll/peer_hub.h"
#include "coll/wire.h"

namespace alg_test {

struct MemPipe;

class MemFabric : public std::enable_shared_from_this<MemFabric> {
public:
    // The factory of the rank named `localKey`.
    std::shared_ptr<pelk::coll::WireFactory> Factory(const std::string &localKey);
    // Breaks the connection between two ranks (both ends see it broken).
    void BreakPair(const std::string &a, const std::string &b);
    // Connections built so far.
    int BuildCount();
    // Messages sent so far on data channels (not the control channel).
    uint64_t DataMessages() const { return dataMessages_.load(); }
    // Messages that arrived on data channels and wait for a receive, over every pipe.
    size_t WaitingMessages();
    // Waits until the rank named `rankKey` posts a receive on a data channel that finds no
    // message and has to wait; false when that did not happen within `deadline`.
    bool AwaitWaitingReceive(const std::string &rankKey, std::chrono::milliseconds deadline);

    // Internal.
    PelkResult Build(const std::string &local, const pelk::coll::PeerSpec &peer, int64_t timeoutMs,
                     const std::atomic<bool> &cancel, std::shared_ptr<pelk::coll::Wire> &out);
    std::atomic<uint64_t> dataMessages_{0};
    void NoteWaitingReceive(const std::string &rankKey);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // (from, to) -> pipe offered by `from`, waiting for `to`
    std::map<std::pair<std::string, std::string>, std::shared_ptr<MemPipe>> offers_;
    std::map<std::pair<std::string, std::string>, std::weak_ptr<MemPipe>> live_;
    int builds_ = 0;
    std::mutex waitingMutex_;
    std::condition_variable waitingCv_;
    std::map<std::string, int> waitingReceives_;  // guarded by waitingMutex_
};

// Spec of an n-rank communicator whose rank r is named "r<r>" and sits on server
// serverOf[r] (all on server 0 when empty).
pelk::coll::CommSpec MakeSpec(uint32_t rank, uint32_t size,
                              const std::vector<uint32_t> &serverOf = {},
                              int64_t linkTimeoutMs = 10000);
std::string RankKey(uint32_t rank);

}  // namespace alg_test

#endif
