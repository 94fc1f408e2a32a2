// The split embedding-service job between processes, through the exported calls:
// parameter servers alone on one simulated server with the general-server setting, host-rank
// workers on the other, whose links run over TCP.  The servers answer lookups from a table
// whose rows are f(key) (RowElem); the workers look up with RimoRemoteLookup and
// PelkRemoteLookup.  RunSplitJob starts one process per rank; the helpers are the steps
// of its servers and workers.
#ifndef PELK_TESTS_API_ES_SPLIT_JOB_H
#define PELK_TESTS_API_ES_SPLIT_JOB_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/rimo_context.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"

namespace es_split_job {

using namespace pelk;  // NOLINT: the job speaks the library's records

enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_RECV = 13,
    STEP_ANSWER = 14,
    STEP_LOOKUP = 15,
    STEP_ROWS = 16,
    STEP_LEAK = 17,
    STEP_CANCEL = 18,
    STEP_GARBLED = 19,
    STEP_PEER = 20,
};

constexpr int32_t kTag = 5;
constexpr uint32_t kDim = 4;
constexpr uint64_t kMaxKeys = 64;
constexpr uint64_t kKeySpace = 150;  // small: keys repeat within and across the workers
constexpr uint32_t kTableId = 3;

// The row of a key: integer values.
inline float RowElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 3 + j) % 1000);
}

// Worker w's keys at step s.
inline std::vector<uint64_t> KeysOf(int w, int s) {
    std::vector<uint64_t> keys(kMaxKeys);
    for (uint64_t i = 0; i < kMaxKeys; ++i) {
        keys[i] =
            (static_cast<uint64_t>(s) * 37 + static_cast<uint64_t>(w) * 11 + i * i * 7) % kKeySpace;
    }
    return keys;
}

inline PelkCommBase *World() {
    return RimoGetCtxKivInfo().pCommBase.get();
}

inline PelkCommRpc *WorldRpc() {
    return dynamic_cast<PelkCommRpc *>(World());
}

// A job of `ranks` processes on two simulated servers: `servers` parameter servers
// (ids 0, 1, ...) on the first, the other ranks workers on the second.  Each process
// starts the world and its client/server side, runs body(rank) and ends the world; a
// process still running at `bound` is killed.
inline std::vector<pelk_test::ProcResult> RunSplitJob(
    int servers, int ranks, const pelk_test::ChildEnv &extraEnv,
    const std::function<int(int rank)> &body,
    std::chrono::seconds bound = std::chrono::seconds(240)) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    std::vector<es_fixture::RoleNode> serverNodes;
    std::vector<es_fixture::RoleNode> workerNodes;
    for (int r = 0; r < ranks; ++r) {
        if (r < servers) {
            serverNodes.push_back({static_cast<uint32_t>(r), r});
        } else {
            workerNodes.push_back({0, r});
        }
    }
    // Host ranks: the servers' on the first simulated server, the workers' on the second.
    std::string table =
        "{\"deploy_mode\": 0, \"version\": \"1.0\", \"status\": \"completed\", "
        "\"server_count\": 2, \"server_list\": [";
    for (int s = 0; s < 2; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        table += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                 "\", \"host_ip\": \"" + host + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < ranks; ++r) {
            if ((r < servers) != (s == 0)) {
                continue;
            }
            table += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                     ", \"device_port\": " + std::to_string(base + r) +
                     ", \"host_port\": " + std::to_string(base + 16 + r) + "}";
            first = false;
        }
        table += "]}";
    }
    table += "]}";
    auto node = [&](const es_fixture::RoleNode &n, bool withId) {
        const std::string ip = n.rank < servers ? "127.0.0.2" : "127.0.0.3";
        std::string text = "{";
        if (withId) {
            text += "\"id\": " + std::to_string(n.id) + ", ";
        }
        return text + "\"ip\": \"" + ip + "\", \"port\": " + std::to_string(base + n.rank) + "}";
    };
    std::string roles = "{\"server_list\": [";
    for (size_t i = 0; i < serverNodes.size(); ++i) {
        roles += (i == 0 ? "" : ", ") + node(serverNodes[i], true);
    }
    roles += "], \"worker_list\": [";
    for (size_t i = 0; i < workerNodes.size(); ++i) {
        roles += (i == 0 ? "" : ", ") + node(workerNodes[i], false);
    }
    roles += "]}";
    pelk_test::ChildEnv env = {{"PELK_GENERAL_SERVER", "1"}, {"PELK_LOG_LEVEL", "3"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return pelk_test::RunRanksAsProcesses(
        ranks, env,
        [&](int rank) {
            // The library's load registers the kernels; this test links the archive.
            const std::string identify = std::to_string(rank);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            PelkCommBase *unused = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &unused) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const int ret = body(rank);
            RimoDestroy();
            return ret;
        },
        bound);
}

