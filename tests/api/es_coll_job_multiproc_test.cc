// The collocated embedding-service job between processes, through the exported calls: two
// simulated servers, each with one parameter server (a host rank) and two workers (device
// ranks).  A worker reaches the server of its own simulated server over shared memory and
// the other one over emulated RoCE, on the collective roads.  Every process starts the world
// (RimoInitByString, workmode 3) and its client/server side (PelkInitCsComm).
//
// The servers keep a table whose rows start as f(key); they answer lookups from it
// (TavsCollRecvLookupRequest, TavsIsendLookupResponse, each answer first refused once for
// its value type on the same handle) and add the summed rows of each
// update to it (TavsCollRecvUpdateRequest, TavsIsendUpdateResponse).  Every step, each
// worker looks up and then updates, through every worker call in turn: RimoCollRemoteLookup,
// RimoCollRemoteLookupPaired, RimoCollRemoteLookupUniquedAndPaired,
// PelkCollRemoteLookupOrUpdatePairedOrUniqued (modes 0 and 2), RimoRemoteLookup and
// PelkRemoteLookup (a server lives on the worker's own server: the collective road);
// RimoCollRemoteUpdate,
// RimoCollRemoteUpdatePaired and PelkCollRemoteLookupOrUpdatePairedOrUniqued (mode 1).
// Keys repeat within a batch and across the workers, and all values are integers, so every
// looked-up row equals the test's reference of the table after the steps before it.
//
// A server killed between two steps ends the workers' next calls with an error within the
// link time-out.  A worker stopped between two steps holds up no other worker's lookups,
// and once it is back or dead the job goes on.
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
#include <thread>
#include <utility>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_device_ctx.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace es_coll_job_multiproc_test {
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
    STEP_UPDATE = 17,
    STEP_UPDATE_RECV = 18,
    STEP_PEER = 19,
    STEP_REFUSED = 20,
};

constexpr int kPerServer = 3;  // the parameter server, then two workers
constexpr int kRanks = 2 * kPerServer;
constexpr uint32_t kDim = 4;
constexpr uint32_t kLookupKeys = 24;
constexpr uint32_t kUpdateKeys = 20;
constexpr uint64_t kKeySpace = 40;  // small: keys repeat within and across the workers
constexpr uint32_t kTableId = 2;
constexpr uint32_t kPartitions = 65537;  // the start-up's partition of the servers' ids
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSteps = 7;  // every lookup form and every update form once
constexpr int kStopTimeout = 10;
#else
constexpr int kSteps = 24;
constexpr int kStopTimeout = 4;
#endif

bool IsServer(int rank) {
    return rank % kPerServer == 0;
}
// Parameter-server id of a server rank: its simulated server.
uint32_t ServerId(int rank) {
    return static_cast<uint32_t>(rank / kPerServer);
}
std::vector<uint32_t> Workers() {
    std::vector<uint32_t> w;
    for (int r = 0; r < kRanks; ++r) {
        if (!IsServer(r)) {
            w.push_back(static_cast<uint32_t>(r));
        }
    }
    return w;
}

// Key i of worker w's lookup (or update) at step s.
uint64_t LookupKey(uint32_t w, int s, uint32_t i) {
    return (i * 5 + w * 3 + static_cast<uint32_t>(s) * 7) % kKeySpace;
}
uint64_t UpdateKey(uint32_t w, int s, uint32_t i) {
    return (i * 3 + w * 11 + static_cast<uint32_t>(s)) % kKeySpace;
}
// Element j of the row of update key i: small integers, exact in float32.
float UpdateElem(uint32_t w, int s, uint32_t i, uint32_t j) {
    return static_cast<float>(static_cast<int>((w + i + j + static_cast<uint32_t>(s)) % 7) - 3);
}
float InitialElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 13 + j * 5) % 1000);
}

// The table after the updates of the steps before `steps`: what every lookup must see.
std::map<uint64_t, std::vector<float>> Reference(int steps) {
    std::map<uint64_t, std::vector<float>> t;
    for (uint64_t k = 0; k < kKeySpace; ++k) {
        t[k].resize(kDim);
        for (uint32_t j = 0; j < kDim; ++j) {
            t[k][j] = InitialElem(k, j);
        }
    }
    for (int s = 0; s < steps; ++s) {
        for (uint32_t w : Workers()) {
            for (uint32_t i = 0; i < kUpdateKeys; ++i) {
                for (uint32_t j = 0; j < kDim; ++j) {
                    t[UpdateKey(w, s, i)][j] += UpdateElem(w, s, i, j);
                }
            }
        }
    }
    return t;
}

