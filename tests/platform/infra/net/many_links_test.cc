// Many links between processes: a center process with 64 tags (16 under a sanitizer) to
// each of 8 peer processes.  Every tag's bytes arrive intact, tags are destroyed while the others
// carry data, and a peer that dies (killed) or stops (SIGSTOP) fails every link of that pair within
// the time-out while the other pairs go on.  Over TCP, the links of a pair of processes share
// one connection; the center's links cost no threads while they are quiet, over either road.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"

namespace many_links_test {
namespace {

using fabric_test::Road;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer makes every link many times dearer to build: fewer tags, the same checks.
constexpr int TAGS = 16;
constexpr int64_t SLACK = 6;
#else
constexpr int TAGS = 64;
constexpr int64_t SLACK = 2;
#endif
constexpr int PEERS = 8;
constexpr int STOPPED = 7;  // the peer that stops
constexpr int KILLED = 8;   // the peer that dies
constexpr int64_t BUILD_TIME_OUT_MS = 30000;
constexpr int64_t DEAD_TIME_OUT_MS = 1000;
// Threads of the center at rest: itself, the listener's acceptor (TCP), one waiting reader
// of the pool, and room for what the sanitizers and the test harness add.
constexpr int REST_THREADS = 16;

// Seeds of the bytes one end sends on a tag in a round.
uint32_t Seed(int round, int tag, int from, int to) {
    return static_cast<uint32_t>(((round * TAGS + tag) * 16 + from) * 16 + to);
}

size_t SizeOf(int tag) {
    return 1 + static_cast<size_t>(tag * 131) % 5000;
}

class ManyLinks : public ::testing::TestWithParam<Road> {};

TEST_P(ManyLinks, EveryTagIntactTagsComeAndGoAndADeadPeerFailsAllItsLinks) {
    const Road road = GetParam();
    pelk_test::PortBlock block(16);
    const bool shm = fabric_test::IsShm(road);
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);

    // End `me` of the link between the center (rank 0) and peer p (rank p).
    auto make = [&](int p, int me, int tag) {
        const std::string addrs[2] = {shm ? "127.0.0.1" : pelk_test::ServerAddress(0),
                                      shm ? "127.0.0.1" : pelk_test::ServerAddress(1)};
        const uint16_t ports[2] = {block.Port(1), block.Port(1 + p)};
        const uint32_t ranks[2] = {0, static_cast<uint32_t>(p)};
        auto spec = fabric_test::SpecFor(me, "t" + std::to_string(tag), addrs, ports, ranks,
                                         BUILD_TIME_OUT_MS);
        spec.shmRingBytes = 64 << 10;
        return fabric_test::MakeLink(road, spec);
    };
    // One round on the given tags: each end sends its pattern, then checks the other's.
    auto exchange = [](std::vector<std::unique_ptr<TransportHeterog>> &links, int round, int me,
                       int p, int firstTag, int step) {
        const int self = me == 0 ? 0 : p;
        const int other = me == 0 ? p : 0;
        for (int t = firstTag; t < TAGS; t += step) {
            std::vector<uint8_t> out(SizeOf(t));
            fabric_test::FillPattern(out, Seed(round, t, self, other));
            ASSERT_EQ(links[t]->Send(round, out.data(), out.size()), PELK_OK) << "tag " << t;
        }
        for (int t = firstTag; t < TAGS; t += step) {
            std::vector<uint8_t> in(SizeOf(t));
            ASSERT_EQ(links[t]->Recv(round, in.data(), in.size()), PELK_OK) << "tag " << t;
            EXPECT_TRUE(fabric_test::SamePattern(in, Seed(round, t, other, self)))
                << "tag " << t << " peer " << p;
        }
    };
    // Builds the links of one pair in tag order, carries round 1 on all of them, then
    // destroys the even tags on one thread while round 2 runs on the odd ones.
    auto firstRounds = [&](std::vector<std::unique_ptr<TransportHeterog>> &links, int me, int p) {
        for (int t = 0; t < TAGS; ++t) {
            links.push_back(make(p, me, t));
            ASSERT_EQ(fabric_test::InitLink(*links[t]), PELK_OK) << "tag " << t << " peer " << p;
        }
        exchange(links, 1, me, p, 0, 1);
        std::thread destroy([&] {
            for (int t = 0; t < TAGS; t += 2) {
                EXPECT_EQ(links[t]->DeInit(), PELK_OK);
            }
        });
        exchange(links, 2, me, p, 1, 2);
        destroy.join();
    };

