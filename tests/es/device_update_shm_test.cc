// The workers' collective update over shared memory, end to end between processes through
// PelkCommRpc's calls on both sides, with the kernel library's kernels: two workers (ranks 2
// and 3) share a simulated server with the parameter server of id 3 (rank 0) and reach it
// over shared memory; the server of id 9 (rank 1) is on another one and reached over RoCE.
// The send kernel leaves a shared-memory server's keys and summed rows in the workers'
// transfer buffers, which the server copies from its mapping of them.
//
// Every worker runs three updates (CollRemoteUpdate) whose keys repeat inside the worker and
// overlap between the workers, then a paired one (CollRemoteUpdatePaired); each server takes
// each round (CollRecvUpdateRequest) and answers (IsendUpdateResponse).  Every summed row is
// exact on both servers.
//
// A shared-memory server that dies or stops after it took an update ends the worker's stream
// with an error within the link time-out setting.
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
namespace {

using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::RoleTableInfoTag;
using rpc_test::JobRank;
using rpc_test::RoleNode;

// The tag of the running test, taken from its port block: a shared-memory link's segment is
// named by the two ranks and the tag alone, so tests running side by side must not share one.
int32_t g_tag = 0;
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
std::vector<JobRank> Job(const pelk_test::PortBlock &block, uint32_t servers, uint32_t workers) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < servers + workers; ++r) {
        const bool worker = r >= servers;
        job.push_back(JobRank{r, worker ? 0 : static_cast<int>(r),
                              worker ? static_cast<int32_t>(r - servers) : -1,
                              block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

RoleTableInfoTag Roles(const std::vector<JobRank> &job, uint32_t servers) {
    RoleTableInfoTag t;
    for (uint32_t s = 0; s < servers; ++s) {
        t.servers.push_back(RoleNode(kServerIds[s], job[s]));
    }
    for (uint32_t r = servers; r < job.size(); ++r) {
        t.clients.push_back(RoleNode(0, job[r]));
    }
    return t;
}

std::unique_ptr<PelkCommRpc> StartComm(const std::vector<JobRank> &job, uint32_t servers,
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

// Key i of round `round` of worker w (2 or 3): 40 distinct keys, each about twice, half of
// them shared with the other worker.  Rows hold small integers and halves: sums are exact.
uint64_t Key(uint32_t w, int round, uint32_t i) {
    return 500 + (i * 7 + w * 20 + static_cast<uint32_t>(round)) % 40;
}
float Elem(uint32_t w, int round, uint32_t i, uint32_t j) {
    return static_cast<float>((w + 1) * 10 + static_cast<uint32_t>(round) + i % 4) + 0.5F * j;
}

// The caller's unique keys grouped by server at the front of a buffer of kKeys keys, and
// each row's unique key.
void PairKeys(const std::vector<uint64_t> &keys, std::vector<uint64_t> &unique,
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

// One update round of worker `me` on its stream: the stream's result.
PelkResult Update(PelkCommRpc &comm, uint32_t me, int round, void *stream) {
    uint32_t tableId = kTableId;
    std::vector<uint64_t> keys(kKeys);
    std::vector<float> rows(kKeys * kDim);
    for (uint32_t i = 0; i < kKeys; ++i) {
        keys[i] = Key(me, round, i);
        for (uint32_t j = 0; j < kDim; ++j) {
            rows[i * kDim + j] = Elem(me, round, i, j);
        }
    }
    PelkResult ret = PELK_OK;
    if (round == kRounds - 1) {
        std::vector<uint64_t> unique;
        std::vector<int32_t> indices;
        uint64_t uniqued = 0;
        PairKeys(keys, unique, indices, uniqued);
        RimoRemoteOperationParams params;
        params.keyAddr = unique.data();
        params.tableId = &tableId;
        params.value = rows.data();
        params.keyMaxNum = kKeys;
        params.keyNum = kKeys;
        params.valueDim = kDim;
        params.tag = g_tag;
        params.stream = stream;
        params.indices = indices.data();
        params.numUniqued = &uniqued;
        params.maxEmbeddingDim = kDim;
        ret = comm.CollRemoteUpdatePaired(params);
        // The stream reads the paired block and the rows: it must finish before they go.
        const PelkResult synced = pelkStreamSynchronize(stream);
        return ret != PELK_OK ? ret : synced;
    }
    ret = comm.CollRemoteUpdate(g_tag, keys.data(), kKeys, rows.data(), &tableId, 0,
                                kDim * sizeof(float), stream, kDim, kKeys);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// The expected sums of round `round` at the server of dense index `index`, over `workers`.
std::map<uint64_t, std::vector<float>> Sums(const std::vector<uint32_t> &workers, int round,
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
int TakeUpdate(PelkCommRpc &comm, const std::vector<uint32_t> &workers, int round, uint32_t index,
               void *&handle) {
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

int Answer(PelkCommRpc &comm, void *handle) {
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

TEST(DeviceUpdateSharedMemory, SumsAreExactOnAServerOverSharedMemoryAndOneOverRoce) {
    pelk_test::PortBlock block(8);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 2, 2);
    const std::vector<uint32_t> workers = {2, 3};
    const auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            core_testing::SetLinkTimeOut(30);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                orlaInitPartitionMap(65537, 2, kServerIds) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::unique_ptr<PelkCommRpc> comm = StartComm(job, 2, me);
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            int ret = 0;
            if (me >= 2) {
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                for (int round = 0; round < kRounds && ret == 0; ++round) {
                    const PelkResult updated = Update(*comm, me, round, stream);
                    if (updated != PELK_OK) {
                        ADD_FAILURE() << "worker " << me << " round " << round << ": " << updated;
                        ret = STEP_UPDATE;
                    }
                }
                (void)orlaStreamDestroy(stream);
            } else {
                for (int round = 0; round < kRounds && ret == 0; ++round) {
                    void *handle = nullptr;
                    ret = TakeUpdate(*comm, workers, round, me, handle);
                    ret = ret != 0 ? ret : Answer(*comm, handle);
                }
            }
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The collocated job: a parameter server (ranks 0 and 1, ids 3 and 9) and two workers on
// each of two simulated servers (workers 2 and 3 with server 0, 4 and 5 with server 1), so
// every worker reaches one server over shared memory and the other over RoCE, on both the
// lookup tag and the update tag.  The servers keep a table whose rows start as f(key), answer
// lookups from it and add every summed update; each step every worker looks up (plain,
// paired, uniqued paired in turn) and then updates (plain, paired in turn).  Keys repeat
// within a batch and across the workers, and all values are integers: every looked-up row
// equals the reference table after the steps before it.
int32_t g_lookupTag = 0;
constexpr uint32_t kJobKeys = 24;
constexpr uint64_t kJobKeySpace = 48;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kJobSteps = 4;
#else
constexpr int kJobSteps = 12;
#endif

uint64_t JobLookupKey(uint32_t w, int s, uint32_t i) {
    return (i * 5 + w * 3 + static_cast<uint32_t>(s) * 7) % kJobKeySpace;
}
uint64_t JobUpdateKey(uint32_t w, int s, uint32_t i) {
    return (i * 3 + w * 11 + static_cast<uint32_t>(s)) % kJobKeySpace;
}
float JobUpdateElem(uint32_t w, int s, uint32_t i, uint32_t j) {
    return static_cast<float>(static_cast<int>((w + i + j + static_cast<uint32_t>(s)) % 7) - 3);
}

std::vector<uint32_t> JobWorkers() {
    return {2, 3, 4, 5};
}

// The table after the updates of the steps before `steps`.
std::map<uint64_t, std::vector<float>> JobTable(int steps) {
    std::map<uint64_t, std::vector<float>> t;
    for (uint64_t k = 0; k < kJobKeySpace; ++k) {
        for (uint32_t j = 0; j < kDim; ++j) {
            t[k].push_back(static_cast<float>((k * 13 + j * 5) % 1000));
        }
    }
    for (int s = 0; s < steps; ++s) {
        for (uint32_t w : JobWorkers()) {
            for (uint32_t i = 0; i < kJobKeys; ++i) {
                for (uint32_t j = 0; j < kDim; ++j) {
                    t[JobUpdateKey(w, s, i)][j] += JobUpdateElem(w, s, i, j);
                }
            }
        }
    }
    return t;
}

int32_t IndexOf(uint64_t key) {
    int32_t at = -1;
    return orlaGetBatchPsIds(&key, &at, 1) == PELK_OK ? at : -1;
}

// The job's ranks: servers 0 and 1 on simulated servers 0 and 1, workers two by two.
std::vector<JobRank> CollocatedJob(const pelk_test::PortBlock &block) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < 6; ++r) {
        const bool worker = r >= 2;
        job.push_back(JobRank{r, worker ? static_cast<int>((r - 2) / 2) : static_cast<int>(r),
                              worker ? static_cast<int32_t>(r % 2) : -1,
                              block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

int JobServer(PelkCommRpc &comm, uint32_t me) {
    const std::vector<uint32_t> workers = JobWorkers();
    if (comm.PsAssociateWorkers(g_lookupTag, workers.data(), workers.size()) != PELK_OK) {
        return STEP_INIT;
    }
    const int32_t index = static_cast<int32_t>(me);  // ids 3 and 9: dense index = rank
    std::map<uint64_t, std::vector<float>> table = JobTable(0);
    const uint32_t capacity = static_cast<uint32_t>(workers.size()) * kJobKeys;
    std::vector<uint64_t> keys(capacity);
    std::vector<float> rows(static_cast<size_t>(capacity) * kDim);
    for (int s = 0; s < kJobSteps; ++s) {
        // One request of every worker, in turn; one without keys is answered inside.
        for (size_t n = 0; n < workers.size(); ++n) {
            void *handle = nullptr;
            pelk::tagLookupReqStatus status;
            if (comm.CollRecvLookupRequest(keys.data(), capacity, PELK_DATA_TYPE_UINT64,
                                           g_lookupTag, handle, &status, false) != PELK_OK ||
                status.actualCount > capacity) {
                return STEP_RECV;
            }
            if (status.actualCount == 0) {
                continue;
            }
            for (uint32_t i = 0; i < status.actualCount; ++i) {
                if (IndexOf(keys[i]) != index || table.count(keys[i]) == 0) {
                    ADD_FAILURE() << "server " << me << " asked for key " << keys[i];
                    return STEP_RECV;
                }
                std::copy(table[keys[i]].begin(), table[keys[i]].end(), rows.begin() + i * kDim);
            }
            void *sent = nullptr;
            if (comm.IsendLookupResponse(rows.data(), status.actualCount * kDim,
                                         PELK_DATA_TYPE_FLOAT32, handle, sent) != PELK_OK) {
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
        }
        void *handle = nullptr;
        pelk::tagUpdateReqStatus status;
        if (comm.CollRecvUpdateRequest(keys.data(), static_cast<int32_t>(capacity),
                                       PELK_DATA_TYPE_UINT64, rows.data(),
                                       static_cast<int32_t>(capacity * kDim),
                                       PELK_DATA_TYPE_FLOAT32, g_tag, handle, &status) != PELK_OK ||
            status.actualKeyCount > capacity ||
            status.actualValueCount != status.actualKeyCount * kDim) {
            return STEP_RECV;
        }
        // Added before the answer: the workers' next lookups see it.
        for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
            if (IndexOf(keys[q]) != index || table.count(keys[q]) == 0) {
                ADD_FAILURE() << "server " << me << " updated key " << keys[q];
                return STEP_SUMS;
            }
            for (uint32_t j = 0; j < kDim; ++j) {
                table[keys[q]][j] += rows[q * kDim + j];
            }
        }
        const int ret = Answer(comm, handle);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int JobWorker(PelkCommRpc &comm, uint32_t me, void *stream) {
    uint32_t tableId = kTableId;
    for (int s = 0; s < kJobSteps; ++s) {
        std::vector<uint64_t> keys(kJobKeys);
        for (uint32_t i = 0; i < kJobKeys; ++i) {
            keys[i] = JobLookupKey(me, s, i);
        }
        std::vector<float> out((kJobKeys + 1) * kDim, -7.0F);  // one guard row
        PelkResult ret = PELK_OK;
        if (s % 3 == 0) {
            ret = comm.CollRemoteLookup(g_lookupTag, keys.data(), kJobKeys, out.data(), &tableId, 0,
                                        kDim * sizeof(float), stream, 0, kDim, kJobKeys);
        } else {
            std::vector<uint64_t> unique;
            std::vector<int32_t> indices;
            uint64_t uniqued = 0;
            PairKeys(keys, unique, indices, uniqued);
            uint64_t keyNumInput = kJobKeys;
            RimoRemoteOperationParams p;
            p.keyAddr = unique.data();
            p.tableId = &tableId;
            p.value = out.data();
            p.keyMaxNum = kJobKeys;
            p.keyNum = kJobKeys;
            p.valueDim = kDim;
            p.tag = g_lookupTag;
            p.stream = stream;
            p.indices = indices.data();
            p.numUniqued = &uniqued;
            p.keyNumInput = &keyNumInput;
            p.uniqueIndices = indices.data();
            p.maxEmbeddingDim = kDim;
            p.uniqued = s % 3 == 2 ? 1 : 0;
            ret =
                s % 3 == 1 ? comm.CollRemoteLookupPaired(p) : comm.CollRemoteLookupUniquedPaired(p);
            if (ret == PELK_OK) {
                ret = pelkStreamSynchronize(stream);  // before the paired block goes
            }
        }
        if (ret == PELK_OK) {
            ret = pelkStreamSynchronize(stream);
        }
        if (ret != PELK_OK) {
            ADD_FAILURE() << "worker " << me << " step " << s << " lookup: " << ret;
            return STEP_UPDATE;
        }
        const auto want = JobTable(s);
        for (uint32_t i = 0; i < kJobKeys; ++i) {
            const std::vector<float> &row = want.at(keys[i]);
            if (!std::equal(row.begin(), row.end(), out.begin() + i * kDim)) {
                ADD_FAILURE() << "worker " << me << " step " << s << " key " << keys[i];
                return STEP_SUMS;
            }
        }
        if (out[kJobKeys * kDim] != -7.0F) {
            ADD_FAILURE() << "worker " << me << " step " << s << ": a row past the keys";
            return STEP_SUMS;
        }
        std::vector<uint64_t> ukeys(kJobKeys);
        std::vector<float> rows(kJobKeys * kDim);
        for (uint32_t i = 0; i < kJobKeys; ++i) {
            ukeys[i] = JobUpdateKey(me, s, i);
            for (uint32_t j = 0; j < kDim; ++j) {
                rows[i * kDim + j] = JobUpdateElem(me, s, i, j);
            }
        }
        if (s % 2 == 0) {
            ret = comm.CollRemoteUpdate(g_tag, ukeys.data(), kJobKeys, rows.data(), &tableId, 0,
                                        kDim * sizeof(float), stream, kDim, kJobKeys);
        } else {
            std::vector<uint64_t> unique;
            std::vector<int32_t> indices;
            uint64_t uniqued = 0;
            PairKeys(ukeys, unique, indices, uniqued);
            RimoRemoteOperationParams p;
            p.keyAddr = unique.data();
            p.tableId = &tableId;
            p.value = rows.data();
            p.keyMaxNum = kJobKeys;
            p.keyNum = kJobKeys;
            p.valueDim = kDim;
            p.tag = g_tag;
            p.stream = stream;
            p.indices = indices.data();
            p.numUniqued = &uniqued;
            p.maxEmbeddingDim = kDim;
            ret = comm.CollRemoteUpdatePaired(p);
            if (ret == PELK_OK) {
                ret = pelkStreamSynchronize(stream);  // before the paired block goes
            }
        }
        if (ret == PELK_OK) {
            ret = pelkStreamSynchronize(stream);
        }
        if (ret != PELK_OK) {
            ADD_FAILURE() << "worker " << me << " step " << s << " update: " << ret;
            return STEP_UPDATE;
        }
    }
    return 0;
}

TEST(DeviceUpdateSharedMemory, CollocatedServersAnswerFromTablesThatEveryUpdateChanges) {
    pelk_test::PortBlock block(12);
    g_tag = block.Base();
    g_lookupTag = block.Port(10);
    const std::vector<JobRank> job = CollocatedJob(block);
    // Every update of the job reaches both servers: each server takes one per step.
    ASSERT_EQ(orlaInitPartitionMap(65537, 2, kServerIds), PELK_OK);
    for (int s = 0; s < kJobSteps; ++s) {
        bool reached[2] = {false, false};
        for (uint32_t w : JobWorkers()) {
            for (uint32_t i = 0; i < kJobKeys; ++i) {
                uint64_t key = JobUpdateKey(w, s, i);
                int32_t at = -1;
                ASSERT_EQ(orlaGetBatchPsIds(&key, &at, 1), PELK_OK);
                reached[at] = true;
            }
        }
        ASSERT_TRUE(reached[0] && reached[1]) << "step " << s;
    }
    const auto results = pelk_test::RunRanksAsProcesses(
        6,
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            core_testing::SetLinkTimeOut(30);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                orlaInitPartitionMap(65537, 2, kServerIds) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::unique_ptr<PelkCommRpc> comm = StartComm(job, 2, me);
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            int ret = 0;
            if (me >= 2) {
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                ret = JobWorker(*comm, me, stream);
                (void)orlaStreamDestroy(stream);
            } else {
                ret = JobServer(*comm, me);
            }
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The road on one link, between a worker (rank 0) and a server (rank 1) of one simulated
// server: what each end checks of a message sent in place.
constexpr uint64_t kKeyBytes = 4096;
constexpr uint64_t kValueBytes = 8192;
constexpr int32_t kByeTag = 99;

std::unique_ptr<pelk::TransportShmEvent> MakeLink(uint32_t me, const pelk_test::PortBlock &ports,
                                                  const pelk::DeviceMem &keys,
                                                  const pelk::DeviceMem &values) {
    pelk::LinkSpec s;
    s.tag = std::to_string(g_tag);
    s.localIp = pelk::PelkIpAddress(pelk_test::ServerAddress(0));
    s.remoteIp = s.localIp;
    s.localPort = ports.Port(1 + static_cast<int>(me));
    s.remotePort = ports.Port(2 - static_cast<int>(me));
    s.localRank = me;
    s.remoteRank = 1 - me;
    s.timeOutMs = 30000;
    auto link = std::make_unique<pelk::TransportShmEvent>(s);
    pelk::TransportShmEventMember member;
    member.peerRank = 1 - me;
    member.tag = g_tag;
    member.buffers[0] = keys;
    member.buffers[1] = values;
    return link->Init(member) == PELK_OK ? std::move(link) : nullptr;
}

pelk::PelkTransferDesc Bytes(const uint8_t *at, uint64_t bytes) {
    pelk::PelkTransferDesc d;
    d.buffer = reinterpret_cast<uint64_t>(at);
    d.count = bytes;
    d.dataType = PELK_DATA_TYPE_INT8;
    d.tableId = kTableId;
    return d;
}

// The slices the worker sends: 10 keys from key 3 on, and their rows of 16 bytes.
constexpr uint64_t kSliceKeys = 10;
constexpr uint64_t kFirstKey = 3;
constexpr uint64_t kRowBytes = 16;

int InPlaceWorker(const pelk_test::PortBlock &ports) {
    pelk::DeviceMem keys = pelk::DeviceMem::alloc(kKeyBytes);
    pelk::DeviceMem values = pelk::DeviceMem::alloc(kValueBytes);
    auto *k = static_cast<uint8_t *>(keys.ptr());
    auto *v = static_cast<uint8_t *>(values.ptr());
    for (uint64_t i = 0; i < kKeyBytes; ++i) {
        k[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint64_t i = 0; i < kValueBytes; ++i) {
        v[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    auto link = MakeLink(0, ports, keys, values);
    if (link == nullptr) {
        return 2;
    }
    const uint64_t keyMem = reinterpret_cast<uint64_t>(k);
    const auto keySlice = Bytes(k + kFirstKey * 8, kSliceKeys * 8);
    const auto rowSlice = Bytes(v + kFirstKey * kRowBytes, kSliceKeys * kRowBytes);
    auto send = [&](const pelk::PelkTransferDesc &a, const pelk::PelkTransferDesc &b,
                    uint64_t mem = 0) {
        return pelk::TransportShmEvent::SendUpdateFromDevice(g_tag, 1, mem == 0 ? keyMem : mem, a,
                                                             b, rowSlice.buffer);
    };
    // The sender's checks: nothing leaves.
    EXPECT_EQ(send(Bytes(k + kKeyBytes - 8, 16), rowSlice), PELK_E_BAD_PARAM);  // past the keys
    EXPECT_EQ(send(keySlice, Bytes(k, 16)), PELK_E_BAD_PARAM);  // rows not in the value buffer
    EXPECT_EQ(send(keySlice, rowSlice, keyMem + 8), PELK_E_MISSING);  // no such link
    EXPECT_EQ(send(keySlice, rowSlice), PELK_OK);
    // A garbled peer: an envelope in place naming bytes past the value buffer, and one in
    // place that brings bytes of its own; the server drops both.
    pelk::PelkEnvelopeDef env;
    env.state = 2;
    env.desc = Bytes(v + kValueBytes - 8, 16);
    env.ends.srcRank = 0;
    env.ends.srcTag = g_tag;
    env.ends.dstRank = 1;
    env.ends.dstTag = g_tag;
    EXPECT_EQ(link->Send(g_tag, nullptr, 0, &env, sizeof(env)), PELK_OK);
    env.desc = Bytes(v, 16);
    EXPECT_EQ(link->Send(g_tag, v, 16, &env, sizeof(env)), PELK_OK);
    EXPECT_EQ(send(keySlice, Bytes(v, 0)), PELK_OK);  // and an empty row slice
    // The server's answer signals the completion notify.
    pelk::LocalIpcNotify *done = nullptr;
    EXPECT_EQ(link->GetLocalNotify(done), PELK_OK);
    pelk::Stream now;
    EXPECT_EQ(done->Wait(now, nullptr, -1, 30), PELK_OK);
    lookup_test::Msg bye;
    EXPECT_EQ(lookup_test::RecvAny(*link, bye), PELK_OK);
    (void)link->DeInit();
    return 0;
}

// Receives the next message in place into a buffer of `capacity` bytes: its bytes.
std::vector<uint8_t> ReceiveInPlace(pelk::TransportHeterog &link, uint64_t bytes) {
    pelk::PelkMessageInfoDef *msg = nullptr;
    pelk::PelkStatus st;
    for (int flag = 0; flag == 0;) {
        bool any = true;
        pelk::PelkEndPoints ends;
        EXPECT_EQ(link.Improbe(ends, flag, msg, st, any), PELK_OK);
    }
    EXPECT_EQ(st.count, bytes);
    std::vector<uint8_t> out(bytes + 1, 0xEE);  // one guard byte
    pelk::PelkTransferDesc d;
    d.dstBuffer = reinterpret_cast<uint64_t>(out.data());
    d.dataType = PELK_DATA_TYPE_INT8;
    pelk::PelkRequestInfo *req = nullptr;
    if (bytes > 0) {  // one byte short: refused, the message stays probed
        d.count = bytes - 1;
        EXPECT_EQ(link.Imrecv(d, msg, req), PELK_E_BAD_PARAM);
    }
    d.count = bytes;
    EXPECT_EQ(link.Imrecv(d, msg, req), PELK_OK);
    EXPECT_EQ(lookup_test::WaitReq(link, req), PELK_OK);
    EXPECT_EQ(out[bytes], 0xEE);
    out.resize(bytes);
    return out;
}

int InPlaceServer(const pelk_test::PortBlock &ports) {
    auto link = MakeLink(1, ports, pelk::DeviceMem(), pelk::DeviceMem());
    if (link == nullptr) {
        return 2;
    }
    std::vector<pelk::DeviceMem> views;
    EXPECT_EQ(link->GetScratchMem(views), PELK_OK);
    if (views.size() != 2) {
        return 3;
    }
    auto want = [](uint64_t from, uint64_t bytes, uint32_t mul, uint32_t add) {
        std::vector<uint8_t> b(bytes);
        for (uint64_t i = 0; i < bytes; ++i) {
            b[i] = static_cast<uint8_t>((from + i) * mul + add);
        }
        return b;
    };
    const auto keys = want(kFirstKey * 8, kSliceKeys * 8, 7, 0);
    const auto rows = want(kFirstKey * kRowBytes, kSliceKeys * kRowBytes, 13, 1);
    EXPECT_EQ(ReceiveInPlace(*link, keys.size()), keys);
    EXPECT_EQ(ReceiveInPlace(*link, rows.size()), rows);
    lookup_test::Msg dropped;
    EXPECT_EQ(lookup_test::RecvAny(*link, dropped), PELK_E_BAD_PARAM);
    EXPECT_EQ(lookup_test::RecvAny(*link, dropped), PELK_E_BAD_PARAM);
    EXPECT_EQ(ReceiveInPlace(*link, keys.size()), keys);
    EXPECT_TRUE(ReceiveInPlace(*link, 0).empty());
    // The answer names a byte of one of the worker's buffers; one of this process is refused.
    pelk::PelkEndPoints ends;
    ends.srcRank = 1;
    ends.srcTag = g_tag;
    ends.dstRank = 0;
    ends.dstTag = g_tag;
    uint8_t own = 0;
    pelk::PelkRequestInfo *req = nullptr;
    EXPECT_EQ(link->IsendInPlace(Bytes(&own, 1), ends, req), PELK_E_BAD_PARAM);
    EXPECT_EQ(link->IsendInPlace(Bytes(static_cast<const uint8_t *>(views[0].ptr()), 1), ends, req),
              PELK_OK);
    EXPECT_EQ(lookup_test::WaitReq(*link, req), PELK_OK);
    const uint64_t bye = 0;
    EXPECT_EQ(lookup_test::SendMsg(*link, kByeTag, 1, 0, &bye, 1, PELK_DATA_TYPE_INT64), PELK_OK);
    lookup_test::Msg none;
    (void)lookup_test::RecvAny(*link, none);  // until the worker closed the link
    (void)link->DeInit();
    return 0;
}

TEST(DeviceUpdateSharedMemory, BothEndsCheckWhatIsSentInPlace) {
    pelk_test::PortBlock ports(4);
    g_tag = ports.Base();
    const auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return rank == 0 ? InPlaceWorker(ports) : InPlaceServer(ports); },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The failure tests: one server (rank 0) and one worker (rank 1) on one simulated server.
// After a first round served, the worker lowers the link time-out setting to the bound and
// the server takes the second round, then dies or stops.  The page shares the server's pid.
enum class Fate { DIE, STOP };
constexpr int32_t kWaitBoundS = 2;

class DeviceUpdateSharedMemoryFailure : public ::testing::TestWithParam<Fate> {};

TEST_P(DeviceUpdateSharedMemoryFailure, AServerGoneMidUpdateFailsTheStreamWithinTheLinkTimeOut) {
    const Fate fate = GetParam();
    pelk_test::PortBlock block(4);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 1, 1);
    void *page = mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *serverPid = new (page) std::atomic<pid_t>(0);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            core_testing::SetLinkTimeOut(30);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                orlaInitPartitionMap(65537, 1, kServerIds) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::unique_ptr<PelkCommRpc> comm = StartComm(job, 1, static_cast<uint32_t>(rank));
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            if (rank == 0) {
                void *handle = nullptr;
                int ret = TakeUpdate(*comm, {1}, 0, 0, handle);
                ret = ret != 0 ? ret : Answer(*comm, handle);
                ret = ret != 0 ? ret : TakeUpdate(*comm, {1}, 1, 0, handle);
                if (ret != 0) {
                    return ret;
                }
                serverPid->store(getpid());
                raise(fate == Fate::DIE ? SIGKILL : SIGSTOP);
                return static_cast<int>(STEP_FAILED);  // not reached: the worker ends it
            }
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            if (Update(*comm, 1, 0, stream) != PELK_OK) {
                return static_cast<int>(STEP_UPDATE);
            }
            core_testing::SetLinkTimeOut(kWaitBoundS);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_NE(Update(*comm, 1, 1, stream), PELK_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::seconds(kWaitBoundS + 20));
            (void)orlaStreamDestroy(stream);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (serverPid->load() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (serverPid->load() == 0) {
                return static_cast<int>(STEP_FAILED);
            }
            (void)kill(serverPid->load(), SIGKILL);
            return 0;
        },
        std::chrono::seconds(120));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].exitCode, 0);
    EXPECT_EQ(results[0].signal, SIGKILL);
    EXPECT_FALSE(results[0].timedOut);
    munmap(page, sizeof(std::atomic<pid_t>));
}

INSTANTIATE_TEST_SUITE_P(Fates, DeviceUpdateSharedMemoryFailure,
                         ::testing::Values(Fate::DIE, Fate::STOP),
                         [](const ::testing::TestParamInfo<Fate> &info) {
                             return info.param == Fate::DIE ? std::string("Killed")
                                                            : std::string("Stopped");
                         });

// The service cancel: one server (rank 0) and one worker (rank 1) on one simulated server.
// The server serves a first round, cancels the second one (and, in one case, answers it as
// well afterwards) and serves a third one, whose answer it holds back for a while.  The
// cancelled update answers 4 well within the link time-out; the third is served exactly and
// waits for its own answer, not for one left over from the cancelled round.
enum class CancelCase { CANCEL, CANCEL_THEN_ANSWER };
constexpr auto kHeldAnswer = std::chrono::milliseconds(300);

class DeviceUpdateSharedMemoryCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(DeviceUpdateSharedMemoryCancel, ACancelledUpdateAnswersFourAndTheNextOneIsServed) {
    const CancelCase what = GetParam();
    pelk_test::PortBlock block(4);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 1, 1);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            core_testing::SetLinkTimeOut(30);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                orlaInitPartitionMap(65537, 1, kServerIds) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            std::unique_ptr<PelkCommRpc> comm = StartComm(job, 1, static_cast<uint32_t>(rank));
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            int ret = 0;
            if (rank == 0) {
                for (int round = 0; round < 3 && ret == 0; ++round) {
                    void *handle = nullptr;
                    ret = TakeUpdate(*comm, {1}, round, 0, handle);
                    if (ret != 0) {
                        break;
                    }
                    if (round == 1) {
                        if (comm->ServiceCancel(handle) != PELK_OK) {
                            return static_cast<int>(STEP_FAILED);
                        }
                        if (what == CancelCase::CANCEL) {
                            continue;
                        }
                    }
                    if (round == 2) {
                        std::this_thread::sleep_for(kHeldAnswer);
                    }
                    ret = Answer(*comm, handle);
                }
            } else {
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                EXPECT_EQ(Update(*comm, 1, 0, stream), PELK_OK);
                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(Update(*comm, 1, 1, stream), PELK_E_INNER);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
                // A late answer of the cancelled round has landed by now.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                start = std::chrono::steady_clock::now();
                EXPECT_EQ(Update(*comm, 1, 2, stream), PELK_OK);
                EXPECT_GE(std::chrono::steady_clock::now() - start, kHeldAnswer);
                (void)orlaStreamDestroy(stream);
                ret = ::testing::Test::HasFailure() ? static_cast<int>(STEP_UPDATE) : 0;
            }
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceUpdateSharedMemoryCancel,
                         ::testing::Values(CancelCase::CANCEL, CancelCase::CANCEL_THEN_ANSWER),
                         [](const ::testing::TestParamInfo<CancelCase> &info) {
                             return info.param == CancelCase::CANCEL
                                        ? std::string("CancelOnly")
                                        : std::string("CancelThenAnswer");
                         });

}  // namespace
}  // namespace device_update_shm_test
