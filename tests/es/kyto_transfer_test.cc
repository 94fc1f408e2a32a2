// The send and wait steps of the device-cache executors over a message road that plays
// the parameter servers in this process: every answer kind a server may give (rows, the
// cancel signal, garbled sizes, nothing at all), RDMA rows, failed sends and their
// retries, and requests that a failed wait must not leave behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "es/es_utils.h"
#include "es/kyto_message_road.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/kyto_test_support.h"
#include "runtime/orla_partition.h"

namespace kyto_transfer_test {
namespace {

using kyto_test::PsIdOf;
using kyto_test::RowValue;
using kyto_test::SetupPartition;

using pelk::KeyReduceTask;
using pelk::KytoOpRemoteLookUpExecutor;
using pelk::KytoOpRemoteUpdateExecutor;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::PelkUserRequireDef;
using pelk::PsBufferInfo;
using pelk::ReduceSumTask;
using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;

// One message a server has sent to the worker.
struct Answer {
    std::vector<uint8_t> bytes;
    PelkDataType type = PELK_DATA_TYPE_INT8;
    uint8_t flag = 0;
};

// What a send carried.
struct Sent {
    uint32_t peer = 0;
    int32_t tag = 0;
    PelkDataType type = PELK_DATA_TYPE_INT8;
    PelkUserRequireDef header;
    std::vector<uint8_t> bytes;
};

// The servers of one test, answering through the road: `onSend` sees every send and may
// queue answers for the sender.  Requests complete after `testsToComplete` tests.
class ServerRoad : public pelk::KytoMessageRoad {
public:
    std::function<void(ServerRoad &, const Sent &)> onSend;
    std::map<uint32_t, std::deque<Answer>> answers;  // by server rank
    std::vector<Sent> sent;
    int failSendAt = -1;  // the send with this index fails (once)
    int testsToComplete = 1;
    std::set<uint32_t> deadPeers;  // their probes fail
    int testsOfCompleted = 0;      // tests of a request that had already completed
    int probes = 0;

    PelkResult Isend(void *, void *buf, uint64_t count, PelkDataType type, uint32_t peer,
                     int32_t tag, const PelkUserRequireDef &header,
                     PelkRequestInfo *&request) override {
        const int index = sendCalls_++;
        if (index == failSendAt) {
            return PELK_E_NET;
        }
        Sent s;
        s.peer = peer;
        s.tag = tag;
        s.type = type;
        s.header = header;
        const uint64_t bytes = count * PelkDataTypeSize(type);
        s.bytes.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + bytes);
        sent.push_back(s);
        request = NewRequest();
        if (onSend) {
            onSend(*this, sent.back());
        }
        return PELK_OK;
    }

    PelkResult Improbe(void *, uint32_t src, int32_t, int32_t &flag, PelkMessageInfoDef *&msg,
                       PelkStatus &status) override {
        ++probes;
        if (deadPeers.count(src) != 0) {
            return PELK_E_NET;
        }
        auto &queue = answers[src];
        flag = queue.empty() ? 0 : 1;
        if (flag == 1) {
            messages_.push_back(std::make_unique<PelkMessageInfoDef>());
            msg = messages_.back().get();
            msg->dataType = queue.front().type;
            msg->flag = queue.front().flag;
            msg->recvState = src;
            status = PelkStatus();
            status.count = static_cast<uint32_t>(queue.front().bytes.size() /
                                                 PelkDataTypeSize(queue.front().type));
        }
        return PELK_OK;
    }

    PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request) override {
        auto &queue = answers[msg->recvState];
        const Answer a = queue.front();
        queue.pop_front();
        EXPECT_EQ(count * PelkDataTypeSize(type), a.bytes.size());
        if (!a.bytes.empty()) {
            std::memcpy(buf, a.bytes.data(), a.bytes.size());
        }
        request = NewRequest();
        return PELK_OK;
    }

    PelkResult Test(PelkRequestInfo *request, bool &done) override {
        int &tests = tests_[request];
        if (tests >= testsToComplete) {
            ++testsOfCompleted;
        }
        done = ++tests >= testsToComplete;
        if (done) {
            ++completed_;
        }
        return PELK_OK;
    }

    void Discard(PelkMessageInfoDef *msg) override {
        answers[msg->recvState].pop_front();
        ++discarded;
    }
    int discarded = 0;

    // Requests handed out and not yet seen completed.
    int Outstanding() const { return static_cast<int>(requests_.size()) - completed_; }

