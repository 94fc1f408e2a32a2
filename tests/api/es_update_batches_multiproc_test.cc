// Collective updates of many, no and one key in a row, each followed by a collective
// lookup of the same keys, through the exported calls (see es_update_job.h for the job):
// two parameter servers and two device-rank workers, over emulated RoCE and over shared
// memory, 16 floats per row.  Every batch of a worker goes out with RimoCollRemoteUpdate
// and RimoCollRemoteLookup on one tag each, so all of them are carved from one transfer
// area per tag; each server checks every key and summed row of every update it takes,
// and each worker every element of every row it looks up against the servers' table as
// the updates so far left it.
//
// The keys are chosen against the tag's workspace: in a batch of 64 keys the key step
// leaves each key's int32 row behind the room of the keys, and the row of key 29 is made
// 1 in one batch and 2 in the next, the words a server's road is named by; with the area
// prefilled, its bytes read as those words everywhere the batches do not write.  Neither
// may pass for a server of the job: the job has two.
//
// A server serves each tag on a thread of its own, as a server loop does: a request
// without keys is answered inside the receive that runs, so the lookups of one worker
// never wait for the other tag's round.
//
// Then worker 0's send step fails: its update's in an empty batch, its lookup's in a
// batch with keys and in an empty one, and, over shared memory, the send kernel's send to
// the second server in a batch with keys.  The failed call answers the step's code within
// a bound far below the link time-out, every receive of both servers answers 0 (the
// servers take exactly the requests with keys that went out), and every later update and
// lookup of both workers is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "es_update_job.h"
#include "infra_testing/infra_control.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/runtime_control.h"

