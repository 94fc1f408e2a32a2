// An embedding-service job of separate processes on two simulated servers, through the
// exported functions: the parameter servers on 127.0.0.2 (the general-server setting),
// the workers on 127.0.0.3.  The demonstration and the benchmark share it.
//
// RunJob writes the rank table and the role table, forks one process per rank from the
// (thread-free) caller and waits for them.  Every process starts the world
// (RimoInitByString, workmode 3) and its client/server side (PelkInitCsComm).  A server
// binds the lookup tag to every worker (PelkPsAssociateWorkers) and answers each request
// (PelkGetLookupRequest) with the rows of its table, where key k's row is f(k)
// (PelkIsetLookupResponse, PelkWaitSome).  A worker looks up `steps` batches of `keys`
// keys (RimoRemoteLookup and PelkRemoteLookup in turn), keys repeated within a batch and
// across the workers, and checks every row against f.  Each worker reports its rows and
// the time of its lookups after the first (which builds the links) through a pipe.
#ifndef PELK_SUPPORT_ES_JOB_H
#define PELK_SUPPORT_ES_JOB_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"

namespace es_job {

struct Config {
    int servers = 2;
    int workers = 4;
    uint64_t keys = 4096;  // keys per lookup
    uint32_t dim = 16;     // row elements (float32)
    int steps = 20;        // lookups per worker
    int timeoutSeconds = 60;
};

struct Result {
    bool ok = false;
    uint64_t rows = 0;       // rows looked up and checked, all workers
    uint64_t timedRows = 0;  // the rows of the timed lookups (all but each worker's first,
                             // which builds the links, when there are several)
    double seconds = 0.0;    // the slowest worker's time of its timed lookups
    std::string rankTable;
    std::string roleTable;
    std::string failure;  // which rank failed at which step
};

constexpr int32_t kTag = 1;
constexpr uint32_t kTableId = 0;

inline std::string ServerIp(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// Key k's row element j: integers, exact in float32.
inline float RowElem(uint64_t key, uint32_t j) {
    return static_cast<float>((key * 7 + j) % 100003);
}

// A free block of `ranks` ports on both simulated servers below the ephemeral range.
inline int FreePortBase(int ranks) {
    for (int base = 20000 + (getpid() % 97) * 64; base + ranks < 32000; base += 64) {
        bool free = true;
        for (int r = 0; r < ranks && free; ++r) {
            for (int server = 0; server < 2 && free; ++server) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(base + r));
                inet_pton(AF_INET, ServerIp(server).c_str(), &addr.sin_addr);
                free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

// Host ranks: the servers (ranks 0 .. servers - 1) on the first simulated server, the
// workers on the second; rank r listens on portBase + r.
inline std::string RankTable(const Config &c, int portBase) {
    std::string t =
        "{\"version\": \"1.0\", \"status\": \"completed\", \"deploy_mode\": 0, "
        "\"server_count\": 2, \"server_list\": [";
    const int ranks = c.servers + c.workers;
    for (int s = 0; s < 2; ++s) {
        t += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + ServerIp(s) +
             "\", \"host_ip\": \"" + ServerIp(s) + "\", \"device\": [";
        bool first = true;
        for (int r = 0; r < ranks; ++r) {
            if ((r < c.servers) != (s == 0)) {
                continue;
            }
            t += std::string(first ? "" : ", ") + "{\"rank_id\": " + std::to_string(r) +
                 ", \"device_port\": " + std::to_string(portBase + r) + "}";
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

// Worker w's keys of step s: a quarter of them repeat within the batch, and the key
// range is shared by all workers.
inline void KeysOf(const Config &c, int w, int s, std::vector<uint64_t> &keys) {
    const uint64_t space = c.keys * 2;
    for (uint64_t i = 0; i < c.keys; ++i) {
        const uint64_t j = i % 4 == 3 ? i / 2 : i;
        keys[i] = (j * 2654435761ULL + static_cast<uint64_t>(s) * 7919 +
                   static_cast<uint64_t>(w) * 104729) %
                  space;
    }
}

// Exit codes of a rank.
enum Step : int {
    STEP_WORLD = 10,
    STEP_INIT = 11,
    STEP_BIND = 12,
    STEP_SERVE = 13,
    STEP_LOOKUP = 14,
    STEP_ROWS = 15,
};

inline const char *StepText(int code) {
    switch (code) {
        case STEP_WORLD:
            return "the world did not start";
        case STEP_INIT:
            return "the client/server start-up failed";
        case STEP_BIND:
            return "binding the tag to the workers failed";
        case STEP_SERVE:
            return "a request could not be taken or answered";
        case STEP_LOOKUP:
            return "a lookup failed";
        case STEP_ROWS:
            return "a looked-up row differs from the reference";
        default:
            return "the process ended abnormally";
    }
}

inline pelk::PelkCommRpc *WorldHandle() {
    // A communicator handle is the address of its PelkCommBase part.
    return reinterpret_cast<pelk::PelkCommRpc *>(RimoGetCtxKivInfo().pCommBase.get());
}

inline int Server(const Config &c) {
    std::vector<uint32_t> workers;
    for (int w = 0; w < c.workers; ++w) {
        workers.push_back(static_cast<uint32_t>(c.servers + w));
    }
    if (PelkPsAssociateWorkers(RimoGetCtxKivInfo().pCommBase.get(), kTag, workers.data(),
                               workers.size()) != PELK_OK) {
        return STEP_BIND;
    }
    std::vector<uint64_t> keys(c.keys);
    std::vector<float> rows(c.keys * c.dim);
    // Every worker lookup sends one request to each server.
    for (int r = 0; r < c.steps * c.workers; ++r) {
        void *handle = nullptr;
        pelk::tagReqStatus status;
        if (PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                 PELK_DATA_TYPE_UINT64, kTag, &handle, WorldHandle(),
                                 &status) != PELK_OK ||
            status.actualCount > keys.size()) {
            return STEP_SERVE;
        }
        for (uint64_t i = 0; i < status.actualCount; ++i) {
            float *row = rows.data() + i * c.dim;
            for (uint32_t j = 0; j < c.dim; ++j) {
                row[j] = RowElem(keys[i], j);
            }
        }
        void *sent = nullptr;
        if (PelkIsetLookupResponse(rows.data(), static_cast<uint32_t>(status.actualCount * c.dim),
                                   PELK_DATA_TYPE_FLOAT32, handle, WorldHandle(),
                                   &sent) != PELK_OK) {
            return STEP_SERVE;
        }
        int32_t done = 0;
        int32_t index = -1;
        pelk::PelkStatus completed;
        if (sent != nullptr &&
            (PelkWaitSome(1, &sent, &done, &index, &completed) != PELK_OK || done != 1)) {
            return STEP_SERVE;
        }
    }
    return 0;
}

struct WorkerReport {
    uint64_t rows;
    uint64_t timedRows;
    double seconds;
};

inline int Worker(const Config &c, int w, WorkerReport &report) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_LOOKUP;
    }
    std::vector<uint64_t> keys(c.keys);
    std::vector<float> out(c.keys * c.dim);
    uint32_t tableId = kTableId;
    int ret = 0;
    double seconds = 0.0;
    for (int s = 0; s < c.steps && ret == 0; ++s) {
        KeysOf(c, w, s, keys);
        RemoteLookupPubParams pub;
        pub.keys = keys.data();
        pub.keyMaxNum = keys.size();
        pub.tableId = &tableId;
        pub.valueItemSize = c.dim * sizeof(float);
        pub.maxValueItem = c.dim;
        pub.value = out.data();
        const auto start = std::chrono::steady_clock::now();
        PelkResult looked = PELK_OK;
        if (s % 2 == 0) {
            int32_t inZeroCopy = 0;
            int32_t outZeroCopy = 0;
            looked = RimoRemoteLookup(kTag, 0, stream, inZeroCopy, outZeroCopy, pub, 0);
        } else {
            looked = PelkRemoteLookup(kTag, 0, stream, pub);
        }
        if (looked != PELK_OK || pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        if (s > 0 || c.steps == 1) {
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        for (uint64_t i = 0; i < c.keys && ret == 0; ++i) {
            for (uint32_t j = 0; j < c.dim; ++j) {
                if (out[i * c.dim + j] != RowElem(keys[i], j)) {
                    ret = STEP_ROWS;
                    break;
                }
            }
        }
    }
    (void)orlaStreamDestroy(stream);
    report.rows = ret == 0 ? c.keys * static_cast<uint64_t>(c.steps) : 0;
    report.timedRows =
        ret == 0 ? c.keys * static_cast<uint64_t>(c.steps == 1 ? 1 : c.steps - 1) : 0;
    report.seconds = seconds;
    return ret;
}

// Blocks until the parent writes this process's go byte (or ends).
inline void AwaitGo(int fd) {
    char go = 0;
    (void)read(fd, &go, 1);
}

inline int RunRank(const Config &c, int rank, const std::string &table, const std::string &roles,
                   int reportFd, int goFd) {
    // The report pipe ends once every worker wrote its report or ended.
    if (rank < c.servers) {
        close(reportFd);
    }
    const std::string identify = std::to_string(rank);
    if (RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
        return STEP_WORLD;
    }
    pelk::PelkCommBase *unused = nullptr;
    if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0, &unused) !=
        PELK_OK) {
        pelk::RimoDestroy();
        return STEP_INIT;
    }
    int ret = 0;
    if (rank < c.servers) {
        ret = Server(c);
    } else {
        WorkerReport report{0, 0, 0.0};
        ret = Worker(c, rank - c.servers, report);
        if (write(reportFd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            ret = ret == 0 ? STEP_LOOKUP : ret;
        }
        close(reportFd);
    }
    // The servers end first, then the workers: no server waits on a worker that left.
    AwaitGo(goFd);
    pelk::RimoDestroy();
    return ret;
}

// Runs the job; the caller must have no thread but its own.
inline Result RunJob(const Config &c) {
    Result result;
    const int ranks = c.servers + c.workers;
    const int portBase = FreePortBase(ranks);
    if (portBase == 0) {
        result.failure = "no free port block";
        return result;
    }
    result.rankTable = RankTable(c, portBase);
    result.roleTable = RoleTable(c, portBase);
    int reports[2];
    if (pipe(reports) != 0) {
        result.failure = "no pipe";
        return result;
    }
    int goServers[2];
    int goWorkers[2];
    if (pipe(goServers) != 0 || pipe(goWorkers) != 0) {
        result.failure = "no pipe";
        return result;
    }
    std::vector<pid_t> pids;
    for (int rank = 0; rank < ranks; ++rank) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(reports[0]);
            close(goServers[1]);
            close(goWorkers[1]);
            setenv("PELK_GENERAL_SERVER", "1", 1);
            setenv("PELK_CONNECT_TIMEOUT", std::to_string(c.timeoutSeconds).c_str(), 1);
            if (getenv("PELK_LOG_LEVEL") == nullptr) {
                setenv("PELK_LOG_LEVEL", "3", 1);
            }
            alarm(static_cast<unsigned>(c.timeoutSeconds * 4));  // a stuck job ends
            _exit(RunRank(c, rank, result.rankTable, result.roleTable, reports[1],
                          rank < c.servers ? goServers[0] : goWorkers[0]));
        }
        pids.push_back(pid);
    }
    close(reports[1]);
    close(goServers[0]);
    close(goWorkers[0]);
    // Every worker has reported (or ended) before the servers may end.
    WorkerReport report{0, 0, 0.0};
    for (int w = 0; w < c.workers; ++w) {
        if (read(reports[0], &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            break;
        }
        result.rows += report.rows;
        result.timedRows += report.timedRows;
        result.seconds = std::max(result.seconds, report.seconds);
    }
    close(reports[0]);
    const std::string go(static_cast<size_t>(ranks), 'g');
    (void)!write(goServers[1], go.data(), go.size());
    close(goServers[1]);
    result.ok = true;
    for (int rank = 0; rank < ranks; ++rank) {
        if (rank == c.servers) {
            (void)!write(goWorkers[1], go.data(), go.size());
            close(goWorkers[1]);
        }
        int status = 0;
        const bool reaped = waitpid(pids[static_cast<size_t>(rank)], &status, 0) > 0;
        const int code = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code != 0 && result.failure.empty()) {
            result.failure = "rank " + std::to_string(rank) + ": " + StepText(code);
        }
        result.ok = result.ok && code == 0;
    }
    return result;
}

}  // namespace es_job

#endif