    void Queue(uint32_t rank, const void *data, size_t bytes,
               PelkDataType type = PELK_DATA_TYPE_INT8, uint8_t flag = 0) {
        Answer a;
        a.bytes.assign(static_cast<const uint8_t *>(data),
                       static_cast<const uint8_t *>(data) + bytes);
        a.type = type;
        a.flag = flag;
        answers[rank].push_back(a);
    }
    void QueueCancel(uint32_t rank) {
        const uint32_t word = 0xFFFFFFFFU;
        Queue(rank, &word, 4, PELK_DATA_TYPE_INT32, 1);
    }

private:
    PelkRequestInfo *NewRequest() {
        requests_.push_back(std::make_unique<PelkRequestInfo>());
        return requests_.back().get();
    }

    int sendCalls_ = 0;
    int completed_ = 0;
    std::vector<std::unique_ptr<PelkRequestInfo>> requests_;
    std::vector<std::unique_ptr<PelkMessageInfoDef>> messages_;
    std::map<PelkRequestInfo *, int> tests_;
};

// ---------------------------------------------------------------------------------------
// Lookup

struct LookupJob {
    std::vector<uint32_t> ranks;
    std::vector<int64_t> keys;
    uint32_t dim = 3;
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    std::vector<float> out;
    std::vector<pelk::LookupEnvelopeTemplate> envelopes;
    uint32_t tableId = 42;
    int dummyComm = 0;
    KytoOpRemoteLookUpExecutor exec;
    ServerRoad road;

    LookupJob(std::vector<uint32_t> r, std::vector<int64_t> k)
        : ranks(std::move(r)), keys(std::move(k)) {
        SetupPartition(static_cast<uint32_t>(ranks.size()));
        EXPECT_EQ(exec.Init(ranks, 0), PELK_OK);
        exec.SetMessageRoad(&road);
        keyTransfer.assign(2 * keys.size() + 8, 0);
        valueTransfer.assign(keys.size() * dim, -1.0F);
        out.assign(keys.size() * dim, -1.0F);
        envelopes.resize(pelk::PELK_ES_MAX_SERVERS);
        for (auto &row : envelopes) {
            row.commType = pelk::ES_COMM_TYPE_SHM_EVENT;
            row.reserved = 77;
        }
        // A server answers the keys it got with their rows.
        road.onSend = [this](ServerRoad &rd, const Sent &s) {
            std::vector<float> rows;
            const size_t n = s.bytes.size() / 8;
            for (size_t i = 0; i < n; ++i) {
                int64_t key;
                std::memcpy(&key, s.bytes.data() + 8 * i, 8);
                for (uint32_t k = 0; k < dim; ++k) {
                    rows.push_back(RowValue(key, k));
                }
            }
            if (!rows.empty()) {
                rd.Queue(s.peer, rows.data(), rows.size() * 4, PELK_DATA_TYPE_FLOAT32);
            }
        };
    }

    std::unique_ptr<PartitionMapTask> Task(OpTaskType kind) {
        auto t = std::make_unique<PartitionMapTask>(kind, 5);
        t->keys = keys.data();
        t->value = out.data();
        t->keyMaxNum = keys.size();
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        t->rdmaEnveInfosTransferMem = envelopes.data();
        t->comm = &dummyComm;
        t->tableIdAddr = &tableId;
        return t;
    }

    PelkResult Run(std::initializer_list<OpTaskType> kinds, Op &op) {
        op.param_.keyNum = keys.size();
        for (OpTaskType kind : kinds) {
            op.taskQueue.push_back(Task(kind));
        }
        return exec.ExecuteOp(&op);
    }

    void ExpectRecovered() {
        auto t = Task(OpTaskType::TASK_RECOVER_VALUE);
        ASSERT_EQ(exec.QcpuRecoverValue(*t, [](uint32_t) { return false; }), PELK_OK);
        for (size_t i = 0; i < keys.size(); ++i) {
            for (uint32_t k = 0; k < dim; ++k) {
                ASSERT_EQ(out[i * dim + k], RowValue(keys[i], k)) << "key " << i;
            }
        }
    }

    // Keys each server rank received, over all sends.
    std::map<uint32_t, std::multiset<int64_t>> Received() const {
        std::map<uint32_t, std::multiset<int64_t>> got;
        for (const Sent &s : road.sent) {
            for (size_t i = 0; i < s.bytes.size() / 8; ++i) {
                int64_t key;
                std::memcpy(&key, s.bytes.data() + 8 * i, 8);
                got[s.peer].insert(key);
            }
        }
        return got;
    }
};

