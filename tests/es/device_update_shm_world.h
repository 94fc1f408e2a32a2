// Helpers of the workers' collective update over shared memory between processes, through
// PelkCommRpc's calls on both sides: the job's ranks and role table, a started
// communicator, the keys and rows of each round, one worker's update on its stream and a
// server's take of an update checked against the exact sums.
#ifndef PELK_TESTS_ES_DEVICE_UPDATE_SHM_WORLD_H
#define PELK_TESTS_ES_DEVICE_UPDATE_SHM_WORLD_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "lookup_world.h"
#include "rpc_fixture.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace device_update_shm_test {

using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::RoleTableInfoTag;
using rpc_test::JobRank;
using rpc_test::RoleNode;

// The tag of the running test, taken from its port block: a shared-memory link's segment is
// named by the two ranks and the tag alone, so tests running side by side must not share one.
inline int32_t g_tag = 0;
constexpr uint32_t kDim = 8;
constexpr uint32_t kKeys = 80;
constexpr uint32_t kTableId = 6;
constexpr int kRounds = 4;                  // the last one paired
constexpr uint32_t kServerIds[2] = {3, 9};  // dense index 0: rank 0 (shared memory), 1: rank 1

enum Step : int {
    STEP_INIT = 10,
    STEP_UPDATE = 11,
    STEP_RECV = 12,
    STEP_SUMS = 13,
    STEP_ANSWER = 14,
    STEP_DEINIT = 15,
    STEP_FAILED = 16,
};

// Rank r of a job of `servers` parameter servers (ranks 0 ..) and `workers` workers behind
// them: server 0 and the workers on simulated server 0, server 1 on simulated server 1.
inline std::vector<JobRank> Job(const pelk_test::PortBlock &block, uint32_t servers,
                                uint32_t workers) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < servers + workers; ++r) {
        const bool worker = r >= servers;
        job.push_back(JobRank{r, worker ? 0 : static_cast<int>(r),
                              worker ? static_cast<int32_t>(r - servers) : -1,
                              block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

inline RoleTableInfoTag Roles(const std::vector<JobRank> &job, uint32_t servers) {
    RoleTableInfoTag t;
    for (uint32_t s = 0; s < servers; ++s) {
        t.servers.push_back(RoleNode(kServerIds[s], job[s]));
    }
    for (uint32_t r = servers; r < job.size(); ++r) {
        t.clients.push_back(RoleNode(0, job[r]));
    }
    return t;
}

inline std::unique_ptr<PelkCommRpc> StartComm(const std::vector<JobRank> &job, uint32_t servers,
                                              uint32_t me) {
    pelk::SetTcpMode(false);
    const bool worker = me >= servers;
    core_testing::SetRemoteIsVox(!worker);
    std::unique_ptr<PelkCommRpc> comm(new PelkCommRpc(0, 0, "upd"));
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return nullptr;
    }
    PelkImplRpc &impl = *static_cast<PelkImplRpc *>(comm->GetImpl());
    rpc_test::DescribeRank(impl, job, me, "upd");
    pelk::PelkImplLayout l = impl.GetLayout();
    l.workmode = PELK_WORKMODE_RPC;
    if (worker) {
        l.devicePhyId = job[me].devicePhyId;
        l.deviceLogicId = job[me].devicePhyId;
        l.isHostRank = false;
    }
    impl.SetLayout(l);
    if (impl.InitPara("upd") != PELK_OK || comm->CsInit(Roles(job, servers)) != PELK_OK) {
        return nullptr;
    }
    if (worker) {
        pelk::PelkImplNetState s = impl.GetNetState();
        s.isHostUseDevNic = true;  // the RoCE server is reached through the device's NIC
        impl.SetNetState(s);
    }
    return comm;
}

// A rank of a job as the processes start it: the link time-out, the host kernels, the
// partition over `servers` servers and its communicator (nullptr when any of them fails).
inline std::unique_ptr<PelkCommRpc> StartRank(const std::vector<JobRank> &job, uint32_t servers,
                                              uint32_t me) {
    core_testing::SetLinkTimeOut(30);
    if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
        orlaInitPartitionMap(65537, servers, kServerIds) != PELK_OK) {
        return nullptr;
    }
    return StartComm(job, servers, me);
}

// Key i of round `round` of worker w (2 or 3): 40 distinct keys, each about twice, half of
// them shared with the other worker.  Rows hold small integers and halves: sums are exact.
inline uint64_t Key(uint32_t w, int round, uint32_t i) {
    return 500 + (i * 7 + w * 20 + static_cast<uint32_t>(round)) % 40;
}
inline float Elem(uint32_t w, int round, uint32_t i, uint32_t j) {
    return static_cast<float>((w + 1) * 10 + static_cast<uint32_t>(round) + i % 4) + 0.5F * j;
}

// The caller's unique keys grouped by server at the front of a buffer of kKeys keys, and
// each row's unique key.
inline void PairKeys(const std::vector<uint64_t> &keys, std::vector<uint64_t> &unique,
                     std::vector<int32_t> &indices, uint64_t &uniqued) {
    std::vector<std::pair<int32_t, uint64_t>> byServer;
    for (uint64_t key : keys) {
        int32_t at = -1;
        EXPECT_EQ(orlaGetBatchPsIds(&key, &at, 1), PELK_OK);
        byServer.emplace_back(at, key);
    }
    std::sort(byServer.begin(), byServer.end());
    byServer.erase(std::unique(byServer.begin(), byServer.end()), byServer.end());
    unique.assign(keys.size(), 0);
    for (size_t u = 0; u < byServer.size(); ++u) {
        unique[u] = byServer[u].second;
    }
    indices.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        indices[i] = static_cast<int32_t>(
            std::find(unique.begin(), unique.begin() + byServer.size(), keys[i]) - unique.begin());
    }
    uniqued = byServer.size();
}

