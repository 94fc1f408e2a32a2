// Both device-cache executors between processes against three parameter-server
// processes (kyto_e2e_job.h): every lookup mode with repeated keys recovers the reference
// rows, every update gives each server exactly its distinct keys with summed rows, over
// TCP links, emulated-RDMA links, and with one server reached through RDMA rows.  Then
// the answers a server may garble (short, long, empty, a bare -1 word, the flagged
// cancel, a stopped or a killed server): each fails the wait within the bound and
// without writing past the worker's buffer, and the executor serves the next batch.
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
// Every mode

struct Road {
    const char *name;
    const char *protocol;  // PELK_PROTOCOL_TYPE: TCP links or emulated-RDMA links
    bool rdmaRow;          // server id 2 (rank 3) is reached through its RDMA envelope row
    bool shm;              // server id 1 (rank 0) is reached over shared-memory links
};
void PrintTo(const Road &r, std::ostream *os) {
    *os << r.name;
}

// One lookup of every mode, then three updates on the same Init.
int WorkerAllModes(PelkCommBase *comm, TransportHeterog *link) {
    Transfer x;
    uint32_t tableId = 42;
    int64_t globalStep = 7;
    for (auto &row : x.lookupRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    for (auto &row : x.updateRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    if (link != nullptr) {
        uint32_t keysKey = 0;
        uint32_t valuesKey = 0;
        uint32_t rowsKey = 0;
        if (link->RegMr(x.keys.data(), x.keys.size() * 8, keysKey) != PELK_OK ||
            link->RegMr(x.values.data(), x.values.size() * 4, valuesKey) != PELK_OK ||
            link->RegMr(x.updateRows.data(), x.updateRows.size() * sizeof(x.updateRows[0]),
                        rowsKey) != PELK_OK) {
            return STEP_RDMA;
        }
        LookupEnvelopeTemplate &l = x.lookupRows[2];
        l.commType = ES_COMM_TYPE_ROCE;
        l.envelope.memKey = keysKey;
        l.envelope.memKey64 = valuesKey;
        PelkEsRdmaInfoForUpdate &u = x.updateRows[2];
        u.commType = ES_COMM_TYPE_ROCE;
        u.keyEnvelope.memKey = keysKey;
        u.valueEnvelope.memKey = valuesKey;
        u.keyEnvelope.memKey64 = rowsKey;
        u.valueEnvelope.memKey64 = rowsKey;
    }
    const bool rdma = link != nullptr;
    // The calling library's RDMA exchange: post the row, wait until the server is done.
    auto exchange = [&](const void *row, uint64_t bytes) {
        uint8_t done = 0;
        return link->Send(kEnvelopeTag, row, bytes) == PELK_OK &&
               link->Recv(kDoneTag, &done, 1) == PELK_OK && done == 1;
    };
    KytoOpRemoteLookUpExecutor lookup;
    std::vector<uint32_t> servers = ServerRanks();
    if (lookup.Init(servers, 0) != PELK_OK) {
        return STEP_LOOKUP;
    }
    for (const LookupMode &mode : kLookupModes) {
        LookupBatch b(mode);
        Op op;
        op.param_.keyNum = b.input.size();
        auto task = [&](OpTaskType kind) {
            return std::unique_ptr<OpTask>(LookupTask(b, x, comm, kind, &tableId, rdma));
        };
        if (RunOne(lookup, op, task(OpTaskType::TASK_KEY_REDUCE)) != PELK_OK ||
            RunOne(lookup, op, task(OpTaskType::TASK_SEND)) != PELK_OK) {
            ADD_FAILURE() << mode.name << ": key reduce or send";
            return STEP_LOOKUP;
        }
        if (rdma && !exchange(&x.lookupRows[2], sizeof(x.lookupRows[2]))) {
            return STEP_RDMA;
        }
        if (RunOne(lookup, op, task(OpTaskType::TASK_RECV)) != PELK_OK ||
            RunOne(lookup, op, task(OpTaskType::TASK_RECOVER_VALUE)) != PELK_OK) {
            ADD_FAILURE() << mode.name << ": wait";
            return STEP_LOOKUP;
        }
        auto recover = LookupTask(b, x, comm, OpTaskType::TASK_RECOVER_VALUE, &tableId, rdma);
        if (lookup.QcpuRecoverValue(*recover, [](uint32_t) { return false; }) != PELK_OK) {
            return STEP_ROWS;
        }
        for (size_t i = 0; i < b.input.size(); ++i) {
            for (uint32_t k = 0; k < kDim; ++k) {
                if (b.out[i * kDim + k] != RowValue(b.input[i], k)) {
                    ADD_FAILURE() << mode.name << ": row of key " << i;
                    return STEP_ROWS;
                }
            }
        }
        if (RunOne(lookup, op, task(OpTaskType::TASK_RESET_UNIQUE)) != PELK_OK) {
            return STEP_LOOKUP;
        }
    }
    KytoOpRemoteUpdateExecutor update;
    if (update.Init(servers) != PELK_OK) {
        return STEP_UPDATE;
    }
    for (int round = 0; round < 3; ++round) {
        const UpdateInput in(round);
        Op op;
        op.param_.keyNum = in.keys.size();
        auto reduce = [&](OpTaskType kind) {
            return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, in, x, comm, &tableId,
                              &globalStep, rdma);
        };
        if (RunOne(update, op,
                   UpdateTask(std::make_unique<KeyReduceTask>(), OpTaskType::TASK_UPDATE_KEY_REDUCE,
                              in, x, comm, &tableId, &globalStep, rdma)) != PELK_OK ||
            RunOne(update, op, reduce(OpTaskType::TASK_REDUCE_SUM)) != PELK_OK ||
            RunOne(update, op, reduce(OpTaskType::TASK_UPDATE_SEND_REQUEST)) != PELK_OK) {
            ADD_FAILURE() << "update round " << round << ": reduce or send";
            return STEP_UPDATE;
        }
        if (rdma && !exchange(&x.updateRows[2], sizeof(x.updateRows[2]))) {
            return STEP_RDMA;
        }
        if (RunOne(update, op, reduce(OpTaskType::TASK_UPDATE_RECV_RESPONSE)) != PELK_OK ||
            RunOne(update, op, reduce(OpTaskType::TASK_RESET_UNIQUE_HANDLE)) != PELK_OK) {
            ADD_FAILURE() << "update round " << round << ": wait";
            return STEP_UPDATE;
        }
    }
    return 0;
}

// The RDMA server's side of one exchange: the envelope row the worker posted.
template <typename Row>
bool TakeRow(TransportHeterog &link, Row &row) {
    return link.Recv(kEnvelopeTag, &row, sizeof(row)) == PELK_OK;
}

bool ReadRemote(TransportHeterog &link, const PelkEnvelopeDef &env, uint64_t bytes,
                std::vector<uint8_t> &out) {
    out.assign(bytes, 0);
    if (bytes == 0) {
        return true;
    }
    LinkRequest req;
    return link.Read(out.data(), env.desc.buffer, env.memKey, bytes, req) == PELK_OK &&
           WaitLink(link, req);
}

bool WriteRemote(TransportHeterog &link, uint64_t addr, uint32_t key, const void *data,
                 uint64_t bytes) {
    LinkRequest req;
    if (link.Write(data, addr, key, bytes, req) != PELK_OK || !WaitLink(link, req)) {
        return false;
    }
    const uint8_t done = 1;
    return link.Send(kDoneTag, &done, 1) == PELK_OK;
}

int ServeAllModes(PelkCommRpc *comm, uint32_t me, TransportHeterog *link) {
    const uint32_t id = ServerIdOf(me);
    if (!SetUpWorkersPartition()) {
        return STEP_KEYS;
    }
    for (const LookupMode &mode : kLookupModes) {
        const LookupBatch b(mode);
        const uint64_t entryBytes = mode.counter ? 16 : 8;
        std::vector<uint8_t> entries;
        LookupEnvelopeTemplate row;
        if (link != nullptr) {
            if (!TakeRow(*link, row) ||
                !ReadRemote(*link, row.envelope, row.envelope.desc.count * entryBytes, entries)) {
                return STEP_KEYS;
            }
        } else if (!TakeBytes(comm, Tags().lookup, entryBytes, entries)) {
            return STEP_KEYS;
        }
        std::vector<int64_t> keys;
        if (!CheckLookupKeys(b, id, entries.data(), entries.size() / entryBytes, keys)) {
            ADD_FAILURE() << mode.name << ": server " << id << " got keys not its own";
            return STEP_CHECK;
        }
        const std::vector<float> rows = RowsOf(keys);
        const bool answered =
            link != nullptr ? WriteRemote(*link, row.envelope.errorBuffAddr, row.envelope.memKey64,
                                          rows.data(), rows.size() * 4)
                            : Answer(comm, me, Tags().lookup, rows.data(), rows.size() * 4, false);
        if (!answered) {
            return STEP_ANSWER;
        }
    }
    for (int round = 0; round < 3; ++round) {
        const UpdateInput in(round);
        std::vector<uint8_t> keyBytes;
        std::vector<uint8_t> rowBytes;
        PelkEsRdmaInfoForUpdate row;
        if (link != nullptr) {
            if (!TakeRow(*link, row) ||
                !ReadRemote(*link, row.keyEnvelope, row.keyEnvelope.desc.count, keyBytes) ||
                !ReadRemote(*link, row.valueEnvelope, row.valueEnvelope.desc.count, rowBytes)) {
                return STEP_KEYS;
            }
        } else if (!TakeBytes(comm, Tags().update, 1, keyBytes) ||
                   !TakeBytes(comm, Tags().update, 1, rowBytes)) {
            return STEP_KEYS;
        }
        if (!CheckUpdate(in, id, keyBytes, rowBytes)) {
            ADD_FAILURE() << "update round " << round << ": server " << id << " sums";
            return STEP_CHECK;
        }
        const uint32_t word = 1;
        const uint8_t answer = 1;
        const bool answered = link != nullptr ? WriteRemote(*link, row.keyEnvelope.errorBuffAddr,
                                                            row.keyEnvelope.memKey64, &word, 4)
                                              : Answer(comm, me, Tags().update, &answer, 1, false);
        if (!answered) {
            return STEP_ANSWER;
        }
    }
    return 0;
}

class KytoAllModes : public ::testing::TestWithParam<Road> {};

TEST_P(KytoAllModes, ThreeServersGetTheirKeysAndTheWorkerItsRows) {
    const Road road = GetParam();
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    if (road.shm) {
        UseTagsOf(ports);
    }
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles =
        es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}, {2, 3}}, {{0, static_cast<int>(kWorker)}});
    auto results = es_fixture::RunCsJob(
        kRanks, {{"PELK_CONNECT_TIMEOUT", "20"}, {"PELK_PROTOCOL_TYPE", road.protocol}}, table,
        roles, STEP_INIT, STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (GetExternalInputPelkIsTcpMode() != (std::string(road.protocol) == "TCP")) {
                return static_cast<int>(STEP_INIT);  // not the road asked for
            }
            if (road.shm && !RegisterShmLinks(comm, me)) {
                return static_cast<int>(STEP_SHM);
            }
            std::unique_ptr<TransportHeterog> link;
            if (road.rdmaRow && (me == kWorker || me == 3)) {
                link = MakeRdmaLink(ports, me, me == kWorker ? 3 : kWorker);
                if (link == nullptr) {
                    return static_cast<int>(STEP_RDMA);
                }
            }
            const int ret = me == kWorker ? WorkerAllModes(comm, link.get())
                                          : ServeAllModes(dynamic_cast<PelkCommRpc *>(comm), me,
                                                          me == 3 ? link.get() : nullptr);
            if (link != nullptr) {
                (void)link->DeInit();
            }
            return ret;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, KytoAllModes,
                         ::testing::Values(Road{"TcpLinks", "TCP", false, false},
                                           Road{"RdmaLinks", "RDMA", false, false},
                                           Road{"TcpLinksAndRdmaRows", "TCP", true, false},
                                           Road{"ShmAndTcpLinks", "TCP", false, true}),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A server without keys (id 2, rank 3): its lookup send carries no key and it answers
// nothing; its update carries no key and it answers one byte.  Reached through an RDMA
// row, it is neither waited for nor tested: the word at its offset (-1 here, in the unused
// part of the value buffer) is no answer of its.

std::vector<int64_t> KeysWithoutServer2() {
    std::vector<int64_t> keys;
    for (const int64_t k : LookupInput()) {
        if (PsIdOf(k) != 2) {
            keys.push_back(k);
        }
    }
    return keys;
}

int WorkerEmptySlice(PelkCommBase *comm, bool rdmaRow) {
    Transfer x;
    uint32_t tableId = 42;
    int64_t globalStep = 7;
    for (auto &row : x.lookupRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    for (auto &row : x.updateRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    if (rdmaRow) {
        x.lookupRows[2].commType = ES_COMM_TYPE_ROCE;
        x.updateRows[2].commType = ES_COMM_TYPE_ROCE;
    }
    std::vector<uint32_t> servers = ServerRanks();
    KytoOpRemoteLookUpExecutor lookup;
    KytoOpRemoteUpdateExecutor update;
    if (lookup.Init(servers, 0) != PELK_OK || update.Init(servers) != PELK_OK) {
        return STEP_INIT;
    }
    for (const LookupMode &mode : {kLookupModes[0], kLookupModes[2]}) {
        LookupBatch b(mode, KeysWithoutServer2());
        if (b.input.empty() || b.input.size() == kKeys) {
            return STEP_KEYS;  // the partition left no key to the others, or all
        }
        Op op;
        op.param_.keyNum = b.input.size();
        auto task = [&](OpTaskType kind) {
            return std::unique_ptr<OpTask>(LookupTask(b, x, comm, kind, &tableId, rdmaRow));
        };
        if (RunOne(lookup, op, task(OpTaskType::TASK_KEY_REDUCE)) != PELK_OK ||
            RunOne(lookup, op, task(OpTaskType::TASK_SEND)) != PELK_OK) {
            return STEP_LOOKUP;
        }
        const PsBufferInfo slice = lookup.PsSlices()[2];
        if (slice.count != 0) {
            return STEP_KEYS;
        }
        const uint32_t word = 0xFFFFFFFFU;
        std::memcpy(x.values.data() + slice.offset * kDim, &word, 4);
        if (RunOne(lookup, op, task(OpTaskType::TASK_RECV)) != PELK_OK) {
            ADD_FAILURE() << mode.name << ": the wait";
            return STEP_LOOKUP;
        }
        auto recover = LookupTask(b, x, comm, OpTaskType::TASK_RECOVER_VALUE, &tableId, rdmaRow);
        if (lookup.QcpuRecoverValue(*recover, [](uint32_t) { return false; }) != PELK_OK) {
            return STEP_ROWS;
        }
        for (size_t i = 0; i < b.input.size(); ++i) {
            for (uint32_t k = 0; k < kDim; ++k) {
                if (b.out[i * kDim + k] != RowValue(b.input[i], k)) {
                    return STEP_ROWS;
                }
            }
        }
        if (RunOne(lookup, op, task(OpTaskType::TASK_RESET_UNIQUE)) != PELK_OK) {
            return STEP_LOOKUP;
        }
    }
    const UpdateInput in(0, 2);
    Op op;
    op.param_.keyNum = in.keys.size();
    auto step = [&](OpTaskType kind) {
        return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, in, x, comm, &tableId,
                          &globalStep, rdmaRow);
    };
    if (RunOne(update, op,
               UpdateTask(std::make_unique<KeyReduceTask>(), OpTaskType::TASK_UPDATE_KEY_REDUCE, in,
                          x, comm, &tableId, &globalStep, rdmaRow)) != PELK_OK ||
        RunOne(update, op, step(OpTaskType::TASK_KYTO_UPDATE)) != PELK_OK ||
        RunOne(update, op, step(OpTaskType::TASK_RESET_UNIQUE_HANDLE)) != PELK_OK) {
        ADD_FAILURE() << "update";
        return STEP_UPDATE;
    }
    return 0;
}

int ServeEmptySlice(PelkCommRpc *comm, uint32_t me, bool rdmaRow) {
    const uint32_t id = ServerIdOf(me);
    if (!SetUpWorkersPartition()) {
        return STEP_KEYS;
    }
    if (id == 2 && rdmaRow) {
        return 0;  // nothing reaches it: its rows and its status word are RDMA's
    }
    for (const LookupMode &mode : {kLookupModes[0], kLookupModes[2]}) {
        const LookupBatch b(mode, KeysWithoutServer2());
        std::vector<uint8_t> entries;
        std::vector<int64_t> keys;
        if (!TakeBytes(comm, Tags().lookup, 8, entries)) {
            return STEP_KEYS;
        }
        if (!CheckLookupKeys(b, id, entries.data(), entries.size() / 8, keys)) {
            return STEP_CHECK;
        }
        if (id == 2) {
            continue;  // no key, no answer
        }
        const std::vector<float> rows = RowsOf(keys);
        if (!Answer(comm, me, Tags().lookup, rows.data(), rows.size() * 4, false)) {
            return STEP_ANSWER;
        }
    }
    std::vector<uint8_t> keyBytes;
    std::vector<uint8_t> rowBytes;
    if (!TakeBytes(comm, Tags().update, 1, keyBytes) ||
        !TakeBytes(comm, Tags().update, 1, rowBytes)) {
        return STEP_KEYS;
    }
    if (!CheckUpdate(UpdateInput(0, 2), id, keyBytes, rowBytes)) {
        return STEP_CHECK;
    }
    const uint8_t answer = 1;
    return Answer(comm, me, Tags().update, &answer, 1, false) ? 0 : STEP_ANSWER;
}

class KytoEmptySlice : public ::testing::TestWithParam<bool> {};

TEST_P(KytoEmptySlice, AServerWithoutKeysIsNotWaitedForInALookup) {
    const bool rdmaRow = GetParam();
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles =
        es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}, {2, 3}}, {{0, static_cast<int>(kWorker)}});
    auto results = es_fixture::RunCsJob(
        kRanks, {{"PELK_CONNECT_TIMEOUT", "20"}, {"PELK_PROTOCOL_TYPE", "TCP"}}, table, roles,
        STEP_INIT, STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
            const uint32_t me = static_cast<uint32_t>(rank);
            return me == kWorker ? WorkerEmptySlice(comm, rdmaRow)
                                 : ServeEmptySlice(dynamic_cast<PelkCommRpc *>(comm), me, rdmaRow);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, KytoEmptySlice, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "RdmaRow" : "MessagePassing");
                         });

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