std::vector<int64_t> RepeatedKeys(size_t n) {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < n; ++i) {
        keys.push_back(static_cast<int64_t>((i * 37) % (n / 2 + 1)) + 100);
    }
    return keys;
}

TEST(KytoLookupTransfer, SendWaitRecoverOverMessages) {
    LookupJob job({2, 0, 7}, RepeatedKeys(120));
    Op op;
    ASSERT_EQ(
        job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op),
        PELK_OK);
    job.ExpectRecovered();
    EXPECT_EQ(job.road.Outstanding(), 0);
    // Every server got its distinct keys once, as int64 with the table id and step -1.
    const auto got = job.Received();
    for (size_t s = 0; s < job.ranks.size(); ++s) {
        std::set<int64_t> want;
        for (const int64_t k : job.keys) {
            if (static_cast<size_t>(PsIdOf(k)) == s) {
                want.insert(k);
            }
        }
        const auto it = got.find(job.ranks[s]);
        ASSERT_NE(it, got.end());
        EXPECT_EQ(std::set<int64_t>(it->second.begin(), it->second.end()), want);
        EXPECT_EQ(it->second.size(), want.size());
    }
    for (const Sent &s : job.road.sent) {
        EXPECT_EQ(s.type, PELK_DATA_TYPE_INT64);
        EXPECT_EQ(s.tag, 5);
        EXPECT_EQ(s.header.tableId, 42U);
        EXPECT_EQ(s.header.globalStep, -1);
    }
}

TEST(KytoLookupTransfer, FailedSendResumesWithTheServersNotReached) {
    LookupJob job({3, 1, 4}, RepeatedKeys(90));
    job.road.failSendAt = 1;
    job.road.testsToComplete = 3;
    Op op;
    ASSERT_EQ(job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND}, op), PELK_E_RETRY);
    EXPECT_EQ(op.taskQueue.size(), 1U);
    EXPECT_EQ(job.road.Outstanding(), 0);  // the send already started was waited for
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    const auto got = job.Received();
    ASSERT_EQ(got.size(), 3U);
    for (const auto &kv : got) {
        EXPECT_EQ(std::set<int64_t>(kv.second.begin(), kv.second.end()).size(), kv.second.size())
            << "rank " << kv.first << " got a key twice";
    }
    op.taskQueue.push_back(job.Task(OpTaskType::TASK_RECV));
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    job.ExpectRecovered();
    EXPECT_EQ(job.road.testsOfCompleted, 0);
}

TEST(KytoLookupTransfer, GarbledAnswersFailTheWait) {
    // One key per server, rows of 3 floats: a server's slice is 12 bytes.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        PelkDataType type;
        uint8_t flag;
    };
    const uint32_t minusOne = 0xFFFFFFFFU;
    std::vector<uint8_t> cancel(4);
    std::memcpy(cancel.data(), &minusOne, 4);
    const Case cases[] = {
        {"short", std::vector<uint8_t>(8, 1), PELK_DATA_TYPE_INT8, 0},
        {"long", std::vector<uint8_t>(16, 1), PELK_DATA_TYPE_INT8, 0},
        {"empty", {}, PELK_DATA_TYPE_INT8, 0},
        {"-1 without the flag", cancel, PELK_DATA_TYPE_INT32, 0},
        {"flagged cancel", cancel, PELK_DATA_TYPE_INT32, 1},
        {"flagged, not -1", std::vector<uint8_t>(4, 0), PELK_DATA_TYPE_INT32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetupPartition(2);
        std::vector<int64_t> keys;
        for (int64_t k = 1; keys.size() < 2; ++k) {
            if (PsIdOf(k) == static_cast<int32_t>(keys.size())) {
                keys.push_back(k);
            }
        }
        LookupJob job({6, 9}, keys);
        auto normal = job.road.onSend;
        job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == 9) {
                rd.answers[9].push_back(Answer{c.bytes, c.type, c.flag});
            } else {
                normal(rd, s);
            }
        };
        Op op;
        EXPECT_EQ(
            job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV},
                    op),
            PELK_E_INNER);
        EXPECT_EQ(op.taskQueue.size(), 1U);
        EXPECT_EQ(job.road.Outstanding(), 0);
        EXPECT_TRUE(job.road.answers[9].empty());  // received or dropped, never left queued
    }
}

