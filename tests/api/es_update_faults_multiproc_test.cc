// Updates of the job's servers through the exported calls (see es_update_job.h for the
// job): an empty pass between two real ones, and a receive whose link registration fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "es_update_job.h"
#include "infra_testing/net_testing.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace es_update_faults_multiproc_test {
namespace {

using namespace pelk;
using namespace es_update_job;

// Three updates in a row, through the calls: the first reaches both servers, the second
// only server 0 (server 1's pass is empty, answered at once), the third server 1 with one
// key of each worker.  Server 1 keeps one status over its two receives: the counts of the
// first update, still in it, must not pass for the empty pass's; its second receive
// answers with the third update, keys and sums exact.
constexpr int kStaleUpdates = 3;

// A server's view of the workers' partition of keys over the servers' ids 0 and 1, which
// the start-up gives only the workers.
bool ServersPartition() {
    const uint32_t ids[kServers] = {0, 1};
    return orlaInitPartitionMap(65537, kServers, ids) == PELK_OK;
}

// The keys 0 .. kKeySpace - 1 that live on server `ps`.
std::vector<uint64_t> KeysOn(int32_t ps) {
    std::vector<uint64_t> on;
    for (uint64_t key = 0; key < kKeySpace; ++key) {
        int32_t at = -1;
        if (orlaGetBatchPsIds(&key, &at, 1) == PELK_OK && at == ps) {
            on.push_back(key);
        }
    }
    return on;
}

// Worker w's kKeys keys of update u; empty when the key space misses a server.
std::vector<uint64_t> StaleCaseKeys(int w, int u) {
    const std::vector<uint64_t> on0 = KeysOn(0);
    const std::vector<uint64_t> on1 = KeysOn(1);
    if (on0.empty() || on1.size() < static_cast<size_t>(kWorkers)) {
        return {};
    }
    std::vector<uint64_t> keys(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) {
        keys[i] = u == 0 ? i % kKeySpace : on0[(i + static_cast<uint32_t>(w)) % on0.size()];
    }
    if (u == 2) {
        keys[kKeys / 2] = on1[static_cast<size_t>(w)];
    }
    return keys;
}

// Server `ps`'s summed rows of update u, by key.
std::map<uint64_t, std::vector<float>> StaleCaseSums(int32_t ps, int u) {
    std::map<uint64_t, std::vector<float>> sums;
    for (int w = 0; w < kWorkers; ++w) {
        const std::vector<uint64_t> keys = StaleCaseKeys(w, u);
        for (uint32_t i = 0; i < keys.size(); ++i) {
            int32_t at = -1;
            if (orlaGetBatchPsIds(&keys[i], &at, 1) != PELK_OK || at != ps) {
                continue;
            }
            std::vector<float> &row = sums[keys[i]];
            row.resize(kDim, 0.0F);
            for (uint32_t j = 0; j < kDim; ++j) {
                row[j] += UpdateElem(w, 90, u, i, j);
            }
        }
    }
    return sums;
}

// One receive of server `ps` into the caller's status, which must answer `received`; on
// success the keys and sums of update u, then the answer, whose wait (PelkWaitSome,
// after beforeWait) must answer `answered`.
// The receive's buffers hold `capacity` keys and their rows.
int ServeCase(int32_t ps, int u, tagUpdateReqStatus &status, PelkResult received = PELK_OK,
              PelkResult answered = PELK_OK, const std::function<void()> &beforeWait = nullptr,
              uint32_t capacity = kCapacity) {
    std::vector<uint64_t> keys(capacity);
    std::vector<float> values(capacity * kDim);
    void *handle = nullptr;
    const PelkResult ret = TavsCollRecvUpdateRequest(
        keys.data(), static_cast<int32_t>(capacity), PELK_DATA_TYPE_UINT64, values.data(),
        static_cast<int32_t>(capacity * kDim), PELK_DATA_TYPE_FLOAT32, kUpdateTag, &handle,
        WorldRpc(), &status);
    if (ret != received) {
        fprintf(stderr, "server %d update %d: the receive answered %d, want %d\n", ps, u,
                static_cast<int>(ret), static_cast<int>(received));
        return STEP_UPDATE_RECV;
    }
    if (ret != PELK_OK) {
        return 0;
    }
    const std::map<uint64_t, std::vector<float>> want = StaleCaseSums(ps, u);
    if (!RowsReceived(status, keys, values, capacity, kDim, want)) {
        fprintf(stderr, "server %d update %d: %u keys, %u values, want %zu keys\n", ps, u,
                status.actualKeyCount, status.actualValueCount, want.size());
        return STEP_ROWS;
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, WorldRpc(), &sent) != PELK_OK) {
        return STEP_ANSWER;
    }
    if (sent == nullptr) {  // nothing to wait for
        return answered == PELK_OK ? 0 : static_cast<int>(STEP_ANSWER);
    }
    if (beforeWait) {
        beforeWait();
    }
    int32_t done = 0;
    int32_t index = -1;
    PelkStatus completed;
    const PelkResult waited = PelkWaitSome(1, &sent, &done, &index, &completed);
    if (waited != answered || (waited == PELK_OK && done != 1)) {
        fprintf(stderr, "server %d update %d: the answer's wait answered %d, want %d\n", ps, u,
                static_cast<int>(waited), static_cast<int>(answered));
        return STEP_ANSWER;
    }
    return 0;
}

