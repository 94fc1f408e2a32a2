// Point-to-point messaging of the RPC communicator.  Separate processes: ranks 3 and 7
// of an eight-rank communicator named "abc", on two simulated servers, send, probe,
// receive and wait through PelkCommRpc over TCP and emulated RDMA; both ends name their
// transport abc_3_7_<tag>; 16 threads racing the first send of one end point build one
// transport; a failed build is built again by the next call, and so is the end point of
// a peer that stopped or restarted.  In one process: the arguments refused before
// anything is built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"
#include "infra/net/transport_shm_event.h"
#include "infra_testing/net_testing.h"
#include "rpc_fixture.h"

namespace rpc_msg_test {
namespace {

using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::PelkUserRequireDef;
using rpc_test::JobRank;

constexpr uint32_t kRanks = 8;
constexpr uint32_t kLow = 3;
constexpr uint32_t kHigh = 7;
constexpr int32_t kRaceTag = 9;
constexpr int32_t kRetryTag = 11;
constexpr int kRacers = 16;

// Rank r lives on simulated server r % 2: ranks 3 and 7 share server 1.  Rank 7 is moved
// to server 0 so that the two ends are on different servers.
std::vector<JobRank> Job(const pelk_test::PortBlock &block) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < kRanks; ++r) {
        const int server = r == kHigh ? 0 : static_cast<int>(r % 2);
        job.push_back(JobRank{r, server, -1, block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

std::unique_ptr<PelkCommRpc> MakeComm(const std::vector<JobRank> &job, uint32_t me) {
    std::unique_ptr<PelkCommRpc> comm(new PelkCommRpc(0, 0, "abc"));
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return nullptr;
    }
    rpc_test::DescribeRank(*comm->GetImpl(), job, me, "abc");
    return comm;
}

PelkImplRpc &Impl(PelkCommRpc &comm) {
    return *static_cast<PelkImplRpc *>(comm.GetImpl());
}

// Names of the links this process started to build, and how often each.
class BuildLog {
public:
    BuildLog() {
        infra_testing::SetLinkBuildHook([this](const infra_testing::LinkBuildInfo &info) {
            std::function<PelkResult(const std::string &)> extra;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++builds_[info.tag];
                extra = extra_;
            }
            return extra ? extra(info.tag) : PELK_OK;
        });
    }
    ~BuildLog() { infra_testing::ClearLinkBuildHook(); }
    int Builds(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return builds_[name];
    }
    std::set<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<std::string> names;
        for (const auto &b : builds_) {
            if (b.second > 0) {
                names.insert(b.first);
            }
        }
        return names;
    }
    // Runs on every build after it was counted; its answer is the build's.
    void SetExtra(std::function<PelkResult(const std::string &)> extra) {
        std::lock_guard<std::mutex> lock(mutex_);
        extra_ = std::move(extra);
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> builds_;
    std::function<PelkResult(const std::string &)> extra_;
};

// Probes (src, tag) until a message waits, at most 20 s.
void *ProbeOne(PelkCommRpc &comm, uint32_t src, int32_t tag, PelkStatus &status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int flag = 0;
        void *msg = nullptr;
        const PelkResult ret = comm.Improbe(src, tag, flag, msg, status);
        EXPECT_EQ(ret, PELK_OK);
        if (ret != PELK_OK) {
            return nullptr;
        }
        if (flag == 1) {
            EXPECT_NE(msg, nullptr);
            return msg;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ADD_FAILURE() << "no message from " << src << " on tag " << tag;
    return nullptr;
}

std::string Text(uint32_t from, int32_t tag) {
    return "from " + std::to_string(from) + " on tag " + std::to_string(tag);
}

// One message each way on `tag`: send, probe, receive, then one WaitSome over both.
void Exchange(PelkCommRpc &comm, uint32_t me, uint32_t peer, int32_t tag) {
    const std::string mine = Text(me, tag);
    PelkUserRequireDef header;
    header.tableId = 40 + me;
    header.globalStep = 1000 + me;
    void *sent = nullptr;
    ASSERT_EQ(comm.Isend(const_cast<char *>(mine.data()), mine.size(), PELK_DATA_TYPE_INT8, peer,
                         tag, sent, header),
              PELK_OK);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(static_cast<pelk::PelkRequestInfo *>(sent)->comm, &comm);

    PelkStatus status;
    void *msg = ProbeOne(comm, peer, tag, status);
    ASSERT_NE(msg, nullptr);
    const std::string want = Text(peer, tag);
    EXPECT_EQ(status.srcRank, peer);
    EXPECT_EQ(status.tag, tag);
    EXPECT_EQ(status.count, want.size());
    const auto *info = static_cast<pelk::PelkMessageInfoDef *>(msg);
    EXPECT_EQ(info->tableId, 40 + peer);
    EXPECT_EQ(info->globalStep, 1000 + static_cast<int64_t>(peer));
    std::string got(want.size(), '\0');
    void *received = nullptr;
    ASSERT_EQ(comm.Imrecv(&got[0], got.size(), PELK_DATA_TYPE_INT8, msg, received), PELK_OK);

    void *requests[2] = {received, sent};
    int32_t done = -1;
    int32_t indices[2] = {-1, -1};
    PelkStatus statuses[2];
    ASSERT_EQ(comm.WaitSome(2, requests, &done, indices, statuses), PELK_OK);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[1], 1);
    EXPECT_EQ(statuses[0].error, 0);
    EXPECT_EQ(got, want);
}

// 16 threads send at once on one end point that has no transport yet; each sends its
// index.  Then every message of the peer's 16 is received.
void Race(PelkCommRpc &comm, BuildLog &log, uint32_t me, uint32_t peer) {
    const std::string name = "abc_3_7_" + std::to_string(kRaceTag);
    // The build is slowed down so that every racer meets it under way.
    log.SetExtra([&](const std::string &tag) {
        if (tag == name) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return PELK_OK;
    });
    std::vector<uint64_t> words(kRacers);
    std::vector<void *> sends(kRacers, nullptr);
    std::vector<PelkResult> results(kRacers, PELK_E_INNER);
    // The racers start together once all of them are there, and sleep until then: racers
    // that spin on the start line hold the last one back on two busy cores, under the
    // thread sanitizer for longer than the link time-out, and the peer's build of the
    // link gives up before this rank's begins.
    std::mutex gateMutex;
    std::condition_variable gate;
    int ready = 0;  // guarded by gateMutex
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
            words[i] = static_cast<uint64_t>(me) * 100 + static_cast<uint64_t>(i);
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                if (++ready == kRacers) {
                    gate.notify_all();
                } else {
                    gate.wait(lock, [&] { return ready == kRacers; });
                }
            }
            PelkUserRequireDef header;
            results[i] =
                comm.Isend(&words[i], 1, PELK_DATA_TYPE_UINT64, peer, kRaceTag, sends[i], header);
        });
    }
    for (std::thread &t : racers) {
        t.join();
    }
    log.SetExtra(nullptr);
    for (int i = 0; i < kRacers; ++i) {
        EXPECT_EQ(results[i], PELK_OK) << "racer " << i;
    }
    EXPECT_EQ(log.Builds(name), 1);

    std::set<uint64_t> got;
    std::vector<void *> receives;
    std::vector<uint64_t> slots(kRacers, 0);
    for (int i = 0; i < kRacers && !::testing::Test::HasFailure(); ++i) {
        PelkStatus status;
        void *msg = ProbeOne(comm, peer, kRaceTag, status);
        ASSERT_NE(msg, nullptr);
        void *received = nullptr;
        ASSERT_EQ(comm.Imrecv(&slots[i], 1, PELK_DATA_TYPE_UINT64, msg, received), PELK_OK);
        receives.push_back(received);
    }
    int32_t done = 0;
    std::vector<int32_t> indices(kRacers);
    std::vector<PelkStatus> statuses(kRacers);
    ASSERT_EQ(comm.WaitSome(kRacers, receives.data(), &done, indices.data(), statuses.data()),
              PELK_OK);
    ASSERT_EQ(comm.WaitSome(kRacers, sends.data(), &done, indices.data(), statuses.data()),
              PELK_OK);
    EXPECT_EQ(done, kRacers);
    got.insert(slots.begin(), slots.end());
    std::set<uint64_t> want;
    for (int i = 0; i < kRacers; ++i) {
        want.insert(static_cast<uint64_t>(peer) * 100 + static_cast<uint64_t>(i));
    }
    EXPECT_EQ(got, want);
}