TEST(KytoLookupTransfer, AFourByteSliceOfMinusOneIsRowsNotACancel) {
    SetupPartition(1);
    LookupJob job({0}, {77});
    job.dim = 1;
    job.valueTransfer.assign(1, 0.0F);
    job.out.assign(1, 0.0F);
    job.road.onSend = [](ServerRoad &rd, const Sent &s) {
        const uint32_t word = 0xFFFFFFFFU;
        rd.Queue(s.peer, &word, 4, PELK_DATA_TYPE_FLOAT32);
    };
    Op op;
    EXPECT_EQ(
        job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op),
        PELK_OK);
}

TEST(KytoLookupTransfer, SilentOrDeadServerEndsTheWaitInTime) {
    core_testing::SetLinkTimeOut(1);
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead" : "silent");
        LookupJob job({1, 2}, RepeatedKeys(40));
        auto normal = job.road.onSend;
        job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == 1) {
                normal(rd, s);
            }
        };
        job.road.testsToComplete = 2;
        if (dead) {
            job.road.deadPeers.insert(2);
        }
        Op op;
        const auto start = std::chrono::steady_clock::now();
        const PelkResult ret = job.Run(
            {OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op);
        EXPECT_EQ(ret, dead ? PELK_E_INNER : PELK_E_NET);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(job.road.Outstanding(), 0);  // the receive posted for rank 1 completed first
    }
    core_testing::ResetExternalInput();
}

