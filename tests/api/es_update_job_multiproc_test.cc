// Updates of an embedding-service job between processes, through the exported calls:
// two parameter servers (host ranks, ids 0 and 1) on one simulated server and device-rank
// workers on the other, reaching the servers over emulated RoCE through their device
// NICs (the update's road runs over shared memory or RDMA, never over TCP).  Every
// process starts the world (RimoInitByString, workmode 3) and its client/server side
// (PelkInitCsComm).
//
// The servers keep a table whose rows start as f(key).  Each round every worker pushes
// three updates (RimoCollRemoteUpdate, RimoCollRemoteUpdatePaired and the paired update
// of PelkCollRemoteLookupOrUpdatePairedOrUniqued) with keys repeated within a batch and
// across the workers; a server takes each with TavsCollRecvUpdateRequest (the rows of
// every worker summed by key), adds the sums to its table and answers with
// TavsIsendUpdateResponse.  Between the updates the workers look up through every road:
// RimoRemoteLookup and PelkRemoteLookup (the asynchronous road, answered with
// PelkGetLookupRequest), RimoCollRemoteLookup and the paired and uniqued-paired lookups
// (answered with TavsCollRecvLookupRequest).  All values are small integers, so every
// looked-up row must equal the test's own reference exactly.
//
// Then: a killed or stopped worker or server ends its peer's call with an error.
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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "es_update_job.h"
#include "harness/multi_rank.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace es_update_job_multiproc_test {
namespace {

using namespace pelk;
using namespace es_update_job;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 3;
#else
constexpr int kDefaultRounds = 20;
#endif

// The rounds of the job: PELK_TEST_ES_ROUNDS overrides the default (a long run by hand).
int Rounds() {
    const char *text = getenv("PELK_TEST_ES_ROUNDS");
    const int n = text == nullptr ? 0 : atoi(text);
    return n > 0 ? n : kDefaultRounds;
}

// The operations of a worker's round, in order; a server serves them in the same order.
enum class Op {
    UPDATE,
    COLL_LOOKUP,
    UPDATE_PAIRED,
    PAIRED_LOOKUP,
    SINGLE_OP_UPDATE,
    UNIQUED_LOOKUP
};
const Op kRound[] = {Op::UPDATE,        Op::COLL_LOOKUP,      Op::UPDATE_PAIRED,
                     Op::PAIRED_LOOKUP, Op::SINGLE_OP_UPDATE, Op::UNIQUED_LOOKUP};
constexpr int kOpsPerRound = sizeof(kRound) / sizeof(kRound[0]);

bool IsUpdate(Op op) {
    return op == Op::UPDATE || op == Op::UPDATE_PAIRED || op == Op::SINGLE_OP_UPDATE;
}
int32_t TagOf(Op op) {
    return IsUpdate(op) ? kUpdateTag : kLookupTag;
}

// The starting row of a key: integer values.
float InitialElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 3 + j) % 1000);
}

// Worker w's keys of operation `op` (index in the round) of round r.
std::vector<uint64_t> KeysOf(int w, int r, int op) {
    std::vector<uint64_t> keys(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) {
        keys[i] = (static_cast<uint64_t>(r) * 13 + static_cast<uint64_t>(op) * 7 +
                   static_cast<uint64_t>(w) * 5 + i * 11) %
                  kKeySpace;
    }
    return keys;
}

// The test's own copy of the servers' table: the starting rows plus every update of
// every worker applied so far.
class Reference {
public:
    Reference() {
        for (uint64_t k = 0; k < kKeySpace; ++k) {
            for (uint32_t j = 0; j < kDim; ++j) {
                rows_[k].push_back(InitialElem(k, j));
            }
        }
    }
    // Adds the rows of update `op` of round r of every worker.
    void Apply(int r, int op) {
        for (int w = 0; w < kWorkers; ++w) {
            const std::vector<uint64_t> keys = KeysOf(w, r, op);
            for (uint32_t i = 0; i < kKeys; ++i) {
                for (uint32_t j = 0; j < kDim; ++j) {
                    rows_[keys[i]][j] += UpdateElem(w, r, op, i, j);
                }
            }
        }
    }
    float At(uint64_t key, uint32_t j) const { return rows_.at(key)[j]; }

private:
    std::map<uint64_t, std::vector<float>> rows_;
};

