/*
 * Checks how pelk::AutoBuffer grows, drops a lent array and recovers from a failed allocation,
 * using the simulated runtime's allocation counter and call-failure control. The runtime is reset
 * around each test, and TearDown requires live allocations to return to the count read when the
 * fixture was built, so each buffer's destructor must free its array.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "es/auto_buffer.h"
#include "log_testing/log_capture.h"
#include "runtime_testing/runtime_control.h"

namespace auto_buffer_test {
namespace {

class AutoBufferTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_testing::ResetRuntime(); }
    void TearDown() override {
        runtime_testing::ResetRuntime();
        EXPECT_EQ(runtime_testing::LiveAllocations(), live_);
    }
    // Read at construction, before SetUp's reset, and compared in TearDown once the test body's
    // buffer is gone.
    int64_t live_ = runtime_testing::LiveAllocations();
};

TEST_F(AutoBufferTest, GrowsOnlyWhenTooSmall) {
    pelk::AutoBuffer<pelk::PsBufferInfo> buffer;
    ASSERT_EQ(buffer.Resize(4), PELK_OK);
    pelk::PsBufferInfo *const first = buffer.Data();
    ASSERT_NE(first, nullptr);
    first[3] = {1, 2};
    // Shrinking keeps the same array: size 3, capacity still 4.
    ASSERT_EQ(buffer.Resize(3), PELK_OK);
    EXPECT_EQ(buffer.Data(), first);
    EXPECT_EQ(buffer.Size(), 3u);
    EXPECT_EQ(buffer.Capacity(), 4u);
    // Growing past capacity 4 reallocates to exactly 5; only one allocation stays live, so the old
    // array was freed.
    ASSERT_EQ(buffer.Resize(5), PELK_OK);
    EXPECT_EQ(buffer.Size(), 5u);
    EXPECT_EQ(buffer.Capacity(), 5u);
    EXPECT_EQ(runtime_testing::LiveAllocations(), live_ + 1);
    buffer.Data()[4] = {7, 8};  // 80 bytes are there
}

TEST_F(AutoBufferTest, LentArrayIsDroppedByResize) {
    pelk::AutoBuffer<int32_t> buffer;
    int32_t lent[2] = {1, 2};
    buffer.SetData(lent);
    EXPECT_EQ(buffer.Data(), lent);
    ASSERT_EQ(buffer.Resize(0), PELK_OK);
    EXPECT_EQ(buffer.Data(), nullptr);
    // Even a size the lent two-element array could hold gets a fresh allocation.
    ASSERT_EQ(buffer.Resize(2), PELK_OK);
    EXPECT_NE(buffer.Data(), lent);
    buffer.SetData(lent);
    ASSERT_EQ(buffer.Resize(1), PELK_OK);
    EXPECT_NE(buffer.Data(), lent);
}

// A failed allocation leaves no elements behind, so a smaller Resize allocates again
// instead of answering 0 with a null array.
TEST_F(AutoBufferTest, FailedAllocationThenSmallerResize) {
    pelk::AutoBuffer<pelk::PsBufferInfo> buffer;
    ASSERT_EQ(buffer.Resize(4), PELK_OK);
    log_testing::LogCapture capture;
    // The next orlaMalloc fails with this result while the buffer still holds four elements.
    runtime_testing::FailCall("orlaMalloc", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(buffer.Resize(8), PELK_E_DEVICE_RUNTIME);
    EXPECT_TRUE(capture.Contains("[Resize]call trace: pelkRet -> 15"));
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(runtime_testing::LiveAllocations(), live_);
    // With capacity back at 0, a smaller Resize has to allocate instead of reusing an array.
    ASSERT_EQ(buffer.Resize(2), PELK_OK);
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), 2u);
    buffer.Data()[1] = {3, 4};
}

}  // namespace
}  // namespace auto_buffer_test