TEST(KytoLookupTransfer, RdmaServersGetEnvelopesAndEmptySlicesAreNotTested) {
    SetupPartition(3);
    std::vector<int64_t> keys;  // two keys of server 0, one of server 2, none of server 1
    for (int64_t k = 1; keys.size() < 3; ++k) {
        const int32_t id = PsIdOf(k);
        if ((id == 0 && keys.size() < 2) || (id == 2 && keys.size() == 2)) {
            keys.push_back(k);
        }
    }
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "rows");
        LookupJob job({4, 5, 6}, keys);
        for (auto &row : job.envelopes) {
            row.commType = pelk::ES_COMM_TYPE_ROCE;
        }
        job.envelopes[2].commType = pelk::ES_COMM_TYPE_SHM_EVENT;
        Op op;
        auto task = job.Task(OpTaskType::TASK_KEY_REDUCE);
        op.param_.keyNum = keys.size();
        op.taskQueue.push_back(std::move(task));
        auto send = job.Task(OpTaskType::TASK_SEND);
        send->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(send));
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        // Server 0 (RDMA): envelope for its two keys, its rows to land at slot 0.
        const pelk::PelkEnvelopeDef &env = job.envelopes[0].envelope;
        EXPECT_EQ(env.desc.buffer, reinterpret_cast<uint64_t>(job.keyTransfer.data()));
        EXPECT_EQ(env.desc.count, 2U);
        EXPECT_EQ(env.desc.dataType, PELK_DATA_TYPE_INT64);
        EXPECT_EQ(env.desc.tableId, 42U);
        EXPECT_EQ(env.desc.globalStep, -1);
        EXPECT_EQ(env.errorBuffAddr, reinterpret_cast<uint64_t>(job.valueTransfer.data()));
        EXPECT_EQ(job.envelopes[0].reserved, 0U);
        // Server 1 (RDMA, empty slice): an envelope of count 0; its "first word" lies in
        // server 2's rows and must not be read as its answer.
        EXPECT_EQ(job.envelopes[1].envelope.desc.count, 0U);
        ASSERT_EQ(job.road.sent.size(), 1U);  // server 2 by message
        EXPECT_EQ(job.road.sent[0].peer, 6U);
        // The calling library's RDMA exchange writes server 0's rows.
        for (size_t i = 0; i < 2; ++i) {
            for (uint32_t k = 0; k < job.dim; ++k) {
                job.valueTransfer[i * job.dim + k] = RowValue(job.keyTransfer[i], k);
            }
        }
        if (cancel) {
            const uint32_t word = 0xFFFFFFFFU;
            std::memcpy(job.valueTransfer.data(), &word, 4);
        }
        auto recv = job.Task(OpTaskType::TASK_RECV);
        recv->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(recv));
        ASSERT_EQ(job.exec.ExecuteOp(&op), cancel ? PELK_E_INNER : PELK_OK);
        EXPECT_EQ(job.road.probes > 0, true);
        if (!cancel) {
            job.ExpectRecovered();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Update

struct UpdateJob {
    std::vector<uint32_t> ranks;
    std::vector<int64_t> keys;
    std::vector<float> rows;
    uint32_t dim = 2;
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    std::vector<pelk::PelkEsRdmaInfoForUpdate> envelopes;
    uint32_t tableId = 8;
    int64_t globalStep = 1234;
    int dummyComm = 0;
    KytoOpRemoteUpdateExecutor exec;
    ServerRoad road;
    // Per server rank: the keys and summed rows it applied.
    std::map<uint32_t, std::map<int64_t, std::vector<float>>> applied;
    std::map<uint32_t, std::vector<uint8_t>> pendingKeys;
    uint32_t answerWord = 1;
    size_t answerBytes = 1;

    UpdateJob(std::vector<uint32_t> r, std::vector<int64_t> k)
        : ranks(std::move(r)), keys(std::move(k)) {
        SetupPartition(static_cast<uint32_t>(ranks.size()));
        EXPECT_EQ(exec.Init(ranks), PELK_OK);
        exec.SetMessageRoad(&road);
        for (size_t i = 0; i < keys.size() * dim; ++i) {
            rows.push_back(static_cast<float>(i % 13) + 0.25F);
        }
        keyTransfer.assign(keys.size() + keys.size() / 2 + 1, 0);
        valueTransfer.assign(keys.size() * dim, 0.0F);
        envelopes.resize(pelk::PELK_ES_MAX_SERVERS);
        for (auto &row : envelopes) {
            row.commType = pelk::ES_COMM_TYPE_SHM_EVENT;
        }
        // A server takes keys then rows, applies them once and answers.
        road.onSend = [this](ServerRoad &rd, const Sent &s) {
            EXPECT_EQ(s.type, PELK_DATA_TYPE_INT8);
            EXPECT_EQ(s.header.tableId, tableId);
            EXPECT_EQ(s.header.globalStep, globalStep);
            auto it = pendingKeys.find(s.peer);
            if (it == pendingKeys.end()) {
                pendingKeys[s.peer] = s.bytes;
                return;
            }
            const std::vector<uint8_t> keyBytes = it->second;
            pendingKeys.erase(it);
            const size_t n = keyBytes.size() / 8;
            EXPECT_EQ(s.bytes.size(), n * dim * 4);
            for (size_t i = 0; i < n; ++i) {
                int64_t key;
                std::memcpy(&key, keyBytes.data() + 8 * i, 8);
                EXPECT_EQ(applied[s.peer].count(key), 0U) << "key applied twice";
                std::vector<float> row(dim);
                std::memcpy(row.data(), s.bytes.data() + i * dim * 4, dim * 4);
                applied[s.peer][key] = row;
            }
            rd.Queue(s.peer, &answerWord, answerBytes);
        };
    }

    template <typename T>
    std::unique_ptr<T> Task(OpTaskType kind) {
        auto t = std::make_unique<T>();
        t->taskType = kind;
        t->tag = 11;
        t->keys = keys.data();
        t->value = rows.data();
        t->keyNum = keys.size();
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        t->rdmaEnveInfosTransferMem = envelopes.data();
        t->comm = &dummyComm;
        t->tableIdAddr = &tableId;
        t->globalStepAddr = &globalStep;
        return t;
    }

    PelkResult Run(Op &op, const std::vector<OpTaskType> &kinds) {
        op.param_.keyNum = keys.size();
        for (OpTaskType kind : kinds) {
            if (kind == OpTaskType::TASK_UPDATE_KEY_REDUCE) {
                op.taskQueue.push_back(Task<KeyReduceTask>(kind));
            } else {
                op.taskQueue.push_back(Task<ReduceSumTask>(kind));
            }
        }
        return exec.ExecuteOp(&op);
    }

    // Each server applied exactly its distinct keys with their summed rows.
    void ExpectApplied() {
        std::map<uint32_t, std::map<int64_t, std::vector<float>>> want;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto &row = want[ranks[PsIdOf(keys[i])]][keys[i]];
            row.resize(dim, 0.0F);
            for (uint32_t k = 0; k < dim; ++k) {
                row[k] += rows[i * dim + k];
            }
        }
        for (const uint32_t r : ranks) {
            EXPECT_EQ(applied[r], want[r]) << "rank " << r;
        }
    }
};

