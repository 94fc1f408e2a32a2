// The checks the RPC communicator's worker and server calls make before they run a road:
// counts formed in 64 bits and refused above the operation limit or when negative, the
// caller's record copied into the request, the key-count rule, and completing calls that
// refuse a handle the pool did not hand out or that is back in the pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "es/pelk_comm_rpc.h"

namespace rpc_calls_test {
namespace {

using pelk::EsOperator;
using pelk::PelkCommRpc;

TEST(RpcCalls, KeyCountRuleTakesOnlyACountBelowTheMaximum) {
    struct Case {
        uint64_t keyNum;
        uint64_t keyMaxNum;
        uint64_t wantKeys;
        uint64_t wantValues;
    };
    // The request holds the maximum (10 keys, 40 values) before the rule.
    const Case cases[] = {
        {0, 10, 10, 40}, {1, 10, 1, 4}, {9, 10, 9, 36}, {10, 10, 10, 40}, {11, 10, 10, 40}};
    for (const Case &c : cases) {
        EsOperator op;
        op.param_.keyNum = 10;
        op.param_.valueCount = 40;
        EXPECT_EQ(PelkCommRpc::SetKeyNumAndValCount(op, c.keyNum, c.keyMaxNum, c.keyNum * 4),
                  PELK_OK);
        EXPECT_EQ(op.param_.keyNum, c.wantKeys) << c.keyNum;
        EXPECT_EQ(op.param_.valueCount, c.wantValues) << c.keyNum;
    }
}

TEST(RpcCalls, PairedRecordIsCopiedWithItsValueCountIn64Bits) {
    PelkCommRpc comm(0, 0, "calls");
    int anchors[10] = {};
    RimoRemoteOperationParams r;
    r.keyAddr = &anchors[0];
    r.tableId = &anchors[1];
    r.value = &anchors[2];
    r.keyMaxNum = 70000;
    r.valueDim = 70000;  // 4.9e9 values: past 32 bits, below the operation limit
    r.tag = -3;
    r.stream = &anchors[3];
    r.insertFlag = 1;
    r.indices = &anchors[4];
    r.numUniqued = &anchors[5];
    r.psSeg = &anchors[6];
    r.psSegNum = &anchors[7];
    r.keyNumInput = &anchors[8];
    r.uniqueIndices = &anchors[9];
    r.auxAddr1 = &anchors[1];
    r.auxAddr2 = &anchors[2];
    r.enableKeyCounter = 1;
    r.intZerocpyFlag = 1;
    r.outZerocpyFlag = 0;
    r.maxEmbeddingDim = 16;  // smaller than the dimension: the dimension is taken
    r.name = "table-a";
    r.disableUnique = 1;
    r.uniqued = 1;

    EsOperator op;
    op.param_.opType = pelk::EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE;
    ASSERT_EQ(comm.CollRemotePairedParaAssign(op, r), PELK_OK);
    const pelk::EmbeddingServiceParam &p = op.param_;
    EXPECT_EQ(p.opType, pelk::EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE);  // untouched
    EXPECT_EQ(p.tag, -3);
    EXPECT_EQ(p.tagText, "-3");
    EXPECT_EQ(p.keys, &anchors[0]);
    EXPECT_EQ(p.keyType, PELK_DATA_TYPE_UINT64);
    EXPECT_EQ(p.keyNum, 70000u);
    EXPECT_EQ(p.valueCount, 4900000000ULL);
    EXPECT_EQ(p.values, &anchors[2]);
    EXPECT_EQ(p.valueType, PELK_DATA_TYPE_FLOAT32);
    EXPECT_EQ(static_cast<void *>(p.tableId), &anchors[1]);
    EXPECT_EQ(static_cast<void *>(p.tableIdAddr), &anchors[1]);
    EXPECT_EQ(p.insertFlag, 1u);
    EXPECT_EQ(p.valueItemSize, 280000u);
    EXPECT_EQ(p.stream, &anchors[3]);
    EXPECT_EQ(p.indices, &anchors[4]);
    EXPECT_EQ(p.numUniqued, &anchors[5]);
    EXPECT_EQ(p.psSeg, &anchors[6]);
    EXPECT_EQ(p.psSegNum, &anchors[7]);
    EXPECT_EQ(p.keyNumInput, &anchors[8]);
    EXPECT_EQ(p.uniqueIndices, &anchors[9]);
    EXPECT_EQ(p.keyCount, &anchors[1]);
    EXPECT_EQ(static_cast<void *>(p.globalStepAddr), &anchors[2]);
    EXPECT_EQ(p.flags, 1u);
    EXPECT_TRUE(p.enableKeyCounter);
    EXPECT_TRUE(p.disableUnique);
    EXPECT_TRUE(p.uniqued);
    EXPECT_EQ(p.intZerocpyFlag, 1);
    EXPECT_EQ(p.outZerocpyFlag, 0);
    EXPECT_EQ(p.maxEmbeddingDim, 70000);
    EXPECT_EQ(p.resourceName, "table-a");

    r.maxEmbeddingDim = 80000;
    ASSERT_EQ(comm.CollRemotePairedParaAssign(op, r), PELK_OK);
    EXPECT_EQ(op.param_.maxEmbeddingDim, 80000);
}

// Counts that cannot be formed are refused with 1 before anything is made: the
// communicator here has no implementation, which any later step would answer with 2.
TEST(RpcCalls, CountsThatCannotBeFormedAreRefusedFirst) {
    PelkCommRpc comm(0, 0, "calls");
    int anchor = 0;
    const int32_t maxInt = std::numeric_limits<int32_t>::max();
    struct Record {
        int32_t keyMaxNum;
        int32_t valueDim;
    };
    // Negative key count, negative dimension, a product above the operation limit.
    for (const Record &c : {Record{-1, 4}, Record{4, -1}, Record{maxInt, maxInt}}) {
        RimoRemoteOperationParams r;
        r.keyAddr = &anchor;
        r.keyMaxNum = c.keyMaxNum;
        r.valueDim = c.valueDim;
        EsOperator op;
        op.param_.keyNum = 7;
        EXPECT_EQ(comm.CollRemotePairedParaAssign(op, r), PELK_E_BAD_PARAM) << c.keyMaxNum;
        EXPECT_EQ(op.param_.keyNum, 7u);  // left as it was
        EXPECT_EQ(comm.CollRemoteLookUp(r), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.CollRemoteLookupPaired(r), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.CollRemoteLookupUniquedPaired(r), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.CollRemoteUpdatePaired(r), PELK_E_BAD_PARAM);
    }
    // Row sizes in bytes: negative, or keys x bytes / 4 above the limit.
    const uint32_t maxKeys = std::numeric_limits<uint32_t>::max();
    struct Rows {
        uint32_t keyMaxNum;
        int32_t itemBytes;
        uint64_t keyNum;
    };
    for (const Rows &c : {Rows{8, -4, 0}, Rows{maxKeys, maxInt, 0}, Rows{maxKeys, 64, 2}}) {
        EXPECT_EQ(comm.CollRemoteLookup(1, &anchor, c.keyMaxNum, &anchor, &anchor, 0, c.itemBytes,
                                        nullptr, 0, 16, c.keyNum),
                  PELK_E_BAD_PARAM)
            << c.itemBytes;
        EXPECT_EQ(comm.CollRemoteUpdate(1, &anchor, c.keyMaxNum, &anchor, &anchor, 0, c.itemBytes,
                                        nullptr, 16, c.keyNum),
                  PELK_E_BAD_PARAM)
            << c.itemBytes;
    }
    // A count that fits goes on, and meets the missing implementation.
    EXPECT_EQ(comm.CollRemoteLookup(1, &anchor, 1000, &anchor, &anchor, 0, 64, nullptr, 0, 16, 0),
              PELK_E_PTR);
}

TEST(RpcCalls, CompletingCallsRefuseHandlesThePoolDoesNotHoldOut) {
    PelkCommRpc comm(0, 0, "calls");
    ASSERT_EQ(comm.InitImpl(DEV_TYPE_UNSET), PELK_OK);
    int anchor = 0;
    int32_t zeroCopy = 0;
    void *sent = nullptr;
    EXPECT_EQ(comm.WaitLookupData(1, nullptr, nullptr, zeroCopy, nullptr), PELK_E_PTR);

    EsOperator foreign;  // not from the pool
    EsOperator *returned = comm.EsOpNew();
    ASSERT_NE(returned, nullptr);
    comm.EsOpDelete(returned);  // back in the pool
    for (void *handle : {static_cast<void *>(&foreign), static_cast<void *>(returned)}) {
        EXPECT_EQ(comm.WaitLookupData(1, nullptr, nullptr, zeroCopy, handle), PELK_E_PTR);
        EXPECT_EQ(comm.IsetLookupResponse(nullptr, 0, PELK_DATA_TYPE_FLOAT32, handle, sent),
                  PELK_E_PTR);
        EXPECT_EQ(comm.IsendLookupResponse(nullptr, 0, PELK_DATA_TYPE_FLOAT32, handle, sent),
                  PELK_E_PTR);
        EXPECT_EQ(comm.IsendUpdateResponse(handle, sent), PELK_E_PTR);
    }
    EXPECT_EQ(foreign.param_.opType, pelk::EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP);

    // A negative count of an update receive takes no handle.
    void *request = nullptr;
    pelk::tagUpdateReqStatus status;
    EXPECT_EQ(comm.CollRecvUpdateRequest(&anchor, -1, PELK_DATA_TYPE_UINT64, &anchor, 4,
                                         PELK_DATA_TYPE_FLOAT32, 1, request, &status),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(comm.CollRecvUpdateRequest(&anchor, 4, PELK_DATA_TYPE_UINT64, &anchor, -4,
                                         PELK_DATA_TYPE_FLOAT32, 1, request, &status),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(request, nullptr);
}

// A server receive that fails (here on a tag bound to no worker, or with no worker
// links for the update) keeps its handle taken and valid, and a cancel through it is
// safe; the tag's next receive takes that same object again, so thousands of receives
// that keep failing do not grow the pool.
TEST(RpcCalls, RepeatedFailedReceivesKeepThePoolBounded) {
    PelkCommRpc comm(0, 0, "calls");
    ASSERT_EQ(comm.InitImpl(DEV_TYPE_UNSET), PELK_OK);
    uint64_t keys[4] = {};
    float values[16] = {};
    using Receive = std::function<PelkResult(int32_t tag, void *&handle)>;
    const std::pair<const char *, Receive> receives[] = {
        {"collective",
         [&](int32_t tag, void *&handle) {
             pelk::tagLookupReqStatus status;
             return comm.CollRecvLookupRequest(keys, 4, PELK_DATA_TYPE_UINT64, tag, handle, &status,
                                               false);
         }},
        {"any worker",
         [&](int32_t tag, void *&handle) {
             pelk::tagLookupReqStatus status;
             return comm.CollRecvLookupRequest(keys, 4, PELK_DATA_TYPE_UINT64, tag, handle, &status,
                                               true);
         }},
        {"update",
         [&](int32_t tag, void *&handle) {
             pelk::tagUpdateReqStatus status;
             return comm.CollRecvUpdateRequest(keys, 4, PELK_DATA_TYPE_UINT64, values, 16,
                                               PELK_DATA_TYPE_FLOAT32, tag, handle, &status);
         }},
    };
    const uint64_t capacity = comm.GetEsOpPool().Capacity();
    int32_t tag = 40;
    for (const auto &r : receives) {
        SCOPED_TRACE(r.first);
        ++tag;
        void *first = nullptr;
        const PelkResult failure = r.second(tag, first);
        ASSERT_NE(failure, PELK_OK);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(comm.GetEsOpPool().IsOut(static_cast<EsOperator *>(first)));
        (void)comm.ServiceCancel(first);  // no shared algorithm on the tag: it fails
        EXPECT_TRUE(comm.GetEsOpPool().IsOut(static_cast<EsOperator *>(first)));
        const uint64_t free = comm.GetEsOpPool().FreeCount();
        void *handle = nullptr;
        for (uint64_t i = 0; i < capacity + 10; ++i) {
            handle = nullptr;
            ASSERT_EQ(r.second(tag, handle), failure);
        }
        EXPECT_EQ(comm.GetEsOpPool().Capacity(), capacity);
        EXPECT_EQ(comm.GetEsOpPool().FreeCount(), free);
        EXPECT_EQ(handle, first);
    }
}

}  // namespace
}  // namespace rpc_calls_test