namespace es_update_batches_multiproc_test {
namespace {

using namespace pelk;
using namespace es_update_job;

constexpr uint32_t kRowDim = 16;
constexpr uint32_t kManyKeys = 64;
constexpr uint32_t kTrapKey = 29;  // its row lands at byte 512 + 4 x 29 of the key buffer
constexpr uint32_t kRoomKeys = kWorkers * kManyKeys;  // a server's receive buffers

// The batches of every worker, in order; the last one makes sure every empty batch before
// it is answered (a server answers an empty batch inside its next receive).
const std::vector<uint32_t> kBatches = {kManyKeys, 0, kManyKeys, 0, 1, 0, kManyKeys};

int32_t ServerOf(uint64_t key) {
    int32_t at = -1;
    return orlaGetBatchPsIds(&key, &at, 1) == PELK_OK ? at : -1;
}

// The servers' view of the workers' partition of keys over the servers' ids 0 and 1.
bool ServersPartition() {
    const uint32_t ids[kServers] = {0, 1};
    return orlaInitPartitionMap(65537, kServers, ids) == PELK_OK;
}

// Worker w's keys of batch b.  A batch of one key sends worker w's to server w.  A batch
// of many holds distinct keys but for key kTrapKey, which repeats the unique key that the
// key step puts at row 1 (row 2 in the third batch): the keys grouped by server, each
// server's in the order they first appear.
std::vector<uint64_t> KeysOf(int w, size_t b) {
    const uint32_t n = kBatches[b];
    const uint64_t base = 100000 * (b + 1) + 1000 * static_cast<uint64_t>(w);
    std::vector<uint64_t> keys;
    if (n == 1) {
        uint64_t k = base;
        while (ServerOf(k) != w && k < base + 1000) {
            ++k;
        }
        keys.push_back(k);
        return keys;
    }
    for (uint32_t i = 0; i < n; ++i) {
        keys.push_back(base + i);
    }
    if (n > kTrapKey) {
        std::vector<uint64_t> grouped;
        for (int32_t s = 0; s < kServers; ++s) {
            for (uint32_t i = 0; i < n; ++i) {
                if (i != kTrapKey && ServerOf(keys[i]) == s) {
                    grouped.push_back(keys[i]);
                }
            }
        }
        keys[kTrapKey] = grouped[b == 2 ? 2 : 1];
    }
    return keys;
}

// Element j of worker w's row of its i-th key in batch b: small integers, exact in float.
float RowElem(int w, size_t b, uint32_t i, uint32_t j) {
    return static_cast<float>(static_cast<int>((w * 5 + b * 3 + i + j) % 11) - 5);
}

// Element j of the servers' starting row of a key: small integers, exact in float.
float InitialElem(uint64_t key, uint32_t j) {
    return static_cast<float>(static_cast<int>((key * 7 + j) % 13) - 6);
}

// A step of worker 0 that fails, and in which batch.
enum class Fault {
    NONE,
    UPDATE_SEND,                   // the update's send kernel, before it sends anything
    LOOKUP_SEND,                   // the lookup's send kernel, before it sends anything
    UPDATE_SEND_AT_SECOND_SERVER,  // the update kernel's send to server 1 (shared memory)
    LOOKUP_SEND_AT_SECOND_SERVER,  // the lookup kernel's send to server 1 (shared memory)
};
constexpr PelkResult kFault = PELK_E_DEVICE_RUNTIME;
// A failed call must end far inside the link time-out (30 s): a wait left queued for a
// signal that never comes would take it.
constexpr auto kFailedCallBound = std::chrono::seconds(5);

struct JobCase {
    Road road;
    bool prefilled;  // the workers' new device memory reads 2, 1, 2, 1, ... as 32-bit words
    Fault fault;
    size_t batch;  // the batch in which the step fails
};

bool IsLookupFault(Fault f) {
    return f == Fault::LOOKUP_SEND || f == Fault::LOOKUP_SEND_AT_SECOND_SERVER;
}

bool AtSecondServer(Fault f) {
    return f == Fault::UPDATE_SEND_AT_SECOND_SERVER || f == Fault::LOOKUP_SEND_AT_SECOND_SERVER;
}

// Whether worker w's update (lookup: true) of batch b fails.
bool Fails(const JobCase &c, int w, size_t b, bool lookup) {
    return c.fault != Fault::NONE && w == 0 && b == c.batch && IsLookupFault(c.fault) == lookup;
}

// Whether worker w's request of batch b reached server ps: a send that failed at the
// second server reached the first.
bool Reaches(const JobCase &c, int w, size_t b, bool lookup, int32_t ps) {
    return !Fails(c, w, b, lookup) || (AtSecondServer(c.fault) && ps == 0);
}

// Arms worker 0's fault of its update (lookup: true) of batch b, when the case has one.
void ArmFault(const JobCase &c, int w, size_t b, bool lookup) {
    if (!Fails(c, w, b, lookup)) {
        return;
    }
    switch (c.fault) {
        case Fault::UPDATE_SEND:
            runtime_testing::FailCall("KytoCollRemoteUpdateSendRequest", kFault, 1);
            break;
        case Fault::LOOKUP_SEND:
            runtime_testing::FailCall("KytoCollLookupSendKeys", kFault, 1);
            break;
        case Fault::UPDATE_SEND_AT_SECOND_SERVER:
            infra_testing::FailCall("TransportShmEvent::SendUpdateFromDevice", kFault, 1, 1);
            break;
        case Fault::LOOKUP_SEND_AT_SECOND_SERVER:
            infra_testing::FailCall("TransportShmEvent::SendFromDevice", kFault, 1, 1);
            break;
        case Fault::NONE:
            break;
    }
}

// Server ps's summed rows of batch b, by key: the rows of every worker whose update
// reached it, of the keys it holds.
std::map<uint64_t, std::vector<float>> SumsOf(const JobCase &c, int32_t ps, size_t b) {
    std::map<uint64_t, std::vector<float>> sums;
    for (int w = 0; w < kWorkers; ++w) {
        if (!Reaches(c, w, b, false, ps)) {
            continue;
        }
        const std::vector<uint64_t> keys = KeysOf(w, b);
        for (uint32_t i = 0; i < keys.size(); ++i) {
            if (ServerOf(keys[i]) != ps) {
                continue;
            }
            std::vector<float> &row = sums[keys[i]];
            row.resize(kRowDim, 0.0F);
            for (uint32_t j = 0; j < kRowDim; ++j) {
                row[j] += RowElem(w, b, i, j);
            }
        }
    }
    return sums;
}

// The lookup requests with keys server ps takes in the job.
uint32_t LookupsWithKeys(const JobCase &c, int32_t ps) {
    uint32_t n = 0;
    for (size_t b = 0; b < kBatches.size(); ++b) {
        for (int w = 0; w < kWorkers; ++w) {
            const std::vector<uint64_t> keys = KeysOf(w, b);
            const bool any = std::any_of(keys.begin(), keys.end(),
                                         [ps](uint64_t k) { return ServerOf(k) == ps; });
            n += any && Reaches(c, w, b, true, ps) ? 1 : 0;
        }
    }
    return n;
}

// The servers' rows: the starting rows plus every update taken.  The worker keeps the
// same as its reference.
class Table {
public:
    std::vector<float> Row(uint64_t key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return RowLocked(key);
    }
    void Add(uint64_t key, const float *row) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<float> &mine = RowLocked(key);
        for (uint32_t j = 0; j < kRowDim; ++j) {
            mine[j] += row[j];
        }
    }
    // Adds batch b of every worker as the servers took it.
    void AddBatch(const JobCase &c, size_t b) {
        for (int32_t ps = 0; ps < kServers; ++ps) {
            for (const auto &kv : SumsOf(c, ps, b)) {
                Add(kv.first, kv.second.data());
            }
        }
    }

private:
    std::vector<float> &RowLocked(uint64_t key) {
        auto it = rows_.find(key);
        if (it == rows_.end()) {
            std::vector<float> row(kRowDim);
            for (uint32_t j = 0; j < kRowDim; ++j) {
                row[j] = InitialElem(key, j);
            }
            it = rows_.emplace(key, std::move(row)).first;
        }
        return it->second;
    }