TEST(KytoUpdateTransfer, RepeatedUpdatesGiveEveryServerItsSums) {
    UpdateJob job({2, 0}, RepeatedKeys(100));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        job.applied.clear();
        Op op;
        const std::vector<OpTaskType> split = {
            OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_REDUCE_SUM,
            OpTaskType::TASK_UPDATE_SEND_REQUEST, OpTaskType::TASK_UPDATE_RECV_RESPONSE,
            OpTaskType::TASK_RESET_UNIQUE_HANDLE};
        const std::vector<OpTaskType> whole = {OpTaskType::TASK_UPDATE_KEY_REDUCE,
                                               OpTaskType::TASK_KYTO_UPDATE,
                                               OpTaskType::TASK_RESET_UNIQUE_HANDLE};
        const std::vector<OpTaskType> &kinds = round == 1 ? split : whole;
        ASSERT_EQ(job.Run(op, kinds), PELK_OK);
        job.ExpectApplied();
        EXPECT_EQ(job.road.Outstanding(), 0);
    }
    // Rank 0 (server 1) is visited before rank 2 (server 0).
    EXPECT_EQ(job.road.sent.front().peer, 0U);
}

TEST(KytoUpdateTransfer, FailedSendAtTheSecondServerThenRetry) {
    for (const int failAt : {2, 3}) {  // the second server's keys, then its rows
        SCOPED_TRACE(failAt);
        UpdateJob job({0, 1, 2}, RepeatedKeys(80));
        job.road.failSendAt = failAt;
        job.road.testsToComplete = 2;
        Op op;
        ASSERT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
                  PELK_E_RETRY);
        EXPECT_EQ(op.taskQueue.size(), 1U);
        EXPECT_EQ(job.road.Outstanding(), 0);
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        job.ExpectApplied();
        EXPECT_EQ(job.road.testsOfCompleted, 0);
    }
}

TEST(KytoUpdateTransfer, AnswersOfEverySize) {
    struct Case {
        const char *name;
        uint32_t word;
        size_t bytes;
        PelkResult want;
    };
    const Case cases[] = {
        {"1 byte", 0, 1, PELK_OK},
        {"0 bytes", 0, 0, PELK_OK},
        {"4 bytes of 0", 0, 4, PELK_OK},
        {"cancel", 0xFFFFFFFFU, 4, PELK_E_INNER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateJob job({1, 3}, RepeatedKeys(30));
        job.answerWord = c.word;
        job.answerBytes = c.bytes;
        Op op;
        EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
                  c.want);
        EXPECT_EQ(job.road.Outstanding(), 0);
    }
    // Longer than a signal word.
    UpdateJob job({1, 3}, RepeatedKeys(30));
    job.answerBytes = 4;
    job.road.onSend = [normal = job.road.onSend](ServerRoad &rd, const Sent &s) {
        normal(rd, s);
        if (!rd.answers[s.peer].empty()) {
            rd.answers[s.peer].back().bytes.resize(8);
        }
    };
    Op op;
    EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_INNER);
    EXPECT_GE(job.road.discarded, 1);  // the 8-byte answer is dropped, not left queued
}

TEST(KytoUpdateTransfer, RdmaRowsAndStatusWords) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        UpdateJob job({0, 1}, RepeatedKeys(40));
        job.envelopes[1].commType = pelk::ES_COMM_TYPE_ROCE;
        job.envelopes[1].reserved = 99;
        Op op;
        op.param_.keyNum = job.keys.size();
        op.taskQueue.push_back(job.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
        for (auto kind : {OpTaskType::TASK_REDUCE_SUM, OpTaskType::TASK_UPDATE_SEND_REQUEST}) {
            auto t = job.Task<ReduceSumTask>(kind);
            t->haveRdmaConn = 1;
            op.taskQueue.push_back(std::move(t));
        }
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        const auto &row = job.envelopes[1];
        EXPECT_EQ(row.reserved, 0U);
        const PsBufferInfo slice = job.exec.PsSlices()[1];
        EXPECT_EQ(row.keyEnvelope.desc.buffer,
                  reinterpret_cast<uint64_t>(job.keyTransfer.data() + slice.offset));
        EXPECT_EQ(row.keyEnvelope.desc.count, slice.count * 8);
        EXPECT_EQ(row.valueEnvelope.desc.count, slice.count * job.dim * 4);
        EXPECT_EQ(row.valueEnvelope.desc.dataType, PELK_DATA_TYPE_INT8);
        EXPECT_EQ(row.keyEnvelope.desc.globalStep, 1234);
        EXPECT_EQ(row.keyEnvelope.errorBuffAddr, reinterpret_cast<uint64_t>(&job.envelopes[1]));
        for (const Sent &s : job.road.sent) {
            EXPECT_EQ(s.peer, 0U);  // only the message-passing server
        }
        job.envelopes[1].reserved = cancel ? 0xFFFFFFFFU : 1U;
        auto wait = job.Task<ReduceSumTask>(OpTaskType::TASK_UPDATE_RECV_RESPONSE);
        wait->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(wait));
        EXPECT_EQ(job.exec.ExecuteOp(&op), cancel ? PELK_E_INNER : PELK_OK);
    }
}