int32_t ServerIndexOf(uint64_t key) {
    int32_t at = -1;
    return orlaGetBatchPsIds(&key, &at, 1) == PELK_OK ? at : -1;
}

// Whether any key of the batch goes to the server of dense index `index`.
template <typename KeyFn>
bool Reaches(const KeyFn &key, uint32_t w, int s, uint32_t n, int32_t index) {
    for (uint32_t i = 0; i < n; ++i) {
        if (ServerIndexOf(key(w, s, i)) == index) {
            return true;
        }
    }
    return false;
}

int32_t g_lookupTag = 0;
int32_t g_updateTag = 0;

PelkCommRpc *World() {
    return dynamic_cast<PelkCommRpc *>(RimoGetCtxKivInfo().pCommBase.get());
}

bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    PelkStatus completed;
    return PelkWaitSome(1, &sent, &done, &index, &completed) == PELK_OK && done == 1;
}

// A parameter server: its table, and the tags it has bound to the workers.
struct ServerState {
    int rank = 0;
    std::map<uint64_t, std::vector<float>> table = Reference(0);
    std::vector<int32_t> bound;
    std::vector<uint64_t> keys = std::vector<uint64_t>(Workers().size() * kUpdateKeys);
    std::vector<float> rows = std::vector<float>(Workers().size() * kUpdateKeys * kDim);
};

// Binds a tag to every worker when the server first serves it.  Binding builds the
// server's links of the tag, which wait for the workers' ends; a worker builds its ends
// of a tag when it first uses the tag.  A server that bound the update tag before it
// answered the first lookups would wait for workers that wait for its answers.
bool Bind(ServerState &st, int32_t tag) {
    if (std::find(st.bound.begin(), st.bound.end(), tag) != st.bound.end()) {
        return true;
    }
    const std::vector<uint32_t> workers = Workers();
    if (PelkPsAssociateWorkers(RimoGetCtxKivInfo().pCommBase.get(), tag, workers.data(),
                               workers.size()) != PELK_OK) {
        return false;
    }
    st.bound.push_back(tag);
    return true;
}

// Serves step s: a lookup request of every worker whose keys reach this server, then the
// update of all workers.
int ServeStep(ServerState &st, int s) {
    const std::vector<uint32_t> workers = Workers();
    const int32_t index = static_cast<int32_t>(ServerId(st.rank));
    const uint32_t capacity = static_cast<uint32_t>(st.keys.size());
    if (World() == nullptr || !Bind(st, g_lookupTag)) {
        return STEP_BIND;
    }
    for (uint32_t w : workers) {
        if (!Reaches(LookupKey, w, s, kLookupKeys, index)) {
            continue;  // the worker's empty request is answered inside the receive
        }
        void *handle = nullptr;
        tagLookupReqStatus status;
        if (TavsCollRecvLookupRequest(st.keys.data(), capacity, PELK_DATA_TYPE_UINT64, g_lookupTag,
                                      &handle, World(), &status) != PELK_OK ||
            status.tableId != kTableId || status.actualCount > capacity) {
            return STEP_RECV;
        }
        for (uint32_t i = 0; i < status.actualCount; ++i) {
            const auto it = st.table.find(st.keys[i]);
            if (it == st.table.end() || ServerIndexOf(st.keys[i]) != index) {
                ADD_FAILURE() << "server " << st.rank << " asked for key " << st.keys[i];
                return STEP_RECV;
            }
            std::copy(it->second.begin(), it->second.end(), st.rows.begin() + i * kDim);
        }
        // An answer refused for its value type keeps the handle: the right one follows.
        void *sent = nullptr;
        if (TavsIsendLookupResponse(st.rows.data(), status.actualCount * kDim,
                                    PELK_DATA_TYPE_RESERVED, handle, World(),
                                    &sent) != PELK_E_BAD_PARAM ||
            sent != nullptr) {
            return STEP_REFUSED;
        }
        if (TavsIsendLookupResponse(st.rows.data(), status.actualCount * kDim,
                                    PELK_DATA_TYPE_FLOAT32, handle, World(), &sent) != PELK_OK ||
            !WaitSent(sent)) {
            return STEP_ANSWER;
        }
    }
    bool any = false;
    for (uint32_t w : workers) {
        any = any || Reaches(UpdateKey, w, s, kUpdateKeys, index);
    }
    if (!any) {
        return 0;
    }
    if (!Bind(st, g_updateTag)) {
        return STEP_BIND;
    }
    void *handle = nullptr;
    tagUpdateReqStatus status;
    if (TavsCollRecvUpdateRequest(st.keys.data(), static_cast<int32_t>(capacity),
                                  PELK_DATA_TYPE_UINT64, st.rows.data(),
                                  static_cast<int32_t>(capacity * kDim), PELK_DATA_TYPE_FLOAT32,
                                  g_updateTag, &handle, World(), &status) != PELK_OK ||
        status.actualValueCount != status.actualKeyCount * kDim ||
        status.actualKeyCount > capacity) {
        return STEP_UPDATE_RECV;
    }
    // The summed rows are added before the answer: a worker's next lookup sees them.
    for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
        auto it = st.table.find(st.keys[q]);
        if (it == st.table.end() || ServerIndexOf(st.keys[q]) != index) {
            ADD_FAILURE() << "server " << st.rank << " updated key " << st.keys[q];
            return STEP_UPDATE_RECV;
        }
        for (uint32_t j = 0; j < kDim; ++j) {
            it->second[j] += st.rows[q * kDim + j];
        }
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, World(), &sent) != PELK_OK || !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

