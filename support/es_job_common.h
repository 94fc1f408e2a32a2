// What both roads of the embedding-service job share (support/es_job.h): the job's
// settings and result, its port block, tables, keys and reference values, and the exit
// codes of a rank.
#ifndef PELK_SUPPORT_ES_JOB_COMMON_H
#define PELK_SUPPORT_ES_JOB_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "free_ports.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_cpu_api.h"

namespace es_job {

// The worker road of the job.
enum class Road {
    // Device-rank workers reach the servers through their device NICs over emulated
    // RoCE: collective lookups and updates (RimoCollRemoteLookup, RimoCollRemoteUpdate),
    // answered with TavsCollRecvLookupRequest and TavsCollRecvUpdateRequest.
    DEVICE,
    // Host-rank workers over TCP: lookups only, on the asynchronous road
    // (RimoRemoteLookup, PelkRemoteLookup), answered with PelkGetLookupRequest.  The
    // update road does not run over TCP links.
    HOST,
};

struct Config {
    Road road = Road::DEVICE;
    int servers = 2;
    int workers = 4;
    uint64_t keys = 4096;  // keys per lookup and per update
    uint32_t dim = 16;     // row elements (float32)
    int steps = 20;        // per worker: an update and a lookup each (DEVICE), a lookup (HOST)
    int timeoutSeconds = 60;
};

// Rows and times of one kind of operation: rows of all workers; the timed rows are those
// of every worker's operations after its first (which builds the links), or of its only
// one; seconds are the slowest worker's time of its timed operations.
struct Rate {
    uint64_t rows = 0;
    uint64_t timedRows = 0;
    double seconds = 0.0;
    double RowsPerSecond() const {
        return seconds > 0 ? static_cast<double>(timedRows) / seconds : 0;
    }
};

struct Result {
    bool ok = false;
    Rate lookups;  // every looked-up row checked against the reference
    Rate updates;  // rows pushed (DEVICE only)
    std::string rankTable;
    std::string roleTable;
    std::string failure;  // which rank failed at which step
};

constexpr int32_t kLookupTag = 1;
constexpr int32_t kUpdateTag = 2;
constexpr uint32_t kTableId = 0;

inline std::string ServerIp(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// A free block of `ports` ports on both simulated servers below the ephemeral range.
inline int FreePortBase(int ports) {
    for (int base = 20000 + (getpid() % 97) * 64; base + ports < 32000; base += 64) {
        bool free = true;
        for (int p = 0; p < ports && free; ++p) {
            for (int server = 0; server < 2 && free; ++server) {
                free = pelk_support::CanBind(ServerIp(server), base + p);
            }
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

// The servers (ranks 0 .. servers - 1) on the first simulated server, the workers on the
// second; rank r's device port is portBase + r.  On the device road the workers are
// devices 0, 1, ... of their server, every rank names its NIC address and has the host
// port portBase + ranks + r.
inline std::string RankTable(const Config &c, int portBase) {
    const bool device = c.road == Road::DEVICE;
    const int ranks = c.servers + c.workers;
    std::string t = std::string("{\"version\": \"1.0\", \"status\": \"completed\", ") +
                    "\"deploy_mode\": " + (device ? "1" : "0") +
                    ", \"server_count\": 2, \"server_list\": [";
    for (int s = 0; s < 2; ++s) {
        t += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + ServerIp(s) +
             "\", \"host_ip\": \"" + ServerIp(s) + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < ranks; ++r) {
            if ((r < c.servers) != (s == 0)) {
                continue;
            }
            t += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                 ", \"device_port\": " + std::to_string(portBase + r);
            if (device) {
                t += ", \"host_port\": " + std::to_string(portBase + ranks + r);
                if (r >= c.servers) {
                    t += ", \"device_id\": " + std::to_string(r - c.servers);
                }
                t += ", \"device_ip\": \"" + ServerIp(s) + "\"";
            }
            t += "}";
            first = false;
        }
        t += "]}";
    }
    return t + "]}";
}

// Parameter-server ids 0 .. servers - 1; each node names its rank's address and port.
inline std::string RoleTable(const Config &c, int portBase) {
    std::string t = "{\"server_list\": [";
    for (int r = 0; r < c.servers; ++r) {
        t += std::string(r == 0 ? "" : ", ") + "{\"id\": " + std::to_string(r) + ", \"ip\": \"" +
             ServerIp(0) + "\", \"port\": " + std::to_string(portBase + r) + "}";
    }
    t += "], \"worker_list\": [";
    for (int w = 0; w < c.workers; ++w) {
        t += std::string(w == 0 ? "" : ", ") + "{\"ip\": \"" + ServerIp(1) +
             "\", \"port\": " + std::to_string(portBase + c.servers + w) + "}";
    }
    return t + "]}";
}

// Keys lie in [0, KeyBound): the batches draw from [0, 2 * keys), and a batch that would
// miss a server takes one of the first keys above that range.
inline uint64_t KeySpace(const Config &c) {
    return c.keys * 2;
}
inline uint64_t KeyBound(const Config &c) {
    return KeySpace(c) + 4096;
}

// Worker w's keys of batch b: a quarter of them repeat within the batch, and the key
// range is shared by all workers.
inline void KeysOf(const Config &c, int w, int b, std::vector<uint64_t> &keys) {
    keys.resize(c.keys);
    for (uint64_t i = 0; i < c.keys; ++i) {
        const uint64_t j = i % 4 == 3 ? i / 2 : i;
        keys[i] = (j * 2654435761ULL + static_cast<uint64_t>(b) * 7919 +
                   static_cast<uint64_t>(w) * 104729) %
                  KeySpace(c);
    }
}

// Key k's starting row element j: integers, exact in float32.
inline float RowElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 7 + j) % 100003);
}

// Worker w's update element j of key k: (w + 1) times a factor of k and j, so that a
// server's row after updates is its starting row plus sum(w + 1) over every update
// occurrence of the key (the key's weight) times the factor.
inline float UpdateFactor(uint64_t key, uint32_t j) {
    return static_cast<float>(1 + (key + j) % 3);
}
inline float UpdateElem(int w, uint64_t key, uint32_t j) {
    return static_cast<float>(w + 1) * UpdateFactor(key, j);
}
inline float UpdatedElem(uint64_t key, uint32_t j, uint32_t weight) {
    return RowElem(key, j) + static_cast<float>(weight) * UpdateFactor(key, j);
}

// Exit codes of a rank.
enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_SERVE = 13,
    STEP_LOOKUP = 14,
    STEP_ROWS = 15,
    STEP_UPDATE = 16,
    STEP_SERVE_UPDATE = 17,
    STEP_KEYS = 18,
    STEP_MEET = 19,
};