TEST(KytoUpdateTransfer, SilentServerEndsTheWaitInTime) {
    core_testing::SetLinkTimeOut(1);
    UpdateJob job({0, 1}, RepeatedKeys(20));
    job.road.onSend = [](ServerRoad &, const Sent &) {};
    Op op;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    core_testing::ResetExternalInput();
}

// A set execution time-out shorter than the link time-out ends both waits at its deadline.
TEST(KytoTransfer, TheExecutionTimeOutBoundsTheWaits) {
    core_testing::SetLinkTimeOut(120);
    core_testing::SetExecTimeOut(true, 1);
    LookupJob lookup({1, 2}, RepeatedKeys(40));
    lookup.road.onSend = [](ServerRoad &, const Sent &) {};
    UpdateJob update({0, 1}, RepeatedKeys(20));
    update.road.onSend = [](ServerRoad &, const Sent &) {};
    const auto start = std::chrono::steady_clock::now();
    Op lop;
    EXPECT_EQ(lookup.Run(
                  {OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, lop),
              PELK_E_NET);
    Op uop;
    EXPECT_EQ(update.Run(uop, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(lookup.road.Outstanding(), 0);
    EXPECT_EQ(update.road.Outstanding(), 0);
    core_testing::ResetExternalInput();
}

TEST(KytoTransfer, NullTablesAndCommunicator) {
    LookupJob lookup({0, 1}, RepeatedKeys(10));
    Op op;
    ASSERT_EQ(lookup.Run({OpTaskType::TASK_KEY_REDUCE}, op), PELK_OK);
    for (auto kind : {OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}) {
        auto t = lookup.Task(kind);
        t->rdmaEnveInfosTransferMem = nullptr;
        Op bad;
        bad.taskQueue.push_back(std::move(t));
        EXPECT_EQ(lookup.exec.ExecuteOp(&bad), PELK_E_PTR);
    }
    auto t = lookup.Task(OpTaskType::TASK_SEND);
    t->comm = nullptr;
    std::vector<PelkRequestInfo *> requests;
    EXPECT_EQ(lookup.exec.Send(t.get(), 0, nullptr, 0, PELK_DATA_TYPE_INT64, requests), PELK_E_PTR);

    UpdateJob update({0, 1}, RepeatedKeys(10));
    auto u = update.Task<ReduceSumTask>(OpTaskType::TASK_UPDATE_SEND_REQUEST);
    u->rdmaEnveInfosTransferMem = nullptr;
    EXPECT_EQ(update.exec.UpdateDataSend(u.get()), PELK_E_PTR);
    EXPECT_EQ(update.exec.WaitUpdateFinish(u.get()), PELK_E_BAD_PARAM);
}

// A task that failed stays at the front of its queue and is run again by the next
// ExecuteOp.  The run resumes: the servers that got their slice do not get it again (they
// would apply an update twice, or answer a lookup twice and leave rows that a later lookup
// takes as its own), and the servers that answered are not waited for again.
TEST(KytoResumedRun, AFailedSendResumesWithTheZeroCopyTableId) {
    LookupJob job({3, 1, 4}, RepeatedKeys(90));
    job.road.failSendAt = 1;
    uint32_t *holder = &job.tableId;  // zero copy passes where the table id's address is
    Op op;
    op.param_.keyNum = job.keys.size();
    op.taskQueue.push_back(job.Task(OpTaskType::TASK_KEY_REDUCE));
    auto send = job.Task(OpTaskType::TASK_SEND);
    send->intZerocpyFlag = 1;
    send->tableIdAddr = reinterpret_cast<uint32_t *>(&holder);
    op.taskQueue.push_back(std::move(send));
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_E_RETRY);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    std::set<uint32_t> reached;
    for (const Sent &s : job.road.sent) {
        EXPECT_EQ(s.header.tableId, 42U) << "peer " << s.peer;
        reached.insert(s.peer);
    }
    EXPECT_EQ(reached, (std::set<uint32_t>{1, 3, 4}));
}

TEST(KytoResumedRun, AnUpdateWhoseWaitFailedIsNotSentAgain) {
    core_testing::SetLinkTimeOut(1);
    UpdateJob job({0, 1}, RepeatedKeys(20));
    bool silent = true;
    auto normal = job.road.onSend;
    job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
        normal(rd, s);  // applies the slice (a second application fails the test) and answers
        if (silent && s.peer == 1 && !rd.answers[1].empty()) {
            rd.answers[1].clear();  // server rank 1 applied it, but its answer is late
        }
    };
    Op op;
    ASSERT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    const size_t sendsBefore = job.road.sent.size();
    silent = false;
    const uint32_t late = 1;
    job.road.Queue(1, &late, 1);  // the late answer arrives
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(job.road.sent.size(), sendsBefore) << "slices were sent again";
    core_testing::ResetExternalInput();
}

TEST(KytoResumedRun, ALookupWhoseWaitFailedIsNotSentAgain) {
    core_testing::SetLinkTimeOut(1);
    LookupJob job({2, 0, 7}, RepeatedKeys(60));
    std::vector<Answer> late;
    auto normal = job.road.onSend;
    job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
        normal(rd, s);
        if (s.peer == 7) {
            late.assign(rd.answers[7].begin(), rd.answers[7].end());
            rd.answers[7].clear();  // rank 7's rows are late
        }
    };
    Op op;
    ASSERT_EQ(job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_DROP_DUPLICATES}, op),
              PELK_E_NET);
    const size_t sendsBefore = job.road.sent.size();
    for (const Answer &ans : late) {
        job.road.answers[7].push_back(ans);  // the late rows arrive
    }
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(job.road.sent.size(), sendsBefore) << "keys were sent again";
    size_t left = 0;
    for (const auto &kv : job.road.answers) {
        left += kv.second.size();
    }
    EXPECT_EQ(left, 0U) << "answers left on the links for a later lookup to take";
    core_testing::ResetExternalInput();
}