// The caller's paired block of a batch: its unique keys grouped by server at the front of
// a buffer of the batch's size, and each row's unique key.
struct Paired {
    std::vector<uint64_t> unique;
    std::vector<int32_t> indices;
    uint64_t uniqued = 0;
    uint64_t keyNumInput = 0;
    std::vector<int32_t> uniqueIndices;
    std::vector<uint64_t> psSeg = std::vector<uint64_t>(2, 0);
    uint64_t psSegNum = 2;

    explicit Paired(const std::vector<uint64_t> &keys) {
        std::vector<std::pair<int32_t, uint64_t>> byServer;
        for (uint64_t key : keys) {
            byServer.emplace_back(ServerIndexOf(key), key);
        }
        std::sort(byServer.begin(), byServer.end());
        byServer.erase(std::unique(byServer.begin(), byServer.end()), byServer.end());
        unique.assign(keys.size(), 0);
        for (size_t u = 0; u < byServer.size(); ++u) {
            unique[u] = byServer[u].second;
        }
        for (uint64_t key : keys) {
            indices.push_back(static_cast<int32_t>(
                std::find(unique.begin(), unique.begin() + byServer.size(), key) - unique.begin()));
        }
        uniqued = byServer.size();
        keyNumInput = keys.size();
        uniqueIndices = indices;
    }

    void Fill(RimoRemoteOperationParams &p) {
        p.keyAddr = unique.data();
        p.indices = indices.data();
        p.numUniqued = &uniqued;
        p.psSeg = psSeg.data();
        p.psSegNum = &psSegNum;
        p.keyNumInput = &keyNumInput;
        p.uniqueIndices = uniqueIndices.data();
    }
};

uint32_t g_tableId = kTableId;

RimoRemoteOperationParams Record(int32_t tag, uint32_t keys, float *values, void *stream) {
    RimoRemoteOperationParams p;
    p.tableId = &g_tableId;
    p.value = values;
    p.keyMaxNum = static_cast<int32_t>(keys);
    p.keyNum = keys;
    p.valueDim = kDim;
    p.tag = tag;
    p.stream = stream;
    p.maxEmbeddingDim = kDim;
    return p;
}

constexpr int kLookupForms = 7;

