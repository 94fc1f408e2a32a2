// The host lookup road over shared-memory links, between processes: a worker (rank 2) and
// two parameter servers (ranks 0 and 1, ids 7 and 2) on one simulated server.  The worker
// looks up with RemoteLookUp and WaitLookupData, the servers answer with GetLookupRequest,
// IsetLookupResponse and WaitSome.  Rows of 64 floats make an answer larger than the
// transfer buffers the road finds at the worker's end of a link, which it never sized: the
// rows must come back whole all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../api/es_fixture.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "lookup_world.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace rpc_host_shm_test {
namespace {

using pelk::PelkCommRpc;
using pelk::PelkStatus;

constexpr uint32_t kWorker = 2;
constexpr int32_t kTag = 31;
constexpr uint32_t kDim = 64;
constexpr uint64_t kKeys = 96;
constexpr uint32_t kTableId = 4;
constexpr int kCycles = 6;

enum Step : int {
    STEP_INIT = 10,
    STEP_LOOKUP = 11,
    STEP_ROWS = 12,
    STEP_RECV = 13,
    STEP_ANSWER = 14,
    STEP_BIND = 15,
    STEP_FINALIZE = 16,
};

// Keys of both servers, the first of each server's first.
std::vector<uint64_t> Keys(int cycle) {
    std::vector<uint64_t> keys(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) {
        keys[i] = 1000 * static_cast<uint64_t>(cycle) + i * 13 + 1;
    }
    return keys;
}

int RunWorker(PelkCommRpc &comm) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    uint32_t tableId = kTableId;
    int ret = 0;
    for (int c = 0; c < kCycles && ret == 0; ++c) {
        std::vector<uint64_t> keys = Keys(c);
        std::vector<float> out(kKeys * kDim, -1.0F);
        RemoteLookupPubParams pub;
        pub.keys = keys.data();
        pub.keyMaxNum = kKeys;
        pub.tableId = &tableId;
        pub.valueItemSize = kDim * sizeof(float);
        pub.maxValueItem = kDim;
        pub.value = out.data();
        int32_t inZeroCopy = 0;
        int32_t outZeroCopy = 0;
        void *handle = nullptr;
        if (comm.RemoteLookUp(kTag, 0, stream, inZeroCopy, outZeroCopy, pub, handle, kKeys) !=
                PELK_OK ||
            comm.WaitLookupData(kTag, out.data(), stream, outZeroCopy, handle) != PELK_OK ||
            pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        const auto want = lookup_test::Rows(kTableId, keys.data(), kKeys, kDim);
        if (!lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float))) {
            ADD_FAILURE() << "cycle " << c << " rows differ";
            ret = STEP_ROWS;
        }
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

// Answers every request of the worker until it sent as many cycles as the worker runs.
int RunServer(PelkCommRpc &comm, int me) {
    const uint32_t workers[] = {kWorker};
    if (comm.PsAssociateWorkers(kTag, workers, 1) != PELK_OK) {
        return STEP_BIND;
    }
    const uint32_t ids[2] = {2, 7};
    if (orlaInitPartitionMap(65537, 2, ids) != PELK_OK) {
        return STEP_INIT;
    }
    // How many cycles send this server keys.
    const int32_t index = me == 1 ? 0 : 1;
    int requests = 0;
    for (int c = 0; c < kCycles; ++c) {
        std::vector<uint64_t> keys = Keys(c);
        std::vector<int32_t> at(kKeys);
        if (orlaGetBatchPsIds(keys.data(), at.data(), kKeys) != PELK_OK) {
            return STEP_INIT;
        }
        requests += std::count(at.begin(), at.end(), index) > 0 ? 1 : 0;
    }
    std::vector<uint64_t> keys(kKeys);
    for (int r = 0; r < requests; ++r) {
        void *handle = nullptr;
        pelk::tagReqStatus status;
        if (comm.GetLookupRequest(kTag, handle, keys.data(), kKeys, &status) != PELK_OK ||
            status.tableId != kTableId || status.actualCount > kKeys) {
            return STEP_RECV;
        }
        const auto rows = lookup_test::Rows(status.tableId, keys.data(), status.actualCount, kDim);
        void *sent = nullptr;
        if (comm.IsetLookupResponse(const_cast<float *>(rows.data()),
                                    static_cast<uint32_t>(rows.size()), PELK_DATA_TYPE_FLOAT32,
                                    handle, sent) != PELK_OK) {
            return STEP_ANSWER;
        }
        if (sent != nullptr) {
            int32_t done = 0;
            int32_t i = -1;
            PelkStatus st;
            if (comm.WaitSome(1, &sent, &done, &i, &st) != PELK_OK || done != 1) {
                return STEP_ANSWER;
            }
        }
    }
    return 0;
}

TEST(RpcHostRoadShm, RowsLargerThanTheLinksBuffersComeBackWhole) {
    pelk_test::PortBlock ports(8);
    const int base = ports.Port(1);
    // Ranks 0, 1 and 2 on one simulated server.
    const std::string table = es_fixture::RankTable(1, 3, base);
    const std::string roles = es_fixture::RoleTable(3, base, {{7, 0}, {2, 1}}, {{0, 2}});
    auto results = es_fixture::RunCsJob(
        3, {{"PELK_CONNECT_TIMEOUT", "30"}, {"PELK_LOG_LEVEL", "3"}}, table, roles, STEP_INIT,
        STEP_FINALIZE, [&](int rank, pelk::PelkCommBase *comm) -> int {
            auto *rpc = dynamic_cast<PelkCommRpc *>(comm);
            if (rpc == nullptr) {
                return STEP_INIT;
            }
            return static_cast<uint32_t>(rank) == kWorker ? RunWorker(*rpc) : RunServer(*rpc, rank);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rpc_host_shm_test