// The wait steps alone: the servers that answered in the failed run do not answer again.
TEST(KytoResumedRun, AWaitThatFailedFinishesOnceTheLateServerAnswers) {
    struct Case {
        const char *name;
        bool update;
    } cases[] = {{"lookup", false}, {"update", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::SetLinkTimeOut(1);
        std::vector<Answer> late;
        const uint32_t slow = c.update ? 1 : 7;
        const auto holdBack = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == slow && !rd.answers[slow].empty()) {
                late.assign(rd.answers[slow].begin(), rd.answers[slow].end());
                rd.answers[slow].clear();
            }
        };
        Op op;
        std::unique_ptr<LookupJob> lookup;
        std::unique_ptr<UpdateJob> update;
        ServerRoad *road = nullptr;
        if (c.update) {
            update.reset(new UpdateJob({0, 1}, RepeatedKeys(20)));
            road = &update->road;
            auto normal = road->onSend;
            road->onSend = [&, normal](ServerRoad &rd, const Sent &s) {
                normal(rd, s);
                holdBack(rd, s);
            };
            ASSERT_EQ(
                update->Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_REDUCE_SUM,
                                 OpTaskType::TASK_UPDATE_SEND_REQUEST,
                                 OpTaskType::TASK_UPDATE_RECV_RESPONSE}),
                PELK_E_NET);
        } else {
            lookup.reset(new LookupJob({2, 0, 7}, RepeatedKeys(60)));
            road = &lookup->road;
            auto normal = road->onSend;
            road->onSend = [&, normal](ServerRoad &rd, const Sent &s) {
                normal(rd, s);
                holdBack(rd, s);
            };
            ASSERT_EQ(lookup->Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND,
                                   OpTaskType::TASK_RECV},
                                  op),
                      PELK_E_NET);
        }
        ASSERT_EQ(op.taskQueue.size(), 1U);
        ASSERT_FALSE(late.empty());
        for (const Answer &a : late) {
            road->answers[slow].push_back(a);  // the late server's answer arrives
        }
        EXPECT_EQ(c.update ? update->exec.ExecuteOp(&op) : lookup->exec.ExecuteOp(&op), PELK_OK);
        core_testing::ResetExternalInput();
    }
}

}  // namespace
}  // namespace kyto_transfer_test
