// Compute-core operators on streams: gather, segment sum and range clear, with the
// failures that put the stream in error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/row_loops.h"
#include "opkit/sarn_reduce.h"
#include "runtime/orla_runtime.h"

namespace sarn_ops_test {
namespace {

using pelk::SarnReduce::SarnCrackCleard;
using pelk::SarnReduce::SarnGatherV2;
using pelk::SarnReduce::SarnUnsortedSegmentSum;

// With seven rows of five, the table built below holds 35 floats, and row r occupies floats r*5 to
// r*5+4.
constexpr uint32_t kWidth = 5;  // not a multiple of a vector register
constexpr uint64_t kRows = 7;

// Each float holds its own index plus 0.5, so every value is distinct and nonzero. A row copied
// from the wrong place, or left zeroed, fails the comparisons. For example, row 2 starts with
// 10.5.
std::vector<float> Table() {
    std::vector<float> t(kRows * kWidth);
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<float>(i) + 0.5f;
    }
    return t;
}

// Each test gets a fresh stream, created in SetUp and destroyed in TearDown. TearDown expects
// destruction to succeed even after a test whose synchronize reported a failure.
class SarnOpsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(orlaStreamCreate(&stream_, 0), PELK_OK); }
    void TearDown() override { EXPECT_EQ(orlaStreamDestroy(stream_), PELK_OK); }
    void *stream_ = nullptr;
};

TEST_F(SarnOpsTest, GatherCopiesTheIndexedRowsForBothIndexTypes) {
    const std::vector<float> table = Table();
    // The indices cover the last row, the first row and a repeated row. Out row j must equal table
    // row idx32[j], so out row 0 holds 30.5 to 34.5.
    const std::vector<int32_t> idx32 = {6, 0, 3, 3, 1};
    // The same indices widened to 64 bits, so one expectation loop driven by idx32 checks both
    // index types.
    const std::vector<int64_t> idx64(idx32.begin(), idx32.end());
    for (uint32_t type : {pelk_kernels::kIndexInt32, pelk_kernels::kIndexInt64}) {
        SCOPED_TRACE(type);
        const void *indices = type == pelk_kernels::kIndexInt32
                                  ? static_cast<const void *>(idx32.data())
                                  : static_cast<const void *>(idx64.data());
        // Prefilled with -1, a value Table never produces, so any slot the gather skipped shows
        // up.
        std::vector<float> out(idx32.size() * kWidth, -1.0f);
        SarnGatherV2 gather;
        ASSERT_EQ(gather.Init(), PELK_OK);
        // kRows is passed so the kernel can bound each index, as the out-of-range test relies on.
        ASSERT_EQ(gather.Run(table.data(), indices, idx32.size(), kRows, kWidth, type, stream_,
                             out.data()),
                  PELK_OK);
        // Run only queues the gather, so the output is read only after synchronizing.
        ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
        for (size_t j = 0; j < idx32.size(); ++j) {
            for (uint32_t k = 0; k < kWidth; ++k) {
                EXPECT_EQ(out[j * kWidth + k], table[idx32[j] * kWidth + k]) << j << "," << k;
            }
        }
    }
}

// A gather of tens of megabytes is split across threads: every row lands where its index
// says, for row counts that do not divide evenly, and nothing is written past the output.
TEST_F(SarnOpsTest, ALargeGatherIsExactInEveryPart) {
    constexpr uint32_t kWide = 64;
    constexpr uint64_t kTableRows = 50000;
    std::vector<float> table(kTableRows * kWide);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i);
    }
    for (const uint64_t n : {uint64_t{140009}}) {  // 36 MB: four parts, the last one short
        SCOPED_TRACE(n);
        std::vector<int32_t> indices(n);
        for (uint64_t j = 0; j < n; ++j) {
            // 31 is coprime to 50000, so the first 50000 indices are all distinct and scattered.
            // For example, j=2000 gives 62000 mod 50000 = 12000.
            indices[j] = static_cast<int32_t>((j * 31) % kTableRows);
        }
        std::vector<float> out((n + 1) * kWide, -1.0f);  // one guard row
        SarnGatherV2 gather;
        ASSERT_EQ(gather.Init(), PELK_OK);
        ASSERT_EQ(gather.Run(table.data(), indices.data(), n, kTableRows, kWide,
                             pelk_kernels::kIndexInt32, stream_, out.data()),
                  PELK_OK);
        ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
        // Only the first and last float of each row are compared. That is enough to catch a row
        // taken from the wrong index or cut short at a part boundary.
        for (uint64_t j = 0; j < n; ++j) {
            const float *row = &out[j * kWide];
            const float *want = &table[static_cast<uint64_t>(indices[j]) * kWide];
            ASSERT_EQ(row[0], want[0]) << j;
            ASSERT_EQ(row[kWide - 1], want[kWide - 1]) << j;
        }
        // The guard row past the n-th must still hold -1, showing that no part wrote beyond the
        // output.
        EXPECT_EQ(out[n * kWide], -1.0f);
    }
}

