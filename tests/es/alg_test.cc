// The embedding-service algorithms, through the task records they append.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "core_testing/profiler_testing.h"
#include "es/alg_coll_remote_lookup.h"
#include "es/alg_coll_remote_update.h"
#include "es/alg_kyto_remote_update.h"
#include "es/alg_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_task.h"
#include "infra/device_mem.h"
#include "log_testing/log_capture.h"

namespace pelk {
namespace alg_test {
namespace {

using P = EmbeddingServiceParam;

// Reduces the queue to its task types in queue order, so a test can compare a whole sequence such
// as {8, 8, 22, 23} with one equality.
std::vector<uint32_t> Kinds(const EsOperator &op) {
    std::vector<uint32_t> kinds;
    for (const auto &t : op.taskQueue) {
        kinds.push_back(static_cast<uint32_t>(t->taskType));
    }
    return kinds;
}

// Fetches queue entry i as T through TaskCast; a result other than PELK_OK is recorded as a test
// failure, and at() throws for an index past the queue's end instead of reading beyond it.
template <typename T>
T *At(EsOperator &op, size_t i) {
    T *task = nullptr;
    EXPECT_EQ(TaskCast(op.taskQueue.at(i).get(), task, "test"), PELK_OK);
    return task;
}

// Each algorithm answers a null operator with PELK_E_PTR and an operator type it does not handle
// with PELK_E_BAD_PARAM, appending no task either way; the cases mix small types, types another
// algorithm handles, and 0xFFFFFFFF.
TEST(AlgProcess, NullAndTypesOutsideTheTable) {
    AlgRemoteLookUp lookup;
    AlgCollRemoteLookUp collLookup;
    AlgCollRemoteUpdate update;
    AlgKytoRemoteUpdate kyto;
    struct Case {
        AlgBase *alg;
        uint32_t type;
    } cases[] = {
        {&lookup, 8},
        {&lookup, 2},
        {&lookup, 24},
        {&collLookup, 0},
        {&collLookup, 17},
        {&update, 3},
        {&update, 8},
        {&kyto, P::OP_SERVICE_CANCEL},
        {&kyto, P::OP_WAIT_SOME},
        {&lookup, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.alg->Process(nullptr), PELK_E_PTR);
        // A fresh operator per case, so the empty-queue check sees only what this one call
        // appended.
        EsOperator op;
        op.param_.opType = static_cast<P::OperatorType>(c.type);
        EXPECT_EQ(c.alg->Process(&op), PELK_E_BAD_PARAM) << c.type;
        EXPECT_TRUE(op.taskQueue.empty()) << c.type;
    }
}

TEST(AlgRemoteLookUp, CollectiveLookupChunks) {
    // In the cases below, the number of kind-8 tasks is ceil(keys / limit), at least one, and a
    // split request gets two more tasks after them. For example, limit 4 and 16 keys give four
    // tasks of kind 8, then 22 and 23.
    const uint64_t chunk = AlgRemoteLookUp::CHUNK_KEYS;
    // limit: the constructor's chunk limit (0 and anything above the default read as it).
    struct Case {
        uint64_t limit;
        uint64_t keys;
        std::vector<uint32_t> kinds;
        // The multiChunk flag every partition task must carry: 1 exactly when the request was
        // split.
        uint8_t multi;
    } cases[] = {
        // No keys: one empty chunk, so that every server still gets its request.
        {chunk, 0, {8}, 0},
        {chunk, 1, {8}, 0},
        {chunk, chunk, {8}, 0},
        {chunk, chunk + 1, {8, 8, 22, 23}, 1},
        {chunk, 3 * chunk + 1, {8, 8, 8, 8, 22, 23}, 1},
        {4, 4, {8}, 0},
        {4, 5, {8, 8, 22, 23}, 1},
        {4, 16, {8, 8, 8, 8, 22, 23}, 1},
        {0, chunk + 1, {8, 8, 22, 23}, 1},
        {chunk + 5, chunk + 1, {8, 8, 22, 23}, 1},
    };
    for (const Case &c : cases) {
        AlgRemoteLookUp alg(c.limit);
        // The limit actually used: 0, or any value above the default, falls back to the default,
        // so chunk + 5 reads as chunk while 4 stays 4.
        const uint64_t limit = alg.ChunkKeys();
        EXPECT_EQ(limit, c.limit == 0 || c.limit > chunk ? chunk : c.limit);
        // The plain and the paired collective lookup must build the same queue.
        for (const uint32_t type : {P::OP_COLL_REMOTE_LOOKUP, P::OP_COLL_REMOTE_LOOKUP_PAIRED}) {
            EsOperator op;
            op.param_.opType = static_cast<P::OperatorType>(type);
            op.param_.keyNum = c.keys;
            op.param_.valueItemSize = 64;
            op.param_.tag = 7;
            // One sub-stream entry; the tail tasks are expected to carry a list of exactly that
            // length.
            op.param_.subStreams = {reinterpret_cast<void *>(0x10)};
            ASSERT_EQ(alg.Process(&op), PELK_OK);
            ASSERT_EQ(Kinds(op), c.kinds) << c.keys;
            for (size_t i = 0; i < op.taskQueue.size(); ++i) {
                if (c.kinds[i] == 8) {
                    // Kind-8 entries are read as partition tasks. Each knows its own index and the
                    // split flag, and chunkKeyNum is the limit only when the request is split (0
                    // otherwise). The sizes cover the whole request, so chunk + 1 keys give 8 ×
                    // (chunk + 1) key bytes and 64 × (chunk + 1) value bytes.
                    auto *t = At<PartitionMapTask>(op, i);
                    EXPECT_EQ(t->chunkIndex, i);
                    EXPECT_EQ(t->multiChunk, c.multi);
                    EXPECT_EQ(t->chunkKeyNum, c.multi != 0 ? limit : 0u);
                    EXPECT_EQ(t->keyNum, c.keys);
                    EXPECT_EQ(t->keyTransferMemSize, c.keys * 8);
                    EXPECT_EQ(t->valueTransferMemSize, c.keys * 64);
                } else {
                    // The remaining entries are read as reset tasks carrying the operator's tag 7
                    // and multiChunk 1.
                    auto *t = At<ResetUniqueHandleTask>(op, i);
                    EXPECT_EQ(t->tag, 7);
                    EXPECT_EQ(t->multiChunk, 1);
                    EXPECT_EQ(t->subStreams.size(), 1u);
                }
            }
        }
    }
    // A limit of one key cannot split 2^32 + 1 keys: the chunk index would wrap.
    AlgRemoteLookUp one(1);
    // 2^32 + 1 keys at one key per chunk; the refusal must come before any task is appended.
    EsOperator op;
    op.param_.opType = P::OP_COLL_REMOTE_LOOKUP;
    op.param_.keyNum = (1ULL << 32) + 1;
    EXPECT_EQ(one.Process(&op), PELK_E_BAD_PARAM);
    EXPECT_TRUE(op.taskQueue.empty());
}

TEST(AlgRemoteLookUp, KeyCounterOnlyForFlagsOne) {
    AlgRemoteLookUp alg;
    // enableKeyCounter is true on every run, yet the task's flag follows `flags`: only 1 turns it
    // on, while 0 and 2 leave it off.
    for (const uint32_t flags : {0u, 1u, 2u}) {
        EsOperator op;
        op.param_.opType = P::OP_COLL_REMOTE_LOOKUP;
        op.param_.keyNum = 4;
        op.param_.flags = flags;
        op.param_.enableKeyCounter = true;  // the collective lookup reads `flags` only
        ASSERT_EQ(alg.Process(&op), PELK_OK);
        EXPECT_EQ(At<PartitionMapTask>(op, 0)->enableKeyCounter, flags == 1 ? 1 : 0);
    }
}

TEST(AlgRemoteLookUp, WaitLookupDataLandsBackToBackInRankOrder) {
    AlgRemoteLookUp alg;
    std::vector<uint8_t> values(1200);
    EsOperator op;
    op.param_.opType = P::OP_WAIT_LOOKUP_DATA;
    op.param_.values = values.data();
    // Byte counts per server rank, listed with rank 3 first. The receives come out in rank order:
    // rank 1's 400 bytes at offset 0, then rank 3's 800 bytes at offset 400, filling the 1200-byte
    // buffer exactly.
    op.param_.psValueBytes = {{3, 800}, {1, 400}};
    ASSERT_EQ(alg.Process(&op), PELK_OK);
    ASSERT_EQ(Kinds(op), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(At<TransTask>(op, 0)->peerRank, 1u);
    EXPECT_EQ(At<TransTask>(op, 0)->recvBuf, values.data());
    EXPECT_EQ(At<TransTask>(op, 1)->peerRank, 3u);
    EXPECT_EQ(At<TransTask>(op, 1)->recvBuf, values.data() + 400);
    EXPECT_EQ(At<TransTask>(op, 1)->count, 800u);
    EXPECT_EQ(At<TransTask>(op, 1)->dataType, PELK_DATA_TYPE_INT8);
}

// The host-road response: the copy into the lowest worker's value block, when it has one.
TEST(AlgRemoteLookUp, HostResponse) {
    std::vector<float> rows(8, 1.0f);
    DeviceMem keyBlock = DeviceMem::alloc(64);
    DeviceMem valueBlock = DeviceMem::alloc(64);
    // Each case gives the workers' blocks, the value type, the expected result and kinds, and the
    // buffer the final send must read from.
    struct Case {
        const char *name;
        std::map<uint32_t, std::list<DeviceMem>> mems;
        PelkDataType type;
        PelkResult result;
        std::vector<uint32_t> kinds;
        void *sendBuf;
    } cases[] = {
        {"no blocks", {}, PELK_DATA_TYPE_FLOAT32, PELK_OK, {2}, rows.data()},
        {"two blocks",
         {{4, {keyBlock, valueBlock}}, {9, {}}},
         PELK_DATA_TYPE_FLOAT32,
         PELK_OK,
         {17, 2},
         valueBlock.ptr()},
        {"one block", {{4, {keyBlock}}}, PELK_DATA_TYPE_FLOAT32, PELK_OK, {2}, rows.data()},
        {"type 255",
         {{4, {keyBlock, valueBlock}}},
         PELK_DATA_TYPE_RESERVED,
         PELK_E_BAD_PARAM,
         {},
         nullptr},
    };
    AlgRemoteLookUp alg;
    for (const Case &c : cases) {
        EsOperator op;
        op.param_.opType = P::OP_SET_LOOKUP_RESPONSE;
        op.param_.values = rows.data();
        op.param_.valueCount = rows.size();
        op.param_.valueType = c.type;
        // Worker 4 is the lowest rank listed. In the two-blocks case its second block, valueBlock,
        // receives the copy even though worker 9 has no blocks.
        op.param_.workerList = {4, 9};
        op.param_.workerTransferMems = c.mems;
        EXPECT_EQ(alg.Process(&op), c.result) << c.name;
        ASSERT_EQ(Kinds(op), c.kinds) << c.name;
        // A refused request appends nothing, so there is no send to inspect.
        if (c.kinds.empty()) {
            continue;
        }
        // In every case with tasks, the send is the last one, whether or not a copy precedes it.
        auto *send = At<TransTask>(op, op.taskQueue.size() - 1);
        EXPECT_EQ(send->sendBuf, c.sendBuf) << c.name;
        EXPECT_EQ(send->peerRank, PELK_ES_RANK_UNSET);
        EXPECT_EQ(send->count, rows.size());
        // With a copy, 8 floats make 32 bytes, and dstMax is the whole 64-byte value block.
        if (c.kinds.size() == 2) {
            auto *copy = At<MemTask>(op, 0);
            EXPECT_EQ(copy->byteCount, rows.size() * sizeof(float));
            EXPECT_EQ(copy->dstMax, 64u);
        }
    }
}

TEST(AlgEmbeddingService, ServiceCancelCopiesThenSends) {
    DeviceMem a = DeviceMem::alloc(16);
    DeviceMem b = DeviceMem::alloc(16);
    AlgRemoteLookUp alg;
    EsOperator op;
    op.param_.opType = P::OP_SERVICE_CANCEL;
    op.param_.tag = 3;
    op.param_.rankId = 11;
    // Four workers: 2 and 5 have two blocks each, 6 has one and 8 has none.
    op.param_.workerList = {2, 5, 6, 8};
    // Rank 6 has one block only: it gets the word from the algorithm object, like rank 8.
    op.param_.workerTransferMems = {{2, {a, a}}, {5, {a, b}}, {6, {b}}};
    ASSERT_EQ(alg.Process(&op), PELK_OK);
    // Two copies, one per two-block worker, come before the four sends; the second copy writes
    // worker 5's second block b.
    ASSERT_EQ(Kinds(op), (std::vector<uint32_t>{17, 17, 0, 0, 0, 0}));
    EXPECT_EQ(At<MemTask>(op, 1)->dst, b.ptr());
    // The word each copy carries is 0xFFFFFFFF.
    EXPECT_EQ(*static_cast<uint32_t *>(At<MemTask>(op, 0)->src), 0xFFFFFFFFu);
    // Each send reads from its worker's second block when it has one (a for worker 2, b for worker
    // 5); otherwise it reads from the word the algorithm object holds.
    const void *expect[] = {a.ptr(), b.ptr(), &alg.SendSignal(), &alg.SendSignal()};
    for (size_t i = 0; i < 4; ++i) {
        auto *send = At<TransTask>(op, 2 + i);
        EXPECT_EQ(send->peerRank, op.param_.workerList[i]);
        EXPECT_EQ(send->localRank, 11u);
        // Every send is a four-byte signal carrying the operator's tag 3 and the sender's rank 11.
        EXPECT_EQ(send->count, 4u);
        EXPECT_EQ(send->dataType, PELK_DATA_TYPE_INT8);
        EXPECT_EQ(send->isSignal, 1);
        EXPECT_EQ(send->tag, 3);
        EXPECT_EQ(send->sendBuf, expect[i]);
    }
    // An operator with no workers gets no copies and no sends, yet still succeeds.
    EsOperator none;
    none.param_.opType = P::OP_SERVICE_CANCEL;
    EXPECT_EQ(alg.Process(&none), PELK_OK);
    EXPECT_TRUE(none.taskQueue.empty());
}

// --- the parameter server's collective lookup ---------------------------------------

struct CollServer {
    // The status records live in the struct beside the operator, so the pointers Receive stores in
    // it stay valid for as long as the struct does.
    AlgCollRemoteLookUp alg;
    EsOperator op;
    tagReqStatus status;
    tagLookupReqStatus lookupStatus;

    PelkResult Receive(uint32_t serverId, uint32_t roundRobin, bool waitAny) {
        op.param_.opType = P::OP_GET_LOOKUP_REQUEST;
        // Server ids serverId and serverId + 1 map to ranks 20 and 21; psRankId 20 makes this
        // process the server serverId.
        op.param_.serverMap = {{serverId, 20}, {serverId + 1, 21}};
        op.param_.psRankId = 20;
        op.param_.roundRobinIndex = roundRobin;
        op.param_.waitAny = waitAny;
        op.param_.reqStatus = &status;
        op.param_.lookupReqStatus = &lookupStatus;
        // keyNum 64 is the key buffer's capacity and becomes the receive's count.
        op.param_.keyNum = 64;
        return alg.Process(&op);
    }
    // What the executor writes on receipt.
    void Arrive(uint64_t keyOffset, uint64_t keys) {
        // Outputs 1 and 2 of the first queued receive take the key offset and key count that the
        // executor would write.
        auto *recv = static_cast<TransTask *>(op.taskQueue.front().get());
        *static_cast<uint64_t *>(recv->outputs.at(1)) = keyOffset;
        *static_cast<uint64_t *>(recv->outputs.at(2)) = keys;
        // Cleared so the response step that follows starts from an empty queue.
        op.taskQueue.clear();
    }
};

TEST(AlgCollRemoteLookUp, ReceiveRoundRobinAndWaitAny) {
    const std::vector<uint32_t> workers = {30, 31, 32};
    for (const uint32_t rr : {0u, 1u, 2u}) {
        CollServer s;
        s.op.param_.workerList = workers;
        // Server id 1 is the first of the map: its dense index 0 starts the round robin.
        ASSERT_EQ(s.Receive(1, rr, false), PELK_OK);
        // With rr = 1 the worker in turn is 31, and the peer list reads {31, 32, 30}.
        const uint32_t expect = workers[rr % 3];
        auto *recv = At<TransTask>(s.op, 0);
        // The worker in turn first, then the others in turn: a stalled one holds no one up.
        EXPECT_EQ(recv->peerList,
                  (std::vector<uint32_t>{expect, workers[(rr + 1) % 3], workers[(rr + 2) % 3]}));
        EXPECT_EQ(recv->peerRank, PELK_ES_RANK_UNSET);
        // The chosen worker is written both into the operator and into the lookup status record.
        EXPECT_EQ(s.op.param_.workerRank, expect);
        EXPECT_EQ(s.lookupStatus.workerId, expect);
        EXPECT_EQ(recv->outputs.size(), 6u);
        EXPECT_EQ(recv->count, 64u);  // the capacity of the key buffer
        EXPECT_EQ(recv->dataType, PELK_DATA_TYPE_UINT64);
    }
    CollServer any;
    any.op.param_.workerList = workers;
    // 99 marks a rank that the wait-for-any receive must leave untouched.
    any.op.param_.workerRank = 99;
    ASSERT_EQ(any.Receive(0, 0, true), PELK_OK);
    // Waiting for any worker keeps the list order and picks no worker, so workerId stays 0.
    EXPECT_EQ(At<TransTask>(any.op, 0)->peerList, workers);
    EXPECT_EQ(any.op.param_.workerRank, 99u);  // the executor writes it on receipt
    EXPECT_EQ(any.lookupStatus.workerId, 0u);

    CollServer notServer;
    notServer.op.param_.workerList = workers;
    notServer.op.param_.opType = P::OP_GET_LOOKUP_REQUEST;
    // Rank 2 is not in the server map, so the request is refused with PELK_E_MISSING and nothing
    // is queued.
    notServer.op.param_.serverMap = {{0, 1}};
    notServer.op.param_.psRankId = 2;
    EXPECT_EQ(notServer.alg.Process(&notServer.op), PELK_E_MISSING);
    EXPECT_TRUE(notServer.op.taskQueue.empty());

    CollServer noWorkers;
    // With no workers the step succeeds and queues no receive.
    EXPECT_EQ(noWorkers.Receive(0, 0, false), PELK_OK);
    EXPECT_TRUE(noWorkers.op.taskQueue.empty());
}

TEST(AlgCollRemoteLookUp, ResponseSliceInTheWorkersValueBlock) {
    const uint64_t block = 4096;
    struct Case {
        const char *name;
        uint64_t keyNum;
        uint64_t keyOffset;
        uint64_t keys;
        uint64_t valueCount;
        size_t blocks;
        PelkResult result;
        int64_t dstOffset;  // -1: no copy, the response leaves from `values`
    } cases[] = {
        {"offset 10 dim 8", 100, 10, 4, 32, 2, PELK_OK, 320},
        {"no keys", 100, 10, 0, 0, 2, PELK_OK, -1},
        {"one block", 100, 10, 4, 32, 1, PELK_OK, -1},
        {"three blocks", 100, 10, 4, 32, 3, PELK_OK, -1},
        {"large request halves", 0x80000000ULL, 20, 4, 32, 2, PELK_OK, 320},
        {"slice ends at the block end", 200, 124, 4, 32, 2, PELK_OK, 3968},
        {"slice past the block end", 200, 125, 4, 32, 2, PELK_E_BAD_PARAM, -1},
        {"offset wraps 64 bits", 200, 1ULL << 62, 4, 32, 2, PELK_E_BAD_PARAM, -1},
    };
    // The cases place 32 bytes per key (8 floats). Offset 10 lands at 320, and offset 124 lands at
    // 3968, where its 4 keys end exactly at 4096. Offset 125 needs 4000 + 128 bytes and is
    // refused, and 2^62 × 32 wraps 64 bits. A copy is expected only with exactly two blocks and
    // some keys; the large request expects 320 for offset 20.
    for (const Case &c : cases) {
        CollServer s;
        s.op.param_.workerList = {30};
        // The receive comes first, so Arrive can write the offset and key count that the response
        // step reads.
        ASSERT_EQ(s.Receive(0, 0, false), PELK_OK);
        s.Arrive(c.keyOffset, c.keys);
        // One float more than valueCount, so `values` points into an allocation even when
        // valueCount is 0.
        std::vector<float> rows(c.valueCount + 1);
        std::list<DeviceMem> mems;
        for (size_t i = 0; i < c.blocks; ++i) {
            mems.push_back(DeviceMem::alloc(block));
        }
        s.op.param_.opType = P::OP_SET_LOOKUP_RESPONSE;
        s.op.param_.keyNum = c.keyNum;
        s.op.param_.values = rows.data();
        s.op.param_.valueCount = c.valueCount;
        s.op.param_.valueType = PELK_DATA_TYPE_FLOAT32;
        s.op.param_.responseAddr = 0x1000;
        s.op.param_.responseKey = 0x77;
        s.op.param_.workerTransferMems = {{30, mems}};
        for (int round = 0; round < 2; ++round) {  // a retried response: the same slice
            // Cleared each round so the checks see only this round's tasks; the retry must give
            // the same slice.
            s.op.taskQueue.clear();
            ASSERT_EQ(s.alg.Process(&s.op), c.result) << c.name;
            if (c.result != PELK_OK) {
                EXPECT_TRUE(s.op.taskQueue.empty()) << c.name;
                continue;
            }
            auto *send = At<TransTask>(s.op, s.op.taskQueue.size() - 1);
            EXPECT_EQ(send->responseAddr, 0x1000u);
            EXPECT_EQ(send->responseKey, 0x77u);
            EXPECT_EQ(send->count, c.valueCount);
            if (c.dstOffset < 0) {
                EXPECT_EQ(s.op.taskQueue.size(), 1u) << c.name;
                EXPECT_EQ(send->sendBuf, rows.data()) << c.name;
                continue;
            }
            auto *copy = At<MemTask>(s.op, 0);
            // The copy's target is the second block, at the key offset's byte position.
            uint8_t *base = static_cast<uint8_t *>(std::next(mems.begin())->ptr());
            EXPECT_EQ(copy->dst, base + c.dstOffset) << c.name;
            // dstMax is the room from the slice to the block's end. For offset 124 that is 4096 −
            // 3968 = 128 bytes, exactly the four keys' values.
            EXPECT_EQ(copy->dstMax, block - c.dstOffset) << c.name;
            EXPECT_EQ(copy->byteCount, c.valueCount * sizeof(float));
            // With a copy, the response leaves from the copied slice rather than from `values`.
            EXPECT_EQ(send->sendBuf, copy->dst);
        }
    }
}

// --- the collective update ------------------------------------------------------------

struct UpdateServer {
    AlgCollRemoteUpdate alg;
    EsOperator op;
    tagReqStatus status;
    tagUpdateReqStatus updateStatus;

    // Server ids 0 and 1 map to ranks 100 and 101, and psRankId 101 makes this process server 1.
    // The defaults are 10 uint64 keys (80 bytes) and 40 float values (160 bytes).
    explicit UpdateServer(std::vector<uint32_t> workers, uint64_t keys = 10, uint64_t values = 40) {
        op.param_.workerList = std::move(workers);
        op.param_.serverMap = {{0, 100}, {1, 101}};
        op.param_.psRankId = 101;
        op.param_.keyNum = keys;
        op.param_.keyType = PELK_DATA_TYPE_UINT64;
        op.param_.valueCount = values;
        op.param_.valueType = PELK_DATA_TYPE_FLOAT32;
        op.param_.reqStatus = &status;
        op.param_.updateReqStatus = &updateStatus;
    }
    PelkResult Receive() {
        op.param_.opType = P::OP_RECV_UPDATE_REQUEST;
        // The transfer memories are sized before Process runs; a failure there is returned without
        // processing.
        PelkResult ret = alg.AllocTransferMemAndRegMrForPs(&op);
        return ret != PELK_OK ? ret : alg.Process(&op);
    }
};

TEST(AlgCollRemoteUpdate, WorkerUpdateAppendsNothing) {
    AlgCollRemoteUpdate alg;
    // On a worker, both update types succeed and append no task.
    for (const uint32_t type : {P::OP_COLL_REMOTE_UPDATE, P::OP_COLL_REMOTE_UPDATE_PAIRED}) {
        EsOperator op;
        op.param_.opType = static_cast<P::OperatorType>(type);
        EXPECT_EQ(alg.Process(&op), PELK_OK);
        EXPECT_TRUE(op.taskQueue.empty());
    }
}

TEST(AlgCollRemoteUpdate, ReceiveBuildsProbesReceivesWaitAndReduce) {
    UpdateServer s({5, 2, 7, 0, 3});  // n = 5, p = 2, own server id 1
    // Nine segments, one more than the largest rank 7 needs; Receive cuts the list down to 8.
    s.op.param_.keySegments.resize(9, MemoryStartAndSizeDef{1, 1});  // dropped past rank 7
    ASSERT_EQ(s.Receive(), PELK_OK);
    const EmbeddingServiceParam &p = s.op.param_;
    ASSERT_EQ(p.keySegments.size(), 8u);
    // One state per rank 0..7. Ranks in the worker list (0, 2, 3, 5, 7) start at 1, and the others
    // (1, 4, 6) at -1.
    ASSERT_EQ(p.workerKeyState, (std::vector<int32_t>{1, -1, 1, 1, -1, 1, -1, 1}));
    ASSERT_EQ(p.workerValueState, p.workerKeyState);
    // Two probes, then ten receives (a key receive and a value receive per worker), then a task of
    // kind 4, with the reduce last.
    std::vector<uint32_t> kinds = {5, 5};
    kinds.insert(kinds.end(), 10, 3);
    kinds.push_back(4);
    kinds.push_back(24);
    ASSERT_EQ(Kinds(s.op), kinds);
    auto *keyProbe = At<UpdateTransTask>(s.op, 0);
    // Only the first probe reports into the request status; the second writes no outputs.
    EXPECT_EQ(keyProbe->outputs, std::vector<void *>{&s.status});
    EXPECT_EQ(keyProbe->pendingFlags, &s.op.param_.workerKeyState);
    EXPECT_EQ(keyProbe->probePeers.size(), 5u);
    EXPECT_TRUE(At<UpdateTransTask>(s.op, 1)->outputs.empty());
    // Positions 1, 3, 0, 2, 4.  The receives together may take the request's capacity (10
    // keys, 40 values) for each of the five workers, as the summed rows must fit it: the
    // executor puts each worker's data behind the data received before it.
    const size_t order[] = {1, 3, 0, 2, 4};
    uint8_t *keys = static_cast<uint8_t *>(s.alg.keyTransferMem);
    uint8_t *values = static_cast<uint8_t *>(s.alg.valueTransferMem);
    for (size_t k = 0; k < 5; ++k) {
        // The worker ranks in receive order are 2, 0, 5, 7, 3.
        const uint32_t w = p.workerList[order[k]];
        auto *kr = At<UpdateTransTask>(s.op, 2 + 2 * k);
        auto *vr = At<UpdateTransTask>(s.op, 3 + 2 * k);
        EXPECT_EQ(kr->peerRank, w);
        EXPECT_EQ(kr->recvBuf, keys);
        // 50 keys = 10 keys × 5 workers, and 200 values = 40 × 5; transferBytes 80 = 10 eight-byte
        // keys.
        EXPECT_EQ(kr->count, 50u);
        EXPECT_EQ(kr->placedBytes, &s.op.param_.keyPlacedBytes);
        EXPECT_EQ(kr->workerMems, &s.op.param_.keySegments);
        EXPECT_EQ(kr->isProbe, 0);
        EXPECT_EQ(kr->transferBytes, 80u);
        EXPECT_EQ(vr->recvBuf, values);
        EXPECT_EQ(vr->count, 200u);
        EXPECT_EQ(vr->placedBytes, &s.op.param_.valuePlacedBytes);
        EXPECT_EQ(vr->dataType, PELK_DATA_TYPE_FLOAT32);
        // The memories grow to what the probes count before anything lands.
        EXPECT_EQ(kr->arrivedBytes, &s.op.param_.receivedKeyAmount);
        EXPECT_EQ(vr->arrivedBytes, &s.op.param_.receivedValueAmount);
        EXPECT_NE(kr->landing, nullptr);
        EXPECT_NE(vr->landing, nullptr);
        // Keys and values each have their own landing, so each memory grows on its own.
        EXPECT_NE(kr->landing, vr->landing);
    }
    // Nothing is placed until the executor runs.
    EXPECT_EQ(p.keyPlacedBytes, 0u);
    auto *reduce = At<PsReduceSumTask>(s.op, s.op.taskQueue.size() - 1);
    EXPECT_EQ(reduce->workerCount, 5u);
    EXPECT_EQ(reduce->actualKeyCountOut, &s.updateStatus.actualKeyCount);
    EXPECT_EQ(reduce->keyTransferMem, s.alg.keyTransferMem);
    // The key memory starts on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.alg.keyTransferMem) % 4096, 0u);
}

TEST(AlgCollRemoteUpdate, ReceiveStepReportsItsProfilingKindAndItsFailure) {
    // Cleared first so that only this receive's report is counted.
    core_testing::ResetProfiler();
    UpdateServer s({1, 2});
    ASSERT_EQ(s.Receive(), PELK_OK);
    const auto reports = core_testing::EsTaskReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, TASK_UPDATE_GLG_GLOBAL_REDUCE);
    EXPECT_NE(reports[0].beginTime, 0u);
    // The report carries a nonzero begin time no later than its end, with its flag unset.
    EXPECT_LE(reports[0].beginTime, reports[0].endTime);
    EXPECT_FALSE(reports[0].flag);

    // A refused report is the step's answer; the tasks stay queued for the pool.
    core_testing::ArmEsReportFault(TASK_UPDATE_GLG_GLOBAL_REDUCE, PELK_E_RETRY);
    UpdateServer failing({1, 2});
    // The armed fault makes the report fail with PELK_E_RETRY, which Receive returns even though
    // its tasks are already queued.
    EXPECT_EQ(failing.Receive(), PELK_E_RETRY);
    EXPECT_FALSE(failing.op.taskQueue.empty());
    // Reset again so that neither the fault nor the reports reach later tests.
    core_testing::ResetProfiler();
}

TEST(AlgCollRemoteUpdate, RefusedBeforeAnythingIsAppended) {
    UpdateServer noWorkers({});
    EXPECT_EQ(noWorkers.Receive(), PELK_E_BAD_PARAM);
    EXPECT_TRUE(noWorkers.op.taskQueue.empty());

    UpdateServer notServer({1, 2});
    // Rank 7 is neither 100 nor 101, the two ranks in the server map.
    notServer.op.param_.psRankId = 7;
    EXPECT_EQ(notServer.Receive(), PELK_E_MISSING);
    EXPECT_TRUE(notServer.op.taskQueue.empty());

    UpdateServer badType({1, 2});
    badType.op.param_.valueType = PELK_DATA_TYPE_RESERVED;
    EXPECT_EQ(badType.Receive(), PELK_E_BAD_PARAM);
    EXPECT_TRUE(badType.op.taskQueue.empty());

    // A larger request without the growth step in between does not fit the memories.
    UpdateServer s({1, 2});
    ASSERT_EQ(s.Receive(), PELK_OK);
    EsOperator larger;
    // A copy of the parameters with 11 keys, one more than the memory sized by Receive holds;
    // Process alone must refuse it.
    larger.param_ = s.op.param_;
    larger.param_.keyNum = 11;
    EXPECT_EQ(s.alg.Process(&larger), PELK_E_BAD_PARAM);
    EXPECT_TRUE(larger.taskQueue.empty());
}

TEST(AlgCollRemoteUpdate, TransferMemoriesGrowWithTheRequest) {
    UpdateServer s({1, 2});
    ASSERT_EQ(s.Receive(), PELK_OK);
    void *first = s.alg.keyTransferMem;
    // 10 keys × 8 bytes.
    EXPECT_EQ(s.alg.KeyTransferBytes(), 80u);
    // Asking again for the same size keeps the memory at its address.
    ASSERT_EQ(s.alg.AllocTransferMemAndRegMrForPs(&s.op), PELK_OK);  // same size: kept
    EXPECT_EQ(s.alg.keyTransferMem, first);
    s.op.param_.keyNum = 1000;
    s.op.param_.valueCount = 4000;
    s.op.taskQueue.clear();
    ASSERT_EQ(s.Receive(), PELK_OK);
    // 1000 keys × 8 = 8000 bytes, and 4000 floats × 4 = 16000 bytes.
    EXPECT_EQ(s.alg.KeyTransferBytes(), 8000u);
    EXPECT_EQ(s.alg.ValueTransferBytes(), 16000u);
    auto *last = At<UpdateTransTask>(s.op, 3);  // value receive of list position 1
    EXPECT_EQ(last->recvBuf, s.alg.valueTransferMem);
    // 8000 = 4000 values × 2 workers, room for every worker's rows.
    EXPECT_EQ(last->count, 8000u);

    // A receive's landing grows the memory to what arrived, more than the request's room
    // (workers that share keys each send them); a smaller need keeps it as it is.
    void *base = nullptr;
    uint64_t size = 0;
    // Reserving 40000 bytes grows the value memory to exactly that size, keeps the 4096-byte
    // alignment, and returns the new base and size.
    ASSERT_EQ(last->landing->Reserve(40000, base, size), PELK_OK);
    EXPECT_EQ(base, s.alg.valueTransferMem);
    EXPECT_EQ(size, 40000u);
    EXPECT_EQ(s.alg.ValueTransferBytes(), 40000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 4096, 0u);
    EXPECT_EQ(s.alg.KeyTransferBytes(), 8000u);  // the other side's memory is its own
    void *again = nullptr;
    // A smaller request of 16 bytes leaves the base unchanged and the size at 40000.
    ASSERT_EQ(last->landing->Reserve(16, again, size), PELK_OK);
    EXPECT_EQ(again, base);
    EXPECT_EQ(size, 40000u);
}

TEST(AlgCollRemoteUpdate, ResponsePerWorkerAndItsFailure) {
    DeviceMem block = DeviceMem::alloc(8);
    UpdateServer s({1, 2, 3});
    ASSERT_EQ(s.Receive(), PELK_OK);
    // Starts non-null so the test can see Process reset it to nullptr on failure.
    PelkRequestInfo *slot = reinterpret_cast<PelkRequestInfo *>(0x8);
    s.op.taskQueue.clear();
    s.op.param_.opType = P::OP_ISEND_UPDATE_RESPONSE;
    s.op.param_.requestSlot = &slot;
    // Worker 1 has one block, worker 2 an empty list, and worker 3 no entry; response addresses
    // exist for workers 1 and 2 only.
    s.op.param_.workerTransferMems = {{1, {block}}, {2, {}}};
    s.op.param_.rdmaResponseAddrs = {{1, {0x10, 0x5eed11}}, {2, {0x20, 0x5eed21}}};
    // Rank 3 has no response address: the two sends before it stay queued and the
    // failure is answered, so that the caller does not report an answer never sent.
    log_testing::LogCapture capture;
    // Level 0 lets debug lines reach the capture during Process, after which the log settings are
    // reset.
    log_testing::SetLogLevel(0);
    EXPECT_EQ(s.alg.Process(&s.op), PELK_E_INNER);
    log_testing::ResetSettings();
    // Debug lines name the response addresses, never the workers' memory keys.
    EXPECT_TRUE(capture.Contains("0x10"));
    EXPECT_FALSE(capture.Contains("5eed"));
    // On failure, the request slot is cleared.
    EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(Kinds(s.op), (std::vector<uint32_t>{2, 2}));
    auto *first = At<TransTask>(s.op, 0);
    EXPECT_EQ(first->sendBuf, block.ptr());
    // A one-element send from worker 1's only block: not a signal, and with no local rank set.
    EXPECT_EQ(first->count, 1u);
    EXPECT_EQ(first->isSignal, 0);
    EXPECT_EQ(first->localRank, PELK_ES_RANK_UNSET);
    EXPECT_EQ(first->responseAddr, 0x10u);
    // A worker with an empty block list gets its response from the key transfer memory.
    EXPECT_EQ(At<TransTask>(s.op, 1)->sendBuf, s.alg.keyTransferMem);  // an empty list
    EXPECT_EQ(At<TransTask>(s.op, 1)->responseKey, 0x5eed21u);
}

// --- the device-cache update --------------------------------------------------------

TEST(AlgKytoRemoteUpdate, OneTaskPerStep) {
    AlgKytoRemoteUpdate alg;
    int64_t step = 42;
    uint32_t tableId = 3;
    // Op types 24 to 27 each queue a task of their own number, while type 9 queues kind 18 and
    // type 28 queues kind 22.
    struct Case {
        uint32_t type;
        uint32_t kind;
    } cases[] = {{9, 18}, {24, 24}, {25, 25}, {26, 26}, {27, 27}, {28, 22}};
    for (const bool paired : {false, true}) {
        for (const Case &c : cases) {
            EsOperator op;
            op.param_.opType = static_cast<P::OperatorType>(c.type);
            // Each case runs both unpaired and paired.
            op.param_.paired = paired;
            op.param_.indices = &step;
            op.param_.globalStepAddr = &step;
            op.param_.tableId = &tableId;
            op.param_.valueItemSize = 256;
            op.param_.valueType = PELK_DATA_TYPE_FLOAT32;
            ASSERT_EQ(alg.Process(&op), PELK_OK);
            ASSERT_EQ(Kinds(op), std::vector<uint32_t>{c.kind});
            // Every task is read as a reduce task with the value item size 256.
            auto *t = At<ReduceSumTask>(op, 0);
            EXPECT_EQ(t->valueItemSize, 256u);
            if (c.kind == 25) {
                auto *k = At<KeyReduceTask>(op, 0);
                // The kind-25 task is also read as a key-reduce task. Indices pass only when
                // paired, its own paired flag stays 0, and it reports no global step (-1).
                EXPECT_EQ(k->indices, paired ? &step : nullptr);
                EXPECT_EQ(k->withIndices, paired ? 1 : 0);
                EXPECT_EQ(k->paired, 0);
                EXPECT_EQ(k->valueDataType, PELK_DATA_TYPE_FLOAT32);
                EXPECT_EQ(k->GlobalStep(), -1);
            } else {
                // The other tasks read the step 42 through globalStepAddr and keep the table id
                // address and the paired flag.
                EXPECT_EQ(t->GlobalStep(), 42);
                EXPECT_EQ(t->tableIdAddr, &tableId);
                EXPECT_EQ(t->paired, paired ? 1 : 0);
            }
        }
    }
    std::vector<uint8_t> values(96);
    EsOperator wait;
    wait.param_.opType = P::OP_KYTO_WAIT_UPDATE;
    wait.param_.values = values.data();
    // As with the lookup wait, rank 1's 32 bytes land first and rank 3's 64 bytes follow at offset
    // 32, filling the 96-byte buffer.
    wait.param_.psValueBytes = {{3, 64}, {1, 32}};
    ASSERT_EQ(alg.Process(&wait), PELK_OK);
    ASSERT_EQ(Kinds(wait), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(At<TransTask>(wait, 0)->peerRank, 1u);
    EXPECT_EQ(At<TransTask>(wait, 1)->recvBuf, values.data() + 32);
}

}  // namespace
}  // namespace alg_test
}  // namespace pelk
