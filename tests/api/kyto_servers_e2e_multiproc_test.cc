// Both device-cache executors between processes against three parameter-server
// processes (kyto_e2e_job.h): every lookup mode with repeated keys recovers the reference
// rows, every update gives each server exactly its distinct keys with summed rows, over
// TCP links, emulated-RDMA links, and with one server reached through RDMA rows (the
// answers a server may garble: kyto_garbled_e2e_multiproc_test.cc).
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
    // The keys, values and envelope rows are shared by every lookup mode and every update round on
    // this worker.
    Transfer x;
    uint32_t tableId = 42;
    int64_t globalStep = 7;
    // By default every server row travels over shared-memory events. Only row 2 is switched to
    // RoCE, and only when an RDMA link exists.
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
        // Keys take 8 bytes each, values 4 bytes each, and the update rows their own size. The
        // three memory keys returned here let the server read the keys and write its answers.
        if (link->RegMr(x.keys.data(), x.keys.size() * 8, keysKey) != PELK_OK ||
            link->RegMr(x.values.data(), x.values.size() * 4, valuesKey) != PELK_OK ||
            link->RegMr(x.updateRows.data(), x.updateRows.size() * sizeof(x.updateRows[0]),
                        rowsKey) != PELK_OK) {
            return STEP_RDMA;
        }
        // The server reads keys through envelope.memKey and writes its rows through
        // envelope.memKey64 to errorBuffAddr (see ServeAllModes), so the two keys must stay in
        // this pairing.
        LookupEnvelopeTemplate &l = x.lookupRows[2];
        l.commType = ES_COMM_TYPE_ROCE;
        l.envelope.memKey = keysKey;
        l.envelope.memKey64 = valuesKey;
        PelkEsRdmaInfoForUpdate &u = x.updateRows[2];
        u.commType = ES_COMM_TYPE_ROCE;
        u.keyEnvelope.memKey = keysKey;
        u.valueEnvelope.memKey = valuesKey;
        // Both envelopes carry the rows key as memKey64, and the server writes its status word
        // through keyEnvelope's one.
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
    // Each mode gets a fresh batch but the same executor and the same Init.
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
        // The row can only be posted after TASK_SEND has filled it and before TASK_RECV waits for
        // answers. Moving the exchange either way would leave the server or the worker waiting.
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
        // The output is checked at every input position against RowValue, as the servers compute
        // it.
        for (size_t i = 0; i < b.input.size(); ++i) {
            for (uint32_t k = 0; k < kDim; ++k) {
                if (b.out[i * kDim + k] != RowValue(b.input[i], k)) {
                    ADD_FAILURE() << mode.name << ": row of key " << i;
                    return STEP_ROWS;
                }
            }
        }
        // TASK_RESET_UNIQUE ends each mode before the next batch runs on the same executor.
        if (RunOne(lookup, op, task(OpTaskType::TASK_RESET_UNIQUE)) != PELK_OK) {
            return STEP_LOOKUP;
        }
    }
    KytoOpRemoteUpdateExecutor update;
    if (update.Init(servers) != PELK_OK) {
        return STEP_UPDATE;
    }
    // The three rounds and their UpdateInput(round) must match the three rounds ServeAllModes
    // expects.
    for (int round = 0; round < 3; ++round) {
        const UpdateInput in(round);
        Op op;
        op.param_.keyNum = in.keys.size();
        auto reduce = [&](OpTaskType kind) {
            return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, in, x, comm, &tableId,
                              &globalStep, rdma);
        };
        // The key reduce uses a KeyReduceTask. The reduce-sum, send, receive and reset steps each
        // use a ReduceSumTask built by the lambda above.
        if (RunOne(update, op,
                   UpdateTask(std::make_unique<KeyReduceTask>(), OpTaskType::TASK_UPDATE_KEY_REDUCE,
                              in, x, comm, &tableId, &globalStep, rdma)) != PELK_OK ||
            RunOne(update, op, reduce(OpTaskType::TASK_REDUCE_SUM)) != PELK_OK ||
            RunOne(update, op, reduce(OpTaskType::TASK_UPDATE_SEND_REQUEST)) != PELK_OK) {
            ADD_FAILURE() << "update round " << round << ": reduce or send";
            return STEP_UPDATE;
        }
        // As in the lookup, the row is posted between sending the request and waiting for the
        // response.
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
    // The row arrives as raw bytes of the struct, so both ends must share its layout.
    return link.Recv(kEnvelopeTag, &row, sizeof(row)) == PELK_OK;
}

// out is resized to bytes before anything else. With zero bytes no read is issued and the call
// succeeds with an empty buffer.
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

