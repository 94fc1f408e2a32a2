// Device-memory copies of the runtime stand-in: at once and queued on a stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/orla_runtime.h"

namespace copy_test {
namespace {

TEST(RuntimeCopy, CountAboveTheCapacityIsRefusedAndCopiesNothing) {
    std::vector<uint8_t> src(64, 7);
    std::vector<uint8_t> dst(32, 0);
    EXPECT_EQ(orlaDrvMemCpy(dst.data(), dst.size(), src.data(), 33), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaMemAsyncCopy(dst.data(), dst.size(), src.data(), 64, 1, nullptr),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaDrvMemCpy(nullptr, 32, src.data(), 8), PELK_E_PTR);
    EXPECT_EQ(orlaMemAsyncCopy(dst.data(), 32, nullptr, 8, 1, nullptr), PELK_E_PTR);
    EXPECT_EQ(dst, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(orlaDrvMemCpy(nullptr, 0, nullptr, 0), PELK_OK);
    EXPECT_EQ(orlaDrvMemCpy(dst.data(), dst.size(), src.data(), 32), PELK_OK);
    EXPECT_EQ(dst, std::vector<uint8_t>(32, 7));
}

TEST(RuntimeCopy, QueuedCopiesRunInStreamOrder) {
    void *stream = nullptr;
    ASSERT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    std::vector<uint64_t> a(1024), b(1024, 0), c(1024, 0);
    for (uint64_t i = 0; i < a.size(); ++i) {
        a[i] = i * 3 + 1;
    }
    const uint64_t bytes = a.size() * sizeof(uint64_t);
    // b is written by the first copy and read by the second: order matters.
    ASSERT_EQ(orlaMemAsyncCopy(b.data(), bytes, a.data(), bytes, 1, stream), PELK_OK);
    ASSERT_EQ(orlaMemAsyncCopy(c.data(), bytes, b.data(), bytes, 3, stream), PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(stream), PELK_OK);
    EXPECT_EQ(c, a);
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
}

}  // namespace
}  // namespace copy_test
