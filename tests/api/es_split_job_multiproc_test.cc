// The split embedding-service job between processes, through the exported calls:
// parameter servers alone on one simulated server with the general-server setting,
// workers on the other.  Every process starts the world (RimoInitByString, workmode 3)
// and then its client/server side (PelkInitCsComm).  The servers keep a table whose rows
// are f(key) and answer lookups from it (PelkGetLookupRequest, PelkIsetLookupResponse,
// PelkWaitSome).  The workers look up with RimoRemoteLookup and PelkRemoteLookup (the
// asynchronous road: no server shares their simulated server), with keys repeated within
// a batch and across the workers; all values are integers, so every looked-up row must
// equal the test's own reference exactly.  The workers' links run over TCP, where the
// update's road (shared memory or RDMA only) refuses to run.
//
// Then: a cancelled service, garbled requests of a raw worker, killed and stopped
// workers and servers (one server and one worker), and one of three workers stalled
// while the others go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/rimo_context.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "es_split_job.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_heterog.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"

namespace es_split_job_multiproc_test {
namespace {

using namespace pelk;
using namespace es_split_job;  // NOLINT: the job's steps

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSteps = 80;
constexpr int kStopTimeout = 10;
constexpr bool kAllPeerCases = false;  // one killed and one stopped peer: CI time
#else
constexpr int kSteps = 2000;  // 10,000 take about 17 s here: too long for CI
constexpr int kStopTimeout = 4;
constexpr bool kAllPeerCases = true;
#endif
constexpr int kWarmSteps = 50;  // after these the pools and buffers are at their size

using pelk_test::OpenDescriptors;
using pelk_test::ResidentKiB;

// Descriptors and resident memory after the warm-up, compared at the end: no descriptor
// more, at most 16 MiB more memory.
struct Footprint {
    size_t descriptors = 0;
    uint64_t residentKiB = 0;
    static Footprint Now() { return {OpenDescriptors(), ResidentKiB()}; }
    bool FlatAgainst(const Footprint &warm) const {
        const bool flat =
            descriptors == warm.descriptors && residentKiB <= warm.residentKiB + 16 * 1024;
        if (!flat) {
            fprintf(stderr, "fds %zu -> %zu, RSS %llu -> %llu KiB\n", warm.descriptors, descriptors,
                    static_cast<unsigned long long>(warm.residentKiB),
                    static_cast<unsigned long long>(residentKiB));
        }
        return flat;
    }
};

int LookupWorker(int w, int steps) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    std::vector<float> out((kMaxKeys + 1) * kDim);
    Footprint warm;
    int ret = 0;
    for (int s = 0; s < steps && ret == 0; ++s) {
        if (s == kWarmSteps) {
            warm = Footprint::Now();
        }
        std::vector<uint64_t> keys = KeysOf(w, s);
        std::fill(out.begin(), out.end(), -1.0F);
        if (Lookup(stream, keys, out, s % 2 == 1) != PELK_OK) {
            ret = STEP_LOOKUP;
        } else if (!RowsMatch(keys, out)) {
            ret = STEP_ROWS;
        }
    }
    if (ret == 0 && steps > kWarmSteps && !Footprint::Now().FlatAgainst(warm)) {
        ret = STEP_LEAK;
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

// Serves `requests` lookup requests.
int LookupServer(const std::vector<uint32_t> &workers, int requests) {
    if (!Bind(workers)) {
        return STEP_BIND;
    }
    std::vector<uint64_t> keys(kMaxKeys);
    std::vector<float> rows(kMaxKeys * kDim);
    Footprint warm;
    for (int r = 0; r < requests; ++r) {
        if (r == kWarmSteps * static_cast<int>(workers.size())) {
            warm = Footprint::Now();
        }
        const int ret = ServeLookup(WorldRpc(), keys, rows);
        if (ret != 0) {
            return ret;
        }
    }
    if (requests > kWarmSteps * static_cast<int>(workers.size()) &&
        !Footprint::Now().FlatAgainst(warm)) {
        return STEP_LEAK;
    }
    return 0;
}

// Two servers and two workers; every lookup of every step equals the reference, and
// descriptors and memory stay flat over the steps.
TEST(EsSplitJob, LookupsOfTwoWorkersFromTwoServersEqualTheReferenceWithFlatResources) {
    const auto start = std::chrono::steady_clock::now();
    auto results = RunSplitJob(2, 4, {{"PELK_CONNECT_TIMEOUT", "30"}}, [](int rank) {
        // Every worker lookup sends one request to each server.
        return rank < 2 ? LookupServer({2, 3}, kSteps * 2) : LookupWorker(rank - 2, kSteps);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    fprintf(stderr, "%d lookup steps took %lld ms\n", kSteps,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
}

// A server cancels the service under a worker's lookup: the worker's call answers 4, and
// a lookup after it is served again.
TEST(EsSplitJob, CancelledServiceEndsTheWorkersLookupWith4) {
    auto results = RunSplitJob(1, 2, {{"PELK_CONNECT_TIMEOUT", "30"}}, [](int rank) {
        if (rank == 1) {
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::vector<uint64_t> keys = KeysOf(0, 0);
            std::vector<float> out((kMaxKeys + 1) * kDim, -1.0F);
            const PelkResult cancelled = Lookup(stream, keys, out, false);
            // The failed step leaves its stream in error: the next lookup takes another.
            (void)orlaStreamDestroy(stream);
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::fill(out.begin(), out.end(), -1.0F);
            const bool served = Lookup(stream, keys, out, true) == PELK_OK && RowsMatch(keys, out);
            (void)orlaStreamDestroy(stream);
            if (cancelled != PELK_E_INNER) {
                fprintf(stderr, "the cancelled lookup answered %d\n", static_cast<int>(cancelled));
                return static_cast<int>(STEP_CANCEL);
            }
            return served ? 0 : static_cast<int>(STEP_LOOKUP);
        }
        if (!Bind({1})) {
            return static_cast<int>(STEP_BIND);
        }
        std::vector<uint64_t> keys(kMaxKeys);
        std::vector<float> rows(kMaxKeys * kDim);
        void *handle = nullptr;
        tagReqStatus status;
        if (PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                 PELK_DATA_TYPE_UINT64, kTag, &handle, WorldRpc(),
                                 &status) != PELK_OK ||
            TavsServiceCancel(handle) != PELK_OK) {
            return static_cast<int>(STEP_CANCEL);
        }
        return ServeLookup(WorldRpc(), keys, rows);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// One garbled message of a raw worker: the lookup tag's link to the server (built by a
// good lookup before) carries an envelope and payload that no worker call would send.
enum class Garble { TOO_MANY_KEYS, DATA_TYPE_255, FOREIGN_TAG };

bool SendRaw(Garble kind) {
    PelkCommBase *world = World();
    TransportPtr link = world == nullptr ? nullptr : world->GetImpl()->GetTransport(kTag, 0);
    auto *heterog = dynamic_cast<TransportHeterog *>(link.get());
    if (heterog == nullptr) {
        return false;
    }
    static uint64_t keys[2 * kMaxKeys];
    for (uint64_t i = 0; i < 2 * kMaxKeys; ++i) {
        keys[i] = i;
    }
    PelkEnvelopeDef env;
    env.desc.buffer = reinterpret_cast<uint64_t>(keys);
    env.desc.count = kMaxKeys / 2;
    env.desc.dataType = PELK_DATA_TYPE_UINT64;
    env.desc.tableId = kTableId;
    env.ends.srcRank = 1;
    env.ends.srcTag = kTag;
    env.ends.dstRank = 0;
    env.ends.dstTag = kTag;
    uint64_t bytes = env.desc.count * sizeof(uint64_t);
    switch (kind) {
        case Garble::TOO_MANY_KEYS:  // twice the server's key buffer
            env.desc.count = 2 * kMaxKeys;
            bytes = env.desc.count * sizeof(uint64_t);
            break;
        case Garble::DATA_TYPE_255:
            env.desc.dataType = static_cast<PelkDataType>(255);
            break;
        case Garble::FOREIGN_TAG:  // a tag the server never bound, over the bound tag's link
            env.ends.srcTag = kTag + 40;
            env.ends.dstTag = kTag + 40;
            break;
    }
    return heterog->Send(env.ends.srcTag, keys, bytes, &env, sizeof(env)) == PELK_OK;
}

// A raw worker sends garbled lookup requests between good lookups: more keys than the
// server's buffer make the server's receive answer 1; a data type of 255 is dropped by
// the link; a message of a tag the server never bound is never taken.  Each time the
// good lookup after it is served with the right rows.
TEST(EsSplitJob, GarbledRequestsOfARawWorkerGetACodeAndTheNextGoodOneIsServed) {
    const Garble kinds[] = {Garble::TOO_MANY_KEYS, Garble::DATA_TYPE_255, Garble::FOREIGN_TAG};
    int order[2];  // the worker tells the server when a garbled message left
    ASSERT_EQ(pipe(order), 0);
    auto results = RunSplitJob(1, 2, {{"PELK_CONNECT_TIMEOUT", "30"}}, [&](int rank) {
        if (rank == 1) {
            close(order[0]);
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::vector<float> out((kMaxKeys + 1) * kDim);
            int ret = 0;
            for (int round = 0; round <= 3 && ret == 0; ++round) {
                if (round > 0) {
                    const char sent = SendRaw(kinds[round - 1]) ? 1 : 0;
                    if (sent == 0 || write(order[1], &sent, 1) != 1) {
                        ret = STEP_GARBLED;
                        break;
                    }
                }
                std::vector<uint64_t> keys = KeysOf(0, round);
                std::fill(out.begin(), out.end(), -1.0F);
                ret = Lookup(stream, keys, out, round % 2 == 1) != PELK_OK ? STEP_LOOKUP
                      : RowsMatch(keys, out)                               ? 0
                                                                           : STEP_ROWS;
            }
            (void)orlaStreamDestroy(stream);
            return ret;
        }
        close(order[1]);
        if (!Bind({1})) {
            return static_cast<int>(STEP_BIND);
        }
        std::vector<uint64_t> keys(kMaxKeys);
        std::vector<float> rows(kMaxKeys * kDim);
        int ret = ServeLookup(WorldRpc(), keys, rows);
        for (int round = 1; round <= 3 && ret == 0; ++round) {
            char sent = 0;
            if (read(order[0], &sent, 1) != 1) {
                return static_cast<int>(STEP_GARBLED);
            }
            if (kinds[round - 1] == Garble::TOO_MANY_KEYS) {
                void *handle = nullptr;
                tagReqStatus status;
                if (PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                         PELK_DATA_TYPE_UINT64, kTag, &handle, WorldRpc(),
                                         &status) != PELK_E_BAD_PARAM) {
                    return static_cast<int>(STEP_GARBLED);
                }
            }
            // A message of data type 255 is dropped by the link (with an error line) and
            // one of a foreign tag is never taken: the receive takes the good one after.
            ret = ServeLookup(WorldRpc(), keys, rows);
        }
        return ret;
    });
    close(order[0]);
    close(order[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A worker or a server that is killed or stopped after one good lookup: its peer's
// waiting call ends with an error, a killed peer's at once, a stopped peer's at the
// deadline of the execution time-out (set to the link time-out here; a server's wait for
// requests has no other bound, as a worker may be idle).
struct PeerCase {
    const char *name;
    int victim;  // rank 0: the server, 1: the worker
    int signal;  // SIGKILL or SIGSTOP, raised by the victim itself
};

TEST(EsSplitJob, AKilledOrStoppedPeerEndsTheOtherSidesCallWithinTheLinkTimeOut) {
    const PeerCase cases[] = {{"killed worker", 1, SIGKILL},
                              {"stopped worker", 1, SIGSTOP},
                              {"killed server", 0, SIGKILL},
                              {"stopped server", 0, SIGSTOP}};
    const auto bound = std::chrono::seconds(kStopTimeout + 10);
    for (const PeerCase &c : cases) {
        if (!kAllPeerCases && (c.victim == 1) != (c.signal == SIGKILL)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // The victim's process id, for its peer to end a stopped victim.
        auto *pid = static_cast<std::atomic<pid_t> *>(mmap(nullptr, sizeof(std::atomic<pid_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(pid, MAP_FAILED);
        new (pid) std::atomic<pid_t>(0);
        auto results = RunSplitJob(
            1, 2,
            {{"PELK_CONNECT_TIMEOUT", std::to_string(kStopTimeout)},
             {"PELK_EXEC_TIMEOUT", std::to_string(kStopTimeout)}},
            [&](int rank) {
                std::vector<uint64_t> keys = KeysOf(0, 0);
                std::vector<float> rows(kMaxKeys * kDim);
                std::vector<float> out((kMaxKeys + 1) * kDim, -1.0F);
                void *stream = nullptr;
                if (rank == 1 && orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                if (rank == 0 && !Bind({1})) {
                    return static_cast<int>(STEP_BIND);
                }
                // One good lookup builds the links.
                const int first = rank == 0 ? ServeLookup(WorldRpc(), keys, rows)
                                  : Lookup(stream, keys, out, false) == PELK_OK ? 0
                                                                                : STEP_LOOKUP;
                if (first != 0) {
                    return first;
                }
                if (rank == c.victim) {
                    pid->store(getpid());
                    raise(c.signal);  // a stopped victim is ended by its peer
                    return 0;
                }
                const auto start = std::chrono::steady_clock::now();
                PelkResult ret = PELK_OK;
                if (rank == 0) {
                    void *handle = nullptr;
                    tagReqStatus status;
                    ret = PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                               PELK_DATA_TYPE_UINT64, kTag, &handle, WorldRpc(),
                                               &status);
                } else {
                    ret = Lookup(stream, keys, out, true);
                    (void)orlaStreamDestroy(stream);
                }
                const auto took = std::chrono::steady_clock::now() - start;
                if (pid->load() != 0) {
                    kill(pid->load(), SIGKILL);
                }
                fprintf(stderr, "%s: the peer's call answered %d after %lld ms\n", c.name,
                        static_cast<int>(ret),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
                return ret != PELK_OK && took < bound ? 0 : static_cast<int>(STEP_PEER);
            });
        es_fixture::ExpectOnlyTheVictimKilled(results, c.victim);
        munmap(pid, sizeof(std::atomic<pid_t>));
    }
}

// One of three workers stalls (SIGSTOP) after a good lookup, for longer than the link
// time-out: the other workers' lookups are served meanwhile, and once the stalled
// worker is back (SIGCONT) or dead (SIGKILL) every live worker's next lookups are served.
TEST(EsSplitJob, AStalledWorkerDoesNotStopTheServiceForTheOthers) {
    struct StallCase {
        const char *name;
        int end;  // what the stall ends with: SIGCONT or SIGKILL
    };
    const StallCase cases[] = {{"worker back", SIGCONT}, {"worker dead", SIGKILL}};
    constexpr int kDuring = 10;  // each live worker's lookups while the worker is stopped
    constexpr int kAfter = 5;    // each live worker's lookups after the stall
    const auto linkTimeOut = std::chrono::seconds(kStopTimeout);
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            std::atomic<pid_t> stalled{0};
            std::atomic<int> ended{0};
        };
        auto *shared = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(shared, MAP_FAILED);
        new (shared) Shared();
        auto awaitFor = [](const std::function<bool()> &pred) {
            return pelk_test::AwaitFor(pred, std::chrono::seconds(60));
        };
        const int requests = 3 + 2 * kDuring + (c.end == SIGCONT ? 3 : 2) * kAfter;
        auto results = RunSplitJob(
            1, 4, {{"PELK_CONNECT_TIMEOUT", std::to_string(kStopTimeout)}}, [&](int rank) {
                if (rank == 0) {
                    return LookupServer({1, 2, 3}, requests);
                }
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                std::vector<float> out((kMaxKeys + 1) * kDim);
                int step = 0;
                auto lookups = [&](int n) {
                    for (int i = 0; i < n; ++i, ++step) {
                        std::vector<uint64_t> keys = KeysOf(rank, step);
                        std::fill(out.begin(), out.end(), -1.0F);
                        if (Lookup(stream, keys, out, step % 2 == 1) != PELK_OK) {
                            fprintf(stderr, "worker %d: lookup %d failed\n", rank, step);
                            return static_cast<int>(STEP_LOOKUP);
                        }
                        if (!RowsMatch(keys, out)) {
                            return static_cast<int>(STEP_ROWS);
                        }
                    }
                    return 0;
                };
                int ret = lookups(1);
                if (ret == 0 && rank == 3) {
                    shared->stalled.store(getpid());
                    raise(SIGSTOP);
                    ret = lookups(kAfter);  // back: its next lookups are served
                } else if (ret == 0) {
                    ret = awaitFor([&] { return shared->stalled.load() != 0; }) ? lookups(kDuring)
                                                                                : STEP_PEER;
                    if (ret == 0 && rank == 1) {
                        // The stall outlasts the link time-out before it ends.
                        const auto stoppedAt = std::chrono::steady_clock::now();
                        std::this_thread::sleep_until(stoppedAt + linkTimeOut +
                                                      std::chrono::seconds(1));
                        kill(shared->stalled.load(), c.end);
                        shared->ended.store(1);
                    }
                    if (ret == 0) {
                        ret = awaitFor([&] { return shared->ended.load() != 0; }) ? lookups(kAfter)
                                                                                  : STEP_PEER;
                    }
                }
                if (ret != 0 && shared->stalled.load() != 0 && shared->ended.exchange(1) == 0) {
                    kill(shared->stalled.load(), SIGKILL);  // never leave it stopped
                }
                (void)orlaStreamDestroy(stream);
                return ret;
            });
        if (c.end == SIGKILL) {
            es_fixture::ExpectOnlyTheVictimKilled(results, 3);
        } else {
            EXPECT_TRUE(pelk_test::AllSucceeded(results));
        }
        munmap(shared, sizeof(Shared));
    }
}

}  // namespace
}  // namespace es_split_job_multiproc_test