int RunRank(const std::vector<JobRank> &job, uint32_t me, bool rdma) {
    core_testing::SetLinkTimeOut(10);
    pelk::SetTcpMode(!rdma);
    const uint32_t peer = me == kLow ? kHigh : kLow;
    std::unique_ptr<PelkCommRpc> comm = MakeComm(job, me);
    EXPECT_NE(comm, nullptr);
    if (comm == nullptr) {
        return 1;
    }
    PelkImplRpc &impl = Impl(*comm);
    BuildLog log;

    // Both ends name the transport of a pair of ranks and a tag alike.
    Exchange(*comm, me, peer, 5);
    Exchange(*comm, me, peer, -1);
    EXPECT_EQ(log.Names(), (std::set<std::string>{"abc_3_7_5", "abc_3_7_-1"}));
    // The same end point again reuses its transport.
    Exchange(*comm, me, peer, 5);
    EXPECT_EQ(log.Builds("abc_3_7_5"), 1);
    EXPECT_EQ(impl.EndPointTransportCount(), 2u);
    // An end point that has a TCP or RDMA event link cannot take a shared-memory record.
    pelk::TransportShmEventMember record;
    record.peerRank = peer;
    record.tag = 5;
    EXPECT_EQ(comm->RegTransportLinks(1, &record), PELK_E_PTR);
    EXPECT_EQ(impl.EndPointTransportCount(), 2u);
    if (::testing::Test::HasFailure()) {
        return 1;
    }

    Race(*comm, log, me, peer);
    EXPECT_EQ(impl.EndPointTransportCount(), 3u);
    if (::testing::Test::HasFailure()) {
        return 1;
    }

    // A build that fails leaves the end point without a transport; the next call builds
    // it again.  Rank 3's first build fails; rank 7 is waiting for the link meanwhile.
    const std::string retryName = "abc_3_7_" + std::to_string(kRetryTag);
    std::atomic<int> failures{0};
    if (me == kLow) {
        log.SetExtra([&](const std::string &tag) {
            return tag == retryName && failures.fetch_add(1) == 0 ? PELK_E_INNER : PELK_OK;
        });
        uint64_t word = 77;
        void *sent = nullptr;
        PelkUserRequireDef header;
        EXPECT_EQ(comm->Isend(&word, 1, PELK_DATA_TYPE_UINT64, peer, kRetryTag, sent, header),
                  PELK_E_INNER);
        EXPECT_EQ(impl.EndPointTransportCount(), 3u);
        EXPECT_EQ(comm->Isend(&word, 1, PELK_DATA_TYPE_UINT64, peer, kRetryTag, sent, header),
                  PELK_OK);
        EXPECT_EQ(log.Builds(retryName), 2);
        int32_t done = 0;
        int32_t index = -1;
        PelkStatus status;
        EXPECT_EQ(comm->WaitSome(1, &sent, &done, &index, &status), PELK_OK);
        EXPECT_EQ(done, 1);
    } else {
        PelkStatus status;
        void *msg = ProbeOne(*comm, peer, kRetryTag, status);
        EXPECT_NE(msg, nullptr);
        if (msg != nullptr) {
            uint64_t word = 0;
            void *received = nullptr;
            EXPECT_EQ(comm->Imrecv(&word, 1, PELK_DATA_TYPE_UINT64, msg, received), PELK_OK);
            int32_t done = 0;
            int32_t index = -1;
            EXPECT_EQ(comm->WaitSome(1, &received, &done, &index, &status), PELK_OK);
            EXPECT_EQ(word, 77u);
        }
    }
    EXPECT_EQ(impl.EndPointTransportCount(), 4u);
    // Both ends are done before either tears its transports down.
    Exchange(*comm, me, peer, 5);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class RpcMessaging : public ::testing::TestWithParam<bool> {
protected:
    pelk_test::PortBlock block_{16};
};

TEST_P(RpcMessaging, SendProbeReceiveWaitBetweenProcesses) {
    const std::vector<JobRank> job = Job(block_);
    const bool rdma = GetParam();
    auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return RunRank(job, rank == 0 ? kLow : kHigh, rdma); },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Modes, RpcMessaging, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "EmulatedRdma" : "Tcp";
                         });