inline const char *StepText(int code) {
    switch (code) {
        case STEP_WORLD:
            return "the world did not start";
        case STEP_INIT:
            return "the client/server start-up failed";
        case STEP_BIND:
            return "binding a tag to the workers failed";
        case STEP_SERVE:
            return "a lookup request could not be taken or answered";
        case STEP_LOOKUP:
            return "a lookup failed";
        case STEP_ROWS:
            return "a looked-up row differs from the reference";
        case STEP_UPDATE:
            return "an update failed";
        case STEP_SERVE_UPDATE:
            return "an update request could not be taken or answered";
        case STEP_KEYS:
            return "a batch cannot reach every server";
        case STEP_MEET:
            return "the other workers did not come";
        default:
            return "the process ended abnormally";
    }
}

// The world's communicator, found as a parameter server finds its handle: the base
// communicator of the world group.  The process context keeps it alive.
inline pelk::PelkCommBase *World() {
    std::shared_ptr<pelk::PelkCommBase> comm;
    return DravoGetCommByGroup(nullptr, comm) == PELK_OK ? comm.get() : nullptr;
}

inline pelk::PelkCommRpc *WorldHandle() {
    // A communicator handle is the address of its PelkCommBase part.
    return reinterpret_cast<pelk::PelkCommRpc *>(World());
}

// Binds `tag` to every worker.
inline bool BindWorkers(const Config &c, int32_t tag) {
    std::vector<uint32_t> workers;
    for (int w = 0; w < c.workers; ++w) {
        workers.push_back(static_cast<uint32_t>(c.servers + w));
    }
    return PelkPsAssociateWorkers(World(), tag, workers.data(), workers.size()) == PELK_OK;
}

// Completes a response's send record (none when nothing was sent).
inline bool WaitSent(void *sent) {
    if (sent == nullptr) {
        return true;
    }
    int32_t done = 0;
    int32_t index = -1;
    pelk::PelkStatus completed;
    return PelkWaitSome(1, &sent, &done, &index, &completed) == PELK_OK && done == 1;
}

// A worker's report to the parent.
struct WorkerReport {
    Rate lookups;
    Rate updates;
};

// Where the workers meet before each timed operation, so that no worker's checks and
// bookkeeping count in another worker's time: memory the parent maps shared before it
// forks.  A worker that fails breaks it, which ends the others' waits.
struct WorkerBarrier {
    std::atomic<uint32_t> arrived{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> broken{0};

    // True once all `parties` workers arrived; false when the barrier is broken or the
    // others do not come within `timeoutSeconds`.
    bool Meet(int parties, int timeoutSeconds) {
        const uint32_t generationNow = generation.load();
        if (arrived.fetch_add(1) + 1 == static_cast<uint32_t>(parties)) {
            arrived.store(0);
            generation.fetch_add(1);
            return broken.load() == 0;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        for (int spins = 0; generation.load() == generationNow; ++spins) {
            if (broken.load() != 0 || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (spins < 1000) {
                sched_yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        return broken.load() == 0;
    }
    void Break() { broken.store(1); }
};

}  // namespace es_job

#endif
