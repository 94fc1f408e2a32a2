// One rank of a CPU communicator benchmark job: a forked process that runs the commands
// the bench sends it on the CPU communicator's calls and times them.
#include "cpu_bench_rank.h"

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/rimo_group.h"
#include "cpu_requests.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_bench {
namespace {

double CpuSeconds() {
    rusage u{};
    (void)getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- One rank of a job ----

class Worker {
public:
    Worker(uint32_t rank, uint32_t ranks) : rank_(rank), ranks_(ranks) {}

    PelkResult Run(const Command &c, double &seconds) {
        if (c.op == OP_IDLE) {
            // The world exists and waits: CPU time of this process over c.iters ms.
            const PelkResult ret = Barrier();
            const double cpu = CpuSeconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.iters));
            seconds = CpuSeconds() - cpu;
            return ret;
        }
        Grow(c.op, c.bytes);
        PelkResult ret = PELK_OK;
        if (c.op == OP_PINGPONG) {
            ret = PreparePingPong(c.bytes);
        } else {
            // Prepared once per case, and the prepare's first operation (which sets the
            // tag's areas up) left out of the timing: the peers' loops time operations on
            // a communicator that exists, too.
            const bool fresh =
                c.op != preparedOp_ || c.bytes != preparedBytes_ || c.root != preparedRoot_;
            if (fresh) {
                ret = Prepare(c.op, c.bytes, c.root);
                if (ret == PELK_OK) {
                    ret = Once(c.op, c.bytes, c.root);
                }
                preparedOp_ = ret == PELK_OK ? c.op : 0;
                preparedBytes_ = c.bytes;
                preparedRoot_ = c.root;
            }
        }
        if (ret != PELK_OK || (ret = Barrier()) != PELK_OK) {
            return ret;
        }
        const auto start = Clock::now();
        for (uint64_t i = 0; i < c.iters && ret == PELK_OK; ++i) {
            ret = Once(c.op, c.bytes, c.root);
        }
        if (ret == PELK_OK) {
            ret = Barrier();
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ret;
    }

private:
    // Buffers are made once for the largest size an operation asked for and touched, so
    // no operation pays for fresh pages; a gather's buffers only when a gather asks.
    void Grow(int32_t op, uint64_t bytes) {
        if (bytes > buf_.size()) {
            buf_.assign(bytes, static_cast<uint8_t>(rank_));
        }
        if (op == OP_GATHER && bytes > in_.size()) {
            in_.assign(bytes, static_cast<uint8_t>(rank_));
            out_.assign(rank_ == 0 ? bytes * ranks_ : 1, 0);
        }
    }

    PelkResult Prepare(int32_t op, uint64_t bytes, uint32_t root) {
        return op == OP_BCAST ? pelk_demo::PrepareColl(RIMO_OP_TYPE_BROADCAST, buf_.data(), nullptr,
                                                       bytes, root)
                              : pelk_demo::PrepareColl(RIMO_OP_TYPE_GATHER, in_.data(), out_.data(),
                                                       bytes, root);
    }

    static PelkResult WaitReady(void *handle) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        uint32_t status = RIMO_PREPARE_STATUS_RUNNING;
        while (Clock::now() < end) {
            const PelkResult ret = RimoPrepareQuery(handle, &status);
            if (ret != PELK_OK || status != RIMO_PREPARE_STATUS_RUNNING) {
                return ret != PELK_OK
                           ? ret
                           : (status == RIMO_PREPARE_STATUS_READY ? PELK_OK : PELK_E_NET);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return PELK_E_NET;
    }

    // Ranks 0 and 1 bounce the buffer; tag 1 goes 0 -> 1, tag 2 back.
    PelkResult PreparePingPong(uint64_t bytes) {
        if (rank_ > 1) {
            return PELK_OK;
        }
        const uint32_t peer = 1 - rank_;
        void *out = nullptr;
        void *in = nullptr;
        PelkResult ret = pelk_demo::PrepareP2p(RIMO_OP_TYPE_SEND, rank_ == 0 ? 1 : 2, peer,
                                               buf_.data(), bytes, out);
        if (ret == PELK_OK) {
            ret = pelk_demo::PrepareP2p(RIMO_OP_TYPE_RECEIVE, rank_ == 0 ? 2 : 1, peer, buf_.data(),
                                        bytes, in);
        }
        if (ret == PELK_OK) {
            ret = WaitReady(out);
        }
        if (ret == PELK_OK) {
            ret = WaitReady(in);
        }
        return ret;
    }

    PelkResult Once(int32_t op, uint64_t bytes, uint32_t root) {
        switch (op) {
            case OP_BCAST:
                return RimoBcastByOS(buf_.data(), bytes, PELK_DATA_TYPE_UINT8,
                                     static_cast<int32_t>(root), nullptr, 0);
            case OP_GATHER:
                return RimoGatherByOs(in_.data(), bytes, PELK_DATA_TYPE_UINT8, out_.data(),
                                      bytes * ranks_, PELK_DATA_TYPE_UINT8,
                                      static_cast<int32_t>(root), nullptr, 0);
            case OP_PINGPONG: {
                if (rank_ > 1) {
                    return PELK_OK;
                }
                const uint32_t peer = 1 - rank_;
                PelkResult ret = PELK_OK;
                if (rank_ == 0) {
                    ret = RimoSendByOS(buf_.data(), bytes, PELK_DATA_TYPE_UINT8, peer, 1, nullptr);
                    if (ret == PELK_OK) {
                        ret = RimoReceiveByOS(buf_.data(), bytes, PELK_DATA_TYPE_UINT8, peer, 2,
                                              nullptr);
                    }
                } else {
                    ret =
                        RimoReceiveByOS(buf_.data(), bytes, PELK_DATA_TYPE_UINT8, peer, 1, nullptr);
                    if (ret == PELK_OK) {
                        ret = RimoSendByOS(buf_.data(), bytes, PELK_DATA_TYPE_UINT8, peer, 2,
                                           nullptr);
                    }
                }
                return ret;
            }
            default:
                return PELK_E_BAD_PARAM;
        }
    }

    // A gather to rank 0 and a broadcast from it, on a group of every rank of its own
    // (prepared once: a prepare on the world would replace the measured operation's, and
    // cost every batch a set-up that the peers' barrier does not pay).
    PelkResult Barrier() {
        uint64_t word = 1;
        PelkResult ret = PELK_OK;
        if (!syncReady_) {
            barrier_.resize(ranks_);
            std::vector<uint32_t> members(ranks_);
            for (uint32_t r = 0; r < ranks_; ++r) {
                members[r] = r;
            }
            ret = pelk::RimoCreateGroup(SYNC_GROUP, ranks_, members.data());
            RimoOpDesc d{};
            d.opType = RIMO_OP_TYPE_GATHER;
            std::strcpy(d.coll.group, SYNC_GROUP);
            d.coll.inputAddr = &word;
            d.coll.outputAddr = barrier_.data();
            d.coll.count = 1;
            d.coll.dataType = PELK_DATA_TYPE_UINT64;
            void *request = nullptr;
            if (ret == PELK_OK) {
                ret = RimoPrepareStart(&d, &request);
            }
            d.opType = RIMO_OP_TYPE_BROADCAST;
            if (ret == PELK_OK) {
                ret = RimoPrepareStart(&d, &request);
            }
            syncReady_ = ret == PELK_OK;
        }
        if (ret == PELK_OK) {
            ret = RimoGatherByOs(&word, 1, PELK_DATA_TYPE_UINT64, barrier_.data(), ranks_,
                                 PELK_DATA_TYPE_UINT64, 0, SYNC_GROUP, 0);
        }
        if (ret == PELK_OK) {
            ret = RimoBcastByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, SYNC_GROUP, 0);
        }
        return ret;
    }

    static constexpr const char *SYNC_GROUP = "pelk_bench_sync";

    const uint32_t rank_;
    const uint32_t ranks_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    std::vector<uint64_t> barrier_;
    bool syncReady_ = false;
    int32_t preparedOp_ = 0;  // the case prepared last (0: none)
    uint64_t preparedBytes_ = 0;
    uint32_t preparedRoot_ = 0;
};

// PELK_BENCH_CPUS="a,b,...": rank r runs on CPU number r of the list (for comparisons of
// two builds on a shared machine: the same cores, whatever else runs).
void PinRank(uint32_t rank) {
    const char *env = std::getenv("PELK_BENCH_CPUS");
    if (env == nullptr) {
        return;
    }
    std::stringstream list(env);
    std::string item;
    for (uint32_t i = 0; std::getline(list, item, ','); ++i) {
        const int cpu = std::atoi(item.c_str());
        if (i == rank && cpu >= 0 && cpu < CPU_SETSIZE) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            (void)sched_setaffinity(0, sizeof(set), &set);
            return;
        }
    }
}

}  // namespace

int WorkerMain(const std::string &table, uint32_t rank, uint32_t ranks, int fd) {
    PinRank(rank);
    PelkCpuCommConfig config{};
    Reply reply;
    reply.ret = PelkCpuCommInitClusterInfoMemConfig(table.c_str(), rank, &config);
    if (!WriteFull(fd, &reply, sizeof(reply)) || reply.ret != PELK_OK) {
        return 1;
    }
    Worker worker(rank, ranks);
    Command c;
    while (ReadFull(fd, &c, sizeof(c)) && c.op != OP_QUIT) {
        reply = Reply();
        reply.ret = worker.Run(c, reply.seconds);
        if (!WriteFull(fd, &reply, sizeof(reply))) {
            return 1;
        }
    }
    uint8_t token = 1;
    if (pelk_demo::PrepareColl(RIMO_OP_TYPE_BROADCAST, &token, nullptr, 1, 0) == PELK_OK) {
        (void)RimoBcastByOS(&token, 1, PELK_DATA_TYPE_UINT8, 0, nullptr, 0);
    }
    pelk::RimoDestroy();
    return 0;
}

}  // namespace cpu_bench
