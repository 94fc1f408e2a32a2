// An embedding-service job as a user writes it: its own processes, and only the exported
// headers of this library (include/pelk), the device runtime's streams, devices and key
// partition, and the core library's RimoDestroy, which ends the world.  Two parameter
// servers and three workers run four steps whose batch sizes change as training's do
// (1000, 3000, 0, 17 keys; smaller under the thread sanitizer), on every road:
//   - shared memory: device-rank workers on the servers' simulated server;
//   - RoCE: device-rank workers on another simulated server, through their device NICs;
//   - TCP: host-rank workers on another simulated server (lookups only).
// The workers' key counts are uneven (a third, two thirds and all of the batch), one
// worker has no keys at each step, and every key is a multiple of 2^20.
//
// A server serves each tag on a thread of its own, in a loop that ends when the tag is
// stopped (PelkAbortSelf): a request without keys is answered inside whichever receive
// runs, so no server has to know which worker sends nothing.  A server's update buffers
// hold exactly the rows of the step's update summed by key, the size the receive's
// contract names, though the workers share keys and each sends them.  On the device roads each
// worker pushes an update (RimoCollRemoteUpdate) and then looks up its keys twice
// (RimoCollRemoteLookup, and RimoRemoteLookup, which takes the collective road where a server
// shares the worker's host and the asynchronous road otherwise); every row must equal the test's
// reference of the table after the updates of the steps so far.  Before its first step every worker
// also asks for lookups and updates of 2^31 and more keys, which must be refused with 1
// before anything moves.
//
// RunJob(spec) runs one job; JobHooks::afterStep runs in a worker after each of its steps,
// where a test can stall or end a worker (SIGSTOP, SIGKILL) and see what the others get.
#ifndef PELK_TESTS_API_ES_BLACKBOX_JOB_H
#define PELK_TESTS_API_ES_BLACKBOX_JOB_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rimo_group.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"
#include "runtime/orla_device_ctx.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace es_blackbox {

enum class Road { SHM, ROCE, TCP };

inline const char *RoadName(Road r) {
    return r == Road::SHM ? "shared memory" : r == Road::ROCE ? "RoCE" : "TCP";
}

constexpr int kServers = 2;
constexpr int kWorkers = 3;
constexpr int kRanks = kServers + kWorkers;
constexpr uint32_t kDim = 8;
constexpr uint32_t kTableId = 5;
#if defined(__SANITIZE_THREAD__)
// The same shapes, smaller: every process runs many times slower.
inline const std::vector<uint32_t> kBatches = {100, 300, 0, 17};
constexpr uint32_t kMaxBatch = 300;
#else
inline const std::vector<uint32_t> kBatches = {1000, 3000, 0, 17};
constexpr uint32_t kMaxBatch = 3000;
#endif
constexpr uint32_t kPartitions = 65537;  // the client/server start-up's partition of the ids
constexpr int kLinkTimeOut = 30;

enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_SERVE_LOOKUP = 13,
    STEP_SERVE_UPDATE = 14,
    STEP_SERVE_ASYNC = 15,
    STEP_UPDATE = 16,
    STEP_LOOKUP = 17,
    STEP_ROWS = 18,
    STEP_REFUSAL = 19,
    STEP_STOP = 20,
};

inline bool IsServer(int rank) {
    return rank < kServers;
}
inline uint32_t WorkerIndex(int rank) {
    return static_cast<uint32_t>(rank - kServers);
}

// Worker w's key count at step s: uneven shares of the batch, none for worker s % kWorkers.
inline uint32_t KeyCount(uint32_t w, int s) {
    if (w == static_cast<uint32_t>(s) % kWorkers) {
        return 0;
    }
    return kBatches[static_cast<size_t>(s)] * (w + 1) / kWorkers;
}

