// The servers of the device-cache executors' transfer tests, played in this process over a
// message road, and the lookup and update jobs that run an executor against them.
#ifndef PELK_TESTS_ES_KYTO_TRANSFER_ROAD_H
#define PELK_TESTS_ES_KYTO_TRANSFER_ROAD_H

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
    // Bytes the server sends. Improbe reports its count as bytes.size() divided by the size of
    // `type`, so it should hold a whole number of elements.
    std::vector<uint8_t> bytes;
    PelkDataType type = PELK_DATA_TYPE_INT8;
    // Copied into the probed message's flag. QueueCancel sets it to 1, and every other queued
    // answer defaults to 0.
    uint8_t flag = 0;
};

// What a send carried.
struct Sent {
    // Server rank the send went to. Received and the job's onSend use it to group keys by server.
    uint32_t peer = 0;
    int32_t tag = 0;
    PelkDataType type = PELK_DATA_TYPE_INT8;
    // Header copied from the send, so a test can check the table id and global step it carried.
    PelkUserRequireDef header;
    // Copied out of the caller's buffer at send time, so later writes to that buffer do not show
    // here.
    std::vector<uint8_t> bytes;
};

// The servers of one test, answering through the road: `onSend` sees every send and may
// queue answers for the sender.  Requests complete after `testsToComplete` tests.
class ServerRoad : public pelk::KytoMessageRoad {
public:
    // Runs after the send is recorded and its request made, and gets the stored copy. Tests wrap
    // it to clear or hold back answers and so make a server late.
    std::function<void(ServerRoad &, const Sent &)> onSend;
    // One first-in, first-out queue per server rank. Improbe reports the front, and Imrecv and
    // Discard pop it. operator[] creates an empty queue for a rank not seen yet.
    std::map<uint32_t, std::deque<Answer>> answers;  // by server rank
    std::vector<Sent> sent;
    // Compared with a count of every Isend call, failed ones included. That count is never reset,
    // so the fault fires at most once per road. A failed send records nothing and hands out no
    // request.
    int failSendAt = -1;  // the send with this index fails (once)
    // Test calls a request needs before it reports done. With the default of 1, each request
    // completes on its first Test.
    int testsToComplete = 1;
    // Probes from these ranks answer PELK_E_NET.
    std::set<uint32_t> deadPeers;  // their probes fail
    // Counts Test calls on a request whose count had already reached testsToComplete before the
    // call.
    int testsOfCompleted = 0;      // tests of a request that had already completed
    // Every Improbe call counts, including those to dead peers.
    int probes = 0;

    PelkResult Isend(void *, void *buf, uint64_t count, PelkDataType type, uint32_t peer,
                     int32_t tag, const PelkUserRequireDef &header,
                     PelkRequestInfo *&request) override {
        // The index is taken before the fault check, so a failed send still uses up an index. Send
        // k is the k-th call since construction.
        const int index = sendCalls_++;
        if (index == failSendAt) {
            return PELK_E_NET;
        }
        Sent s;
        s.peer = peer;
        s.tag = tag;
        s.type = type;
        s.header = header;
        // Byte length of the send, e.g. 3 int64 keys give 3 * 8 = 24 bytes.
        const uint64_t bytes = count * PelkDataTypeSize(type);
        s.bytes.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + bytes);
        sent.push_back(s);
        // The request exists before onSend runs, so Outstanding counts it whether or not a server
        // answers.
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
        // For an empty queue the flag is 0 and `msg` and `status` are left as they were.
        auto &queue = answers[src];
        flag = queue.empty() ? 0 : 1;
        if (flag == 1) {
            // The road owns every probed message info for its own lifetime, so the pointer stays
            // valid until Imrecv or Discard uses it.
            messages_.push_back(std::make_unique<PelkMessageInfoDef>());
            msg = messages_.back().get();
            msg->dataType = queue.front().type;
            msg->flag = queue.front().flag;
            // Carries the source rank, which Imrecv and Discard use to find the queue to pop.
            msg->recvState = src;
            status = PelkStatus();
            // Count in elements, not bytes, e.g. a 12-byte float32 answer gives 3.
            status.count = static_cast<uint32_t>(queue.front().bytes.size() /
                                                 PelkDataTypeSize(queue.front().type));
        }
        return PELK_OK;
    }

    PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request) override {
        // Pops the front of the probed rank's queue. This is the probed answer only if nothing
        // changed that queue between the probe and this call.
        auto &queue = answers[msg->recvState];
        const Answer a = queue.front();
        queue.pop_front();
        // The executor must ask for exactly the answer's size in bytes.
        EXPECT_EQ(count * PelkDataTypeSize(type), a.bytes.size());
        if (!a.bytes.empty()) {
            // An empty answer copies nothing, so `buf` may then be null.
            std::memcpy(buf, a.bytes.data(), a.bytes.size());
        }
        request = NewRequest();
        return PELK_OK;
    }

    PelkResult Test(PelkRequestInfo *request, bool &done) override {
        // A request not seen before starts at 0 tests.
        int &tests = tests_[request];
        if (tests >= testsToComplete) {
            ++testsOfCompleted;
        }
        // With testsToComplete 2, the first Test leaves it pending and the second reports done.
        // Each Test that reports done adds one to completed_, repeat tests included.
        done = ++tests >= testsToComplete;
        if (done) {
            ++completed_;
        }
        return PELK_OK;
    }

    // Drops the front answer of the source rank, so a discarded message is never probed again.
    void Discard(PelkMessageInfoDef *msg) override {
        answers[msg->recvState].pop_front();
        ++discarded;
    }
    int discarded = 0;

    // Requests handed out and not yet seen completed.
    int Outstanding() const { return static_cast<int>(requests_.size()) - completed_; }

    // Appends a copy at the back of the rank's queue. With the default int8 type, the element
    // count equals the byte count.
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
        // One 4-byte int32 word with flag 1, queued like any other answer.
        const uint32_t word = 0xFFFFFFFFU;
        Queue(rank, &word, 4, PELK_DATA_TYPE_INT32, 1);
    }

