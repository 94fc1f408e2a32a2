// An embedding-service job of separate processes on two simulated servers, through the
// exported functions: the parameter servers on 127.0.0.2 (the general-server setting),
// the workers on 127.0.0.3.  The demonstration and the benchmark share it.
//
// RunJob writes the rank table and the role table, forks one process per rank from the
// (thread-free) caller and waits for them.  Every process starts the world
// (RimoInitByString, workmode 3) and its client/server side (PelkInitCsComm), then runs
// its part of the chosen road: on the device road (es_job_device.h) the workers push
// updates and look up rows over emulated RoCE; on the host road (es_job_host.h) they look
// up rows over TCP.  Keys repeat within a batch and across the workers, and every
// looked-up row is checked against the reference.  Each worker reports its rows and the
// time of its operations after the first (which builds the links) through a pipe.
#ifndef PELK_SUPPORT_ES_JOB_H
#define PELK_SUPPORT_ES_JOB_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/rimo_group.h"
#include "es_job_common.h"
#include "es_job_device.h"
#include "es_job_host.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"

namespace es_job {

// Why the job cannot run as configured; empty when it can.
inline std::string CheckConfig(const Config &c) {
    if (c.servers < 1 || c.workers < 1 || c.keys < 1 || c.dim < 1 || c.steps < 1) {
        return "servers, workers, keys, dim and steps must be at least 1";
    }
    if (c.road == Road::DEVICE) {
        if (c.keys < static_cast<uint64_t>(c.servers)) {
            return "a batch must have a key for every server";
        }
        // A server's update request holds every worker's batch; the counts are 32-bit.
        if (c.keys * static_cast<uint64_t>(c.workers) * c.dim > INT32_MAX) {
            return "workers x keys x dim must stay below 2^31";
        }
    }
    return {};
}

// Blocks until the parent writes this process's go byte (or ends).
inline void AwaitGo(int fd) {
    char go = 0;
    (void)read(fd, &go, 1);
}

// The settings of rank `rank`'s process.
inline void SetRankEnvironment(const Config &c, int rank) {
    setenv("PELK_CONNECT_TIMEOUT", std::to_string(c.timeoutSeconds).c_str(), 1);
    if (getenv("PELK_LOG_LEVEL") == nullptr) {
        setenv("PELK_LOG_LEVEL", "3", 1);
    }
    if (rank < c.servers) {
        setenv("PELK_GENERAL_SERVER", "1", 1);
    }
    if (c.road != Road::DEVICE) {
        return;
    }
    setenv("PELK_PROTOCOL_TYPE", "RDMA", 1);
    if (rank < c.servers) {
        // The servers answer on their host NICs, which the workers' device NICs reach.
        setenv("PELK_REMOTE_IS_VOX", "1", 1);
    } else {
        setenv("PELK_HOST_USE_DEV_NIC", "1", 1);
        // Worker w is device w of its server.
        std::string devices;
        for (int w = 0; w < c.workers; ++w) {
            devices += (w == 0 ? "" : ",") + std::to_string(w);
        }
        setenv("PELK_RT_DEVICES", devices.c_str(), 1);
    }
}

inline int RunRank(const Config &c, int rank, const std::string &table, const std::string &roles,
                   WorkerBarrier &barrier, int reportFd, int goFd) {
    // The report pipe ends once every worker wrote its report or ended.
    if (rank < c.servers) {
        close(reportFd);
    }
    const std::string identify = std::to_string(rank);
    if (RimoInitByString(table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
        barrier.Break();
        return STEP_WORLD;
    }
    pelk::PelkCommBase *unused = nullptr;
    if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0, &unused) !=
        PELK_OK) {
        barrier.Break();
        pelk::RimoDestroy();
        return STEP_INIT;
    }
    const bool device = c.road == Road::DEVICE;
    int ret = 0;
    if (rank < c.servers) {
        ret = device ? DeviceServer(c) : HostServer(c);
    } else {
        WorkerReport report;
        const int w = rank - c.servers;
        ret = device ? DeviceWorker(c, w, barrier, report) : HostWorker(c, w, report);
        if (write(reportFd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            ret = ret == 0 ? STEP_LOOKUP : ret;
        }
        close(reportFd);
    }
    // The servers end first, then the workers: no server waits on a worker that left.  A
    // worker that failed leaves at once, which ends its servers' waits with a link error.
    if (ret == 0 || rank < c.servers) {
        AwaitGo(goFd);
    }
    pelk::RimoDestroy();
    return ret;
}

inline void Add(Rate &total, const Rate &worker) {
    total.rows += worker.rows;
    total.timedRows += worker.timedRows;
    total.seconds = std::max(total.seconds, worker.seconds);
}

// Runs the job; the caller must have no thread but its own.
inline Result RunJob(const Config &c) {
    Result result;
    result.failure = CheckConfig(c);
    if (!result.failure.empty()) {
        return result;
    }
    const int ranks = c.servers + c.workers;
    const int portBase = FreePortBase(2 * ranks);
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
    // A rank that failed may have left before reading its go byte: the parent's write
    // must then fail, not end the parent.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    void *shared = mmap(nullptr, sizeof(WorkerBarrier), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        result.failure = "no shared memory";
        return result;
    }
    WorkerBarrier *barrier = new (shared) WorkerBarrier;
    std::vector<pid_t> pids;
    for (int rank = 0; rank < ranks; ++rank) {
        const pid_t pid = fork();
        if (pid == 0) {
            sigaction(SIGPIPE, &previous, nullptr);
            close(reports[0]);
            close(goServers[1]);
            close(goWorkers[1]);
            SetRankEnvironment(c, rank);
            alarm(static_cast<unsigned>(c.timeoutSeconds * 4));  // a stuck job ends
            _exit(RunRank(c, rank, result.rankTable, result.roleTable, *barrier, reports[1],
                          rank < c.servers ? goServers[0] : goWorkers[0]));
        }
        pids.push_back(pid);
    }
    close(reports[1]);
    close(goServers[0]);
    close(goWorkers[0]);
    // Every worker has reported (or ended) before the servers may end.
    for (int w = 0; w < c.workers; ++w) {
        WorkerReport report;
        if (read(reports[0], &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            break;
        }
        Add(result.lookups, report.lookups);
        Add(result.updates, report.updates);
    }
    close(reports[0]);
    const std::string go(static_cast<size_t>(ranks), 'g');
    (void)!write(goServers[1], go.data(), go.size());
    close(goServers[1]);
    std::vector<int> codes;
    for (int rank = 0; rank < ranks; ++rank) {
        if (rank == c.servers) {
            (void)!write(goWorkers[1], go.data(), go.size());
            close(goWorkers[1]);
        }
        int status = 0;
        const bool reaped = waitpid(pids[static_cast<size_t>(rank)], &status, 0) > 0;
        codes.push_back(reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    sigaction(SIGPIPE, &previous, nullptr);
    barrier->~WorkerBarrier();
    munmap(shared, sizeof(WorkerBarrier));
    // A failed worker ends its servers' waits: name the worker first.
    result.ok = true;
    for (int i = 0; i < ranks; ++i) {
        const int rank = (i + c.servers) % ranks;
        const int code = codes[static_cast<size_t>(rank)];
        if (code != 0 && result.failure.empty()) {
            result.failure = "rank " + std::to_string(rank) + ": " + StepText(code);
        }
        result.ok = result.ok && code == 0;
    }
    return result;
}

}  // namespace es_job

#endif
