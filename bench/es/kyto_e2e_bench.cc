// The device-cache executors end to end between processes: one worker process runs the
// lookup (key reduce with de-duplication, send, wait, row recovery, reset) and the
// update (key reduce, reduce-sum, send, wait, reset) against two parameter-server
// processes over shared-memory links, for batches of 64k and 1M keys of which half repeat
// an earlier one, rows of 16 and 128 floats.  Beside them, in the same run: the host
// steps alone (the partition with de-duplication and the row recovery, in Mkeys/s),
// memcpy of one batch's rows and one loopback TCP stream of the same bytes.
//
// The executors are given a message road over the links (the one a calling library that
// routes its own messages would give); the servers answer lookups with rows from a
// prepared buffer and updates with one byte, so the figures are the worker's.
//
// Usage: es_kyto_e2e_bench [--repeats R] [--small]   (--small: 64k keys only)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "es/kyto_message_road.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "fabric_limits.h"
#include "infra/net/transport_heterog.h"
#include "infra/net/transport_shm_event.h"
#include "runtime/orla_partition.h"

namespace {

using Clock = std::chrono::steady_clock;
using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;
using pelk::OpTaskType;

// Message tags the server dispatches on: lookups get rows back, updates come as a keys message
// then a rows message and get one byte back, and bye ends the server loop. kMaxDim sizes the
// server's row buffer, so no row in this run can be wider than 128 floats.
constexpr int32_t kLookupTag = 5;
constexpr int32_t kUpdateTag = 6;
constexpr int32_t kByeTag = 7;
constexpr uint32_t kMaxDim = 128;

// Wall time since start, in seconds, on the steady clock.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// n keys, the second half drawn from the first half.
std::vector<int64_t> HalfRepeated(size_t n) {
    // Seeding with n gives the same batch for the same size in every process and every run.
    std::mt19937_64 rng(n);
    std::vector<int64_t> keys(n);
    for (size_t i = 0; i < n / 2; ++i) {
        // Shifting right by one keeps every drawn key non-negative as an int64.
        keys[i] = static_cast<int64_t>(rng() >> 1);
    }
    for (size_t i = n / 2; i < n; ++i) {
        // Each key of the second half copies a random key of the first half; for n = 65536, 32768
        // keys are drawn and 32768 repeat them.
        keys[i] = keys[rng() % (n / 2)];
    }
    return keys;
}

// The shared-memory link between the worker (rank 0) and server `leaf` (1 or 2).
std::unique_ptr<pelk::TransportHeterog> StarLink(uint32_t me, uint32_t leaf, uint16_t basePort) {
    // Rank 0 is the worker, so its peer is the leaf; a server calls this with me equal to leaf, so
    // its peer is 0.
    const uint32_t peer = me == 0 ? leaf : 0;
    pelk::LinkSpec s;
    s.tag = "kyto_e2e_bench";
    s.localIp = pelk::PelkIpAddress("127.0.0.1");
    s.remoteIp = pelk::PelkIpAddress("127.0.0.1");
    // Each leaf gets its own port pair, the worker taking the odd port and the server the even
    // one: leaf 1 uses base+1 and base+2, leaf 2 uses base+3 and base+4.
    const uint16_t centerPort = static_cast<uint16_t>(basePort + 2 * leaf - 1);
    const uint16_t leafPort = static_cast<uint16_t>(basePort + 2 * leaf);
    s.localPort = me == 0 ? centerPort : leafPort;
    s.remotePort = me == 0 ? leafPort : centerPort;
    s.localRank = me;
    s.remoteRank = peer;
    s.timeOutMs = 60000;
    s.shmRingBytes = 16 << 20;
    auto link = std::make_unique<pelk::TransportShmEvent>(s);
    // A link whose Init fails comes back as null, and both callers then exit with code 2.
    return link->Init() == PELK_OK ? std::move(link) : nullptr;
}

// Polls the request every 5 microseconds until Test reports it done (flag 1) or returns an error,
// which is passed back.
PelkResult WaitReq(pelk::TransportHeterog &link, pelk::PelkRequestInfo *req) {
    while (true) {
        int flag = 0;
        pelk::PelkStatus st;
        const PelkResult ret = link.Test(req, flag, st);
        if (flag == 1 || ret != PELK_OK) {
            return ret;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
}

// The executors' messages over the links, by peer rank.
class LinkRoad final : public pelk::KytoMessageRoad {
public:
    // Peers are looked up with std::map::at, so a rank without a link throws instead of sending.
    explicit LinkRoad(std::map<uint32_t, pelk::TransportHeterog *> links) : links_(links) {}

    // The header's table id and global step ride in the descriptor; the servers read the row width
    // from the table id. The source rank is always 0, the worker.
    PelkResult Isend(void *, void *buf, uint64_t count, PelkDataType type, uint32_t peer,
                     int32_t tag, const pelk::PelkUserRequireDef &header,
                     pelk::PelkRequestInfo *&request) override {
        pelk::PelkTransferDesc desc;
        desc.buffer = reinterpret_cast<uint64_t>(buf);
        desc.count = count;
        desc.dataType = type;
        desc.tableId = header.tableId;
        desc.globalStep = header.globalStep;
        return links_.at(peer)->Isend(desc, Ends(0, tag, peer), request);
    }
    // Probes only the link of src, for a message from src with this tag addressed to rank 0, which
    // is how the servers address their replies.
    PelkResult Improbe(void *, uint32_t src, int32_t tag, int32_t &flag,
                       pelk::PelkMessageInfoDef *&msg, pelk::PelkStatus &status) override {
        int probed = 0;
        const PelkResult ret = links_.at(src)->Improbe(Ends(src, tag, 0), probed, msg, status);
        flag = probed;
        return ret;
    }
    PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, pelk::PelkMessageInfoDef *msg,
                      pelk::PelkRequestInfo *&request) override {
        pelk::PelkTransferDesc desc;
        desc.dstBuffer = reinterpret_cast<uint64_t>(buf);
        desc.count = count;
        desc.dataType = type;
        // The receive goes through the transport recorded in the probed message, so it needs no
        // peer rank.
        return static_cast<pelk::TransportHeterog *>(msg->transport)->Imrecv(desc, msg, request);
    }
    PelkResult Test(pelk::PelkRequestInfo *request, bool &done) override {
        int flag = 0;
        pelk::PelkStatus st;
        const PelkResult ret = static_cast<pelk::TransportHeterog *>(request->transportHandle)
                                   ->Test(request, flag, st);
        // Only a flag of 1 counts as done; an error return leaves done false.
        done = flag == 1;
        return ret;
    }
    void Discard(pelk::PelkMessageInfoDef *msg) override {
        (void)static_cast<pelk::TransportHeterog *>(msg->transport)->Discard(msg);
    }

private:
    // The same tag is used at both ends, matching the server's replies, which echo the request's
    // tag.
    static pelk::PelkEndPoints Ends(uint32_t src, int32_t tag, uint32_t dst) {
        pelk::PelkEndPoints ends;
        ends.srcRank = src;
        ends.srcTag = tag;
        ends.dstRank = dst;
        ends.dstTag = tag;
        return ends;
    }
    std::map<uint32_t, pelk::TransportHeterog *> links_;
};

// Answers lookups with rows (the row width rides in the table id) and every second update
// message (keys, then rows) with one byte, until the bye message.
int Server(uint32_t me, uint16_t basePort, uint64_t maxKeys) {
    auto link = StarLink(me, me, basePort);
    if (link == nullptr) {
        return 2;
    }
    // A server's distinct keys: about a quarter of a batch whose half repeats.
    std::vector<float> rows(maxKeys / 2 * kMaxDim, 1.5F);  // also where update rows land
    std::vector<uint8_t> keys(maxKeys * 16);
    // Update messages arrive in pairs; this flag is true between the keys message and the rows
    // message.
    bool updateKeysTaken = false;
    while (true) {
        int flag = 0;
        pelk::PelkMessageInfoDef *msg = nullptr;
        pelk::PelkStatus st;
        bool any = true;
        pelk::PelkEndPoints ends;
        // The probe is made with any set and unfilled endpoints, so a message of any tag from the
        // worker can be taken.
        if (link->Improbe(ends, flag, msg, st, any) != PELK_OK) {
            return 3;
        }
        if (flag == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(5));
            continue;
        }
        const int32_t tag = msg->envelope.ends.srcTag;
        // The worker's LinkRoad puts the table id, which the worker sets to the row width, into
        // every message.
        const uint32_t dim = msg->envelope.desc.tableId;
        // Only the second message of an update pair lands in rows; lookup keys, update keys and
        // bye all land in the keys buffer.
        const bool updateRows = tag == kUpdateTag && updateKeysTaken;
        pelk::PelkTransferDesc desc;
        desc.dstBuffer = reinterpret_cast<uint64_t>(updateRows ? static_cast<void *>(rows.data())
                                                               : static_cast<void *>(keys.data()));
        desc.count = st.count;
        desc.dataType = msg->envelope.desc.dataType;
        pelk::PelkRequestInfo *req = nullptr;
        if (link->Imrecv(desc, msg, req) != PELK_OK || WaitReq(*link, req) != PELK_OK) {
            return 4;
        }
        // Bye is received in full before the loop ends, so the worker's send of it can complete.
        if (tag == kByeTag) {
            break;
        }
        pelk::PelkTransferDesc out;
        uint8_t one = 1;
        if (tag == kUpdateTag) {
            // The first message of a pair only flips the flag and gets no answer; the second flips
            // it back and is answered with one byte.
            updateKeysTaken = !updateKeysTaken;
            if (updateKeysTaken) {
                continue;  // the rows come next
            }
            out.buffer = reinterpret_cast<uint64_t>(&one);
            out.count = 1;
            out.dataType = PELK_DATA_TYPE_INT8;
        } else {
            out.buffer = reinterpret_cast<uint64_t>(rows.data());
            // The reply holds dim floats per received key: 16384 keys at dim 16 send 262144 floats
            // from rows, whatever values they hold.
            out.count = static_cast<uint64_t>(st.count) * dim;
            out.dataType = PELK_DATA_TYPE_FLOAT32;
        }
        // Replies carry the request's tag back to rank 0, which is what LinkRoad::Improbe probes
        // for.
        pelk::PelkEndPoints to;
        to.srcRank = me;
        to.srcTag = tag;
        to.dstRank = 0;
        to.dstTag = tag;
        if (link->Isend(out, to, req) != PELK_OK || WaitReq(*link, req) != PELK_OK) {
            return 5;
        }
    }
    (void)link->DeInit();
    return 0;
}

struct Figures {
    double lookup = 0;     // seconds of one whole lookup
    double update = 0;     // seconds of one whole update
    double partition = 0;  // seconds of the key reduce (with de-duplication) and reset
    double recover = 0;    // seconds of QcpuRecoverValue
};

// Zero marks a field not set yet, so the first timed run always sets it and later runs keep the
// smallest time.
void KeepBest(double &best, double sec) {
    if (best == 0 || sec < best) {
        best = sec;
    }
}

int Worker(uint16_t basePort, const std::vector<uint64_t> &sizes, int repeats) {
    std::unique_ptr<pelk::TransportHeterog> links[2];
    std::map<uint32_t, pelk::TransportHeterog *> linkMap;
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        links[leaf - 1] = StarLink(0, leaf, basePort);
        if (links[leaf - 1] == nullptr) {
            return 2;
        }
        linkMap[leaf] = links[leaf - 1].get();
    }
    const uint32_t ids[2] = {0, 1};
    (void)orlaInitPartitionMap(65537, 2, ids);
    LinkRoad road(linkMap);
    std::vector<uint32_t> ranks = {1, 2};
    pelk::KytoOpRemoteLookUpExecutor lookup;
    pelk::KytoOpRemoteUpdateExecutor update;
    // Either executor failing Init ends the worker with code 3; the message road is attached only
    // after both have been initialised.
    if (lookup.Init(ranks, 0) != PELK_OK || update.Init(ranks) != PELK_OK) {
        return 3;
    }
    lookup.SetMessageRoad(&road);
    update.SetMessageRoad(&road);
    // Per-server envelope arrays sized to the largest server count, shared by every lookup and
    // update task of the run.
    std::vector<pelk::LookupEnvelopeTemplate> lookupRows(pelk::PELK_ES_MAX_SERVERS);
    std::vector<pelk::PelkEsRdmaInfoForUpdate> updateRows(pelk::PELK_ES_MAX_SERVERS);
    // Only the address is handed to the tasks as their comm; the messages go through the LinkRoad.
    int dummyComm = 0;
    std::printf("%8s %4s | %9s %9s | %10s %10s | %8s %8s | %9s %9s\n", "keys", "dim", "lookup",
                "update", "partition", "recover", "rows", "rows", "memcpy", "TCP");
    std::printf("%8s %4s | %9s %9s | %10s %10s | %8s %8s | %9s %9s\n", "", "", "Mrows/s", "Mrows/s",
                "Mkeys/s", "Mkeys/s", "GB/s lk", "GB/s up", "GB/s", "GB/s");
    for (const uint64_t n : sizes) {
        const std::vector<int64_t> keys = HalfRepeated(n);
        // One key transfer buffer serves both row widths and both executors, since every step of
        // one operation finishes before the next begins.
        std::vector<int64_t> keyTransfer(2 * n + 8, 0);
        for (const uint32_t dim : {16U, 128U}) {
            uint32_t tableId = dim;  // the servers read the row width from it
            int64_t globalStep = 1;
            std::vector<float> valueTransfer(n * dim, 0.0F);
            std::vector<float> out(n * dim, 0.0F);  // lookup output, update input
            // Each step gets a fresh task over the same buffers, so the key reduce's results stay
            // in the executor and in the transfer memory for the steps that follow.
            auto lookupTask = [&](OpTaskType kind) {
                auto t = std::make_unique<pelk::PartitionMapTask>(kind, kLookupTag);
                t->keys = const_cast<int64_t *>(keys.data());
                t->value = out.data();
                t->keyMaxNum = n;
                t->valueItemSize = dim * 4;
                t->keyTransferMem = keyTransfer.data();
                t->valueTransferMem = valueTransfer.data();
                t->rdmaEnveInfosTransferMem = lookupRows.data();
                t->comm = &dummyComm;
                t->tableIdAddr = &tableId;
                return t;
            };
            // Generic over the task type: it takes a unique pointer to a KeyReduceTask or a
            // ReduceSumTask, fills the shared fields and returns it for run to take as an OpTask.
            auto updateTask = [&](auto t, OpTaskType kind) {
                t->taskType = kind;
                t->tag = kUpdateTag;
                t->keys = const_cast<int64_t *>(keys.data());
                t->value = out.data();
                t->keyNum = n;
                t->valueItemSize = dim * 4;
                t->keyTransferMem = keyTransfer.data();
                t->valueTransferMem = valueTransfer.data();
                t->rdmaEnveInfosTransferMem = updateRows.data();
                t->comm = &dummyComm;
                t->tableIdAddr = &tableId;
                t->globalStepAddr = &globalStep;
                return t;
            };
            // Clearing the queue first makes each ExecuteOp run exactly the one task it is given.
            auto run = [](auto &exec, Op &op, std::unique_ptr<pelk::OpTask> t) {
                op.taskQueue.clear();
                op.taskQueue.push_back(std::move(t));
                return exec.ExecuteOp(&op) == PELK_OK;
            };
            // A predicate that returns false for every server id, passed to QcpuRecoverValue.
            const auto none = [](uint32_t) { return false; };
            Figures best;
            // With repeats 3 there are four runs; run 0 warms the buffers and is not counted, so
            // each figure is the best of 3.
            for (int r = 0; r <= repeats; ++r) {  // the first run warms the buffers up
                Op op;
                op.param_.keyNum = n;
                auto start = Clock::now();
                // The partition figure times the key reduce alone; the reset's time is added to it
                // later.
                bool ok = run(lookup, op, lookupTask(OpTaskType::TASK_KEY_REDUCE));
                const double partition = Seconds(start);
                ok = ok && run(lookup, op, lookupTask(OpTaskType::TASK_SEND)) &&
                     run(lookup, op, lookupTask(OpTaskType::TASK_RECV)) &&
                     run(lookup, op, lookupTask(OpTaskType::TASK_RECOVER_VALUE));
                // A second recovery, called directly and timed alone for the recover column; it
                // still falls inside the whole lookup time.
                const auto recoverStart = Clock::now();
                auto recover = lookupTask(OpTaskType::TASK_RECOVER_VALUE);
                ok = ok && lookup.QcpuRecoverValue(*recover, none) == PELK_OK;
                const double recoverSec = Seconds(recoverStart);
                const auto resetStart = Clock::now();
                // The unique-key reset closes the lookup; its time and the key reduce's make up
                // the partition figure.
                ok = ok && run(lookup, op, lookupTask(OpTaskType::TASK_RESET_UNIQUE));
                const double reset = Seconds(resetStart);
                const double whole = Seconds(start);
                start = Clock::now();
                // The update runs as three tasks in order: key reduce, the update, then the reset
                // of its unique handle.
                ok = ok &&
                     run(update, op,
                         updateTask(std::make_unique<pelk::KeyReduceTask>(),
                                    OpTaskType::TASK_UPDATE_KEY_REDUCE)) &&
                     run(update, op,
                         updateTask(
                             std::make_unique<pelk::ReduceSumTask>(OpTaskType::TASK_KYTO_UPDATE),
                             OpTaskType::TASK_KYTO_UPDATE)) &&
                     run(update, op,
                         updateTask(std::make_unique<pelk::ReduceSumTask>(
                                        OpTaskType::TASK_RESET_UNIQUE_HANDLE),
                                    OpTaskType::TASK_RESET_UNIQUE_HANDLE));
                const double updateSec = Seconds(start);
                // Any failed step ends the worker with code 4 and prints the size that failed.
                if (!ok) {
                    std::printf("%8llu %4u: a step failed\n", static_cast<unsigned long long>(n),
                                dim);
                    return 4;
                }
                if (r > 0) {
                    KeepBest(best.lookup, whole);
                    KeepBest(best.update, updateSec);
                    KeepBest(best.partition, partition + reset);
                    KeepBest(best.recover, recoverSec);
                }
            }
            // One batch's row bytes: 65536 keys at dim 16 give 4194304 bytes, the size used for
            // the memcpy and TCP figures.
            const double bytes = static_cast<double>(n) * dim * 4;
            const double mem = pelk_bench::MemcpyBandwidth(static_cast<size_t>(bytes));
            const double tcp = pelk_bench::RawTcpBandwidth(static_cast<size_t>(bytes));
            // Rates divide by the best times: 65536 keys in a best lookup of 0.01 s print as 6.55
            // Mrows/s.
            std::printf("%8llu %4u | %9.2f %9.2f | %10.2f %10.2f | %8.2f %8.2f | %9.2f %9.2f\n",
                        static_cast<unsigned long long>(n), dim, n / best.lookup / 1e6,
                        n / best.update / 1e6, n / best.partition / 1e6, n / best.recover / 1e6,
                        bytes / best.lookup / 1e9, bytes / best.update / 1e9, mem / 1e9, tcp / 1e9);
            std::fflush(stdout);
        }
    }
    // Each server gets an 8-byte bye message, sent as 8 INT8 items with the bye tag; a failed send
    // is not waited on.
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        uint64_t word = 0;
        pelk::PelkTransferDesc desc;
        desc.buffer = reinterpret_cast<uint64_t>(&word);
        desc.count = sizeof(word);
        desc.dataType = PELK_DATA_TYPE_INT8;
        pelk::PelkEndPoints to;
        to.srcRank = 0;
        to.srcTag = kByeTag;
        to.dstRank = leaf;
        to.dstTag = kByeTag;
        pelk::PelkRequestInfo *req = nullptr;
        if (links[leaf - 1]->Isend(desc, to, req) == PELK_OK) {
            (void)WaitReq(*links[leaf - 1], req);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto &link : links) {
        (void)link->DeInit();
    }
    return 0;
}

}  // namespace