    std::mutex mutex_;
    std::map<uint64_t, std::vector<float>> rows_;  // guarded by mutex_
};

// Server ps takes batch b's update (when it holds keys of it), checks it, adds it to its
// table and answers it; 0 when every key and row is exact.
int ServeBatch(const JobCase &c, int32_t ps, size_t b, Table &table, tagUpdateReqStatus &status) {
    const std::map<uint64_t, std::vector<float>> want = SumsOf(c, ps, b);
    if (want.empty()) {
        return 0;  // answered inside the next receive
    }
    std::vector<uint64_t> keys(kRoomKeys);
    std::vector<float> values(kRoomKeys * kRowDim);
    void *handle = nullptr;
    const PelkResult ret = TavsCollRecvUpdateRequest(
        keys.data(), static_cast<int32_t>(kRoomKeys), PELK_DATA_TYPE_UINT64, values.data(),
        static_cast<int32_t>(kRoomKeys * kRowDim), PELK_DATA_TYPE_FLOAT32, kUpdateTag, &handle,
        WorldRpc(), &status);
    if (ret != PELK_OK) {
        fprintf(stderr, "server %d batch %zu: the update receive answered %d\n", ps, b,
                static_cast<int>(ret));
        return STEP_UPDATE_RECV;
    }
    if (!RowsReceived(status, keys, values, kRoomKeys, kRowDim, want)) {
        fprintf(stderr, "server %d batch %zu: %u keys, %u values, want %zu keys\n", ps, b,
                status.actualKeyCount, status.actualValueCount, want.size());
        return STEP_ROWS;
    }
    for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
        table.Add(keys[q], values.data() + q * kRowDim);
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, WorldRpc(), &sent) != PELK_OK || !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

// Server ps answers the job's lookups with keys from its table, until it took all of
// them or `stop` is set; a receive that refuses a request is noted and the loop goes on.
int ServeLookups(const JobCase &c, int32_t ps, Table &table, const std::atomic<bool> &stop) {
    const uint32_t expected = LookupsWithKeys(c, ps);
    std::vector<uint64_t> keys(kRoomKeys);
    std::vector<float> rows(kRoomKeys * kRowDim);
    int ret = 0;
    for (uint32_t served = 0; served < expected && !stop.load();) {
        void *handle = nullptr;
        tagLookupReqStatus status;
        const PelkResult got =
            TavsCollRecvLookupRequest(keys.data(), kRoomKeys, PELK_DATA_TYPE_UINT64, kLookupTag,
                                      &handle, WorldRpc(), &status);
        if (got != PELK_OK) {
            fprintf(stderr, "server %d: lookup receive %u answered %d\n", ps, served,
                    static_cast<int>(got));
            ret = STEP_RECV;
            if (got == PELK_E_BAD_PARAM) {
                continue;  // a refused request: the next one is served
            }
            break;
        }
        const uint32_t n = std::min<uint32_t>(status.actualCount, kRoomKeys);
        if (n != status.actualCount || status.tableId != kTableId) {
            fprintf(stderr, "server %d: lookup of %u keys, table %u\n", ps, status.actualCount,
                    status.tableId);
            ret = STEP_RECV;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const std::vector<float> row = table.Row(keys[i]);
            std::copy(row.begin(), row.end(), rows.begin() + i * kRowDim);
        }
        void *sent = nullptr;
        if (TavsIsendLookupResponse(rows.data(), n * kRowDim, PELK_DATA_TYPE_FLOAT32, handle,
                                    WorldRpc(), &sent) != PELK_OK ||
            !WaitSent(sent)) {
            ret = STEP_ANSWER;
        }
        ++served;
    }
    return ret;
}

// The ranks meet once every one is through its batches: no link ends while a peer still
// waits on it for the last answers.
int MeetAtTheEnd(int ret) {
    const bool met = pelk_test::RanksMeet(std::chrono::seconds(30));
    return ret != 0 ? ret : met ? 0 : static_cast<int>(STEP_PEER);
}

// Updates on this thread, lookups on one of their own (bound once the workers' first
// update came, as the workers build the lookup tag's links after it).
int Server(const JobCase &c, int32_t ps) {
    std::vector<int32_t> bound;
    if (!ServersPartition() || !Bind(kUpdateTag, bound)) {
        return MeetAtTheEnd(STEP_BIND);
    }
    Table table;
    tagUpdateReqStatus status;
    int ret = ServeBatch(c, ps, 0, table, status);
    if (ret == 0 && !Bind(kLookupTag, bound)) {
        ret = STEP_BIND;
    }
    if (ret != 0) {
        return MeetAtTheEnd(ret);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> lookupsDone{false};
    int lookups = 0;
    std::thread lookupThread([&] {
        lookups = ServeLookups(c, ps, table, stop);
        lookupsDone.store(true);
    });
    for (size_t b = 1; b < kBatches.size() && ret == 0; ++b) {
        ret = ServeBatch(c, ps, b, table, status);
    }
    if (ret != 0) {
        // The workers will send no more: the lookup receive in flight ends with the stop.
        stop.store(true);
        while (!lookupsDone.load()) {
            (void)PelkAbortSelf(WorldRpc(), kLookupTag);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    lookupThread.join();
    return MeetAtTheEnd(ret != 0 ? ret : lookups);
}

// Worker w's update of batch b through RimoCollRemoteUpdate, its stream synchronised: the
// call's failure, else the stream's.
PelkResult SendBatch(int w, size_t b, void *stream) {
    std::vector<uint64_t> keys = KeysOf(w, b);
    const uint32_t n = static_cast<uint32_t>(keys.size());
    std::vector<float> rows(std::max<uint32_t>(n, 1) * kRowDim);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < kRowDim; ++j) {
            rows[i * kRowDim + j] = RowElem(w, b, i, j);
        }
    }
    keys.resize(std::max<uint32_t>(n, 1));  // an empty batch still names its buffers
    uint32_t tableId = kTableId;
    const PelkResult sent =
        RimoCollRemoteUpdate(kUpdateTag, keys.data(), n, rows.data(), &tableId, 0,
                             kRowDim * sizeof(float), nullptr, stream, kRowDim, n);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return sent != PELK_OK ? sent : synced;
}

constexpr float kUnwritten = -1000.0F;

// Worker w's lookup of batch b's keys through RimoCollRemoteLookup into `out` (one row
// more than the keys, all kUnwritten before), its stream synchronised.
PelkResult LookupBatch(int w, size_t b, void *stream, std::vector<float> &out) {
    std::vector<uint64_t> keys = KeysOf(w, b);
    const uint32_t n = static_cast<uint32_t>(keys.size());
    out.assign((n + 1) * kRowDim, kUnwritten);
    keys.resize(std::max<uint32_t>(n, 1));
    uint32_t tableId = kTableId;
    const PelkResult sent =
        RimoCollRemoteLookup(kLookupTag, keys.data(), n, out.data(), &tableId, 0,
                             kRowDim * sizeof(float), nullptr, stream, 0, kRowDim, n);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return sent != PELK_OK ? sent : synced;
}

// Runs worker w's update (lookup: true) of batch b; 0 when it answers what the case says,
// and a failed one within kFailedCallBound.
int RunCall(const JobCase &c, int w, size_t b, bool lookup, void *stream, std::vector<float> &out) {
    ArmFault(c, w, b, lookup);
    const auto start = std::chrono::steady_clock::now();
    const PelkResult got = lookup ? LookupBatch(w, b, stream, out) : SendBatch(w, b, stream);
    const auto took = std::chrono::steady_clock::now() - start;
    const PelkResult want = Fails(c, w, b, lookup) ? kFault : PELK_OK;
    const char *what = lookup ? "lookup" : "update";
    const long long ms =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (got != want) {
        fprintf(stderr,
                "worker %d batch %zu: the %s of %u keys answered %d after %lld ms, want %d\n", w, b,
                what, kBatches[b], static_cast<int>(got), ms, static_cast<int>(want));
        return lookup ? STEP_LOOKUP : STEP_UPDATE;
    }
    if (want != PELK_OK) {
        fprintf(stderr, "worker %d batch %zu: the failed %s answered %d after %lld ms\n", w, b,
                what, static_cast<int>(got), ms);
        if (took >= kFailedCallBound) {
            return STEP_PEER;
        }
    }
    return 0;
}

// Whether the rows of worker w's lookup of batch b are the reference's, element by
// element, and the row behind them untouched.
bool RowsExact(int w, size_t b, Table &reference, const std::vector<float> &out) {
    const std::vector<uint64_t> keys = KeysOf(w, b);
    for (uint32_t i = 0; i < keys.size(); ++i) {
        const std::vector<float> want = reference.Row(keys[i]);
        for (uint32_t j = 0; j < kRowDim; ++j) {
            if (out[i * kRowDim + j] != want[j]) {
                fprintf(stderr, "worker %d batch %zu key %llu elem %u: %f, want %f\n", w, b,
                        static_cast<unsigned long long>(keys[i]), j, out[i * kRowDim + j], want[j]);
                return false;
            }
        }
    }
    return std::all_of(out.begin() + keys.size() * kRowDim, out.end(),
                       [](float v) { return v == kUnwritten; });
}

// Runs worker w's batches: each one's update, then its lookup, whose rows must be the
// table as every update so far left it.
int Worker(const JobCase &c, int w) {
    if (c.prefilled) {
        runtime_testing::FillNewAllocations({2, 0, 0, 0, 1, 0, 0, 0});
    }
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return MeetAtTheEnd(STEP_INIT);
    }
    Table reference;
    std::vector<float> out;
    int ret = 0;
    for (size_t b = 0; b < kBatches.size() && ret == 0; ++b) {
        ret = RunCall(c, w, b, false, stream, out);
        reference.AddBatch(c, b);
        if (ret == 0) {
            ret = RunCall(c, w, b, true, stream, out);
        }
        if (ret == 0 && !Fails(c, w, b, true) && !RowsExact(w, b, reference, out)) {
            ret = STEP_ROWS;
        }
    }
    (void)orlaStreamDestroy(stream);
    return MeetAtTheEnd(ret);
}

const char *RoadName(Road road) {
    return road == Road::ROCE ? "emulated RoCE" : "shared memory";
}

std::string CaseName(const JobCase &c) {
    static const char *const kFaults[] = {"", "update send fails", "lookup send fails",
                                          "update send fails at the second server",
                                          "lookup send fails at the second server"};
    std::string name = RoadName(c.road);
    name += c.prefilled ? ", prefilled" : "";
    if (c.fault != Fault::NONE) {
        name += std::string(", ") + kFaults[static_cast<int>(c.fault)] + " in batch " +
                std::to_string(c.batch) + " (" + std::to_string(kBatches[c.batch]) + " keys)";
    }
    return name;
}

// How a case prints in the test's name list.
void PrintTo(const JobCase &c, std::ostream *os) {
    *os << CaseName(c);
}

void RunCases(const std::vector<JobCase> &cases) {
    for (const JobCase &c : cases) {
        SCOPED_TRACE(CaseName(c));
        const auto results = RunJob(
            {{"PELK_CONNECT_TIMEOUT", "30"}},
            [&](int rank) {
                return rank < kServers ? Server(c, rank) : Worker(c, rank - kServers);
            },
            c.road);
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

TEST(EsUpdateBatches, ManyNoAndOneKeyInARowReachEveryServerExactly) {
    RunCases({
        {Road::ROCE, false, Fault::NONE, 0},
        {Road::ROCE, true, Fault::NONE, 0},
        {Road::SHARED_MEMORY, false, Fault::NONE, 0},
        {Road::SHARED_MEMORY, true, Fault::NONE, 0},
    });
}

// Worker 0's send step fails, one case each (a case of its own, as its processes inherit
// nothing of another's outcome):
//   - the send kernel, before it sends anything: the update's in the first empty batch,
//     the lookup's in a batch with keys and in an empty one, on both roads.  The call
//     answers the kernel's code at once; the servers, which take one request of every
//     worker, get an empty one from it and answer it inside their receive, so the
//     worker's waits for their signals end with those answers.
//   - the kernel's send to the second server over shared memory, in a batch with keys:
//     the first server has worker 0's real request and takes no second one, the second
//     gets an empty one.  The first server's update holds worker 0's rows, the second's
//     not.
class EsUpdateBatchesFault : public ::testing::TestWithParam<JobCase> {};

TEST_P(EsUpdateBatchesFault, TheCallFailsAtOnceAndTheServersGoOnServing) {
    RunCases({GetParam()});
}

std::string FaultCaseId(const ::testing::TestParamInfo<JobCase> &info) {
    static const char *const kFaults[] = {"None", "UpdateSend", "LookupSend",
                                          "UpdateSendAtSecondServer", "LookupSendAtSecondServer"};
    const JobCase &c = info.param;
    return std::string(c.road == Road::ROCE ? "Roce" : "Shm") + kFaults[static_cast<int>(c.fault)] +
           "InBatch" + std::to_string(c.batch);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EsUpdateBatchesFault,
    ::testing::Values(JobCase{Road::ROCE, false, Fault::UPDATE_SEND, 1},
                      JobCase{Road::ROCE, false, Fault::LOOKUP_SEND, 2},
                      JobCase{Road::ROCE, false, Fault::LOOKUP_SEND, 1},
                      JobCase{Road::SHARED_MEMORY, false, Fault::UPDATE_SEND, 1},
                      JobCase{Road::SHARED_MEMORY, false, Fault::LOOKUP_SEND, 2},
                      JobCase{Road::SHARED_MEMORY, false, Fault::LOOKUP_SEND, 1},
                      JobCase{Road::SHARED_MEMORY, false, Fault::UPDATE_SEND_AT_SECOND_SERVER, 2},
                      JobCase{Road::SHARED_MEMORY, false, Fault::LOOKUP_SEND_AT_SECOND_SERVER, 2}),
    FaultCaseId);

}  // namespace
}  // namespace es_update_batches_multiproc_test
