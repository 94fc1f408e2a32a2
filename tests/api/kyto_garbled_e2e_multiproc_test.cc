// Both device-cache executors between processes against three parameter-server
// processes (kyto_e2e_job.h), one of which garbles its answers (short, long, empty, a bare
// -1 word, the flagged cancel, a stopped or a killed server): each fails the wait within
// the bound and without writing past the worker's buffer, and the executor serves the next
// batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/external_input.h"
#include "harness/sanitizer.h"
#include "kyto_e2e_job.h"

namespace kyto_servers_e2e_multiproc_test {
namespace {

using namespace kyto_e2e;

// ---------------------------------------------------------------------------------------
// Garbled answers: server id 2 (rank 3, the last slice of the value buffer) answers
// wrongly; ids 0 and 1 answer their rows.

enum class Garble {
    SHORT,      // one row less than its slice
    LONG,       // one row more (its rows would run past the worker's buffer)
    EMPTY,      // 0 bytes
    BARE_WORD,  // 4 bytes of -1 without the signal flag
    CANCEL,     // the flagged cancel signal
    STOPPED,    // SIGSTOP after taking the keys
    KILLED,     // SIGKILL after taking the keys
};

struct GarbleCase {
    const char *name;
    bool update;
    Garble garble;
    PelkResult want;   // of the wait step; kAnyFailure: any failure
    bool shm = false;  // the garbling server is rank 0, over shared-memory links
};

// The server that garbles: rank 3 (the last slice of the value buffer), or rank 0 on the
// shared-memory road.
uint32_t Garbler(const GarbleCase &c) {
    return c.shm ? kShmServer : 3;
}

void PrintTo(const GarbleCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr PelkResult kAnyFailure = static_cast<PelkResult>(-1);

bool Dies(Garble g) {
    return g == Garble::STOPPED || g == Garble::KILLED;
}

// Shared between the processes: the pid of a stopped server, for the worker to end it,
// and how many other servers have answered (a server dies only after they did, so that
// they never answer a worker that already gave up).
struct SharedPid {
    std::atomic<int> pid{0};
    std::atomic<int> answered{0};
    std::atomic<int> started{0};  // ranks past their start-up
};

// Every rank waits for the others' start-up, so that the links (built by the first
// message of each pair) are built by both ends at once, well within the short link
// time-out of these cases.
bool AllStarted(SharedPid *shared) {
    shared->started.fetch_add(1);
    for (int i = 0; i < 12000 && shared->started.load() < kRanks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return shared->started.load() >= kRanks;
}

// What the garbling server sends instead of its answer (`good`: the right answer).
std::vector<uint8_t> GarbledAnswer(Garble g, const std::vector<uint8_t> &good, bool &flagged) {
    flagged = g == Garble::CANCEL;
    const uint32_t word = 0xFFFFFFFFU;
    const size_t row = kDim * 4;
    switch (g) {
        case Garble::SHORT:
            return std::vector<uint8_t>(good.begin(), good.end() - row);
        case Garble::LONG: {
            std::vector<uint8_t> longer = good;
            longer.resize(good.size() + (good.size() < 4 ? 8 : row), 0x5A);
            return longer;
        }
        case Garble::EMPTY:
            return {};
        default:
            return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&word),
                                        reinterpret_cast<const uint8_t *>(&word) + 4);
    }
}

// A server's part of one batch: take the slice, check it, answer (garbled when asked).
int ServeOne(PelkCommRpc *comm, uint32_t me, bool update, int round, const Garble *garble,
             SharedPid *shared) {
    const uint32_t id = ServerIdOf(me);
    std::vector<uint8_t> good;
    int32_t tag = Tags().lookup;
    if (update) {
        tag = Tags().update;
        std::vector<uint8_t> keyBytes;
        std::vector<uint8_t> rowBytes;
        if (!TakeBytes(comm, tag, 1, keyBytes) || !TakeBytes(comm, tag, 1, rowBytes)) {
            return STEP_KEYS;
        }
        if (!CheckUpdate(UpdateInput(round), id, keyBytes, rowBytes)) {
            return STEP_CHECK;
        }
        good.assign(1, 1);
    } else {
        const LookupBatch b(kLookupModes[2]);  // no de-duplication: the slices tile the buffer
        std::vector<uint8_t> entries;
        std::vector<int64_t> keys;
        if (!TakeBytes(comm, tag, 8, entries)) {
            return STEP_KEYS;
        }
        if (!CheckLookupKeys(b, id, entries.data(), entries.size() / 8, keys)) {
            return STEP_CHECK;
        }
        const std::vector<float> rows = RowsOf(keys);
        good.assign(reinterpret_cast<const uint8_t *>(rows.data()),
                    reinterpret_cast<const uint8_t *>(rows.data()) + rows.size() * 4);
    }
    if (garble != nullptr && Dies(*garble)) {
        for (int i = 0; i < 6000 && shared->answered.load() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (garble != nullptr && *garble == Garble::STOPPED) {
        shared->pid.store(static_cast<int>(getpid()));
        raise(SIGSTOP);  // the worker ends this process once its wait gave up
        return STEP_ANSWER;
    }
    if (garble != nullptr && *garble == Garble::KILLED) {
        raise(SIGKILL);
    }
    bool flagged = false;
    const std::vector<uint8_t> answer =
        garble != nullptr ? GarbledAnswer(*garble, good, flagged) : good;
    if (!Answer(comm, me, tag, answer.data(), answer.size(), flagged)) {
        return STEP_ANSWER;
    }
    shared->answered.fetch_add(1);
    return 0;
}

// One lookup (no de-duplication) or one update; the wait step's result.
struct WorkerJob {
    Transfer x;
    uint32_t tableId = 42;
    int64_t globalStep = 7;
    std::vector<uint32_t> servers = ServerRanks();
    KytoOpRemoteLookUpExecutor lookup;
    KytoOpRemoteUpdateExecutor update;
    PelkCommBase *comm;

    explicit WorkerJob(PelkCommBase *c) : comm(c) {
        for (auto &row : x.lookupRows) {
            row.commType = ES_COMM_TYPE_SHM_EVENT;
        }
        for (auto &row : x.updateRows) {
            row.commType = ES_COMM_TYPE_SHM_EVENT;
        }
    }
    bool Init() { return lookup.Init(servers, 0) == PELK_OK && update.Init(servers) == PELK_OK; }

    // The steps before the wait; false when one fails.
    bool Start(bool isUpdate, int round, LookupBatch &b, Op &op) {
        x.ArmGuard();
        if (!isUpdate) {
            return RunOne(lookup, op,
                          LookupTask(b, x, comm, OpTaskType::TASK_KEY_REDUCE, &tableId, false)) ==
                       PELK_OK &&
                   RunOne(lookup, op,
                          LookupTask(b, x, comm, OpTaskType::TASK_SEND, &tableId, false)) ==
                       PELK_OK;
        }
        const UpdateInput in(round);
        inputs.push_back(std::make_unique<UpdateInput>(in));
        const UpdateInput &kept = *inputs.back();
        return RunOne(
                   update, op,
                   UpdateTask(std::make_unique<KeyReduceTask>(), OpTaskType::TASK_UPDATE_KEY_REDUCE,
                              kept, x, comm, &tableId, &globalStep, false)) == PELK_OK &&
               RunOne(update, op, UpdateStep(OpTaskType::TASK_REDUCE_SUM)) == PELK_OK &&
               RunOne(update, op, UpdateStep(OpTaskType::TASK_UPDATE_SEND_REQUEST)) == PELK_OK;
    }
    PelkResult Wait(bool isUpdate, LookupBatch &b, Op &op) {
        if (isUpdate) {
            return RunOne(update, op, UpdateStep(OpTaskType::TASK_UPDATE_RECV_RESPONSE));
        }
        return RunOne(lookup, op, LookupTask(b, x, comm, OpTaskType::TASK_RECV, &tableId, false));
    }
    // After a wait that succeeded: the rows of every key (lookup), the reset.
    bool Finish(bool isUpdate, LookupBatch &b, Op &op) {
        if (isUpdate) {
            return RunOne(update, op, UpdateStep(OpTaskType::TASK_RESET_UNIQUE_HANDLE)) == PELK_OK;
        }
        auto recover = LookupTask(b, x, comm, OpTaskType::TASK_RECOVER_VALUE, &tableId, false);
        if (lookup.QcpuRecoverValue(*recover, [](uint32_t) { return false; }) != PELK_OK) {
            return false;
        }
        for (size_t i = 0; i < b.input.size(); ++i) {
            for (uint32_t k = 0; k < kDim; ++k) {
                if (b.out[i * kDim + k] != RowValue(b.input[i], k)) {
                    return false;
                }
            }
        }
        return RunOne(lookup, op,
                      LookupTask(b, x, comm, OpTaskType::TASK_RESET_UNIQUE, &tableId, false)) ==
               PELK_OK;
    }

private:
    std::vector<std::unique_ptr<UpdateInput>> inputs;
    std::unique_ptr<ReduceSumTask> UpdateStep(OpTaskType kind) {
        return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, *inputs.back(), x, comm,
                          &tableId, &globalStep, false);
    }
};

// Ends a stopped server when the worker is done, whatever its result.
struct EndStopped {
    const GarbleCase &c;
    SharedPid *shared;
    ~EndStopped() {
        if (c.garble != Garble::STOPPED) {
            return;
        }
        for (int i = 0; i < 6000 && shared->pid.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (shared->pid.load() != 0) {
            kill(shared->pid.load(), SIGKILL);
        }
    }
};

int WorkerGarbled(PelkCommBase *comm, const GarbleCase &c, SharedPid *shared, int64_t boundMs) {
    const EndStopped end{c, shared};
    WorkerJob job(comm);
    if (!job.Init()) {
        return STEP_INIT;
    }
    LookupBatch b(kLookupModes[2]);
    Op op;
    op.param_.keyNum = kKeys;
    if (!job.Start(c.update, 0, b, op)) {
        return c.update ? STEP_UPDATE : STEP_LOOKUP;
    }
    const auto start = std::chrono::steady_clock::now();
    const PelkResult ret = job.Wait(c.update, b, op);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (c.want == kAnyFailure ? ret == PELK_OK : ret != c.want) {
        ADD_FAILURE() << c.name << ": the wait answered " << ret;
        return c.update ? STEP_UPDATE : STEP_LOOKUP;
    }
    if (ms > boundMs) {
        ADD_FAILURE() << c.name << ": the wait took " << ms << " ms";
        return STEP_BOUND;
    }
    if (!job.x.GuardIntact()) {
        ADD_FAILURE() << c.name << ": an answer was written past the value buffer";
        return STEP_BOUND;
    }
    if (ret == PELK_OK && !job.Finish(c.update, b, op)) {
        return c.update ? STEP_UPDATE : STEP_ROWS;
    }
    if (Dies(c.garble)) {
        return 0;
    }
    // The executor serves the next batch as if nothing had happened.
    LookupBatch next(kLookupModes[2]);
    Op op2;
    op2.param_.keyNum = kKeys;
    if (!job.Start(c.update, 1, next, op2) || job.Wait(c.update, next, op2) != PELK_OK ||
        !job.Finish(c.update, next, op2) || !job.x.GuardIntact()) {
        ADD_FAILURE() << c.name << ": the batch after it";
        return c.update ? STEP_UPDATE : STEP_ROWS;
    }
    return 0;
}

int ServeGarbled(PelkCommRpc *comm, uint32_t me, const GarbleCase &c, SharedPid *shared) {
    if (!SetUpWorkersPartition()) {
        return STEP_KEYS;
    }
    const int ret = ServeOne(comm, me, c.update, 0, me == Garbler(c) ? &c.garble : nullptr, shared);
    if (ret != 0 || Dies(c.garble)) {
        return ret;
    }
    return ServeOne(comm, me, c.update, 1, nullptr, shared);
}

class KytoGarbledAnswers : public ::testing::TestWithParam<GarbleCase> {};

TEST_P(KytoGarbledAnswers, FailTheWaitInTimeAndKeepTheBuffer) {
    const GarbleCase c = GetParam();
    // A dead or stopped server is waited out: its link time-out is short (the ranks meet
    // before they link, so only the waits count).
    const int timeOutS = Dies(c.garble) ? (pelk_test::UNDER_SANITIZER ? 12 : 6) : 20;
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    if (c.shm) {
        UseTagsOf(ports);
    }
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles =
        es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}, {2, 3}}, {{0, static_cast<int>(kWorker)}});
    void *mem =
        mmap(nullptr, sizeof(SharedPid), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    SharedPid *shared = new (mem) SharedPid();
    // A dead server is noticed within the link time-out (twice it, with the start-up).
    const int64_t boundMs = 2000LL * timeOutS + 2000;
    auto results = es_fixture::RunCsJob(
        kRanks, {{"PELK_CONNECT_TIMEOUT", std::to_string(timeOutS)}, {"PELK_PROTOCOL_TYPE", "TCP"}},
        table, roles, STEP_INIT, STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (c.shm && !RegisterShmLinks(comm, me)) {
                return static_cast<int>(STEP_SHM);
            }
            if (!AllStarted(shared)) {
                return static_cast<int>(STEP_INIT);
            }
            return me == kWorker ? WorkerGarbled(comm, c, shared, boundMs)
                                 : ServeGarbled(dynamic_cast<PelkCommRpc *>(comm), me, c, shared);
        });
    for (const pelk_test::ProcResult &r : results) {
        SCOPED_TRACE("rank " + std::to_string(r.rank));
        EXPECT_FALSE(r.timedOut);
        if (r.rank == static_cast<int>(Garbler(c)) && Dies(c.garble)) {
            EXPECT_EQ(r.signal, SIGKILL);
        } else {
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exitCode, 0);
        }
    }
    munmap(mem, sizeof(SharedPid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KytoGarbledAnswers,
    ::testing::Values(GarbleCase{"LookupShort", false, Garble::SHORT, PELK_E_INNER},
                      GarbleCase{"LookupLong", false, Garble::LONG, PELK_E_INNER},
                      GarbleCase{"LookupEmpty", false, Garble::EMPTY, PELK_E_INNER},
                      GarbleCase{"LookupBareWord", false, Garble::BARE_WORD, PELK_E_INNER},
                      GarbleCase{"LookupCancel", false, Garble::CANCEL, PELK_E_INNER},
                      GarbleCase{"LookupStopped", false, Garble::STOPPED, kAnyFailure},
                      GarbleCase{"LookupKilled", false, Garble::KILLED, kAnyFailure},
                      GarbleCase{"UpdateEmptyCounts", true, Garble::EMPTY, PELK_OK},
                      GarbleCase{"UpdateLong", true, Garble::LONG, PELK_E_INNER},
                      GarbleCase{"UpdateBareWord", true, Garble::BARE_WORD, PELK_E_INNER},
                      GarbleCase{"UpdateCancel", true, Garble::CANCEL, PELK_E_INNER},
                      GarbleCase{"UpdateStopped", true, Garble::STOPPED, kAnyFailure},
                      GarbleCase{"UpdateKilled", true, Garble::KILLED, kAnyFailure},
                      GarbleCase{"ShmLookupCancel", false, Garble::CANCEL, PELK_E_INNER, true},
                      GarbleCase{"ShmLookupStopped", false, Garble::STOPPED, kAnyFailure, true},
                      GarbleCase{"ShmUpdateKilled", true, Garble::KILLED, kAnyFailure, true}),
    [](const ::testing::TestParamInfo<GarbleCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyto_servers_e2e_multiproc_test
