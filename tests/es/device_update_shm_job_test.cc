// The workers' collective lookups and updates over shared memory and RoCE, end to end
// between processes, against parameter servers collocated with them.
#include <gtest/gtest.h>

#include "device_update_shm_world.h"

namespace device_update_shm_test {
namespace {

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
            ret = PairedUpdate(comm, ukeys, rows.data(), tableId, stream);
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
            std::unique_ptr<PelkCommRpc> comm = StartRank(job, 2, me);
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

}  // namespace
}  // namespace device_update_shm_test