// Lookup form s % kLookupForms of the batch: its rows in out, or the failing code.
PelkResult Lookup(int s, std::vector<uint64_t> &keys, std::vector<float> &out, void *stream) {
    const uint32_t n = static_cast<uint32_t>(keys.size());
    PelkResult ret = PELK_OK;
    const int form = s % kLookupForms;
    if (form == 0) {
        ret = RimoCollRemoteLookup(g_lookupTag, keys.data(), n, out.data(), &g_tableId, 0,
                                   kDim * sizeof(float), nullptr, stream, 0, kDim, n);
        return ret == PELK_OK ? pelkStreamSynchronize(stream) : ret;
    }
    if (form >= 5) {
        RemoteLookupPubParams info;
        info.keys = keys.data();
        info.keyMaxNum = n;
        info.tableId = &g_tableId;
        info.valueItemSize = kDim * sizeof(float);
        info.maxValueItem = kDim;
        info.value = out.data();
        int32_t inZeroCopy = 0;
        int32_t outZeroCopy = 0;
        ret = form == 5 ? RimoRemoteLookup(g_lookupTag, 0, stream, inZeroCopy, outZeroCopy, info, n)
                        : PelkRemoteLookup(g_lookupTag, 0, stream, info);
        return ret == PELK_OK ? pelkStreamSynchronize(stream) : ret;
    }
    Paired paired(keys);
    RimoRemoteOperationParams p = Record(g_lookupTag, n, out.data(), stream);
    paired.Fill(p);
    switch (form) {
        case 1:
            ret = RimoCollRemoteLookupPaired(p);
            break;
        case 2:
            p.uniqued = 1;
            ret = RimoCollRemoteLookupUniquedAndPaired(p);
            break;
        default:
            p.uniqued = form == 4 ? 1 : 0;
            ret = PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, form == 4 ? 2 : 0);
            break;
    }
    // The stream reads the paired block: it must finish before the block goes.
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// Update form s % 3 of the batch.
PelkResult Update(int s, std::vector<uint64_t> &keys, std::vector<float> &rows, void *stream) {
    const uint32_t n = static_cast<uint32_t>(keys.size());
    PelkResult ret = PELK_OK;
    const int form = s % 3;
    if (form == 0) {
        ret = RimoCollRemoteUpdate(g_updateTag, keys.data(), n, rows.data(), &g_tableId, 0,
                                   kDim * sizeof(float), nullptr, stream, kDim, n);
        return ret == PELK_OK ? pelkStreamSynchronize(stream) : ret;
    }
    Paired paired(keys);
    RimoRemoteOperationParams p = Record(g_updateTag, n, rows.data(), stream);
    paired.Fill(p);
    ret = form == 1 ? RimoCollRemoteUpdatePaired(p)
                    : PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, 1);
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// Worker `me`'s step s: a lookup whose rows must equal the reference, then an update.
int WorkerStep(uint32_t me, int s, void *stream) {
    std::vector<uint64_t> keys(kLookupKeys);
    for (uint32_t i = 0; i < kLookupKeys; ++i) {
        keys[i] = LookupKey(me, s, i);
    }
    std::vector<float> out((kLookupKeys + 1) * kDim, -7.0F);  // one guard row
    const PelkResult looked = Lookup(s, keys, out, stream);
    if (looked != PELK_OK) {
        fprintf(stderr, "worker %u step %d lookup: %d\n", me, s, static_cast<int>(looked));
        return STEP_LOOKUP;
    }
    const auto ref = Reference(s);
    for (uint32_t i = 0; i < kLookupKeys; ++i) {
        const std::vector<float> &want = ref.at(keys[i]);
        if (!std::equal(want.begin(), want.end(), out.begin() + i * kDim)) {
            ADD_FAILURE() << "worker " << me << " step " << s << " row of key " << keys[i];
            return STEP_ROWS;
        }
    }
    if (out[kLookupKeys * kDim] != -7.0F) {
        ADD_FAILURE() << "worker " << me << " step " << s << ": a row past the keys";
        return STEP_ROWS;
    }
    std::vector<uint64_t> ukeys(kUpdateKeys);
    std::vector<float> rows(kUpdateKeys * kDim);
    for (uint32_t i = 0; i < kUpdateKeys; ++i) {
        ukeys[i] = UpdateKey(me, s, i);
        for (uint32_t j = 0; j < kDim; ++j) {
            rows[i * kDim + j] = UpdateElem(me, s, i, j);
        }
    }
    const PelkResult updated = Update(s, ukeys, rows, stream);
    if (updated != PELK_OK) {
        fprintf(stderr, "worker %u step %d update: %d\n", me, s, static_cast<int>(updated));
        return STEP_UPDATE;
    }
    return 0;
}

