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
#include "harness/multi_rank.h"
#include "infra/net/transport_heterog.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"

namespace es_split_job_multiproc_test {
namespace {

using namespace pelk;

enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_RECV = 13,
    STEP_ANSWER = 14,
    STEP_LOOKUP = 15,
    STEP_ROWS = 16,
    STEP_LEAK = 17,
    STEP_CANCEL = 18,
    STEP_GARBLED = 19,
    STEP_PEER = 20,
};

constexpr int32_t kTag = 5;
constexpr uint32_t kDim = 4;
constexpr uint64_t kMaxKeys = 64;
constexpr uint64_t kKeySpace = 150;  // small: keys repeat within and across the workers
constexpr uint32_t kTableId = 3;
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

// The row of a key: integer values.
float RowElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 3 + j) % 1000);
}

// Worker w's keys at step s.
std::vector<uint64_t> KeysOf(int w, int s) {
    std::vector<uint64_t> keys(kMaxKeys);
    for (uint64_t i = 0; i < kMaxKeys; ++i) {
        keys[i] =
            (static_cast<uint64_t>(s) * 37 + static_cast<uint64_t>(w) * 11 + i * i * 7) % kKeySpace;
    }
    return keys;
}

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

PelkCommBase *World() {
    return RimoGetCtxKivInfo().pCommBase.get();
}

PelkCommRpc *WorldRpc() {
    return dynamic_cast<PelkCommRpc *>(World());
}

// A job of `ranks` processes on two simulated servers: `servers` parameter servers
// (ids 0, 1, ...) on the first, the other ranks workers on the second.  Each process
// starts the world and its client/server side, runs body(rank) and ends the world.
std::vector<pelk_test::ProcResult> RunSplitJob(int servers, int ranks,
                                               const pelk_test::ChildEnv &extraEnv,
                                               const std::function<int(int rank)> &body) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    std::vector<es_fixture::RoleNode> serverNodes;
    std::vector<es_fixture::RoleNode> workerNodes;
    for (int r = 0; r < ranks; ++r) {
        if (r < servers) {
            serverNodes.push_back({static_cast<uint32_t>(r), r});
        } else {
            workerNodes.push_back({0, r});
        }
    }
    // Host ranks: the servers' on the first simulated server, the workers' on the second.
    std::string table =
        "{\"deploy_mode\": 0, \"version\": \"1.0\", \"status\": \"completed\", "
        "\"server_count\": 2, \"server_list\": [";
    for (int s = 0; s < 2; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        table += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                 "\", \"host_ip\": \"" + host + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < ranks; ++r) {
            if ((r < servers) != (s == 0)) {
                continue;
            }
            table += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                     ", \"device_port\": " + std::to_string(base + r) +
                     ", \"host_port\": " + std::to_string(base + 16 + r) + "}";
            first = false;
        }
        table += "]}";
    }
    table += "]}";
    auto node = [&](const es_fixture::RoleNode &n, bool withId) {
        const std::string ip = n.rank < servers ? "127.0.0.2" : "127.0.0.3";
        std::string text = "{";
        if (withId) {
            text += "\"id\": " + std::to_string(n.id) + ", ";
        }
        return text + "\"ip\": \"" + ip + "\", \"port\": " + std::to_string(base + n.rank) + "}";
    };
    std::string roles = "{\"server_list\": [";
    for (size_t i = 0; i < serverNodes.size(); ++i) {
        roles += (i == 0 ? "" : ", ") + node(serverNodes[i], true);
    }
    roles += "], \"worker_list\": [";
    for (size_t i = 0; i < workerNodes.size(); ++i) {
        roles += (i == 0 ? "" : ", ") + node(workerNodes[i], false);
    }
    roles += "]}";
    pelk_test::ChildEnv env = {{"PELK_GENERAL_SERVER", "1"}, {"PELK_LOG_LEVEL", "3"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return pelk_test::RunRanksAsProcesses(
        ranks, env,
        [&](int rank) {
            // The library's load registers the kernels; this test links the archive.
            const std::string identify = std::to_string(rank);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            PelkCommBase *unused = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &unused) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const int ret = body(rank);
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(240));
}

// One lookup of the worker's keys into out (one guard row more than the keys).
PelkResult Lookup(void *stream, std::vector<uint64_t> &keys, std::vector<float> &out,
                  bool singleOperation) {
    static uint32_t tableId = kTableId;
    RemoteLookupPubParams pub;
    pub.keys = keys.data();
    pub.keyMaxNum = keys.size();
    pub.tableId = &tableId;
    pub.valueItemSize = kDim * sizeof(float);
    pub.maxValueItem = kDim;
    pub.value = out.data();
    PelkResult ret = PELK_OK;
    if (singleOperation) {
        ret = PelkRemoteLookup(kTag, 0, stream, pub);
    } else {
        int32_t inZeroCopy = 0;
        int32_t outZeroCopy = 0;
        ret = RimoRemoteLookup(kTag, 0, stream, inZeroCopy, outZeroCopy, pub, 0);
    }
    return ret == PELK_OK ? pelkStreamSynchronize(stream) : ret;
}

// Every row of the keys equals the reference, and the guard row is untouched.
bool RowsMatch(const std::vector<uint64_t> &keys, const std::vector<float> &out) {
    for (size_t i = 0; i < keys.size() * kDim; ++i) {
        if (out[i] != RowElem(keys[i / kDim], static_cast<uint32_t>(i % kDim))) {
            fprintf(stderr, "key %llu elem %zu: %f\n",
                    static_cast<unsigned long long>(keys[i / kDim]), i % kDim, out[i]);
            return false;
        }
    }
    for (size_t i = keys.size() * kDim; i < out.size(); ++i) {
        if (out[i] != -1.0F) {
            return false;
        }
    }
    return true;
}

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

// Completes the send record of a response, if there is one.
bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    PelkStatus completed;
    return PelkWaitSome(1, &sent, &done, &index, &completed) == PELK_OK && done == 1;
}

// Takes one lookup request and answers it with the reference rows.
int ServeLookup(PelkCommRpc *rpc, std::vector<uint64_t> &keys, std::vector<float> &rows) {
    void *handle = nullptr;
    tagReqStatus status;
    if (PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()), PELK_DATA_TYPE_UINT64,
                             kTag, &handle, rpc, &status) != PELK_OK ||
        status.actualCount > keys.size() ||
        (status.actualCount != 0 && status.tableId != kTableId)) {
        return STEP_RECV;
    }
    for (uint64_t i = 0; i < status.actualCount * kDim; ++i) {
        rows[i] = RowElem(keys[i / kDim], static_cast<uint32_t>(i % kDim));
    }
    void *sent = nullptr;
    if (PelkIsetLookupResponse(rows.data(), static_cast<uint32_t>(status.actualCount * kDim),
                               PELK_DATA_TYPE_FLOAT32, handle, rpc, &sent) != PELK_OK ||
        !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

bool Bind(const std::vector<uint32_t> &workers, int32_t tag = kTag) {
    return WorldRpc() != nullptr &&
           PelkPsAssociateWorkers(World(), tag, workers.data(), workers.size()) == PELK_OK;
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