// Unknown arguments are ignored, and --repeats is read with atoi without any check.
int main(int argc, char **argv) {
    int repeats = 3;
    std::vector<uint64_t> sizes = {1ULL << 16, 1ULL << 20};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--small") == 0) {
            sizes = {1ULL << 16};
        }
    }
    std::printf(
        "device-cache executors, 1 worker, 2 servers over shared memory, half the keys "
        "repeated (best of %d)\n",
        repeats);
    std::fflush(stdout);  // the children inherit nothing left to print
    // sizes is in ascending order, so the last entry is the largest batch, and it sizes the
    // servers' buffers.
    const uint64_t maxKeys = sizes.back();
    // The base port depends on the process id so that concurrent runs tend to use different ports:
    // pid 1234 gives 20000 + 34 * 16 + 8 = 20552, and the links then use 20553 to 20556.
    const uint16_t base = static_cast<uint16_t>(20000 + (getpid() % 400) * 16 + 8);
    pid_t pids[3];
    for (uint32_t r = 0; r < 3; ++r) {
        pids[r] = fork();
        // Child 0 is the worker and children 1 and 2 are the servers of those ranks; _exit ends
        // each child with its role's return code, so no child goes back into the loop and forks
        // again.
        if (pids[r] == 0) {
            _exit(r == 0 ? Worker(base, sizes, repeats) : Server(r, base, maxKeys));
        }
    }
    int failures = 0;
    for (pid_t pid : pids) {
        int status = 0;
        (void)waitpid(pid, &status, 0);
        // A child counts as failed unless it exited normally with status 0, so the run returns 0
        // only when all three processes succeed.
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failures == 0 ? 0 : 1;
}