// The rank table: simulated server s (127.0.0.(s + 2)) holds ranks 3s (the parameter
// server, a host rank) and 3s + 1, 3s + 2 (workers on devices 0 and 1).  Rank r's device
// port is base + r, its host port base + 16 + r.
std::string RankTable(int base) {
    std::string table =
        "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": 2, "
        "\"server_list\": [";
    for (int s = 0; s < 2; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        table += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                 "\", \"host_ip\": \"" + host + "\", \"device\": [";
        for (int d = 0; d < kPerServer; ++d) {
            const int r = s * kPerServer + d;
            table += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                     ", \"device_port\": " + std::to_string(base + r) +
                     ", \"host_port\": " + std::to_string(base + 16 + r);
            if (!IsServer(r)) {
                table += ", \"device_id\": " + std::to_string(d - 1);
            }
            table += ", \"device_ip\": \"" + host + "\"}";
        }
        table += "]}";
    }
    return table + "]}";
}

// The role table: the parameter servers with ids 0 and 1, then the workers.
std::string RoleTable(int base) {
    std::string servers;
    std::string workers;
    for (int r = 0; r < kRanks; ++r) {
        const std::string node = "\"ip\": \"127.0.0." + std::to_string(r / kPerServer + 2) +
                                 "\", \"port\": " + std::to_string(base + r) + "}";
        if (IsServer(r)) {
            servers += std::string(servers.empty() ? "{" : ", {") +
                       "\"id\": " + std::to_string(ServerId(r)) + ", " + node;
        } else {
            workers += std::string(workers.empty() ? "{" : ", {") + node;
        }
    }
    return "{\"server_list\": [" + servers + "], \"worker_list\": [" + workers + "]}";
}