// The done byte goes out only after the write's request has completed. That is the order the
// worker's exchange relies on.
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
        // Each lookup entry takes 16 bytes in counter modes and 8 otherwise. For example, an
        // envelope count of 10 means reading 160 counter-mode bytes, and entries.size() /
        // entryBytes brings the count back to 10.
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
        // The check accepts only keys this server id owns, and collects them into keys for the
        // answer.
        if (!CheckLookupKeys(b, id, entries.data(), entries.size() / entryBytes, keys)) {
            ADD_FAILURE() << mode.name << ": server " << id << " got keys not its own";
            return STEP_CHECK;
        }
        const std::vector<float> rows = RowsOf(keys);
        // Over RDMA, the rows are written to the envelope's errorBuffAddr with its memKey64, and
        // the done byte follows. Over message passing, they are sent back with the lookup tag.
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
        // An RDMA answer is a 4-byte word written remotely; a message answer is a single byte.
        // Both carry the value 1.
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
    // Shared-memory roads take their tags from the port block before any rank starts.
    if (road.shm) {
        UseTagsOf(ports);
    }
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    // Server ids 0, 1 and 2 sit on ranks 0, 2 and 3, and worker id 0 on rank kWorker.
    const std::string roles =
        es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}, {2, 3}}, {{0, static_cast<int>(kWorker)}});
    auto results = es_fixture::RunCsJob(
        kRanks, {{"PELK_CONNECT_TIMEOUT", "20"}, {"PELK_PROTOCOL_TYPE", road.protocol}}, table,
        roles, STEP_INIT, STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
            const uint32_t me = static_cast<uint32_t>(rank);
            // The road is checked first, so a PELK_PROTOCOL_TYPE that did not take effect fails as
            // STEP_INIT rather than testing the wrong road.
            if (GetExternalInputPelkIsTcpMode() != (std::string(road.protocol) == "TCP")) {
                return static_cast<int>(STEP_INIT);  // not the road asked for
            }
            if (road.shm && !RegisterShmLinks(comm, me)) {
                return static_cast<int>(STEP_SHM);
            }
            std::unique_ptr<TransportHeterog> link;
            // Only the worker and rank 3 build an RDMA link, each toward the other.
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

// Four roads: plain TCP, emulated RDMA, TCP with server 2 reached through RDMA rows, and shared
// memory alongside TCP.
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
    // Only keys that PsIdOf places on some server other than 2 are kept, so server 2's slice comes
    // out empty.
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
    // Row 2 is marked RoCE but no memory is registered and no exchange is run. Nothing answers
    // through it.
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
        // Both an empty batch and one that kept all kKeys keys mean the partition did not leave
        // server 2 keyless, so the premise fails as STEP_KEYS.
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
        // After the send, the executor's slice for server id 2 must hold no key.
        const PsBufferInfo slice = lookup.PsSlices()[2];
        if (slice.count != 0) {
            return STEP_KEYS;
        }
        const uint32_t word = 0xFFFFFFFFU;
        // The word goes at float index slice.offset * kDim of the value buffer. For example, an
        // offset of 40 places it at float 120.
        std::memcpy(x.values.data() + slice.offset * kDim, &word, 4);
        // The wait must finish with only servers 0 and 1 answering.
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
    // The same UpdateInput(0, 2) is built by ServeEmptySlice, so both ends check the same keys and
    // sums.
    const UpdateInput in(0, 2);
    Op op;
    op.param_.keyNum = in.keys.size();
    auto step = [&](OpTaskType kind) {
        return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, in, x, comm, &tableId,
                          &globalStep, rdmaRow);
    };
    // Here the update runs as a single TASK_KYTO_UPDATE step, not as the separate reduce-sum, send
    // and receive steps.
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
    // With an RDMA row, server id 2 receives no message, so it returns at once.
    if (id == 2 && rdmaRow) {
        return 0;  // nothing reaches it: its rows and its status word are RDMA's
    }
    for (const LookupMode &mode : {kLookupModes[0], kLookupModes[2]}) {
        const LookupBatch b(mode, KeysWithoutServer2());
        std::vector<uint8_t> entries;
        std::vector<int64_t> keys;
        // Every server takes the lookup message, server id 2 included, whose message has no key.
        // The check then still runs on it.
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
    // All three servers, id 2 included, take both update messages and answer one byte.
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
                             // The parameter prints as the road's name instead of true or false.
                             return std::string(info.param ? "RdmaRow" : "MessagePassing");
                         });

}  // namespace
}  // namespace kyto_servers_e2e_multiproc_test
