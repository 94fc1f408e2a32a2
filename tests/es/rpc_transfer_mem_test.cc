// A tag's transfer buffers: their sizes from the request, one contiguous area key,
// value, envelope; a later request under the same name carved from the area when it
// fits and given a new area when it does not; workflow mode 1 keeping the first buffers;
// sizes that cannot be formed refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/external_input.h"
#include "es/alg_remote_lookup.h"
#include "log_testing/log_capture.h"
#include "rpc_fixture.h"
#include "runtime_testing/runtime_control.h"

namespace rpc_transfer_mem_test {
namespace {

using pelk::DeviceMem;
using pelk::EsOperator;
using rpc_test::RpcProbe;

class TransferMem : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::SetWorkflowMode(0);
        p_.EditLayout([](pelk::PelkImplLayout &l) {
            l.workmode = PELK_WORKMODE_RPC;
            l.userRank = 0;
            l.rankSize = 1;
        });
        ASSERT_EQ(p_.InitPara("transfer"), PELK_OK);
    }
    void TearDown() override { pelk::SetWorkflowMode(1); }

    // A worker update request of `keyNum` keys of uint64 and rows of `dim` float32.
    static void Fill(EsOperator &op, int32_t tag, uint64_t keyNum, int32_t dim, uint32_t flags,
                     const std::string &name = "") {
        op.param_.tag = tag;
        op.param_.tagText = std::to_string(tag);
        op.param_.keyNum = keyNum;
        op.param_.keyType = PELK_DATA_TYPE_UINT64;
        op.param_.valueType = PELK_DATA_TYPE_FLOAT32;
        op.param_.maxEmbeddingDim = dim;
        op.param_.flags = flags;
        op.param_.resourceName = name;
    }

    // The tag's three buffers, checked to be one contiguous area.
    std::vector<DeviceMem> Buffers(int32_t tag) {
        std::vector<DeviceMem> m = p_.GetTransferMems(tag);
        EXPECT_EQ(m.size(), 3u);
        if (m.size() == 3) {
            const auto *key = static_cast<const uint8_t *>(m[0].ptr());
            EXPECT_EQ(m[1].ptr(), key + m[0].size());
            EXPECT_EQ(m[2].ptr(), key + m[0].size() + m[1].size());
            EXPECT_EQ(m[2].size(), pelk::PELK_ES_ENVELOPE_TABLE_BYTES);
        }
        return m;
    }

    RpcProbe p_;
};

TEST_F(TransferMem, SizesFollowTheRequest) {
    struct Case {
        uint64_t keyNum;
        int32_t dim;
        uint32_t flags;
        uint64_t keyBytes;
        uint64_t valueBytes;
    };
    const Case cases[] = {
        {10, 16, 0, 192, 672},  // 2 x (floor32(11 x 8) + 32); floor32(10 x 64) + 32
        {10, 16, 1, 288, 672},  // plus ceil32(10 x 8) for the key counter
        {1, 16, 0, 64, 96},    {0, 16, 0, 64, 32}, {1000, 0, 0, 16064, 32},
    };
    int32_t tag = 100;
    for (const Case &c : cases) {
        EsOperator op;
        Fill(op, ++tag, c.keyNum, c.dim, c.flags);
        ASSERT_EQ(p_.CreateOrUpdateTransferMem(&op), PELK_OK) << c.keyNum;
        const std::vector<DeviceMem> m = Buffers(tag);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[0].size(), c.keyBytes) << c.keyNum << " flags " << c.flags;
        EXPECT_EQ(m[1].size(), c.valueBytes) << c.keyNum;
        // An operator without a name is named after its tag.
        EXPECT_EQ(op.param_.resourceName, std::to_string(tag));
        // The whole area is usable.
        std::memset(m[0].ptr(), 0xab, m[0].size() + m[1].size() + m[2].size());
    }
}

TEST_F(TransferMem, SizesThatCannotBeFormedAreRefused) {
    struct Case {
        const char *what;
        uint64_t keyNum;
        int32_t dim;
    };
    const Case cases[] = {
        {"negative dimension", 10, -1},
        {"key count above the operation limit", pelk::PELK_MAX_OP_COUNT + 1, 16},
        {"rows beyond 64 bits", pelk::PELK_MAX_OP_COUNT, 0x7fffffff},
    };
    for (const Case &c : cases) {
        EsOperator op;
        Fill(op, 7, c.keyNum, c.dim, 0);
        EXPECT_EQ(p_.CreateOrUpdateTransferMem(&op), PELK_E_BAD_PARAM) << c.what;
    }
    EXPECT_TRUE(p_.GetTransferMems(7).empty());
}