private:
    // Requests live in unique_ptrs, so their addresses stay valid while `requests_` grows.
    PelkRequestInfo *NewRequest() {
        requests_.push_back(std::make_unique<PelkRequestInfo>());
        return requests_.back().get();
    }

    // Never reset, so failSendAt indexes all sends over the road's life.
    int sendCalls_ = 0;
    int completed_ = 0;
    std::vector<std::unique_ptr<PelkRequestInfo>> requests_;
    std::vector<std::unique_ptr<PelkMessageInfoDef>> messages_;
    // Test calls seen per request. Entries are kept after completion so that repeat tests can be
    // counted.
    std::map<PelkRequestInfo *, int> tests_;
};

// ---------------------------------------------------------------------------------------
// Lookup

struct LookupJob {
    // Position j is dense server id j passed to SetupPartition. For {3, 1, 4}, id 0 is rank 3.
    std::vector<uint32_t> ranks;
    std::vector<int64_t> keys;
    // Three floats a row, so the tasks carry a valueItemSize of 12 bytes.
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
        // Sized 2 * keys + 8 int64 slots, e.g. 188 for 90 keys.
        keyTransfer.assign(2 * keys.size() + 8, 0);
        // Filled with -1 so that a row never written differs from every RowValue a check expects.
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

    // Every task points at this job's buffers, so all tasks of a run, and a resumed run, share the
    // same memory.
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

    // Appends the tasks in order and calls ExecuteOp once. The caller's op keeps any task left
    // queued, so a later ExecuteOp resumes it.
    PelkResult Run(std::initializer_list<OpTaskType> kinds, Op &op) {
        op.param_.keyNum = keys.size();
        for (OpTaskType kind : kinds) {
            op.taskQueue.push_back(Task(kind));
        }
        return exec.ExecuteOp(&op);
    }

    // Key 1005 with k = 2 must read 5 + 0.25 * 2 = 5.5.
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
        // A multiset, so a key sent twice to one rank appears twice.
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

// Key i is (i * 37) % (n / 2 + 1) + 100. For n = 10 this gives 100..105 and then 100 again at i =
// 6, so 6 distinct keys repeat. n = 0 gives no keys, and the modulus is never 0.
inline std::vector<int64_t> RepeatedKeys(size_t n) {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < n; ++i) {
        keys.push_back(static_cast<int64_t>((i * 37) % (n / 2 + 1)) + 100);
    }
    return keys;
}

// ---------------------------------------------------------------------------------------
// Update

struct UpdateJob {
    std::vector<uint32_t> ranks;
    std::vector<int64_t> keys;
    std::vector<float> rows;
    // Two floats a row, so rows are 8 bytes.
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
    // Keys a rank has received and whose rows have not come yet.
    std::map<uint32_t, std::vector<uint8_t>> pendingKeys;
    // Only the first answerBytes bytes of this word, in memory order, are queued as the answer.
    uint32_t answerWord = 1;
    size_t answerBytes = 1;

    UpdateJob(std::vector<uint32_t> r, std::vector<int64_t> k)
        : ranks(std::move(r)), keys(std::move(k)) {
        SetupPartition(static_cast<uint32_t>(ranks.size()));
        EXPECT_EQ(exec.Init(ranks), PELK_OK);
        exec.SetMessageRoad(&road);
        // Value i % 13 + 0.25, e.g. rows[12] = 12.25 and rows[13] = 0.25.
        for (size_t i = 0; i < keys.size() * dim; ++i) {
            rows.push_back(static_cast<float>(i % 13) + 0.25F);
        }
        // Keys + keys / 2 + 1 slots, e.g. 31 for 20 keys.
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
            // The first send to a peer is stored as its keys, and the next one is taken as their
            // rows. A resent keys message would be read as rows and fail the size check.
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
                // A key already applied on this rank fails the test, so a resent slice is caught
                // here.
                EXPECT_EQ(applied[s.peer].count(key), 0U) << "key applied twice";
                std::vector<float> row(dim);
                std::memcpy(row.data(), s.bytes.data() + i * dim * 4, dim * 4);
                applied[s.peer][key] = row;
            }
            // The answer is queued only after the rows, so a rank that got keys alone never
            // answers.
            rd.Queue(s.peer, &answerWord, answerBytes);
        };
    }

    // T is KeyReduceTask or ReduceSumTask. Both get the same buffers and the addresses of the
    // table id and global step.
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

    // TASK_UPDATE_KEY_REDUCE gets a KeyReduceTask. Every other kind gets a ReduceSumTask.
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
        // Sums the rows of repeated keys onto rank ranks[PsIdOf(key)]. Keys at i = 0 and i = 6
        // give 0.25 + 12.25 = 12.5 and 1.25 + 0.25 = 1.5.
        std::map<uint32_t, std::map<int64_t, std::vector<float>>> want;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto &row = want[ranks[PsIdOf(keys[i])]][keys[i]];
            row.resize(dim, 0.0F);
            for (uint32_t k = 0; k < dim; ++k) {
                row[k] += rows[i * dim + k];
            }
        }
        // Only ranks in `ranks` are compared. A rank that applied nothing compares as an empty
        // map.
        for (const uint32_t r : ranks) {
            EXPECT_EQ(applied[r], want[r]) << "rank " << r;
        }
    }
};

}  // namespace kyto_transfer_test

#endif