TEST_F(SarnOpsTest, AGatherIndexOutOfRangeFailsTheStreamAndWritesNothing) {
    const std::vector<float> table = Table();
    struct Case {
        const char *name;
        std::vector<int64_t> indices;
    };
    // 7 is the first invalid row. The negative index and 2^40 show that any value an int64 index
    // can hold outside 0..6 is caught.
    const Case cases[] = {
        {"one past the last row", {0, static_cast<int64_t>(kRows)}},
        {"negative", {2, -1, 3}},
        {"far beyond", {int64_t{1} << 40}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.indices.size() * kWidth, -1.0f);
        std::vector<float> after(kWidth, -1.0f), src(kWidth, 3.0f);
        SarnGatherV2 gather;
        ASSERT_EQ(gather.Run(table.data(), c.indices.data(), c.indices.size(), kRows, kWidth,
                             pelk_kernels::kIndexInt64, stream_, out.data()),
                  PELK_OK)
            << "the indices are read when the stream reaches the gather";
        // Device work behind the failed gather is skipped.
        ASSERT_EQ(orlaMemAsyncCopy(after.data(), kWidth * 4, src.data(), kWidth * 4, 3, stream_),
                  PELK_OK);
        // The failure surfaces only at synchronize. Both out and after keep their -1s, so neither
        // the gather nor the queued copy of 3.0 values wrote anything.
        EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_E_BAD_PARAM);
        EXPECT_EQ(out, std::vector<float>(out.size(), -1.0f));
        EXPECT_EQ(after, std::vector<float>(kWidth, -1.0f));
    }
    // The null stream answers the failure at once.
    std::vector<int32_t> bad = {static_cast<int32_t>(kRows)};
    std::vector<float> out(kWidth);
    SarnGatherV2 gather;
    EXPECT_EQ(gather.Run(table.data(), bad.data(), 1, kRows, kWidth, pelk_kernels::kIndexInt32,
                         nullptr, out.data()),
              PELK_E_BAD_PARAM);
}

TEST_F(SarnOpsTest, SegmentSumAddsRowsBySegmentAndZeroesUnnamedSegments) {
    const std::vector<float> rows = Table();
    const std::vector<int32_t> ids = {2, 0, 2, 2, 4, 0, 1};  // segment 3 is named by no row
    const uint64_t segments = 5;
    // Prefilled with 100 to show the kernel overwrites every segment rather than adding into it.
    // Segment 3 must come back as zero.
    std::vector<float> out(segments * kWidth, 100.0f);
    SarnUnsortedSegmentSum sum;
    ASSERT_EQ(sum.Init(), PELK_OK);
    ASSERT_EQ(sum.Run(rows.data(), ids.data(), kRows, segments, kWidth, 2, stream_, out.data()),
              PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    // The expected sums are built on the host. Segment 2 gets rows 0, 2 and 3, so its first float
    // is 0.5+10.5+15.5 = 26.5; segment 0 gets rows 1 and 5.
    std::vector<float> expect(segments * kWidth, 0.0f);
    for (uint64_t i = 0; i < kRows; ++i) {
        for (uint32_t k = 0; k < kWidth; ++k) {
            expect[ids[i] * kWidth + k] += rows[i * kWidth + k];
        }
    }
    EXPECT_EQ(out, expect);

    std::vector<int32_t> badIds = ids;
    // The last row's id becomes 5, one past the last segment. The sum is refused at synchronize,
    // and every 100 survives, so no partial sums land.
    badIds[6] = static_cast<int32_t>(segments);
    std::vector<float> untouched(segments * kWidth, 100.0f);
    ASSERT_EQ(
        sum.Run(rows.data(), badIds.data(), kRows, segments, kWidth, 2, stream_, untouched.data()),
        PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_E_BAD_PARAM);
    EXPECT_EQ(untouched, std::vector<float>(segments * kWidth, 100.0f));
}

TEST_F(SarnOpsTest, ClearZeroesEveryRange) {
    std::vector<uint8_t> a(100, 1), b(33, 2);
    SarnCrackCleard clear;
    ASSERT_EQ(clear.Init(), PELK_OK);
    // Each pointer pairs with the length at the same position: bytes 10 to 59 of a and all 33 of b
    // are zeroed, while the rest of a keeps its 1s.
    ASSERT_EQ(clear.Run({a.data() + 10, b.data()}, {50, 33}, stream_), PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i], i >= 10 && i < 60 ? 0 : 1) << i;
    }
    EXPECT_EQ(b, std::vector<uint8_t>(33, 0));
}

TEST_F(SarnOpsTest, BadArgumentsAreRefusedAtTheCall) {
    std::vector<float> table = Table(), out(kWidth);
    std::vector<int32_t> idx = {0};
    SarnGatherV2 gather;
    SarnUnsortedSegmentSum sum;
    SarnCrackCleard clear;
    // An index type other than the two used by the gather tests is refused by Run before anything
    // is queued.
    EXPECT_EQ(gather.Run(table.data(), idx.data(), 1, kRows, kWidth, 3, stream_, out.data()),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(gather.Run(table.data(), nullptr, 1, kRows, kWidth, 2, stream_, out.data()),
              PELK_E_PTR);
    EXPECT_EQ(sum.Run(table.data(), idx.data(), 1, 1, kWidth, 5, stream_, out.data()),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(sum.Run(table.data(), idx.data(), 1, 1, kWidth, 2, stream_, nullptr), PELK_E_PTR);
    // A pointer list without a matching length is a bad parameter. A null pointer is refused only
    // when its length is nonzero.
    EXPECT_EQ(clear.Run({out.data()}, {}, stream_), PELK_E_BAD_PARAM);
    EXPECT_EQ(clear.Run({nullptr}, {4}, stream_), PELK_E_PTR);
    EXPECT_EQ(clear.Run({nullptr}, {0}, stream_), PELK_OK) << "an empty range";
    // None of the refused calls left the stream in error.
    EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
}

}  // namespace
}  // namespace sarn_ops_test