TEST_F(TransferMem, LaterRequestsUnderOneNameAreCarvedWhenTheyFit) {
    EsOperator first;
    Fill(first, 5, 10, 16, 0, "table");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&first), PELK_OK);
    const std::vector<DeviceMem> made = Buffers(5);
    ASSERT_EQ(made.size(), 3u);

    // The same request again: the same area, the same sizes.
    EsOperator again;
    Fill(again, 5, 10, 16, 0, "table");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&again), PELK_OK);
    std::vector<DeviceMem> m = Buffers(5);
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(m[i].ptr(), made[i].ptr()) << i;
        EXPECT_EQ(m[i].size(), made[i].size()) << i;
    }
    // A smaller one, also under another tag: carved from the same area.  The envelope
    // table keeps its place at the area's end, and the value buffer reaches up to it.
    EsOperator smaller;
    Fill(smaller, 6, 4, 16, 0, "table");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&smaller), PELK_OK);
    m = Buffers(6);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].ptr(), made[0].ptr());
    EXPECT_EQ(m[0].size(), 128u);
    EXPECT_EQ(static_cast<uint8_t *>(m[1].ptr()), static_cast<uint8_t *>(m[0].ptr()) + 128);
    EXPECT_EQ(m[1].size(), 192u + 672u - 128u);
    EXPECT_EQ(m[2].ptr(), made[2].ptr());
    EXPECT_EQ(m[2].size(), made[2].size());

    // A larger one does not fit the area: a new area, fully usable.
    EsOperator larger;
    Fill(larger, 5, 5000, 16, 0, "table");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&larger), PELK_OK);
    m = Buffers(5);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NE(m[0].ptr(), made[0].ptr());
    EXPECT_EQ(m[1].size(), 5000u * 64 + 32);
    std::memset(m[0].ptr(), 0xcd, m[0].size() + m[1].size() + m[2].size());
    // The earlier views stay where they were; the first area is still alive.
    std::memset(made[0].ptr(), 0xef, made[0].size() + made[1].size() + made[2].size());

    // And now the first size again is carved from the larger area.
    EsOperator back;
    Fill(back, 5, 10, 16, 0, "table");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&back), PELK_OK);
    EXPECT_EQ(Buffers(5)[0].ptr(), m[0].ptr());
}

// Every new area starts with an empty envelope table, whatever its memory held before
// (here: words of 2 and 1, the roads a row names); the key and value buffers are left as
// they are.
TEST_F(TransferMem, ANewAreaStartsWithAnEmptyEnvelopeTable) {
    runtime_testing::FillNewAllocations({2, 0, 0, 0, 1, 0, 0, 0});
    for (const uint64_t keyNum : {10, 5000}) {  // the second outgrows the first area
        EsOperator op;
        Fill(op, 9, keyNum, 16, 0, "dirty");
        ASSERT_EQ(p_.CreateOrUpdateTransferMem(&op), PELK_OK) << keyNum;
        const std::vector<DeviceMem> m = Buffers(9);
        ASSERT_EQ(m.size(), 3u);
        const auto *table = static_cast<const uint8_t *>(m[2].ptr());
        EXPECT_TRUE(std::all_of(table, table + m[2].size(), [](uint8_t b) { return b == 0; }))
            << keyNum;
        EXPECT_EQ(*static_cast<const uint8_t *>(m[1].ptr()), 2) << keyNum;
    }
    runtime_testing::FillNewAllocations({});
}

TEST_F(TransferMem, WorkflowModeOneKeepsTheFirstBuffers) {
    pelk::SetWorkflowMode(1);
    EsOperator first;
    Fill(first, 8, 10, 16, 0, "mode1");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&first), PELK_OK);
    const std::vector<DeviceMem> made = Buffers(8);
    EsOperator larger;
    Fill(larger, 8, 5000, 16, 0, "mode1");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&larger), PELK_OK);
    const std::vector<DeviceMem> m = Buffers(8);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].ptr(), made[0].ptr());
    EXPECT_EQ(m[1].size(), made[1].size());
    // Another tag under the same name gets its own area in mode 1.
    EsOperator other;
    Fill(other, 9, 10, 16, 0, "mode1");
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&other), PELK_OK);
    EXPECT_NE(Buffers(9)[0].ptr(), made[0].ptr());
}