// A paired update of `keys` with `rows` on `stream`: the stream's result.  The stream reads
// the paired block and the rows, so it finishes before they go.
inline PelkResult PairedUpdate(PelkCommRpc &comm, const std::vector<uint64_t> &keys, void *rows,
                               uint32_t &tableId, void *stream) {
    std::vector<uint64_t> unique;
    std::vector<int32_t> indices;
    uint64_t uniqued = 0;
    PairKeys(keys, unique, indices, uniqued);
    RimoRemoteOperationParams params;
    params.keyAddr = unique.data();
    params.tableId = &tableId;
    params.value = rows;
    params.keyMaxNum = keys.size();
    params.keyNum = keys.size();
    params.valueDim = kDim;
    params.tag = g_tag;
    params.stream = stream;
    params.indices = indices.data();
    params.numUniqued = &uniqued;
    params.maxEmbeddingDim = kDim;
    const PelkResult ret = comm.CollRemoteUpdatePaired(params);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// One update round of worker `me` on its stream: the stream's result.
inline PelkResult Update(PelkCommRpc &comm, uint32_t me, int round, void *stream) {
    uint32_t tableId = kTableId;
    std::vector<uint64_t> keys(kKeys);
    std::vector<float> rows(kKeys * kDim);
    for (uint32_t i = 0; i < kKeys; ++i) {
        keys[i] = Key(me, round, i);
        for (uint32_t j = 0; j < kDim; ++j) {
            rows[i * kDim + j] = Elem(me, round, i, j);
        }
    }
    if (round == kRounds - 1) {
        return PairedUpdate(comm, keys, rows.data(), tableId, stream);
    }
    const PelkResult ret = comm.CollRemoteUpdate(g_tag, keys.data(), kKeys, rows.data(), &tableId,
                                                 0, kDim * sizeof(float), stream, kDim, kKeys);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// The expected sums of round `round` at the server of dense index `index`, over `workers`.
inline std::map<uint64_t, std::vector<float>> Sums(const std::vector<uint32_t> &workers, int round,
                                                   uint32_t index) {
    std::map<uint64_t, std::vector<float>> want;
    for (uint32_t w : workers) {
        for (uint32_t i = 0; i < kKeys; ++i) {
            uint64_t key = Key(w, round, i);
            int32_t at = -1;
            EXPECT_EQ(orlaGetBatchPsIds(&key, &at, 1), PELK_OK);
            if (static_cast<uint32_t>(at) != index) {
                continue;
            }
            std::vector<float> &sum = want[key];
            sum.resize(kDim, 0.0F);
            for (uint32_t j = 0; j < kDim; ++j) {
                sum[j] += Elem(w, round, i, j);
            }
        }
    }
    return want;
}

// Takes one update and checks every summed row; the request's handle out.
inline int TakeUpdate(PelkCommRpc &comm, const std::vector<uint32_t> &workers, int round,
                      uint32_t index, void *&handle) {
    std::map<uint64_t, std::vector<float>> want = Sums(workers, round, index);
    const int32_t capacity = static_cast<int32_t>(workers.size() * kKeys);
    std::vector<uint64_t> keys(capacity);
    std::vector<float> values(static_cast<size_t>(capacity) * kDim);
    pelk::tagUpdateReqStatus status;
    if (comm.CollRecvUpdateRequest(keys.data(), capacity, PELK_DATA_TYPE_UINT64, values.data(),
                                   capacity * static_cast<int32_t>(kDim), PELK_DATA_TYPE_FLOAT32,
                                   g_tag, handle, &status) != PELK_OK ||
        status.tableId != kTableId) {
        return STEP_RECV;
    }
    if (status.actualKeyCount != want.size() ||
        status.actualValueCount != status.actualKeyCount * kDim) {
        ADD_FAILURE() << "server " << index << " round " << round << ": " << status.actualKeyCount
                      << " keys, " << want.size() << " expected";
        return STEP_SUMS;
    }
    for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
        auto it = want.find(keys[q]);
        if (it == want.end() ||
            !lookup_test::SameBytes(&values[q * kDim], it->second.data(), kDim * sizeof(float))) {
            ADD_FAILURE() << "server " << index << " round " << round << " key " << keys[q];
            return STEP_SUMS;
        }
        want.erase(it);  // each key once
    }
    return 0;
}

inline int Answer(PelkCommRpc &comm, void *handle) {
    void *sent = nullptr;
    if (comm.IsendUpdateResponse(handle, sent) != PELK_OK) {
        return STEP_ANSWER;
    }
    if (sent != nullptr) {
        int32_t done = 0;
        int32_t at = -1;
        PelkStatus completed;
        if (comm.WaitSome(1, &sent, &done, &at, &completed) != PELK_OK || done != 1) {
            return STEP_ANSWER;
        }
    }
    return 0;
}

}  // namespace device_update_shm_test

#endif