// Key i of worker w's batch at step s (salt tells the update's keys from the lookup's):
// multiples of 2^20, a quarter of them repeated within the batch, shared by the workers.
inline uint64_t Key(uint32_t w, int s, uint32_t i, uint32_t salt) {
    const uint32_t batch = std::max<uint32_t>(kBatches[static_cast<size_t>(s)], 1);
    const uint32_t j = i % 4 == 3 ? i / 2 : i;
    const uint64_t x = (j * 7ULL + w * 5ULL + static_cast<uint64_t>(s) * 3 + salt) % batch;
    return (x + 1) << 20;
}
inline std::vector<uint64_t> Keys(uint32_t w, int s, uint32_t salt) {
    std::vector<uint64_t> keys(KeyCount(w, s));
    for (uint32_t i = 0; i < keys.size(); ++i) {
        keys[i] = Key(w, s, i, salt);
    }
    return keys;
}
constexpr uint32_t kUpdateSalt = 1;
constexpr uint32_t kLookupSalt = 0;

inline float InitialElem(uint64_t key, uint32_t j) {
    return static_cast<float>(((key >> 20) * 13 + j * 5) % 1000);
}
inline float UpdateElem(uint32_t w, int s, uint32_t i, uint32_t j) {
    return static_cast<float>(static_cast<int>((w + i + j + static_cast<uint32_t>(s)) % 7) - 3);
}

// The rows of a table: a key's row starts as InitialElem when first asked for.
class Table {
public:
    const std::vector<float> &Row(uint64_t key) {
        auto it = rows_.find(key);
        if (it == rows_.end()) {
            std::vector<float> row(kDim);
            for (uint32_t j = 0; j < kDim; ++j) {
                row[j] = InitialElem(key, j);
            }
            it = rows_.emplace(key, row).first;
        }
        return it->second;
    }
    void Add(uint64_t key, const float *sum) {
        (void)Row(key);
        std::vector<float> &row = rows_[key];
        for (uint32_t j = 0; j < kDim; ++j) {
            row[j] += sum[j];
        }
    }

private:
    std::map<uint64_t, std::vector<float>> rows_;
};

// Every worker's update of step s applied to the table.
inline void ApplyStep(Table &t, int s) {
    for (uint32_t w = 0; w < kWorkers; ++w) {
        const std::vector<uint64_t> keys = Keys(w, s, kUpdateSalt);
        for (uint32_t i = 0; i < keys.size(); ++i) {
            float row[kDim];
            for (uint32_t j = 0; j < kDim; ++j) {
                row[j] = UpdateElem(w, s, i, j);
            }
            t.Add(keys[i], row);
        }
    }
}

inline int32_t ServerOf(uint64_t key) {
    int32_t at = -1;
    return orlaGetBatchPsIds(&key, &at, 1) == PELK_OK ? at : -1;
}

// The rows a server's update receive of step s holds: the step's keys of that server,
// summed by key.
inline uint32_t SummedRows(int server, int s) {
    std::set<uint64_t> keys;
    for (uint32_t w = 0; w < kWorkers; ++w) {
        for (uint64_t k : Keys(w, s, kUpdateSalt)) {
            if (ServerOf(k) == server) {
                keys.insert(k);
            }
        }
    }
    return static_cast<uint32_t>(keys.size());
}

// Lookups with keys that reach `server` on one lookup tag over the job.
inline uint32_t LookupsWithKeys(int server, int steps) {
    uint32_t n = 0;
    for (int s = 0; s < steps; ++s) {
        for (uint32_t w = 0; w < kWorkers; ++w) {
            const std::vector<uint64_t> keys = Keys(w, s, kLookupSalt);
            n += std::any_of(keys.begin(), keys.end(),
                             [&](uint64_t k) { return ServerOf(k) == server; })
                     ? 1
                     : 0;
        }
    }
    return n;
}

// What the processes of one job share: the parent maps it before it forks.
struct Shared {
    std::atomic<int> workersDone{0};
    std::atomic<int> serversDone{0};
    std::atomic<uint32_t> asyncRequests[kServers] = {};
};