// One lookup of the worker's keys into out (one guard row more than the keys).
inline PelkResult Lookup(void *stream, std::vector<uint64_t> &keys, std::vector<float> &out,
                         bool singleOperation) {
    static uint32_t tableId = kTableId;
    RemoteLookupPubParams pub;
    pub.keys = keys.data();
    pub.keyMaxNum = keys.size();
    pub.tableId = &tableId;
    pub.valueItemSize = kDim * sizeof(float);
    pub.maxValueItem = kDim;
    pub.value = out.data();
    PelkResult ret = PELK_OK;
    if (singleOperation) {
        ret = PelkRemoteLookup(kTag, 0, stream, pub);
    } else {
        int32_t inZeroCopy = 0;
        int32_t outZeroCopy = 0;
        ret = RimoRemoteLookup(kTag, 0, stream, inZeroCopy, outZeroCopy, pub, 0);
    }
    return ret == PELK_OK ? pelkStreamSynchronize(stream) : ret;
}

// Every row of the keys equals the reference, and the guard row is untouched.
inline bool RowsMatch(const std::vector<uint64_t> &keys, const std::vector<float> &out) {
    for (size_t i = 0; i < keys.size() * kDim; ++i) {
        if (out[i] != RowElem(keys[i / kDim], static_cast<uint32_t>(i % kDim))) {
            fprintf(stderr, "key %llu elem %zu: %f\n",
                    static_cast<unsigned long long>(keys[i / kDim]), i % kDim, out[i]);
            return false;
        }
    }
    for (size_t i = keys.size() * kDim; i < out.size(); ++i) {
        if (out[i] != -1.0F) {
            return false;
        }
    }
    return true;
}

// Completes the send record of a response, if there is one.
inline bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    PelkStatus completed;
    return PelkWaitSome(1, &sent, &done, &index, &completed) == PELK_OK && done == 1;
}

// Takes one lookup request and answers it with the reference rows; `beforeAnswer` runs
// with the request's key count before the answer goes, `received` gets the receive's code.
inline int ServeLookup(PelkCommRpc *rpc, std::vector<uint64_t> &keys, std::vector<float> &rows,
                       const std::function<void(uint64_t count)> &beforeAnswer = nullptr,
                       PelkResult *received = nullptr) {
    void *handle = nullptr;
    tagReqStatus status;
    const PelkResult got = PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                                PELK_DATA_TYPE_UINT64, kTag, &handle, rpc, &status);
    if (received != nullptr) {
        *received = got;
    }
    if (got != PELK_OK || status.actualCount > keys.size() ||
        (status.actualCount != 0 && status.tableId != kTableId)) {
        return STEP_RECV;
    }
    if (beforeAnswer) {
        beforeAnswer(status.actualCount);
    }
    for (uint64_t i = 0; i < status.actualCount * kDim; ++i) {
        rows[i] = RowElem(keys[i / kDim], static_cast<uint32_t>(i % kDim));
    }
    void *sent = nullptr;
    if (PelkIsetLookupResponse(rows.data(), static_cast<uint32_t>(status.actualCount * kDim),
                               PELK_DATA_TYPE_FLOAT32, handle, rpc, &sent) != PELK_OK ||
        !WaitSent(sent)) {
        return STEP_ANSWER;
    }
    return 0;
}

inline bool Bind(const std::vector<uint32_t> &workers, int32_t tag = kTag) {
    return WorldRpc() != nullptr &&
           PelkPsAssociateWorkers(World(), tag, workers.data(), workers.size()) == PELK_OK;
}

}  // namespace es_split_job

#endif