// The process state letter of `pid` ('T' when stopped), or 0.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A peer that stops (SIGSTOP) with its listener open: the first send to a new end point
// of it answers within the link time-out; continued, the peer is served by the next
// sends, which build the end point again.
TEST(RpcMessagingPeers, StoppedPeerEndsTheBuildWithinTheLinkTimeOut) {
    pelk_test::PortBlock block(16);
    const std::vector<JobRank> job = Job(block);
    pelk_test::TempDir dir("rpc_msg_stop");
    ASSERT_FALSE(dir.path().empty());
    constexpr int32_t kNewTag = 6;
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            core_testing::SetLinkTimeOut(2);
            pelk::SetTcpMode(true);
            // The connection of the send that timed out waits at the peer's listener once
            // the peer runs again; it must not outlive the builds that follow for long.
            infra_testing::SetParkTimeMs(300);
            const uint32_t me = rank == 0 ? kLow : kHigh;
            const uint32_t peer = me == kLow ? kHigh : kLow;
            std::unique_ptr<PelkCommRpc> comm = MakeComm(job, me);
            if (comm == nullptr) {
                return 1;
            }
            Exchange(*comm, me, peer, 5);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (me == kHigh) {
                { std::ofstream(dir.File(0)) << getpid() << "\n"; }
                raise(SIGSTOP);
                // Continued: probe the new end point until its message is there; a build
                // that met the connection of the send that timed out fails and is built
                // again.  The time spent stopped does not count.
                const auto resumedEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::chrono::steady_clock::now() < resumedEnd) {
                    int flag = 0;
                    void *msg = nullptr;
                    PelkStatus status;
                    if (comm->Improbe(peer, kNewTag, flag, msg, status) == PELK_OK && flag == 1) {
                        uint64_t word = 0;
                        void *received = nullptr;
                        EXPECT_EQ(comm->Imrecv(&word, 1, PELK_DATA_TYPE_UINT64, msg, received),
                                  PELK_OK);
                        int32_t done = 0;
                        int32_t index = 0;
                        EXPECT_EQ(comm->WaitSome(1, &received, &done, &index, &status), PELK_OK);
                        EXPECT_EQ(word, 6u);
                        // The sender lets its transport go only once this end took the word.
                        { std::ofstream(dir.File(1)) << "received\n"; }
                        return ::testing::Test::HasFailure() ? 1 : 0;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ADD_FAILURE() << "no message on the new end point";
                return 1;
            }
            pid_t stopped = 0;
            while (std::chrono::steady_clock::now() < end) {
                std::ifstream in(dir.File(0));
                if ((in >> stopped) && ProcessState(stopped) == 'T') {
                    break;
                }
                stopped = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GT(stopped, 0);
            if (stopped <= 0) {
                return 1;
            }
            uint64_t word = 6;
            void *sent = nullptr;
            PelkUserRequireDef header;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_NE(comm->Isend(&word, 1, PELK_DATA_TYPE_UINT64, peer, kNewTag, sent, header),
                      PELK_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
            kill(stopped, SIGCONT);
            PelkResult ret = PELK_E_INNER;
            while (ret != PELK_OK && std::chrono::steady_clock::now() < end) {
                ret = comm->Isend(&word, 1, PELK_DATA_TYPE_UINT64, peer, kNewTag, sent, header);
                if (ret != PELK_OK) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
            }
            EXPECT_EQ(ret, PELK_OK);
            int32_t done = 0;
            int32_t index = 0;
            PelkStatus status;
            EXPECT_EQ(comm->WaitSome(1, &sent, &done, &index, &status), PELK_OK);
            EXPECT_EQ(status.error, 0);
            // The peer took the message before this end lets its transport go.
            const auto takenEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!std::ifstream(dir.File(1)) && std::chrono::steady_clock::now() < takenEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// Sends this rank's text on (peer, tag) and receives the peer's, retrying every call
// that fails until both are through or 30 s passed: a call that meets a broken link
// fails, and the next call on the end point builds it again.
bool ExchangeRetrying(PelkCommRpc &comm, uint32_t me, uint32_t peer, int32_t tag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string mine = Text(me, tag);
    const std::string want = Text(peer, tag);
    bool sent = false;
    bool received = false;
    while (!(sent && received) && std::chrono::steady_clock::now() < end) {
        int32_t done = 0;
        int32_t index = -1;
        PelkStatus status;
        if (!sent) {
            void *request = nullptr;
            PelkUserRequireDef header;
            sent = comm.Isend(const_cast<char *>(mine.data()), mine.size(), PELK_DATA_TYPE_INT8,
                              peer, tag, request, header) == PELK_OK &&
                   comm.WaitSome(1, &request, &done, &index, &status) == PELK_OK && done == 1 &&
                   status.error == 0;
        }
        int flag = 0;
        void *msg = nullptr;
        if (!received && comm.Improbe(peer, tag, flag, msg, status) == PELK_OK && flag == 1) {
            std::string got(want.size(), '\0');
            void *request = nullptr;
            received =
                comm.Imrecv(&got[0], got.size(), PELK_DATA_TYPE_INT8, msg, request) == PELK_OK &&
                comm.WaitSome(1, &request, &done, &index, &status) == PELK_OK && got == want;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent && received;
}

// A peer that restarts (its communicator destroyed and made again on the same ports):
// the end point whose link broke is built anew by the next calls on it, and the two
// ranks exchange on it again, on TCP and on emulated RDMA.
TEST(RpcMessagingPeers, ABrokenEndPointIsBuiltAgainForARestartedPeer) {
    for (const bool rdma : {false, true}) {
        SCOPED_TRACE(rdma ? "emulated RDMA" : "TCP");
        pelk_test::PortBlock block(16);
        const std::vector<JobRank> job = Job(block);
        pelk_test::TempDir dir("rpc_msg_restart");
        ASSERT_FALSE(dir.path().empty());
        auto results = pelk_test::RunRanksAsProcesses(
            2,
            [&](int rank) {
                core_testing::SetLinkTimeOut(5);
                pelk::SetTcpMode(!rdma);
                const uint32_t me = rank == 0 ? kLow : kHigh;
                const uint32_t peer = me == kLow ? kHigh : kLow;
                std::unique_ptr<PelkCommRpc> comm = MakeComm(job, me);
                if (comm == nullptr) {
                    return 1;
                }
                Exchange(*comm, me, peer, 5);
                if (::testing::Test::HasFailure()) {
                    return 1;
                }
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                if (me == kHigh) {
                    comm.reset();  // the restart: every link of this rank ends
                    comm = MakeComm(job, me);
                    if (comm == nullptr) {
                        return 1;
                    }
                    { std::ofstream(dir.File(0)) << "restarted\n"; }
                } else {
                    while (!std::ifstream(dir.File(0)) && std::chrono::steady_clock::now() < end) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                EXPECT_TRUE(ExchangeRetrying(*comm, me, peer, 5))
                    << "the end point was not built again";
                // Both ends are done before either tears its transports down.
                if (!::testing::Test::HasFailure()) {
                    Exchange(*comm, me, peer, 5);
                }
                return ::testing::Test::HasFailure() ? 1 : 0;
            },
            std::chrono::seconds(90));
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

// What is refused before any transport is built, in one process.
TEST(RpcMessagingChecks, RefusedBeforeAnythingIsBuilt) {
    pelk_test::PortBlock block(16);
    const std::vector<JobRank> job = Job(block);
    std::unique_ptr<PelkCommRpc> comm = MakeComm(job, kLow);
    ASSERT_NE(comm, nullptr);
    BuildLog log;
    uint64_t word = 0;
    PelkUserRequireDef header;
    struct SendCase {
        const char *what;
        void *buffer;
        uint64_t count;
        PelkDataType type;
        uint32_t peer;
        PelkResult want;
    };
    const SendCase sends[] = {
        {"peer rank equal to the rank count", &word, 1, PELK_DATA_TYPE_UINT64, kRanks,
         PELK_E_BAD_PARAM},
        {"huge peer rank", &word, 1, PELK_DATA_TYPE_UINT64, 0xFFFFFFFFu, PELK_E_BAD_PARAM},
        {"null buffer with a count", nullptr, 1, PELK_DATA_TYPE_UINT64, kHigh, PELK_E_BAD_PARAM},
        {"count above the limit", &word, pelk::PELK_MAX_OP_COUNT + 1, PELK_DATA_TYPE_UINT64, kHigh,
         PELK_E_BAD_PARAM},
        {"data type without a size", &word, 1, PELK_DATA_TYPE_RESERVED, kHigh, PELK_E_UNSUPPORTED},
    };
    for (const SendCase &c : sends) {
        void *request = &word;
        EXPECT_EQ(comm->Isend(c.buffer, c.count, c.type, c.peer, 5, request, header), c.want)
            << c.what;
        EXPECT_EQ(request, &word) << c.what;
    }

    // A probe of a source rank equal to the rank count leaves its outputs untouched.
    int flag = 7;
    void *msg = &word;
    PelkStatus status;
    status.count = 99;
    EXPECT_EQ(comm->Improbe(kRanks, 5, flag, msg, status), PELK_E_BAD_PARAM);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(msg, &word);
    EXPECT_EQ(status.count, 99u);

    // A receive without a message, or of a message without a transport; a test of a
    // request without one.
    void *request = nullptr;
    EXPECT_EQ(comm->Imrecv(&word, 1, PELK_DATA_TYPE_UINT64, nullptr, request), PELK_E_PTR);
    pelk::PelkMessageInfoDef orphan;
    EXPECT_EQ(comm->Imrecv(&word, 1, PELK_DATA_TYPE_UINT64, &orphan, request), PELK_E_PTR);
    EXPECT_EQ(
        comm->Imrecv(&word, pelk::PELK_MAX_OP_COUNT + 1, PELK_DATA_TYPE_UINT64, &orphan, request),
        PELK_E_BAD_PARAM);
    pelk::PelkRequestInfo bare;
    EXPECT_EQ(Impl(*comm).PelkTest(&bare, flag, status), PELK_E_PTR);
    void *bareHandle = &bare;
    int32_t done = -1;
    int32_t index = -1;
    EXPECT_EQ(comm->WaitSome(1, &bareHandle, &done, &index, &status), PELK_E_PTR);
    EXPECT_EQ(done, 0);
    // No request: done at once.
    done = -1;
    EXPECT_EQ(comm->WaitSome(0, nullptr, &done, nullptr, nullptr), PELK_OK);
    EXPECT_EQ(done, 0);
    // The messaging request's tag word (-1) leaves no algorithm entry behind.
    EXPECT_EQ(Impl(*comm).FindEmbAlg(-1), nullptr);

    // Shared-memory records refused before any link is made.
    pelk::TransportShmEventMember records[2];
    records[0].peerRank = kHigh;
    records[0].tag = 5;
    records[1] = records[0];
    EXPECT_EQ(comm->RegTransportLinks(0, records), PELK_OK);
    EXPECT_EQ(comm->RegTransportLinks(-1, records), PELK_OK);  // a count below 1 builds nothing
    EXPECT_EQ(comm->RegTransportLinks(INT32_MIN, records), PELK_OK);
    EXPECT_EQ(comm->RegTransportLinks(0x7fffffff, records), PELK_E_BAD_PARAM);
    EXPECT_EQ(comm->RegTransportLinks(1, nullptr), PELK_E_PTR);
    records[0].peerRank = kRanks;
    EXPECT_EQ(comm->RegTransportLinks(1, records), PELK_E_BAD_PARAM);
    records[0].peerRank = kHigh;
    std::vector<uint8_t> hostBytes(64);
    records[0].buffers[1] = {hostBytes.data(), hostBytes.size()};
    EXPECT_EQ(comm->RegTransportLinks(2, records), PELK_E_BAD_PARAM);
    pelk::DeviceMem device = pelk::DeviceMem::alloc(64);
    records[0].buffers[1] = {device.ptr(), device.size() + 1};
    EXPECT_EQ(comm->RegTransportLinks(1, records), PELK_E_BAD_PARAM);

    EXPECT_TRUE(log.Names().empty());
    EXPECT_EQ(Impl(*comm).EndPointTransportCount(), 0u);

    // Without an implementation object.
    PelkCommRpc bareComm(0, 0, "abc");
    EXPECT_EQ(bareComm.Improbe(kHigh, 5, flag, msg, status), PELK_E_PTR);
    EXPECT_EQ(bareComm.Imrecv(&word, 1, PELK_DATA_TYPE_UINT64, &orphan, request), PELK_E_PTR);
    EXPECT_EQ(bareComm.Isend(&word, 1, PELK_DATA_TYPE_UINT64, kHigh, 5, request, header),
              PELK_E_PTR);
    EXPECT_EQ(bareComm.WaitSome(0, nullptr, &done, nullptr, nullptr), PELK_E_PTR);
}

}  // namespace
}  // namespace rpc_msg_test