// Runs the job: each process starts the world and its client/server side, runs
// body(rank, stream) (a worker's stream; null on a server) and ends the world.
std::vector<pelk_test::ProcResult> RunJob(const pelk_test::ChildEnv &extraEnv,
                                          const std::function<int(int, void *)> &body) {
    pelk_test::PortBlock ports(24);
    const int base = ports.Port(1);
    // A link's shared-memory segment is named by its ranks and tag: tags of this port block.
    g_lookupTag = ports.Base();
    g_updateTag = ports.Port(2);
    const std::string table = RankTable(base);
    const std::string roles = RoleTable(base);
    pelk_test::ChildEnv env = {{"PELK_LOG_LEVEL", "3"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return pelk_test::RunRanksAsProcesses(
        kRanks, env,
        [&](int rank) {
            // The servers come over the host-device channel; the workers leave through their
            // devices' NICs.
            setenv(IsServer(rank) ? "PELK_REMOTE_IS_VOX" : "PELK_HOST_USE_DEV_NIC", "1", 1);
            const std::string identify = std::to_string(rank);
            // A worker's process works on its device, as a training process does.
            if (!IsServer(rank) && orlaSetDevice(rank % kPerServer - 1) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            // One process starting slowly must not pass for a silent peer.
            if (!pelk_test::RanksMeet() || pelk_kernels::RegisterHostKernels() != PELK_OK ||
                RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            PelkCommBase *unused = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &unused) != PELK_OK) {
                RimoDestroy();
                return static_cast<int>(STEP_INIT);
            }
            // The start-up gives the workers the partition of the servers' ids; the servers
            // check every key they are asked for against the same one.
            const uint32_t ids[2] = {0, 1};
            void *stream = nullptr;
            int ret = 0;
            if (IsServer(rank) ? orlaInitPartitionMap(kPartitions, 2, ids) != PELK_OK
                               : orlaStreamCreate(&stream, 0) != PELK_OK) {
                ret = STEP_INIT;
            } else {
                ret = body(rank, stream);
            }
            if (stream != nullptr) {
                (void)orlaStreamDestroy(stream);
            }
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(240));
}

TEST(EsCollocatedJob, LookupsSeeEveryUpdateOfTheStepsBefore) {
    const auto start = std::chrono::steady_clock::now();
    const auto results = RunJob({{"PELK_CONNECT_TIMEOUT", "30"}}, [](int rank, void *stream) {
        if (IsServer(rank)) {
            ServerState st;
            st.rank = rank;
            for (int s = 0; s < kSteps; ++s) {
                const int ret = ServeStep(st, s);
                if (ret != 0) {
                    fprintf(stderr, "server %d step %d: %d\n", rank, s, ret);
                    return ret;
                }
            }
            return 0;
        }
        for (int s = 0; s < kSteps; ++s) {
            const int ret = WorkerStep(static_cast<uint32_t>(rank), s, stream);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    fprintf(stderr, "%d steps took %lld ms\n", kSteps,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
}

// A parameter server killed after one good step: the next lookup of every worker (each
// reaches it, over shared memory from its own simulated server and over RoCE from the
// other) ends with an error within the link time-out, as the links to it break; the other
// server ends too, with whatever its receive answers.
TEST(EsCollocatedJob, AKilledServerEndsTheWorkersCallsWithinTheLinkTimeOut) {
    ASSERT_EQ(orlaInitPartitionMap(kPartitions, 2, std::vector<uint32_t>{0, 1}.data()), PELK_OK);
    for (uint32_t w : Workers()) {
        ASSERT_TRUE(Reaches(LookupKey, w, 1, kLookupKeys, 0)) << "worker " << w;
    }
    constexpr int kVictim = 0;
    const auto linkTimeOut = std::chrono::seconds(kStopTimeout);
    // The other server waits for the workers' requests up to the execution time-out.
    const auto bound = std::chrono::seconds(2 * kStopTimeout + 10);
    const auto results = RunJob(
        {{"PELK_CONNECT_TIMEOUT", std::to_string(kStopTimeout)},
         {"PELK_EXEC_TIMEOUT", std::to_string(kStopTimeout)}},
        [&](int rank, void *stream) {
            ServerState st;
            st.rank = rank;
            const uint32_t me = static_cast<uint32_t>(rank);
            const int first = IsServer(rank) ? ServeStep(st, 0) : WorkerStep(me, 0, stream);
            if (first != 0) {
                return first;
            }
            if (rank == kVictim) {
                raise(SIGKILL);
            }
            const auto begin = std::chrono::steady_clock::now();
            const int ret = IsServer(rank) ? ServeStep(st, 1) : WorkerStep(me, 1, stream);
            const auto took = std::chrono::steady_clock::now() - begin;
            fprintf(stderr, "rank %d's next step answered %d after %lld ms\n", rank, ret,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            if (took >= bound || (!IsServer(rank) && (ret != STEP_LOOKUP || took >= linkTimeOut))) {
                return static_cast<int>(STEP_PEER);
            }
            return 0;
        });
    es_fixture::ExpectOnlyTheVictimKilled(results, kVictim);
}

// A lookup of worker `me` with the keys of step s and rows of the table after step 0.
int LookupAfterFirstStep(uint32_t me, int s, void *stream) {
    std::vector<uint64_t> keys(kLookupKeys);
    for (uint32_t i = 0; i < kLookupKeys; ++i) {
        keys[i] = LookupKey(me, s, i);
    }
    std::vector<float> out(kLookupKeys * kDim, -7.0F);
    const PelkResult looked = Lookup(0, keys, out, stream);
    if (looked != PELK_OK) {
        fprintf(stderr, "worker %u lookup %d: %d\n", me, s, static_cast<int>(looked));
        return STEP_LOOKUP;
    }
    const auto ref = Reference(1);
    for (uint32_t i = 0; i < kLookupKeys; ++i) {
        const std::vector<float> &want = ref.at(keys[i]);
        if (!std::equal(want.begin(), want.end(), out.begin() + i * kDim)) {
            ADD_FAILURE() << "worker " << me << " lookup " << s << " row of key " << keys[i];
            return STEP_ROWS;
        }
    }
    return 0;
}

// A server's answers to the lookups of steps [from, from + n) of the workers but
// `except`, whichever order they come in.
int ServeLookups(ServerState &st, int from, int n, int except) {
    const int32_t index = static_cast<int32_t>(ServerId(st.rank));
    int count = 0;
    for (uint32_t w : Workers()) {
        for (int s = from; s < from + n; ++s) {
            count += static_cast<int>(w) != except && Reaches(LookupKey, w, s, kLookupKeys, index);
        }
    }
    for (int i = 0; i < count; ++i) {
        void *handle = nullptr;
        tagLookupReqStatus status;
        if (TavsCollRecvLookupRequest(st.keys.data(), static_cast<uint32_t>(st.keys.size()),
                                      PELK_DATA_TYPE_UINT64, g_lookupTag, &handle, World(),
                                      &status) != PELK_OK ||
            status.actualCount > st.keys.size() || static_cast<int>(status.workerId) == except) {
            return STEP_RECV;
        }
        for (uint32_t q = 0; q < status.actualCount; ++q) {
            const std::vector<float> &row = st.table.at(st.keys[q]);
            std::copy(row.begin(), row.end(), st.rows.begin() + q * kDim);
        }
        void *sent = nullptr;
        if (TavsIsendLookupResponse(st.rows.data(), status.actualCount * kDim,
                                    PELK_DATA_TYPE_FLOAT32, handle, World(), &sent) != PELK_OK ||
            !WaitSent(sent)) {
            return STEP_ANSWER;
        }
    }
    return 0;
}

// One worker stalls (SIGSTOP) after a good step, for longer than the link time-out.  The
// servers take the requests one worker at a time in turn, but a turn that falls on the
// stalled worker takes the next worker's request: the other workers' lookups are served
// meanwhile.  Once the stalled worker is back (SIGCONT) the whole job's next step works,
// updates included; once it is dead (SIGKILL) the live workers' lookups go on.
TEST(EsCollocatedJob, AStalledWorkerDoesNotStopTheOthersLookups) {
    ASSERT_EQ(orlaInitPartitionMap(kPartitions, 2, std::vector<uint32_t>{0, 1}.data()), PELK_OK);
    struct StallCase {
        const char *name;
        int end;  // SIGCONT or SIGKILL
    };
    const StallCase cases[] = {{"worker back", SIGCONT}, {"worker dead", SIGKILL}};
    constexpr int kVictim = 5;
    constexpr int kDuring = 4;  // lookups of each live worker while the victim is stopped
    constexpr int kDuringFrom = 100;
    constexpr int kAfterFrom = 200;
    constexpr int kAfter = 2;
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
            return pelk_test::AwaitFor(pred, std::chrono::seconds(90));
        };
        const auto results = RunJob(
            {{"PELK_CONNECT_TIMEOUT", std::to_string(kStopTimeout)}}, [&](int rank, void *stream) {
                ServerState st;
                st.rank = rank;
                const uint32_t me = static_cast<uint32_t>(rank);
                if (IsServer(rank)) {
                    int ret = ServeStep(st, 0);
                    ret = ret != 0 ? ret : ServeLookups(st, kDuringFrom, kDuring, kVictim);
                    if (ret == 0) {
                        ret = c.end == SIGCONT ? ServeStep(st, 1)
                                               : ServeLookups(st, kAfterFrom, kAfter, kVictim);
                    }
                    return ret;
                }
                int ret = WorkerStep(me, 0, stream);
                if (ret == 0 && rank == kVictim) {
                    shared->stalled.store(getpid());
                    raise(SIGSTOP);
                    return WorkerStep(me, 1, stream);  // back: the next step works
                }
                if (ret == 0 && !awaitFor([&] { return shared->stalled.load() != 0; })) {
                    ret = STEP_PEER;
                }
                const auto stoppedAt = std::chrono::steady_clock::now();
                for (int s = kDuringFrom; s < kDuringFrom + kDuring && ret == 0; ++s) {
                    ret = LookupAfterFirstStep(me, s, stream);
                }
                if (ret == 0 && rank == 1) {
                    // The stall outlasts the link time-out before it ends.
                    std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(kStopTimeout) +
                                                  std::chrono::seconds(1));
                    kill(shared->stalled.load(), c.end);
                    shared->ended.store(1);
                }
                if (ret == 0 && !awaitFor([&] { return shared->ended.load() != 0; })) {
                    ret = STEP_PEER;
                }
                if (ret == 0 && c.end == SIGCONT) {
                    ret = WorkerStep(me, 1, stream);
                }
                for (int s = kAfterFrom; s < kAfterFrom + kAfter && ret == 0 && c.end == SIGKILL;
                     ++s) {
                    ret = LookupAfterFirstStep(me, s, stream);
                }
                if (ret != 0 && shared->stalled.load() != 0 && shared->ended.exchange(1) == 0) {
                    kill(shared->stalled.load(), SIGKILL);  // never leave it stopped
                }
                return ret;
            });
        if (c.end == SIGKILL) {
            es_fixture::ExpectOnlyTheVictimKilled(results, kVictim);
        } else {
            EXPECT_TRUE(pelk_test::AllSucceeded(results));
        }
        munmap(shared, sizeof(Shared));
    }
}

}  // namespace
}  // namespace es_coll_job_multiproc_test
