// Collective updates of many, no and one key in a row, through the exported calls (see
// es_update_job.h for the job): two parameter servers and two device-rank workers, over
// emulated RoCE and over shared memory, 16 floats per row.  Every batch of a worker goes
// out with RimoCollRemoteUpdate on one tag, so all of them are carved from one transfer
// area, and each server checks every key and summed row of every batch it takes.
//
// The keys are chosen against the tag's workspace: in a batch of 64 keys the key step
// leaves each key's int32 row behind the room of the keys, and the row of key 29 is made
// 1 in one batch and 2 in the next, the words a server's road is named by; with the area
// prefilled, its bytes read as those words everywhere the batches do not write.  Neither
// may pass for a server of the job: the job has two.
//
// Then a worker whose send step fails in an empty batch: its update answers the step's
// code, the servers go on serving, and both workers' next batches arrive exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "es_update_job.h"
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

// Server ps's summed rows of batch b, by key: every worker's rows of the keys it holds.
std::map<uint64_t, std::vector<float>> SumsOf(int32_t ps, size_t b) {
    std::map<uint64_t, std::vector<float>> sums;
    for (int w = 0; w < kWorkers; ++w) {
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

// Server ps takes batch b (when it holds keys of it) and answers it; 0 when every key and
// row is exact.
int ServeBatch(int32_t ps, size_t b, tagUpdateReqStatus &status) {
    const std::map<uint64_t, std::vector<float>> want = SumsOf(ps, b);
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
        fprintf(stderr, "server %d batch %zu: the receive answered %d\n", ps, b,
                static_cast<int>(ret));
        return STEP_UPDATE_RECV;
    }
    if (!RowsReceived(status, keys, values, kRoomKeys, kRowDim, want)) {
        fprintf(stderr, "server %d batch %zu: %u keys, %u values, want %zu keys\n", ps, b,
                status.actualKeyCount, status.actualValueCount, want.size());
        return STEP_ROWS;
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, WorldRpc(), &sent) != PELK_OK || !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

// The ranks meet once every one is through its batches: no link ends while a peer still
// waits on it for the last answers.
int MeetAtTheEnd(int ret) {
    const bool met = pelk_test::RanksMeet(std::chrono::seconds(30));
    return ret != 0 ? ret : met ? 0 : static_cast<int>(STEP_PEER);
}

int Server(int32_t ps) {
    std::vector<int32_t> bound;
    if (!ServersPartition() || !Bind(kUpdateTag, bound)) {
        return MeetAtTheEnd(STEP_BIND);
    }
    tagUpdateReqStatus status;
    int ret = 0;
    for (size_t b = 0; b < kBatches.size() && ret == 0; ++b) {
        ret = ServeBatch(ps, b, status);
    }
    return MeetAtTheEnd(ret);
}

// Worker w's batch b through RimoCollRemoteUpdate, its stream synchronised: the call's
// failure, else the stream's.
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

// Runs worker w's batches; `answer(b)` is what batch b must answer, `before(b)` runs
// before it is sent.
int Worker(int w, const std::function<PelkResult(size_t)> &answer,
           const std::function<void(size_t)> &before) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return MeetAtTheEnd(STEP_INIT);
    }
    int ret = 0;
    for (size_t b = 0; b < kBatches.size() && ret == 0; ++b) {
        before(b);
        const PelkResult got = SendBatch(w, b, stream);
        if (got != answer(b)) {
            fprintf(stderr, "worker %d batch %zu of %u keys: answered %d, want %d\n", w, b,
                    kBatches[b], static_cast<int>(got), static_cast<int>(answer(b)));
            ret = STEP_UPDATE;
        }
    }
    (void)orlaStreamDestroy(stream);
    return MeetAtTheEnd(ret);
}

const char *RoadName(Road road) {
    return road == Road::ROCE ? "emulated RoCE" : "shared memory";
}

struct BatchCase {
    Road road;
    bool prefilled;  // the workers' new device memory reads 2, 1, 2, 1, ... as 32-bit words
};

TEST(EsUpdateBatches, ManyNoAndOneKeyInARowReachEveryServerExactly) {
    const BatchCase cases[] = {
        {Road::ROCE, false},
        {Road::ROCE, true},
        {Road::SHARED_MEMORY, false},
        {Road::SHARED_MEMORY, true},
    };
    for (const BatchCase &c : cases) {
        SCOPED_TRACE(std::string(RoadName(c.road)) + (c.prefilled ? ", prefilled" : ""));
        const auto results = RunJob(
            {{"PELK_CONNECT_TIMEOUT", "30"}},
            [&](int rank) {
                if (rank < kServers) {
                    return Server(rank);
                }
                if (c.prefilled) {
                    runtime_testing::FillNewAllocations({2, 0, 0, 0, 1, 0, 0, 0});
                }
                return Worker(
                    rank - kServers, [](size_t) { return PELK_OK; }, [](size_t) {});
            },
            c.road);
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

// Worker 0's send-request kernel fails in the first empty batch: the update answers the
// kernel's code, and the servers, which wait for every worker's part of the round, get
// an empty one from it.  Worker 1's empty batch and every later batch of both workers go
// through, and the servers take every batch with data exact.
TEST(EsUpdateBatches, AFailedSendInAnEmptyBatchLeavesTheServersServing) {
    constexpr PelkResult kFault = PELK_E_DEVICE_RUNTIME;
    constexpr size_t kFailed = 1;
    for (const Road road : {Road::ROCE, Road::SHARED_MEMORY}) {
        SCOPED_TRACE(RoadName(road));
        const auto results = RunJob(
            {{"PELK_CONNECT_TIMEOUT", "30"}},
            [&](int rank) {
                if (rank < kServers) {
                    return Server(rank);
                }
                const int w = rank - kServers;
                return Worker(
                    w, [&](size_t b) { return w == 0 && b == kFailed ? kFault : PELK_OK; },
                    [&](size_t b) {
                        if (w == 0 && b == kFailed) {
                            runtime_testing::FailCall("KytoCollRemoteUpdateSendRequest", kFault, 1);
                        }
                    });
            },
            road);
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

}  // namespace
}  // namespace es_update_batches_multiproc_test