// Hooks a test can hang on a job.
struct JobHooks {
    // Runs in worker w after its step s succeeded.
    std::function<void(uint32_t w, int s)> afterStep;
};

struct JobSpec {
    Road road = Road::SHM;
    int steps = static_cast<int>(kBatches.size());
    int linkTimeOut = kLinkTimeOut;
    JobHooks hooks;
};

// Tags of the job: update, collective lookup, RimoRemoteLookup's road.
struct Tags {
    int32_t update = 0;
    int32_t lookup = 0;
    int32_t remote = 0;
};

// Simulated server of a rank: everyone on the first on the shared-memory road; the
// workers on the second otherwise.
inline int HostOf(Road road, int rank) {
    return IsServer(rank) || road == Road::SHM ? 0 : 1;
}

inline std::string RankTable(Road road, int base) {
    const bool device = road != Road::TCP;
    const int hosts = road == Road::SHM ? 1 : 2;
    std::string t = std::string("{\"version\": \"1.0\", \"status\": \"completed\", ") +
                    "\"deploy_mode\": " + (device ? "1" : "0") +
                    ", \"server_count\": " + std::to_string(hosts) + ", \"server_list\": [";
    for (int h = 0; h < hosts; ++h) {
        const std::string ip = pelk_test::ServerAddress(h);
        t += std::string(h == 0 ? "" : ", ") + "{\"server_id\": \"" + ip + "\", \"host_ip\": \"" +
             ip + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < kRanks; ++r) {
            if (HostOf(road, r) != h) {
                continue;
            }
            t += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                 ", \"device_port\": " + std::to_string(base + r);
            if (device) {
                t += ", \"host_port\": " + std::to_string(base + 16 + r);
                if (!IsServer(r)) {
                    t += ", \"device_id\": " + std::to_string(WorkerIndex(r));
                }
                t += ", \"device_ip\": \"" + ip + "\"";
            }
            t += "}";
            first = false;
        }
        t += "]}";
    }
    return t + "]}";
}

inline std::string RoleTable(Road road, int base) {
    std::string servers;
    std::string workers;
    for (int r = 0; r < kRanks; ++r) {
        const std::string node = "\"ip\": \"" + pelk_test::ServerAddress(HostOf(road, r)) +
                                 "\", \"port\": " + std::to_string(base + r) + "}";
        if (IsServer(r)) {
            servers += std::string(servers.empty() ? "{" : ", {") + "\"id\": " + std::to_string(r) +
                       ", " + node;
        } else {
            workers += std::string(workers.empty() ? "{" : ", {") + node;
        }
    }
    return "{\"server_list\": [" + servers + "], \"worker_list\": [" + workers + "]}";
}

inline pelk_test::ChildEnv RoadEnv(Road road, int linkTimeOut) {
    pelk_test::ChildEnv env = {{"PELK_CONNECT_TIMEOUT", std::to_string(linkTimeOut)},
                               {"PELK_LOG_LEVEL", "3"}};
    if (road == Road::ROCE) {
        env.push_back({"PELK_PROTOCOL_TYPE", "RDMA"});
    }
    return env;
}

// Settings that differ between servers and workers.
inline void SetRankEnv(Road road, int rank) {
    if (IsServer(rank)) {
        if (road != Road::SHM) {
            setenv("PELK_GENERAL_SERVER", "1", 1);  // no worker shares the servers' host
        }
        if (road != Road::TCP) {
            setenv("PELK_REMOTE_IS_VOX", "1", 1);
        }
    } else if (road != Road::TCP) {
        setenv("PELK_HOST_USE_DEV_NIC", "1", 1);
    }
}

inline pelk::PelkCommRpc *Handle(pelk::PelkCommBase *comm) {
    // A communicator handle is the address of the communicator's PelkCommBase part.
    return reinterpret_cast<pelk::PelkCommRpc *>(comm);
}