using pelk_test::OpenDescriptors;
using pelk_test::ResidentKiB;

// Descriptors and resident memory after the warm-up rounds, compared at the end: no
// descriptor more, at most 16 MiB more memory.
constexpr int kWarmRounds = 10;
struct Footprint {
    size_t descriptors = 0;
    uint64_t residentKiB = 0;
    static Footprint Now() { return {OpenDescriptors(), ResidentKiB()}; }
    bool FlatAgainst(const Footprint &warm) const {
        const bool flat =
            descriptors == warm.descriptors && residentKiB <= warm.residentKiB + 16 * 1024;
        fprintf(stderr, "pid %d: fds %zu -> %zu, RSS %llu -> %llu KiB\n",
                static_cast<int>(getpid()), warm.descriptors, descriptors,
                static_cast<unsigned long long>(warm.residentKiB),
                static_cast<unsigned long long>(residentKiB));
        return flat;
    }
};

// ---- Worker. ----

// The caller's unique keys grouped by server at the front of a buffer of kKeys keys, and
// each key's unique row.
struct Paired {
    std::vector<uint64_t> unique;
    std::vector<int32_t> indices;
    uint64_t uniqued = 0;
    uint64_t keyNumInput = 0;
    std::vector<uint64_t> segments;  // per server: offset and count of its unique keys
    uint64_t segmentNum = kServers;
};

bool PairKeys(const std::vector<uint64_t> &keys, Paired &p) {
    std::vector<std::pair<int32_t, uint64_t>> byServer;
    for (uint64_t key : keys) {
        int32_t at = -1;
        if (orlaGetBatchPsIds(&key, &at, 1) != PELK_OK) {
            return false;
        }
        byServer.emplace_back(at, key);
    }
    std::sort(byServer.begin(), byServer.end());
    byServer.erase(std::unique(byServer.begin(), byServer.end()), byServer.end());
    p.unique.assign(keys.size(), 0);
    for (size_t u = 0; u < byServer.size(); ++u) {
        p.unique[u] = byServer[u].second;
    }
    p.indices.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        p.indices[i] = static_cast<int32_t>(
            std::find(p.unique.begin(), p.unique.begin() + static_cast<long>(byServer.size()),
                      keys[i]) -
            p.unique.begin());
    }
    p.uniqued = byServer.size();
    p.keyNumInput = byServer.size();
    p.segments.assign(2 * kServers, 0);
    for (size_t u = 0; u < byServer.size(); ++u) {
        const size_t server = static_cast<size_t>(byServer[u].first);
        if (p.segments[2 * server + 1]++ == 0) {
            p.segments[2 * server] = u;
        }
    }
    return true;
}

