// The copy a server's lookup response makes into a device worker's value buffer: byte for
// byte whatever the size and the parts, two servers' slices of one buffer copied at once
// with batch sizes that change between calls, overlapping ranges, and refused copies that
// write nothing.  A small part size makes copies of a few hundred KiB run in parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "es/parted_copy.h"

namespace pelk {
namespace parted_copy_test {
namespace {

constexpr uint64_t PART = 64 << 10;
constexpr uint8_t GUARD = 0xA5;

std::vector<uint8_t> Pattern(uint64_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761U + 1;
    for (uint64_t i = 0; i < n; ++i) {
        x = x * 1103515245U + 12345U;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// The first byte of [from, to) of `got` that differs from `want` at the same offset, or to.
uint64_t FirstDiff(const uint8_t *got, const uint8_t *want, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return i;
        }
    }
    return n;
}

TEST(PartedCopy, EverySizeIsCopiedByteForByteAndNothingBeyondIt) {
    // Below one part, exactly two, between parts, unaligned ends, and more parts than cores
    // or the cap allow.
    for (const uint64_t count : {uint64_t{0}, uint64_t{1}, PART - 1, 2 * PART, 2 * PART + 4097,
                                 5 * PART + 13, 64 * PART + 1}) {
        SCOPED_TRACE(count);
        const std::vector<uint8_t> src = Pattern(count, static_cast<uint32_t>(count));
        std::vector<uint8_t> dst(count + 64, GUARD);
        ASSERT_EQ(PartedCopy(dst.data(), dst.size(), src.data(), count, PART), PELK_OK);
        EXPECT_EQ(FirstDiff(dst.data(), src.data(), count), count);
        for (uint64_t i = count; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], GUARD) << "byte " << i << " past the copy";
        }
    }
}

TEST(PartedCopy, TwoServersSlicesOfOneBufferWithBatchSizesThatChange) {
    // Each batch: server 0's rows at the front of the worker's buffer, server 1's right
    // behind, both copied at once, as two servers answer one lookup.
    const uint64_t batches[][2] = {
        {3 * PART + 256, 2 * PART}, {PART - 64, 7 * PART + 4096}, {9 * PART, 256}, {0, 4 * PART}};
    std::vector<uint8_t> dst(16 * PART, GUARD);
    uint32_t seed = 1;
    for (const auto &b : batches) {
        SCOPED_TRACE(b[0]);
        std::fill(dst.begin(), dst.end(), GUARD);
        const std::vector<uint8_t> rows0 = Pattern(b[0], seed++);
        const std::vector<uint8_t> rows1 = Pattern(b[1], seed++);
        PelkResult ret0 = PELK_E_INNER;
        PelkResult ret1 = PELK_E_INNER;
        std::thread server1([&] {
            ret1 = PartedCopy(dst.data() + b[0], dst.size() - b[0], rows1.data(), b[1], PART);
        });
        ret0 = PartedCopy(dst.data(), dst.size(), rows0.data(), b[0], PART);
        server1.join();
        ASSERT_EQ(ret0, PELK_OK);
        ASSERT_EQ(ret1, PELK_OK);
        EXPECT_EQ(FirstDiff(dst.data(), rows0.data(), b[0]), b[0]);
        EXPECT_EQ(FirstDiff(dst.data() + b[0], rows1.data(), b[1]), b[1]);
        for (uint64_t i = b[0] + b[1]; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], GUARD) << "byte " << i << " past both slices";
        }
    }
}

TEST(PartedCopy, OverlappingRangesMoveAsOneCopy) {
    const uint64_t count = 6 * PART;
    for (const int64_t shift : {int64_t{4096}, int64_t{-4096}, int64_t{1}}) {
        SCOPED_TRACE(shift);
        const std::vector<uint8_t> start = Pattern(count + 8192, 7);
        std::vector<uint8_t> got = start;
        std::vector<uint8_t> want = start;
        uint8_t *src = got.data() + 4096;
        const uint64_t dstAt = static_cast<uint64_t>(4096 + shift);
        ASSERT_EQ(PartedCopy(got.data() + dstAt, count, src, count, PART), PELK_OK);
        std::memmove(want.data() + dstAt, want.data() + 4096, count);
        EXPECT_EQ(FirstDiff(got.data(), want.data(), got.size()), got.size());
    }
}

TEST(PartedCopy, ARefusedCopyWritesNothing) {
    const uint64_t count = 8 * PART;
    const std::vector<uint8_t> src = Pattern(count, 3);
    std::vector<uint8_t> dst(count, GUARD);
    // One byte too many for the destination; no source; no destination.
    EXPECT_EQ(PartedCopy(dst.data(), count - 1, src.data(), count, PART), PELK_E_BAD_PARAM);
    EXPECT_EQ(PartedCopy(dst.data(), count, nullptr, count, PART), PELK_E_PTR);
    EXPECT_EQ(PartedCopy(nullptr, count, src.data(), count, PART), PELK_E_PTR);
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(dst[i], GUARD) << "byte " << i << " written by a refused copy";
    }
    // Nothing to copy is no fault, also without buffers.
    EXPECT_EQ(PartedCopy(nullptr, 0, nullptr, 0, PART), PELK_OK);
}

}  // namespace
}  // namespace parted_copy_test
}  // namespace pelk