// The collective lookup road takes a request only when its keys and rows fit the tag's
// transfer buffers (192 key bytes and 672 value bytes here); a refused request answers 1
// before the tag's algorithm is made.
TEST_F(TransferMem, CollectiveLookupRefusesRequestsBeyondTheBuffers) {
    EsOperator made;
    Fill(made, 40, 10, 16, 0);
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&made), PELK_OK);
    ASSERT_EQ(Buffers(40)[0].size(), 192u);
    ASSERT_EQ(Buffers(40)[1].size(), 672u);
    struct Case {
        const char *what;
        int32_t tag;
        uint64_t keyNum;
        bool keyCounter;  // 16-byte keys
        uint32_t valueItemSize;
        bool refused;
    };
    const Case cases[] = {
        {"a tag without buffers", 41, 1, false, 4, true},
        {"one key more than the key buffer holds", 40, 25, false, 0, true},
        {"counted keys take 16 bytes each", 40, 13, true, 0, true},
        {"rows one word wider than the value buffer holds", 40, 10, false, 68, true},
        {"a row size that is negative as a signed word", 40, 1, false, 0x80000000u, true},
        {"key bytes beyond 64 bits", 40, 1ULL << 62, false, 0, true},
        {"keys and rows that just fit", 40, 10, false, 64, false},  // last: it makes the algorithm
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_testing::LogCapture capture;
        EsOperator op;
        Fill(op, c.tag, c.keyNum, 16, 0);
        op.param_.opType = pelk::EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP;
        op.param_.enableKeyCounter = c.keyCounter;
        op.param_.valueItemSize = c.valueItemSize;
        const PelkResult ret = p_.CollRemoteLookUp(&op);
        EXPECT_EQ(capture.Contains("[Remote][LookUp]transferMems invalid or too big"), c.refused);
        if (c.refused) {
            EXPECT_EQ(ret, PELK_E_BAD_PARAM);
            EXPECT_EQ(p_.FindEmbAlg(c.tag), nullptr);
        } else {
            EXPECT_NE(p_.FindEmbAlg(c.tag), nullptr);  // the road went on to the algorithm
        }
    }
}

// The worker's collective update takes a request only when its keys, each with the
// segment id the key reduce writes behind the keys (12 bytes), and its rows fit the tag's
// transfer buffers (192 key bytes and 672 value bytes here); a refused request answers 1
// before anything reaches the device pipeline.
TEST_F(TransferMem, CollectiveUpdateRefusesRequestsBeyondTheBuffers) {
    EsOperator made;
    Fill(made, 40, 10, 16, 0);
    ASSERT_EQ(p_.CreateOrUpdateTransferMem(&made), PELK_OK);
    ASSERT_EQ(Buffers(40)[0].size(), 192u);
    ASSERT_EQ(Buffers(40)[1].size(), 672u);
    for (const int32_t tag : {40, 41}) {
        ASSERT_EQ(p_.RegRemoteUpdateExecutor(tag, true, true), PELK_OK);
    }
    struct Case {
        const char *what;
        int32_t tag;
        uint64_t keyNum;
        uint32_t valueItemSize;
        bool refused;
    };
    const Case cases[] = {
        {"a tag without buffers", 41, 1, 4, true},
        {"17 keys: their segment ids pass the key buffer", 40, 17, 0, true},
        {"key bytes beyond 64 bits", 40, 1ULL << 61, 0, true},
        {"rows one word wider than the value buffer holds", 40, 10, 68, true},
        {"a row size that is negative as a signed word", 40, 1, 0x80000000u, true},
        {"16 keys and their segment ids fill the key buffer", 40, 16, 0, false},
        {"keys and rows that just fit", 40, 10, 64, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_testing::LogCapture capture;
        EsOperator op;
        Fill(op, c.tag, c.keyNum, 16, 0);
        op.param_.opType = pelk::EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE;
        op.param_.valueItemSize = c.valueItemSize;
        const PelkResult ret = p_.CollRemoteUpdate(&op);
        EXPECT_EQ(capture.Contains("[Coll][RemoteUpdate]transferMems invalid or too big"),
                  c.refused);
        if (c.refused) {
            EXPECT_EQ(ret, PELK_E_BAD_PARAM);
        }
    }
}

// A service cancel needs someone to carry it: a tag with neither algorithm nor executor
// (and a request without its own), or with an algorithm but no executor, answers 2.
TEST(ServiceCancelChecks, ATagWithoutAlgorithmOrExecutorAnswersTwo) {
    RpcProbe p;
    EsOperator op;
    op.param_.opType = pelk::EmbeddingServiceParam::OP_SERVICE_CANCEL;
    op.param_.tag = 31;
    EXPECT_EQ(p.ServiceCancel(nullptr), PELK_E_PTR);
    EXPECT_EQ(p.ServiceCancel(&op), PELK_E_PTR);
    ASSERT_NE(p.GenerateEmbAlg<pelk::AlgRemoteLookUp>(31), nullptr);
    EXPECT_EQ(p.ServiceCancel(&op), PELK_E_PTR);
    // Another tag is untouched by either.
    EXPECT_EQ(p.FindEmbAlg(32), nullptr);
}

}  // namespace
}  // namespace rpc_transfer_mem_test
