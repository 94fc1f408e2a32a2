// The scaffolding of the update job's tests between processes: two parameter servers
// (host ranks 0 and 1) on one simulated server, device-rank workers on the other, the
// world and the client/server side started in every process.
#ifndef PELK_TESTS_API_ES_UPDATE_JOB_H
#define PELK_TESTS_API_ES_UPDATE_JOB_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_device_ctx.h"

namespace es_update_job {

using namespace pelk;

enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_RECV = 13,
    STEP_ANSWER = 14,
    STEP_UPDATE = 15,
    STEP_UPDATE_RECV = 16,
    STEP_LOOKUP = 17,
    STEP_ROWS = 18,
    STEP_KEYS = 19,
    STEP_LEAK = 20,
    STEP_PEER = 21,
};

constexpr int kServers = 2;
constexpr int kWorkers = 2;
constexpr int kRanks = kServers + kWorkers;
constexpr int32_t kLookupTag = 42;
constexpr int32_t kUpdateTag = 43;
constexpr uint32_t kDim = 4;
constexpr uint32_t kKeys = 48;      // keys per batch
constexpr uint64_t kKeySpace = 40;  // keys repeat within a batch and across workers
constexpr uint32_t kTableId = 3;
constexpr uint32_t kCapacity = kWorkers * kKeys;  // a server's key buffer

// Worker w's update row of its i-th key: small integers, negative ones too.
inline float UpdateElem(int w, int r, int op, uint32_t i, uint32_t j) {
    return static_cast<float>((w * 3 + r + op + static_cast<int>(i % 5) + static_cast<int>(j)) %
                              9) -
           4.0F;
}

inline PelkCommBase *World() {
    return RimoGetCtxKivInfo().pCommBase.get();
}

inline PelkCommRpc *WorldRpc() {
    return dynamic_cast<PelkCommRpc *>(World());
}

// Where the workers run: on a simulated server of their own, reaching the servers over
// emulated RoCE, or on the servers' one, reaching them over shared memory.
enum class Road { ROCE, SHARED_MEMORY };

// The simulated server of rank r: 127.0.0.2 holds the parameter servers, and the workers
// too when they reach them over shared memory; else the workers are on 127.0.0.3.
inline int HostOf(int r, Road road) {
    return r < kServers || road == Road::SHARED_MEMORY ? 2 : 3;
}

// Host ranks 0 .. kServers - 1 (the parameter servers) and device ranks (device ids 0, 1,
// ...) on the simulated servers HostOf names.  Rank r's port is base + r.
inline std::string RankTable(int base, Road road = Road::ROCE) {
    const int hosts = road == Road::ROCE ? 2 : 1;
    std::string t =
        "{\"deploy_mode\": 1, \"version\": \"1.0\", \"status\": \"completed\", "
        "\"server_count\": " +
        std::to_string(hosts) + ", \"server_list\": [";
    for (int s = 0; s < hosts; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        t += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host + "\", \"host_ip\": \"" +
             host + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < kRanks; ++r) {
            if (HostOf(r, road) != s + 2) {
                continue;
            }
            t += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                 ", \"device_port\": " + std::to_string(base + r) +
                 ", \"host_port\": " + std::to_string(base + 16 + r);
            if (r >= kServers) {
                t += ", \"device_id\": " + std::to_string(r - kServers);
            }
            t += ", \"device_ip\": \"" + host + "\"";
            t += "}";
            first = false;
        }
        t += "]}";
    }
    return t + "]}";
}

inline std::string RoleTable(int base, Road road = Road::ROCE) {
    std::string t = "{\"server_list\": [";
    for (int r = 0; r < kRanks; ++r) {
        const bool server = r < kServers;
        if (r == kServers) {
            t += "], \"worker_list\": [";
        }
        t += std::string(r == 0 || r == kServers ? "" : ", ") + "{";
        if (server) {
            t += "\"id\": " + std::to_string(r) + ", ";
        }
        t += "\"ip\": \"127.0.0." + std::to_string(HostOf(r, road)) +
             "\", \"port\": " + std::to_string(base + r) + "}";
    }
    return t + "]}";
}

// Runs the job: each process starts the world and its client/server side, runs
// body(rank) and ends the world.
inline std::vector<pelk_test::ProcResult> RunJob(const pelk_test::ChildEnv &extraEnv,
                                                 const std::function<int(int rank)> &body,
                                                 Road road = Road::ROCE) {
    pelk_test::PortBlock ports(24);
    const int base = ports.Port(1);
    const std::string table = RankTable(base, road);
    const std::string roles = RoleTable(base, road);
    pelk_test::ChildEnv env = {{"PELK_LOG_LEVEL", "3"}, {"PELK_PROTOCOL_TYPE", "RDMA"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return pelk_test::RunRanksAsProcesses(
        kRanks, env,
        [&](int rank) {
            if (rank < kServers) {
                // The servers answer on their host NICs the workers' device NICs reach.
                setenv("PELK_GENERAL_SERVER", "1", 1);
                setenv("PELK_REMOTE_IS_VOX", "1", 1);
            } else {
                setenv("PELK_HOST_USE_DEV_NIC", "1", 1);
            }
            // A worker next to its servers works on its device, as a training process does.
            if (rank >= kServers && road == Road::SHARED_MEMORY &&
                orlaSetDevice(rank - kServers) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            // The library's load registers the kernels; this test links the archive.
            const std::string identify = std::to_string(rank);
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            PelkCommBase *unused = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &unused) != PELK_OK) {
                RimoDestroy();
                return static_cast<int>(STEP_INIT);
            }
            const int ret = body(rank);
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(240));
}

inline bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    PelkStatus completed;
    return PelkWaitSome(1, &sent, &done, &index, &completed) == PELK_OK && done == 1;
}

// Whether a server's receive took exactly the rows `want`, by key: the counts of `status`
// and the first of its `room` keys, with their rows of `dim` elements in `values`.
inline bool RowsReceived(const tagUpdateReqStatus &status, const std::vector<uint64_t> &keys,
                         const std::vector<float> &values, uint32_t room, uint32_t dim,
                         const std::map<uint64_t, std::vector<float>> &want) {
    std::map<uint64_t, std::vector<float>> got;
    for (uint32_t q = 0; q < status.actualKeyCount && q < room; ++q) {
        got[keys[q]].assign(values.begin() + q * dim, values.begin() + (q + 1) * dim);
    }
    return status.actualKeyCount == want.size() && status.actualValueCount == want.size() * dim &&
           got == want;
}

// Binds a tag to every worker when the server first serves it: the workers build a tag's
// links when they first use it, in the same order.
inline bool Bind(int32_t tag, std::vector<int32_t> &bound) {
    if (std::find(bound.begin(), bound.end(), tag) != bound.end()) {
        return true;
    }
    std::vector<uint32_t> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(static_cast<uint32_t>(kServers + w));
    }
    if (PelkPsAssociateWorkers(World(), tag, workers.data(), workers.size()) != PELK_OK) {
        return false;
    }
    bound.push_back(tag);
    return true;
}

}  // namespace es_update_job

#endif  // PELK_TESTS_API_ES_UPDATE_JOB_H