// Worker w's update u through RimoCollRemoteUpdate, its stream synchronised.
PelkResult SendCase(int w, int u, void *stream) {
    std::vector<uint64_t> keys = StaleCaseKeys(w, u);
    if (keys.empty()) {
        return PELK_E_MISSING;
    }
    std::vector<float> rows;
    for (uint32_t i = 0; i < kKeys; ++i) {
        for (uint32_t j = 0; j < kDim; ++j) {
            rows.push_back(UpdateElem(w, 90, u, i, j));
        }
    }
    uint32_t tableId = kTableId;
    const PelkResult sent =
        RimoCollRemoteUpdate(kUpdateTag, keys.data(), kKeys, rows.data(), &tableId, 0,
                             kDim * sizeof(float), nullptr, stream, kDim, kKeys);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return sent != PELK_OK ? sent : synced;
}

TEST(EsUpdateJob, AnEmptyUpdateBetweenTwoLeavesNoStaleCountsInTheServersStatus) {
    auto results = RunJob({{"PELK_CONNECT_TIMEOUT", "30"}}, [&](int rank) {
        if (rank < kServers) {
            std::vector<int32_t> bound;
            if (!ServersPartition() || !Bind(kUpdateTag, bound)) {
                return static_cast<int>(STEP_BIND);
            }
            const int32_t ps = rank;
            tagUpdateReqStatus status;
            for (int u = 0; u < kStaleUpdates; ++u) {
                if (ps == 1 && u == 1) {
                    continue;  // answered inside the receive that returns the third
                }
                const int ret = ServeCase(ps, u, status);
                if (ret != 0) {
                    return ret;
                }
            }
            return 0;
        }
        const int w = rank - kServers;
        void *stream = nullptr;
        if (orlaStreamCreate(&stream, 0) != PELK_OK) {
            return static_cast<int>(STEP_INIT);
        }
        int ret = 0;
        for (int u = 0; u < kStaleUpdates && ret == 0; ++u) {
            ret = SendCase(w, u, stream) == PELK_OK ? 0 : static_cast<int>(STEP_UPDATE);
        }
        (void)orlaStreamDestroy(stream);
        return ret;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// Faults of server 0's links while it serves an update, each reported by the call that
// met it: a memory registration failing in the receive (RegMr), a receive request ending
// in error in the receive's wait (WaitAll), and the answer's request ending in error in
// the wait for it (PelkWaitSome: the executor's WaitSome over WaitRequestList).  A failed
// receive takes nothing for a request, so its workers' update ends at the execution
// time-out; a failed wait for an answer that did go leaves the workers' update whole.
// Server 1 takes every update whole.
struct LinkFault {
    const char *name;
    void (*arm)(PelkResult code, int times);
    bool atAnswer;  // armed before the wait for the answer, not before the receive
};

TEST(EsUpdateJob, AFaultOfTheServersLinkEndsTheCallThatMetItWithItsCode) {
    constexpr int kTimeout = 4;
    const auto bound = std::chrono::seconds(2 * kTimeout + 10);
    constexpr PelkResult kFault = PELK_E_SYS_FUNC;
    const LinkFault faults[] = {
        {"registration in the receive", infra_testing::FailLinkRegMr, false},
        {"request in the receive's wait", infra_testing::FailLinkTests, false},
        {"request in the answer's wait", infra_testing::FailLinkTests, true},
    };
    for (const LinkFault &f : faults) {
        SCOPED_TRACE(f.name);
        auto results = RunJob({{"PELK_CONNECT_TIMEOUT", std::to_string(kTimeout)},
                               {"PELK_EXEC_TIMEOUT", std::to_string(kTimeout)}},
                              [&](int rank) {
                                  if (rank < kServers) {
                                      std::vector<int32_t> tags;
                                      if (!ServersPartition() || !Bind(kUpdateTag, tags)) {
                                          return static_cast<int>(STEP_BIND);
                                      }
                                      tagUpdateReqStatus status;
                                      if (rank == 1) {
                                          const int ret = ServeCase(rank, 0, status);
                                          // The answer may find a worker gone.
                                          return ret == STEP_ANSWER && !f.atAnswer ? 0 : ret;
                                      }
                                      if (!f.atAnswer) {
                                          f.arm(kFault, 1);
                                          return ServeCase(rank, 0, status, kFault);
                                      }
                                      return ServeCase(rank, 0, status, PELK_OK, kFault,
                                                       [&] { f.arm(kFault, 1); });
                                  }
                                  void *stream = nullptr;
                                  if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                                      return static_cast<int>(STEP_INIT);
                                  }
                                  const auto start = std::chrono::steady_clock::now();
                                  const PelkResult sent = SendCase(rank - kServers, 0, stream);
                                  const auto took = std::chrono::steady_clock::now() - start;
                                  (void)orlaStreamDestroy(stream);
                                  fprintf(stderr, "%s: worker %d's update answered %d\n", f.name,
                                          rank, static_cast<int>(sent));
                                  return (sent == PELK_OK) == f.atAnswer && took < bound
                                             ? 0
                                             : static_cast<int>(STEP_PEER);
                              });
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

// Server 0's buffers hold one key fewer than the workers' update sums to: its receive
// answers 1, and the workers' update fails within the answer's time-out, while server 1
// takes its part of the same update whole.
TEST(EsUpdateJob, ASumBeyondTheServersBuffersIsRefusedWith1) {
    constexpr int kTimeout = 4;
    const auto bound = std::chrono::seconds(2 * kTimeout + 10);
    auto results = RunJob(
        {{"PELK_CONNECT_TIMEOUT", std::to_string(kTimeout)},
         {"PELK_EXEC_TIMEOUT", std::to_string(kTimeout)}},
        [&](int rank) {
            if (rank < kServers) {
                std::vector<int32_t> tags;
                if (!ServersPartition() || !Bind(kUpdateTag, tags)) {
                    return static_cast<int>(STEP_BIND);
                }
                tagUpdateReqStatus status;
                if (rank == 1) {
                    return ServeCase(rank, 0, status);
                }
                const uint32_t summed = static_cast<uint32_t>(StaleCaseSums(0, 0).size());
                if (summed < 2 || summed >= kCapacity) {
                    return static_cast<int>(STEP_KEYS);
                }
                return ServeCase(rank, 0, status, PELK_E_BAD_PARAM, PELK_OK, nullptr, summed - 1);
            }
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const auto start = std::chrono::steady_clock::now();
            const PelkResult sent = SendCase(rank - kServers, 0, stream);
            const auto took = std::chrono::steady_clock::now() - start;
            (void)orlaStreamDestroy(stream);
            fprintf(stderr, "worker %d's update answered %d\n", rank, static_cast<int>(sent));
            return sent != PELK_OK && took < bound ? 0 : static_cast<int>(STEP_PEER);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace es_update_faults_multiproc_test