inline bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    pelk::PelkStatus status;
    return PelkWaitSome(1, &sent, &done, &index, &status) == PELK_OK && done == 1;
}

struct Server {
    int rank = 0;
    pelk::PelkCommBase *comm = nullptr;
    std::mutex mutex;
    Table table;  // guarded by mutex

    int Bind(int32_t tag) {
        std::vector<uint32_t> workers;
        for (int r = kServers; r < kRanks; ++r) {
            workers.push_back(static_cast<uint32_t>(r));
        }
        if (PelkPsAssociateWorkers(comm, tag, workers.data(), workers.size()) != PELK_OK) {
            fprintf(stderr, "server %d: binding tag %d failed\n", rank, tag);
            return STEP_BIND;
        }
        return 0;
    }

    // Fills rows[0 .. n) from the table.
    void Answer(const uint64_t *keys, uint32_t n, std::vector<float> &rows) {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t i = 0; i < n; ++i) {
            const std::vector<float> &row = table.Row(keys[i]);
            std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(i) * kDim);
        }
    }

    // The update tag: one summed update of each step whose keys reach this server, into
    // buffers of exactly its rows; then a receive that only the stop ends.
    int ServeUpdates(int32_t tag, int steps) {
        int ret = Bind(tag);
        for (int s = 0; s < steps && ret == 0; ++s) {
            const uint32_t rows = SummedRows(rank, s);
            if (rows == 0) {
                continue;
            }
            std::vector<uint64_t> keys(rows);
            std::vector<float> values(static_cast<size_t>(rows) * kDim);
            void *handle = nullptr;
            pelk::tagUpdateReqStatus st;
            const PelkResult got = TavsCollRecvUpdateRequest(
                keys.data(), static_cast<int32_t>(rows), PELK_DATA_TYPE_UINT64, values.data(),
                static_cast<int32_t>(values.size()), PELK_DATA_TYPE_FLOAT32, tag, &handle,
                Handle(comm), &st);
            if (got != PELK_OK || st.actualKeyCount != rows || st.actualValueCount != rows * kDim ||
                st.tableId != kTableId) {
                fprintf(stderr, "server %d step %d: update receive %d, %u keys of %u\n", rank, s,
                        got, st.actualKeyCount, rows);
                return STEP_SERVE_UPDATE;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (uint32_t q = 0; q < rows; ++q) {
                    if (ServerOf(keys[q]) != rank) {
                        fprintf(stderr, "server %d: update of a key of another server\n", rank);
                        return STEP_SERVE_UPDATE;
                    }
                    table.Add(keys[q], values.data() + static_cast<size_t>(q) * kDim);
                }
            }
            void *sent = nullptr;
            if (TavsIsendUpdateResponse(handle, Handle(comm), &sent) != PELK_OK ||
                !WaitSent(sent)) {
                return STEP_SERVE_UPDATE;
            }
        }
        return ret != 0 ? ret : AwaitStop(tag, true);
    }

    // A receive that only the stop may end: it answers the requests without keys that
    // come after the last one with keys.
    int AwaitStop(int32_t tag, bool update) {
        std::vector<uint64_t> keys(kMaxBatch);
        std::vector<float> values(static_cast<size_t>(kMaxBatch) * kDim);
        void *handle = nullptr;
        PelkResult got = PELK_OK;
        if (update) {
            pelk::tagUpdateReqStatus st;
            got = TavsCollRecvUpdateRequest(
                keys.data(), static_cast<int32_t>(kMaxBatch), PELK_DATA_TYPE_UINT64, values.data(),
                static_cast<int32_t>(values.size()), PELK_DATA_TYPE_FLOAT32, tag, &handle,
                Handle(comm), &st);
        } else {
            pelk::tagLookupReqStatus st;
            got = TavsCollRecvLookupRequest(keys.data(), kMaxBatch, PELK_DATA_TYPE_UINT64, tag,
                                            &handle, Handle(comm), &st);
        }
        if (got != PELK_E_RETRY) {
            fprintf(stderr, "server %d tag %d: a request past the job's (%d)\n", rank, tag, got);
            return STEP_STOP;
        }
        return 0;
    }

    // A collective lookup tag: `expected` requests with keys, then the stop.
    int ServeLookups(int32_t tag, uint32_t expected) {
        int ret = Bind(tag);
        std::vector<uint64_t> keys(kMaxBatch);
        std::vector<float> rows(static_cast<size_t>(kMaxBatch) * kDim);
        for (uint32_t n = 0; n < expected && ret == 0; ++n) {
            void *handle = nullptr;
            pelk::tagLookupReqStatus st;
            const PelkResult got = TavsCollRecvLookupRequest(
                keys.data(), kMaxBatch, PELK_DATA_TYPE_UINT64, tag, &handle, Handle(comm), &st);
            if (got != PELK_OK || st.actualCount == 0 || st.actualCount > kMaxBatch ||
                st.tableId != kTableId) {
                fprintf(stderr, "server %d tag %d request %u: receive %d, %u keys\n", rank, tag, n,
                        got, st.actualCount);
                return STEP_SERVE_LOOKUP;
            }
            Answer(keys.data(), st.actualCount, rows);
            void *sent = nullptr;
            if (TavsIsendLookupResponse(rows.data(), st.actualCount * kDim, PELK_DATA_TYPE_FLOAT32,
                                        handle, Handle(comm), &sent) != PELK_OK ||
                !WaitSent(sent)) {
                return STEP_SERVE_LOOKUP;
            }
        }
        return ret != 0 ? ret : AwaitStop(tag, false);
    }

    // The asynchronous road: every request, with keys or without, until the stop.
    int ServeAsync(int32_t tag, std::atomic<uint32_t> &count) {
        int ret = Bind(tag);
        std::vector<uint64_t> keys(kMaxBatch);
        std::vector<float> rows(static_cast<size_t>(kMaxBatch) * kDim);
        while (ret == 0) {
            void *handle = nullptr;
            pelk::tagReqStatus st;
            const PelkResult got =
                PelkGetLookupRequest(keys.data(), static_cast<int32_t>(kMaxBatch),
                                     PELK_DATA_TYPE_UINT64, tag, &handle, Handle(comm), &st);
            if (got == PELK_E_RETRY) {
                return 0;
            }
            if (got != PELK_OK || st.actualCount > kMaxBatch) {
                fprintf(stderr, "server %d: asynchronous receive %d\n", rank, got);
                return STEP_SERVE_ASYNC;
            }
            ++count;
            Answer(keys.data(), st.actualCount, rows);
            void *sent = nullptr;
            if (PelkIsetLookupResponse(rows.data(), st.actualCount * kDim, PELK_DATA_TYPE_FLOAT32,
                                       handle, Handle(comm), &sent) != PELK_OK ||
                !WaitSent(sent)) {
                return STEP_SERVE_ASYNC;
            }
        }
        return ret;
    }
};