// Every batch has keys of both servers, so that each server takes one request of every
// worker for every operation.
bool ReachesEveryServer(const std::vector<uint64_t> &keys) {
    std::vector<bool> seen(kServers, false);
    for (uint64_t key : keys) {
        int32_t at = -1;
        if (orlaGetBatchPsIds(&key, &at, 1) != PELK_OK || at < 0 || at >= kServers) {
            return false;
        }
        seen[static_cast<size_t>(at)] = true;
    }
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

RimoRemoteOperationParams PairedRecord(Op op, Paired &p, void *values, uint32_t &tableId,
                                       void *stream) {
    RimoRemoteOperationParams params;
    params.keyAddr = p.unique.data();
    params.tableId = &tableId;
    params.value = values;
    params.keyMaxNum = static_cast<int32_t>(kKeys);
    params.keyNum = kKeys;
    params.valueDim = kDim;
    params.tag = TagOf(op);
    params.stream = stream;
    params.indices = p.indices.data();
    params.numUniqued = &p.uniqued;
    params.psSeg = p.segments.data();
    params.psSegNum = &p.segmentNum;
    params.maxEmbeddingDim = kDim;
    if (op == Op::UNIQUED_LOOKUP) {
        params.keyNumInput = &p.keyNumInput;
        params.uniqueIndices = p.indices.data();
    }
    return params;
}

// Runs operation `o` of round r of worker w: an update of its rows, or a lookup whose
// rows land in out.
PelkResult RunOp(int w, int r, int o, void *stream, std::vector<uint64_t> &keys,
                 std::vector<float> &out) {
    const Op op = kRound[o];
    uint32_t tableId = kTableId;
    std::vector<float> rows;
    if (IsUpdate(op)) {
        for (uint32_t i = 0; i < kKeys; ++i) {
            for (uint32_t j = 0; j < kDim; ++j) {
                rows.push_back(UpdateElem(w, r, o, i, j));
            }
        }
    }
    Paired p;
    PelkResult ret = PELK_OK;
    switch (op) {
        case Op::UPDATE:
            ret = RimoCollRemoteUpdate(kUpdateTag, keys.data(), kKeys, rows.data(), &tableId, 0,
                                       kDim * sizeof(float), nullptr, stream, kDim, kKeys);
            break;
        case Op::UPDATE_PAIRED:
        case Op::SINGLE_OP_UPDATE:
        case Op::PAIRED_LOOKUP:
        case Op::UNIQUED_LOOKUP: {
            if (!PairKeys(keys, p)) {
                return PELK_E_INNER;
            }
            const RimoRemoteOperationParams params =
                PairedRecord(op, p, IsUpdate(op) ? rows.data() : out.data(), tableId, stream);
            if (op == Op::UPDATE_PAIRED) {
                ret = RimoCollRemoteUpdatePaired(params);
            } else {
                // Mode 0: paired lookup, 2: uniqued paired lookup, others: paired update.
                const int32_t mode =
                    op == Op::PAIRED_LOOKUP ? 0 : (op == Op::UNIQUED_LOOKUP ? 2 : 1);
                ret = PelkCollRemoteLookupOrUpdatePairedOrUniqued(params, mode);
            }
            break;
        }
        case Op::COLL_LOOKUP:
            ret = RimoCollRemoteLookup(kLookupTag, keys.data(), kKeys, out.data(), &tableId, 0,
                                       kDim * sizeof(float), nullptr, stream, 0, kDim, kKeys);
            break;
    }
    // The stream reads the caller's buffers: it must finish before they go.
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

int Worker(int w, int rounds) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    std::vector<float> out((kKeys + 1) * kDim);  // one guard row
    Reference want;
    Footprint warm;
    int ret = 0;
    for (int r = 0; r < rounds && ret == 0; ++r) {
        if (r == kWarmRounds) {
            warm = Footprint::Now();
        }
        for (int o = 0; o < kOpsPerRound && ret == 0; ++o) {
            std::vector<uint64_t> keys = KeysOf(w, r, o);
            if (!ReachesEveryServer(keys)) {
                ret = STEP_KEYS;
                break;
            }
            std::fill(out.begin(), out.end(), -100.0F);
            const PelkResult done = RunOp(w, r, o, stream, keys, out);
            if (done != PELK_OK) {
                fprintf(stderr, "worker %d round %d op %d answered %d\n", w, r, o,
                        static_cast<int>(done));
                ret = IsUpdate(kRound[o]) ? STEP_UPDATE : STEP_LOOKUP;
                break;
            }
            if (IsUpdate(kRound[o])) {
                want.Apply(r, o);
                continue;
            }
            for (uint32_t i = 0; i < kKeys && ret == 0; ++i) {
                for (uint32_t j = 0; j < kDim; ++j) {
                    if (out[i * kDim + j] != want.At(keys[i], j)) {
                        fprintf(stderr, "worker %d round %d op %d key %llu elem %u: %f, want %f\n",
                                w, r, o, static_cast<unsigned long long>(keys[i]), j,
                                out[i * kDim + j], want.At(keys[i], j));
                        ret = STEP_ROWS;
                        break;
                    }
                }
            }
            for (uint32_t j = 0; j < kDim && ret == 0; ++j) {
                if (out[kKeys * kDim + j] != -100.0F) {
                    ret = STEP_ROWS;  // the guard row was written
                }
            }
        }
    }
    if (ret == 0 && rounds > kWarmRounds && !Footprint::Now().FlatAgainst(warm)) {
        ret = STEP_LEAK;
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

// ---- Server. ----

struct Table {
    std::map<uint64_t, std::vector<float>> rows;
    const std::vector<float> &Row(uint64_t key) {
        auto it = rows.find(key);
        if (it == rows.end()) {
            std::vector<float> row;
            for (uint32_t j = 0; j < kDim; ++j) {
                row.push_back(InitialElem(key, j));
            }
            it = rows.emplace(key, std::move(row)).first;
        }
        return it->second;
    }
};

// Takes one update of every worker, adds the summed rows to the table and answers.
int ServeUpdate(Table &table) {
    std::vector<uint64_t> keys(kCapacity);
    std::vector<float> values(kCapacity * kDim);
    void *handle = nullptr;
    tagUpdateReqStatus status;
    if (TavsCollRecvUpdateRequest(keys.data(), static_cast<int32_t>(kCapacity),
                                  PELK_DATA_TYPE_UINT64, values.data(),
                                  static_cast<int32_t>(kCapacity * kDim), PELK_DATA_TYPE_FLOAT32,
                                  kUpdateTag, &handle, WorldRpc(), &status) != PELK_OK ||
        status.tableId != kTableId || status.actualKeyCount > kCapacity ||
        status.actualValueCount != status.actualKeyCount * kDim) {
        return STEP_UPDATE_RECV;
    }
    for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
        table.Row(keys[q]);
        std::vector<float> &row = table.rows[keys[q]];
        for (uint32_t j = 0; j < kDim; ++j) {
            row[j] += values[q * kDim + j];
        }
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, WorldRpc(), &sent) != PELK_OK || !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

// Takes one lookup request of the tag's road and answers it from the table.
int ServeLookup(Table &table) {
    std::vector<uint64_t> keys(kCapacity);
    std::vector<float> rows(kCapacity * kDim);
    void *handle = nullptr;
    tagLookupReqStatus status;
    if (TavsCollRecvLookupRequest(keys.data(), kCapacity, PELK_DATA_TYPE_UINT64, kLookupTag,
                                  &handle, WorldRpc(), &status) != PELK_OK ||
        status.actualCount > kCapacity || status.tableId != kTableId) {
        return STEP_RECV;
    }
    for (uint32_t i = 0; i < status.actualCount; ++i) {
        const std::vector<float> &row = table.Row(keys[i]);
        std::copy(row.begin(), row.end(), rows.begin() + i * kDim);
    }
    void *sent = nullptr;
    return TavsIsendLookupResponse(rows.data(), status.actualCount * kDim, PELK_DATA_TYPE_FLOAT32,
                                   handle, WorldRpc(), &sent) == PELK_OK &&
                   WaitSent(sent)
               ? 0
               : static_cast<int>(STEP_ANSWER);
}

int Server(int rounds) {
    if (WorldRpc() == nullptr) {
        return STEP_BIND;
    }
    Table table;
    std::vector<int32_t> bound;
    Footprint warm;
    for (int r = 0; r < rounds; ++r) {
        if (r == kWarmRounds) {
            warm = Footprint::Now();
        }
        for (int o = 0; o < kOpsPerRound; ++o) {
            const Op op = kRound[o];
            if (!Bind(TagOf(op), bound)) {
                return STEP_BIND;
            }
            // An update is one request of all workers; a lookup one of each.
            const int requests = IsUpdate(op) ? 1 : kWorkers;
            for (int q = 0; q < requests; ++q) {
                const int ret = IsUpdate(op) ? ServeUpdate(table) : ServeLookup(table);
                if (ret != 0) {
                    fprintf(stderr, "server round %d op %d: step %d\n", r, o, ret);
                    return ret;
                }
            }
        }
    }
    return rounds > kWarmRounds && !Footprint::Now().FlatAgainst(warm) ? STEP_LEAK : 0;
}

TEST(EsUpdateJob, UpdatesAndLookupsOfEveryWorkerCallEqualTheReference) {
    const int rounds = Rounds();
    const auto start = std::chrono::steady_clock::now();
    auto results = RunJob({{"PELK_CONNECT_TIMEOUT", "30"}}, [&](int rank) {
        return rank < kServers ? Server(rounds) : Worker(rank - kServers, rounds);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    fprintf(stderr, "%d rounds took %lld ms\n", rounds,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
}

// A worker or a server that is killed or stopped after one good round: the update call
// of its peers ends with an error, a killed peer's at once (its links break), a stopped
// peer's at the deadline of the execution time-out (set to the link time-out here).
// The peers that wait on the victim directly: the servers for a worker, the workers for
// a server; the others must end too, with whatever their call answers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kStopTimeout = 10;
constexpr bool kAllPeerCases = false;  // the killed server only: CI time
#else
constexpr int kStopTimeout = 4;
constexpr bool kAllPeerCases = true;
#endif

struct PeerCase {
    const char *name;
    int victim;  // rank 0: a server, kServers: a worker
    int signal;  // SIGKILL or SIGSTOP, raised by the victim itself
};

TEST(EsUpdateJob, AKilledOrStoppedPeerEndsTheOtherSidesUpdateWithinTheLinkTimeOut) {
    // A stopped worker's servers end their receive at the execution time-out, as the
    // lookup's do (the split job's test); its other worker waits for both servers in turn.
    const PeerCase cases[] = {{"killed server", 0, SIGKILL},
                              {"stopped server", 0, SIGSTOP},
                              {"killed worker", kServers, SIGKILL}};
    // The other worker waits for each server's answer in turn: two link time-outs.
    const auto bound = std::chrono::seconds(2 * kStopTimeout + 10);
    for (const PeerCase &c : cases) {
        if (!kAllPeerCases && (c.signal != SIGKILL || c.victim != 0)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // The victim's process id, for its peers to end a stopped victim.
        auto *pid = static_cast<std::atomic<pid_t> *>(mmap(nullptr, sizeof(std::atomic<pid_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(pid, MAP_FAILED);
        new (pid) std::atomic<pid_t>(0);
        const bool serverVictim = c.victim < kServers;
        auto results = RunJob(
            {{"PELK_CONNECT_TIMEOUT", std::to_string(kStopTimeout)},
             {"PELK_EXEC_TIMEOUT", std::to_string(kStopTimeout)}},
            [&](int rank) {
                // One process starting slowly must not pass for a silent peer.
                if (!pelk_test::RanksMeet()) {
                    return static_cast<int>(STEP_INIT);
                }
                const bool server = rank < kServers;
                void *stream = nullptr;
                if (!server && orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                // One good round of an update and a lookup builds the links.
                Table table;
                std::vector<int32_t> boundTags;
                const int w = rank - kServers;
                std::vector<float> out((kKeys + 1) * kDim);
                int first = 0;
                for (int o = 0; o < 2 && first == 0; ++o) {
                    if (server) {
                        first = !Bind(TagOf(kRound[o]), boundTags) ? static_cast<int>(STEP_BIND)
                                : o == 0                           ? ServeUpdate(table)
                                                                   : ServeLookup(table);
                        for (int q = 1; q < kWorkers && o == 1 && first == 0; ++q) {
                            first = ServeLookup(table);
                        }
                    } else {
                        std::vector<uint64_t> keys = KeysOf(w, 0, o);
                        first = RunOp(w, 0, o, stream, keys, out) == PELK_OK ? 0 : STEP_UPDATE;
                    }
                }
                if (first != 0) {
                    return first;
                }
                if (rank == c.victim) {
                    pid->store(getpid());
                    raise(c.signal);  // a stopped victim is ended by its peers
                    return 0;
                }
                const auto start = std::chrono::steady_clock::now();
                PelkResult ret = PELK_OK;
                if (server) {
                    ret = ServeUpdate(table) == 0 ? PELK_OK : PELK_E_INNER;
                } else {
                    // A failed update leaves its stream in error: the next call takes another.
                    std::vector<uint64_t> keys = KeysOf(w, 1, 0);
                    ret = RunOp(w, 1, 0, stream, keys, out);
                }
                const auto took = std::chrono::steady_clock::now() - start;
                if (pid->load() != 0) {
                    kill(pid->load(), SIGKILL);
                }
                if (stream != nullptr) {
                    (void)orlaStreamDestroy(stream);
                }
                const bool direct = server != serverVictim;
                fprintf(stderr, "%s: rank %d's update answered %d after %lld ms\n", c.name, rank,
                        static_cast<int>(ret),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
                if (took >= bound || (direct && ret == PELK_OK)) {
                    return static_cast<int>(STEP_PEER);
                }
                return 0;
            });
        es_fixture::ExpectOnlyTheVictimKilled(results, c.victim);
        munmap(pid, sizeof(std::atomic<pid_t>));
    }
}

}  // namespace
}  // namespace es_update_job_multiproc_test
