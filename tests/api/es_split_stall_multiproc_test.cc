// A stalled peer on the host road (host-rank workers over TCP) of the split job: two
// parameter servers, two workers, link time-out 3 s (10 under a sanitizer) and no
// execution time-out, so that nothing but the links' own bound can end a wait.
//   - A server stops (SIGSTOP) holding a lookup: every worker's call ends with an error
//     within the link time-out plus a second and leaves its rows untouched, then and
//     after the server continued; a lookup that needs none of the stopped server's rows
//     succeeds meanwhile; once the server continues (SIGCONT) the next lookups succeed.
//   - A worker stops while a server's large answer waits to be taken: the server's wait
//     ends with an error within the same bound and it goes on serving the other worker;
//     the continued worker's calls end with an error (the servers gave it up).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "es_split_job.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "runtime/orla_partition.h"

namespace es_split_stall_multiproc_test {
namespace {

using namespace pelk;
using namespace es_split_job;  // NOLINT: the job's steps

// 3 s; under a sanitizer the start of the job (a server's first answer waits for every
// worker's links) can take longer than that on a loaded machine.
constexpr int kLinkTimeOut = pelk_test::UNDER_SANITIZER ? 10 : 3;
constexpr int kServers = 2;
constexpr int kRanks = 4;  // servers 0 and 1, workers 2 and 3
// A call that ends within this after the peer stopped meets the link time-out's bound.
constexpr int64_t kBoundMs = (kLinkTimeOut + 1) * 1000;
constexpr float kUntouched = -7.0F;
// The stalled worker's batch: its answers fill every socket buffer between the processes.
constexpr uint64_t kBigKeys = uint64_t{1} << 21;

// What the processes of one case share (mapped before the fork).
struct Shared {
    std::atomic<pid_t> stopped{0};     // the stopped process
    std::atomic<int> arrived[8] = {};  // barrier counters
    std::atomic<int> failedCalls{0};   // calls that ended while the peer was stopped
    std::atomic<int> continued{0};     // SIGCONT sent
    std::atomic<int> workersDone{0};
    std::atomic<int> serversDone{0};
    std::atomic<int64_t> tookMs[kRanks] = {};  // how long each rank's failing wait took
    std::atomic<int> serverGaveUp{0};          // answers to the stopped worker that failed
};

Shared *MapShared() {
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : new (mem) Shared();
}

bool AwaitShared(const std::function<bool()> &pred) {
    return pelk_test::AwaitFor(pred, std::chrono::seconds(60));
}

// Both workers reached barrier `i`.
bool Meet(Shared &sh, int i) {
    sh.arrived[i].fetch_add(1);
    return AwaitShared([&] { return sh.arrived[i].load() >= kRanks - kServers; });
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool Untouched(const std::vector<float> &out) {
    return std::all_of(out.begin(), out.end(), [](float v) { return v == kUntouched; });
}

// Serves lookups until the workers are done (PelkAbortSelf then ends the receive);
// `beforeAnswer` runs with each request's key count.  A failed answer, or a request that
// failed on the link time-out, is counted and the server goes on with its other workers.
int StallServer(Shared &sh, uint64_t capacity, const std::function<void(uint64_t)> &beforeAnswer) {
    // The buffers are made before the workers' first lookups can arrive (Bind waits for
    // their links): making the large case's on a loaded machine must not count against
    // the link time-out of those lookups.
    std::vector<uint64_t> keys(capacity);
    std::vector<float> rows(capacity * kDim);
    if (!Bind({2, 3})) {
        return STEP_BIND;
    }
    std::atomic<int> result{-1};
    std::thread loop([&] {
        auto answerStart = std::chrono::steady_clock::now();
        auto hook = [&](uint64_t count) {
            beforeAnswer(count);
            answerStart = std::chrono::steady_clock::now();
        };
        while (true) {
            PelkResult received = PELK_OK;
            const int ret = ServeLookup(WorldRpc(), keys, rows, hook, &received);
            if (received == PELK_E_RETRY) {
                result.store(0);
                return;
            }
            if (ret == STEP_RECV && received == PELK_E_NET) {
                // A worker stopped while its request was on the way (the stalled worker's
                // large one, when the other server stopped it first): given up as well.
                fprintf(stderr, "server: the request of a stopped worker failed\n");
                sh.serverGaveUp.fetch_add(1);
                continue;
            }
            if (ret == STEP_ANSWER) {
                const int64_t took = MsSince(answerStart);
                fprintf(stderr, "server: the answer to a stopped worker failed after %lld ms\n",
                        static_cast<long long>(took));
                sh.serverGaveUp.fetch_add(1);
                if (took > kBoundMs) {
                    result.store(STEP_ANSWER);
                    return;
                }
                continue;
            }
            if (ret != 0) {
                result.store(ret);
                return;
            }
        }
    });
    (void)AwaitShared([&] { return sh.workersDone.load() >= kRanks - kServers; });
    while (result.load() < 0) {
        (void)PelkAbortSelf(WorldRpc(), kTag);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loop.join();
    sh.serversDone.fetch_add(1);
    return result.load();
}

// A worker leaves after the servers: no server sees its links go while it receives.
void WorkerDone(Shared &sh, void *stream) {
    sh.workersDone.fetch_add(1);
    (void)AwaitShared([&] { return sh.serversDone.load() >= kServers; });
    (void)orlaStreamDestroy(stream);
}

// One lookup whose rows must equal the reference; `single` takes PelkRemoteLookup.
int GoodLookup(void *stream, std::vector<uint64_t> keys, bool single, const char *what, int rank) {
    std::vector<float> out((keys.size() + 1) * kDim, -1.0F);
    const PelkResult ret = Lookup(stream, keys, out, single);
    if (ret != PELK_OK || !RowsMatch(keys, out)) {
        fprintf(stderr, "worker %d: %s: lookup %d\n", rank, what, static_cast<int>(ret));
        return STEP_LOOKUP;
    }
    return 0;
}

// A lookup the stopped peer makes fail: an error within the bound, the rows untouched.
int FailingLookup(Shared &sh, void *stream, std::vector<uint64_t> &keys, std::vector<float> &out,
                  bool single, int rank) {
    std::fill(out.begin(), out.end(), kUntouched);
    const auto start = std::chrono::steady_clock::now();
    const PelkResult ret = Lookup(stream, keys, out, single);
    const int64_t took = MsSince(start);
    const PelkResult synced = pelkStreamSynchronize(stream);  // clears the stream's error
    sh.tookMs[rank].store(took);
    fprintf(stderr, "worker %d: %s answered %d after %lld ms (stream %d)\n", rank,
            single ? "PelkRemoteLookup" : "RimoRemoteLookup", static_cast<int>(ret),
            static_cast<long long>(took), static_cast<int>(synced));
    if (ret == PELK_OK || took > kBoundMs || !Untouched(out)) {
        return STEP_PEER;
    }
    sh.failedCalls.fetch_add(1);
    return 0;
}

// Worker keys of one server only.
std::vector<uint64_t> KeysOfServer(int rank, int step, int32_t server) {
    std::vector<uint64_t> keys = KeysOf(rank, step);
    std::vector<int32_t> at(keys.size(), -1);
    if (orlaGetBatchPsIds(keys.data(), at.data(), keys.size()) != PELK_OK) {
        return {};
    }
    std::vector<uint64_t> mine;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (at[i] == server) {
            mine.push_back(keys[i]);
        }
    }
    return mine;
}

// Only the bound of the job's processes: a hang ends here.
constexpr std::chrono::seconds kJobBound{pelk_test::UNDER_SANITIZER ? 120 : 60};

// Runs one case: the servers serve requests of up to `capacity` keys (StallServer, with
// beforeAnswer(rank, count)); each worker runs worker(rank, stream) on a stream of its
// own, continues a stopped process when it failed, and leaves after the servers.
std::vector<pelk_test::ProcResult> RunStallJob(
    Shared &sh, uint64_t capacity, const std::function<void(int, uint64_t)> &beforeAnswer,
    const std::function<int(int, void *)> &worker) {
    return RunSplitJob(
        kServers, kRanks, {{"PELK_CONNECT_TIMEOUT", std::to_string(kLinkTimeOut)}},
        [&](int rank) {
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_WORLD);
            }
            if (rank < kServers) {
                return StallServer(sh, capacity,
                                   [&](uint64_t count) { beforeAnswer(rank, count); });
            }
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const int ret = worker(rank, stream);
            if (ret != 0 && sh.stopped.load() != 0) {
                kill(sh.stopped.load(), SIGCONT);  // never leave it stopped
            }
            WorkerDone(sh, stream);
            return ret;
        },
        kJobBound);
}

TEST(EsSplitStall, AStoppedServerEndsEveryWorkersLookupWithinTheLinkTimeOut) {
    Shared *sh = MapShared();
    ASSERT_NE(sh, nullptr);
    // Server 0 takes two lookups of each worker, then stops holding its fifth request.
    constexpr int kStopAt = 4;
    int taken = 0;  // server 0's requests (each process has its own count)
    auto results = RunStallJob(
        *sh, kMaxKeys,
        [&](int rank, uint64_t) {
            if (rank == 0 && taken++ == kStopAt) {
                sh->stopped.store(getpid());
                raise(SIGSTOP);
            }
        },
        [&](int rank, void *stream) {
            const bool single = rank == 3;  // one worker on each of the two calls
            int ret = 0;
            for (int s = 0; s < 2 && ret == 0; ++s) {
                ret = GoodLookup(stream, KeysOf(rank, s), s == 1, "before the stop", rank);
                ret = ret == 0 && !Meet(*sh, s) ? STEP_PEER : ret;
            }
            std::vector<uint64_t> keys = KeysOf(rank, 2);
            std::vector<float> held((keys.size() + 1) * kDim);
            ret = ret == 0 ? FailingLookup(*sh, stream, keys, held, single, rank) : ret;
            if (ret == 0) {
                // Both failed: a lookup of server 1's rows alone is served meanwhile.
                ret = AwaitShared([&] { return sh->failedCalls.load() == 2; })
                          ? GoodLookup(stream, KeysOfServer(rank, 3, 1), single, "server 1 only",
                                       rank)
                          : STEP_PEER;
            }
            ret = ret == 0 && !Meet(*sh, 2) ? STEP_PEER : ret;
            if (ret == 0 && rank == 2) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ret = Untouched(held) ? 0 : STEP_ROWS;
                kill(sh->stopped.load(), SIGCONT);
                sh->continued.store(1);
            }
            if (ret == 0) {
                // The held request is answered now: its rows go nowhere.
                ret = AwaitShared([&] { return sh->continued.load() == 1; })
                          ? GoodLookup(stream, KeysOf(rank, 4), !single, "after SIGCONT", rank)
                          : STEP_PEER;
            }
            ret = ret == 0 ? GoodLookup(stream, KeysOf(rank, 5), single, "next step", rank) : ret;
            if (ret == 0 && !Untouched(held)) {
                fprintf(stderr, "worker %d: rows landed after the failed call\n", rank);
                ret = STEP_ROWS;
            }
            return ret;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    for (int r = kServers; r < kRanks; ++r) {
        fprintf(stderr, "stopped server: worker %d's call ended after %lld ms (bound %lld ms)\n", r,
                static_cast<long long>(sh->tookMs[r].load()), static_cast<long long>(kBoundMs));
    }
    munmap(sh, sizeof(Shared));
}

TEST(EsSplitStall, AWorkerStoppedWhileItsAnswerWaitsDoesNotHoldUpTheServers) {
    Shared *sh = MapShared();
    ASSERT_NE(sh, nullptr);
    auto results = RunStallJob(
        *sh, kBigKeys,
        [&](int rank, uint64_t count) {
            // Server 0 stops the worker of the large batch before answering it.
            if (rank == 0 && count > kMaxKeys && sh->stopped.load() != 0) {
                kill(sh->stopped.load(), SIGSTOP);
            }
        },
        [&](int rank, void *stream) {
            int ret = GoodLookup(stream, KeysOf(rank, 0), false, "before the stall", rank);
            ret = ret == 0 && !Meet(*sh, 0) ? STEP_PEER : ret;
            if (ret == 0 && rank == 3) {
                std::vector<uint64_t> keys(kBigKeys);
                for (uint64_t i = 0; i < kBigKeys; ++i) {
                    keys[i] = i % kKeySpace;
                }
                std::vector<float> out((kBigKeys + 1) * kDim, kUntouched);
                sh->stopped.store(getpid());
                const PelkResult got = Lookup(stream, keys, out, false);
                const PelkResult synced = pelkStreamSynchronize(stream);
                // Continued: the servers gave this worker up.
                fprintf(stderr, "worker 3: the stalled lookup answered %d (stream %d)\n",
                        static_cast<int>(got), static_cast<int>(synced));
                ret = got != PELK_OK && Untouched(out) ? 0 : STEP_ROWS;
                std::vector<uint64_t> next = KeysOf(rank, 1);
                std::vector<float> after((next.size() + 1) * kDim, -1.0F);
                const PelkResult again = Lookup(stream, next, after, true);
                (void)pelkStreamSynchronize(stream);
                fprintf(stderr, "worker 3: its next lookup answered %d\n", static_cast<int>(again));
                const bool clean = again == PELK_OK
                                       ? RowsMatch(next, after)
                                       : std::all_of(after.begin(), after.end(),
                                                     [](float v) { return v == -1.0F; });
                ret = ret == 0 && clean ? 0 : STEP_LOOKUP;
            } else if (ret == 0) {
                // Worker 2 goes on while worker 3 is stopped and both servers wait for it.
                ret = AwaitShared([&] { return sh->serverGaveUp.load() >= 1; }) ? 0 : STEP_PEER;
                for (int s = 1; s < 4 && ret == 0; ++s) {
                    ret =
                        GoodLookup(stream, KeysOf(rank, s), s % 2 == 1, "while 3 is stopped", rank);
                }
                kill(sh->stopped.load(), SIGCONT);
                sh->continued.store(1);
            }
            return ret;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    EXPECT_GE(sh->serverGaveUp.load(), 1);
    munmap(sh, sizeof(Shared));
}

}  // namespace
}  // namespace es_split_stall_multiproc_test