// Runs the server's tags on threads of their own until every worker is done, then stops
// them.
inline int RunServer(const JobSpec &spec, const Tags &tags, Shared &shared, int rank) {
    std::shared_ptr<pelk::PelkCommBase> owner;
    if (DravoGetCommByGroup(nullptr, owner) != PELK_OK || owner == nullptr) {
        return STEP_INIT;
    }
    Server server;
    server.rank = rank;
    server.comm = owner.get();
    std::vector<int32_t> served;
    std::vector<int> results;
    std::vector<std::thread> threads;
    std::mutex resultMutex;
    std::atomic<int> finished{0};
    auto run = [&](int32_t tag, std::function<int()> body) {
        served.push_back(tag);
        threads.emplace_back([&resultMutex, &results, &finished, body]() {
            const int r = body();
            std::lock_guard<std::mutex> lock(resultMutex);
            results.push_back(r);
            ++finished;
        });
    };
    const bool device = spec.road != Road::TCP;
    if (device) {
        run(tags.update, [&]() { return server.ServeUpdates(tags.update, spec.steps); });
        run(tags.lookup,
            [&]() { return server.ServeLookups(tags.lookup, LookupsWithKeys(rank, spec.steps)); });
    }
    if (spec.road == Road::SHM) {
        run(tags.remote,
            [&]() { return server.ServeLookups(tags.remote, LookupsWithKeys(rank, spec.steps)); });
    } else {
        run(tags.remote,
            [&]() { return server.ServeAsync(tags.remote, shared.asyncRequests[rank]); });
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(spec.linkTimeOut * (spec.steps + 2));
    // A worker does not wait for the answer to a lookup request without keys, so it can be
    // done before its last request reached this server: the server also waits for every
    // worker's requests of its asynchronous loop before it stops it.
    const uint32_t asyncWanted =
        spec.road == Road::SHM ? 0 : static_cast<uint32_t>(kWorkers * spec.steps);
    while (
        (shared.workersDone.load() < kWorkers || shared.asyncRequests[rank].load() < asyncWanted) &&
        std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A stop reaches the receive that waits when it comes; a loop that has not yet entered
    // its last receive is stopped again until it ends (bounded by the link time-out).
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(spec.linkTimeOut);
    while (finished.load() < static_cast<int>(threads.size()) &&
           std::chrono::steady_clock::now() < stopBy) {
        for (int32_t tag : served) {
            (void)PelkAbortSelf(Handle(server.comm), tag);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int32_t tag : served) {
        (void)PelkDestroyResouce(server.comm, tag);
    }
    for (int r : results) {
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Refusals of key counts of 2^31 and more, on 16-key buffers, before anything moves.
inline int AskForTooManyKeys(const Tags &tags, void *stream, bool device) {
    std::vector<uint64_t> keys(16, 1ULL << 20);
    std::vector<float> rows(16 * kDim);
    uint32_t tableId = kTableId;
    const int32_t rowBytes = kDim * sizeof(float);
    for (uint64_t n : {1ULL << 31, (1ULL << 32) + 5}) {
        RemoteLookupPubParams pub;
        pub.keys = keys.data();
        pub.keyMaxNum = 16;
        pub.tableId = &tableId;
        pub.valueItemSize = rowBytes;
        pub.maxValueItem = kDim;
        pub.value = rows.data();
        int32_t zeroCopy = 0;
        const PelkResult remote =
            RimoRemoteLookup(tags.remote, 0, stream, zeroCopy, zeroCopy, pub, n);
        PelkResult coll = PELK_E_BAD_PARAM;
        PelkResult update = PELK_E_BAD_PARAM;
        PelkResult wide = PELK_E_BAD_PARAM;
        if (device) {
            coll = RimoCollRemoteLookup(tags.lookup, keys.data(), 16, rows.data(), &tableId, 0,
                                        rowBytes, nullptr, stream, 0, kDim, n);
            update = RimoCollRemoteUpdate(tags.update, keys.data(), 16, rows.data(), &tableId, 0,
                                          rowBytes, nullptr, stream, kDim, n);
            // A key capacity of 2^31 itself.
            wide = RimoCollRemoteLookup(tags.lookup, keys.data(), static_cast<uint32_t>(1U << 31),
                                        rows.data(), &tableId, 0, rowBytes, nullptr, stream, 0,
                                        kDim, 16);
        }
        if (remote != PELK_E_BAD_PARAM || coll != PELK_E_BAD_PARAM || update != PELK_E_BAD_PARAM ||
            wide != PELK_E_BAD_PARAM) {
            fprintf(stderr,
                    "%llu keys: RimoRemoteLookup %d, RimoCollRemoteLookup %d (%d), "
                    "RimoCollRemoteUpdate %d\n",
                    static_cast<unsigned long long>(n), remote, coll, wide, update);
            return STEP_REFUSAL;
        }
    }
    return pelkStreamSynchronize(stream) == PELK_OK ? 0 : STEP_REFUSAL;
}

// The rows of `keys` in out must be the table's; the guard row behind them untouched.
inline int CheckRows(Table &ref, const std::vector<uint64_t> &keys, const std::vector<float> &out,
                     const char *what, uint32_t w, int s) {
    for (uint32_t i = 0; i < keys.size(); ++i) {
        const std::vector<float> &want = ref.Row(keys[i]);
        if (!std::equal(want.begin(), want.end(), out.begin() + static_cast<long>(i) * kDim)) {
            ADD_FAILURE() << what << ": worker " << w << " step " << s << " row " << i << " of key "
                          << keys[i] << " differs";
            return STEP_ROWS;
        }
    }
    for (uint32_t j = 0; j < kDim; ++j) {
        if (out[keys.size() * kDim + j] != -9.0F) {
            ADD_FAILURE() << what << ": worker " << w << " step " << s << ": a row past the keys";
            return STEP_ROWS;
        }
    }
    return 0;
}

inline int WorkerStep(const JobSpec &spec, const Tags &tags, void *stream, uint32_t w, int s,
                      Table &ref) {
    uint32_t tableId = kTableId;
    const int32_t rowBytes = kDim * sizeof(float);
    const bool device = spec.road != Road::TCP;
    if (device) {
        std::vector<uint64_t> keys = Keys(w, s, kUpdateSalt);
        const uint32_t n = static_cast<uint32_t>(keys.size());
        keys.reserve(1);  // a batch without keys still names a buffer
        std::vector<float> rows(std::max<size_t>(n, 1) * kDim);
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = 0; j < kDim; ++j) {
                rows[i * kDim + j] = UpdateElem(w, s, i, j);
            }
        }
        const PelkResult ret =
            RimoCollRemoteUpdate(tags.update, keys.data(), n, rows.data(), &tableId, 0, rowBytes,
                                 nullptr, stream, kDim, n);
        const PelkResult synced = pelkStreamSynchronize(stream);
        if (ret != PELK_OK || synced != PELK_OK) {
            fprintf(stderr, "worker %u step %d (%u keys): update %d, stream %d\n", w, s, n, ret,
                    synced);
            return STEP_UPDATE;
        }
        ApplyStep(ref, s);
    }
    std::vector<uint64_t> keys = Keys(w, s, kLookupSalt);
    const uint32_t n = static_cast<uint32_t>(keys.size());
    keys.reserve(1);
    std::vector<float> out((n + 1) * kDim, -9.0F);
    if (device) {
        const PelkResult ret =
            RimoCollRemoteLookup(tags.lookup, keys.data(), n, out.data(), &tableId, 0, rowBytes,
                                 nullptr, stream, 0, kDim, n);
        const PelkResult synced = pelkStreamSynchronize(stream);
        if (ret != PELK_OK || synced != PELK_OK) {
            fprintf(stderr, "worker %u step %d (%u keys): RimoCollRemoteLookup %d, stream %d\n", w,
                    s, n, ret, synced);
            return STEP_LOOKUP;
        }
        const int rows = CheckRows(ref, keys, out, "RimoCollRemoteLookup", w, s);
        if (rows != 0) {
            return rows;
        }
        std::fill(out.begin(), out.end(), -9.0F);
    }
    RemoteLookupPubParams pub;
    pub.keys = keys.data();
    pub.keyMaxNum = n;
    pub.tableId = &tableId;
    pub.valueItemSize = rowBytes;
    pub.maxValueItem = kDim;
    pub.value = out.data();
    int32_t zeroCopy = 0;
    // The host road alternates the stream-mode call with the single-operation one.
    const bool single = spec.road == Road::TCP && s % 2 == 1;
    const PelkResult ret =
        single ? PelkRemoteLookup(tags.remote, 0, stream, pub)
               : RimoRemoteLookup(tags.remote, 0, stream, zeroCopy, zeroCopy, pub, n);
    const PelkResult synced = pelkStreamSynchronize(stream);
    const char *what = single ? "PelkRemoteLookup" : "RimoRemoteLookup";
    if (ret != PELK_OK || synced != PELK_OK) {
        fprintf(stderr, "worker %u step %d (%u keys): %s %d, stream %d\n", w, s, n, what, ret,
                synced);
        return STEP_LOOKUP;
    }
    return CheckRows(ref, keys, out, what, w, s);
}

inline int RunWorker(const JobSpec &spec, const Tags &tags, int rank) {
    const uint32_t w = WorkerIndex(rank);
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    Table ref;
    int ret = AskForTooManyKeys(tags, stream, spec.road != Road::TCP);
    for (int s = 0; s < spec.steps && ret == 0; ++s) {
        ret = WorkerStep(spec, tags, stream, w, s, ref);
        if (ret == 0 && spec.hooks.afterStep) {
            spec.hooks.afterStep(w, s);
        }
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

struct JobResult {
    std::vector<pelk_test::ProcResult> ranks;
    uint32_t asyncRequests[kServers] = {0, 0};
};

inline JobResult RunJob(const JobSpec &spec) {
    pelk_test::PortBlock ports(40);
    const int base = ports.Port(1);
    // A shared-memory link is named by its ranks and tag: tags of this port block.
    Tags tags;
    tags.update = ports.Base();
    tags.lookup = ports.Port(36);
    tags.remote = ports.Port(37);
    const std::string table = RankTable(spec.road, base);
    const std::string roles = RoleTable(spec.road, base);
    // Every process (and the parent, which plans the servers' buffers) knows the partition
    // the client/server start-up sets up: buckets over the servers' ids.
    const uint32_t ids[kServers] = {0, 1};
    JobResult result;
    if (orlaInitPartitionMap(kPartitions, kServers, ids) != PELK_OK) {
        ADD_FAILURE() << "no partition";
        return result;
    }
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        ADD_FAILURE() << "no shared memory";
        return result;
    }
    Shared *shared = new (mem) Shared;
    const auto bound = std::chrono::seconds(spec.linkTimeOut * (spec.steps + 4));
    result.ranks = pelk_test::RunRanksAsProcesses(
        kRanks, RoadEnv(spec.road, spec.linkTimeOut),
        [&](int rank) {
            SetRankEnv(spec.road, rank);
            if (!IsServer(rank) && spec.road != Road::TCP &&
                orlaSetDevice(static_cast<int32_t>(WorkerIndex(rank))) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            const std::string identify = std::to_string(rank);
            if (!pelk_test::RanksMeet() ||
                RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            pelk::PelkCommBase *unused = nullptr;
            int ret = 0;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &unused) != PELK_OK) {
                ret = STEP_INIT;
            } else if (IsServer(rank)) {
                ret = RunServer(spec, tags, *shared, rank);
            } else {
                ret = RunWorker(spec, tags, rank);
                shared->workersDone.fetch_add(1);
                // A worker leaves after its servers: no server sees its links go while it
                // receives.
                const auto deadline = std::chrono::steady_clock::now() + bound;
                while (shared->serversDone.load() < kServers &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            // The core library ends the world (and the client/server side with it).
            pelk::RimoDestroy();
            if (IsServer(rank)) {
                shared->serversDone.fetch_add(1);
            }
            return ret;
        },
        bound);
    for (int s = 0; s < kServers; ++s) {
        result.asyncRequests[s] = shared->asyncRequests[s].load();
    }
    shared->~Shared();
    munmap(mem, sizeof(Shared));
    return result;
}

}  // namespace es_blackbox

#endif