    const auto results = pelk_test::RunRanksAsProcesses(
        1 + PEERS,
        [&](int rank) -> int {
            const int socketsBefore = pelk_test::SocketCount();
            if (rank != 0) {
                std::vector<std::unique_ptr<TransportHeterog>> links;
                firstRounds(links, 1, rank);
                if (::testing::Test::HasFailure()) {
                    return 2;
                }
                // Every tag's link to the center rides one connection.
                if (!shm) {
                    EXPECT_EQ(pelk_test::SocketCount() - socketsBefore, 1) << TAGS << " links";
                }
                if (rank == STOPPED || rank == KILLED) {
                    const pid_t self = getpid();
                    const char going = 1;
                    if ((rank == STOPPED &&
                         write(pidPipe[1], &self, sizeof(self)) != sizeof(self)) ||
                        links[1]->Send(3, &going, 1) != PELK_OK) {
                        return 3;
                    }
                    (void)raise(rank == STOPPED ? SIGSTOP : SIGKILL);
                } else {
                    exchange(links, 4, 1, rank, 1, 2);
                }
                for (auto &l : links) {
                    (void)l->DeInit();
                }
                return 0;
            }
            // The center: one thread per peer.
            std::vector<std::vector<std::unique_ptr<TransportHeterog>>> links(PEERS + 1);
            std::vector<std::thread> pairs;
            for (int p = 1; p <= PEERS; ++p) {
                pairs.emplace_back([&, p] { firstRounds(links[p], 0, p); });
            }
            for (auto &t : pairs) {
                t.join();
            }
            pairs.clear();
            if (::testing::Test::HasFailure()) {
                return 2;
            }
            if (!shm) {
                // One connection per peer (and the listener), however many tags; the
                // peer that dies may be gone already.
                const int sockets = pelk_test::SocketCount() - socketsBefore;
                EXPECT_LE(sockets, PEERS + 1) << PEERS * TAGS << " links";
                EXPECT_GE(sockets, PEERS) << PEERS * TAGS << " links";
            }
            // Quiet links cost no thread: once the rounds are over the process is back
            // to a few threads, however many links it holds.
            const auto restBy = Clock::now() + std::chrono::seconds(10);
            while (pelk_test::ThreadCount() > REST_THREADS && Clock::now() < restBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_LE(pelk_test::ThreadCount(), REST_THREADS)
                << PEERS * TAGS << " quiet links keep threads";
            // The dead pairs: every odd tag's receive fails within the time-out; the
            // waits run side by side, as a service waiting on all of them would.
            for (int p : {STOPPED, KILLED}) {
                char going = 0;
                EXPECT_EQ(links[p][1]->Recv(3, &going, 1), PELK_OK);
            }
            const auto start = Clock::now();
            std::atomic<int> failed{0};
            for (int p : {STOPPED, KILLED}) {
                for (int t = 1; t < TAGS; t += 2) {
                    pairs.emplace_back([&, p, t] {
                        links[p][t]->SetOpTimeOut(DEAD_TIME_OUT_MS);
                        char c = 0;
                        if (links[p][t]->Recv(5, &c, 1) == PELK_E_NET) {
                            failed.fetch_add(1);
                        }
                    });
                }
            }
            // Meanwhile the live pairs go on.
            for (int p = 1; p <= PEERS; ++p) {
                if (p != STOPPED && p != KILLED) {
                    pairs.emplace_back([&, p] { exchange(links[p], 4, 0, p, 1, 2); });
                }
            }
            for (auto &t : pairs) {
                t.join();
            }
            EXPECT_EQ(failed.load(), TAGS);
            EXPECT_LT(Clock::now() - start,
                      std::chrono::milliseconds(SLACK * DEAD_TIME_OUT_MS + (SLACK - 1) * 2000));
            pid_t stopped = 0;
            if (read(pidPipe[0], &stopped, sizeof(stopped)) == sizeof(stopped)) {
                (void)kill(stopped, SIGCONT);
            }
            for (auto &pair : links) {
                for (auto &l : pair) {
                    if (l != nullptr) {
                        EXPECT_EQ(l->DeInit(), PELK_OK);
                    }
                }
            }
            return 0;
        },
        std::chrono::seconds(SLACK * 60));
    close(pidPipe[0]);
    close(pidPipe[1]);
    ASSERT_EQ(results.size(), static_cast<size_t>(1 + PEERS));
    for (const auto &r : results) {
        if (r.rank == KILLED) {
            EXPECT_EQ(r.signal, SIGKILL);
        } else {
            EXPECT_FALSE(r.timedOut) << "rank " << r.rank;
            EXPECT_EQ(r.exitCode, 0) << "rank " << r.rank;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndTcp, ManyLinks, ::testing::Values(Road::SHM, Road::TCP),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return fabric_test::RoadName(info.param);
                         });

}  // namespace
}  // namespace many_links_test
