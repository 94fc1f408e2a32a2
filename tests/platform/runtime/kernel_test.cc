// Host kernels of the runtime: registry, launch on a stream, and the stream's error state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"

namespace kernel_test {
namespace {

// Argument block that each launch copies; RecordKernel returns fail as its result, so a test
// chooses the code a launch reports, with 0 giving PELK_OK as the tests use it.
struct Block {
    uint32_t value;
    uint32_t fail;  // non-zero: the kernel answers it
};

// Cleared in SetUp; the test thread reads it only after pelkStreamSynchronize or after a
// null-stream launch, which runs the kernel before returning.
std::vector<uint32_t> g_seen;  // written by kernels on one stream thread
// Atomic because the stream thread stores it and the test thread loads it; it holds the thread of
// the latest kernel run.
std::atomic<std::thread::id> g_kernelThread;

// A size other than sizeof(Block) gets PELK_E_INNER before args is read. memcpy copies the block
// out, so args needs no alignment for Block. Returning b.fail lets Launch({2, PELK_E_UNSUPPORTED})
// make this kernel fail with that code.
PelkResult RecordKernel(void *args, uint32_t size) {
    if (size != sizeof(Block)) {
        return PELK_E_INNER;
    }
    Block b;
    std::memcpy(&b, args, sizeof(b));
    g_kernelThread.store(std::this_thread::get_id());
    g_seen.push_back(b.value);
    return b.fail;
}

// A second function, used only to register under a name that is already taken and check that the
// clash is refused.
PelkResult OtherKernel(void *, uint32_t) {
    return PELK_OK;
}

// Only the kernel name varies, and launches are looked up by it: NoSuchKernel is refused while
// TestRecord runs.
OrlaKernelLaunchNames Names(const char *kernel) {
    return {"libkyto_kernels.so", kernel, "Op"};
}

// Host callback that holds the stream thread until the future is ready; the future must outlive
// the callback, and it does because the test synchronizes before the future leaves scope.
void WaitFor(void *arg) {
    static_cast<std::shared_future<void> *>(arg)->wait();
}

// Host callback that records that it ran, to show that callbacks still run behind a failed step.
void SetFlag(void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
}

class KernelTest : public ::testing::Test {
protected:
    // Registering the same name with the same function again is accepted, so every test's SetUp
    // can repeat it. A new stream for each test keeps one test's error state from reaching the
    // next.
    void SetUp() override {
        g_seen.clear();
        ASSERT_EQ(orlaRegisterHostKernel("TestRecord", RecordKernel), PELK_OK);
        ASSERT_EQ(orlaStreamCreate(&stream_, 0), PELK_OK);
    }
    void TearDown() override { EXPECT_EQ(orlaStreamDestroy(stream_), PELK_OK); }

    // Passes the address of the by-value copy b; the runtime copies the block at launch, so the
    // queued kernel does not depend on this frame.
    PelkResult Launch(Block b, const char *name = "TestRecord") {
        OrlaKernelLaunchNames names = Names(name);
        return orlaQcpuKernelLaunch(&names, 1, &b, sizeof(b), nullptr, stream_);
    }

    void *stream_ = nullptr;
};

TEST_F(KernelTest, RegistryRefusesBadNamesAndClashes) {
    EXPECT_EQ(orlaRegisterHostKernel("TestRecord", RecordKernel), PELK_OK) << "same pair again";
    // A name is bound to one function: a different function under it is refused. An empty name is
    // a bad parameter, and a null name or a null function is a bad pointer.
    EXPECT_EQ(orlaRegisterHostKernel("TestRecord", OtherKernel), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaRegisterHostKernel("", OtherKernel), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaRegisterHostKernel(nullptr, OtherKernel), PELK_E_PTR);
    EXPECT_EQ(orlaRegisterHostKernel("TestOther", nullptr), PELK_E_PTR);
    EXPECT_TRUE(orlaHostKernelRegistered("TestRecord"));
    EXPECT_FALSE(orlaHostKernelRegistered("TestOther"));
}

// No refused launch may queue anything, so g_seen is still empty after the synchronize. A block
// count of 0 or 2 is refused, so every launch here needs exactly 1.
TEST_F(KernelTest, UnregisteredOrMalformedLaunchesAreRefusedAndQueueNothing) {
    Block b{7, 0};
    OrlaKernelLaunchNames unknown = Names("NoSuchKernel");
    OrlaKernelLaunchNames nullName = Names(nullptr);
    OrlaKernelLaunchNames good = Names("TestRecord");
    EXPECT_EQ(orlaQcpuKernelLaunch(&unknown, 1, &b, sizeof(b), nullptr, stream_), PELK_E_BAD_PARAM);
    // The unknown name is refused on the null stream too, which would otherwise run the kernel at
    // once.
    EXPECT_EQ(orlaQcpuKernelLaunch(&unknown, 1, &b, sizeof(b), nullptr, nullptr), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaQcpuKernelLaunch(nullptr, 1, &b, sizeof(b), nullptr, stream_), PELK_E_PTR);
    EXPECT_EQ(orlaQcpuKernelLaunch(&nullName, 1, &b, sizeof(b), nullptr, stream_), PELK_E_PTR);
    // A null args pointer with a size of 8 is refused as a bad pointer.
    EXPECT_EQ(orlaQcpuKernelLaunch(&good, 1, nullptr, 8, nullptr, stream_), PELK_E_PTR);
    EXPECT_EQ(orlaQcpuKernelLaunch(&good, 0, &b, sizeof(b), nullptr, stream_), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaQcpuKernelLaunch(&good, 2, &b, sizeof(b), nullptr, stream_), PELK_E_BAD_PARAM);
    ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(KernelTest, KernelsRunInStreamOrderOnTheStreamThreadWithTheBlockCopiedAtLaunch) {
    // Hold the stream until every launch is made, so a kernel reading the caller's block
    // instead of its copy would see the last value written.
    std::promise<void> gate;
    // WaitFor gets this shared_future by address, and it lives until the synchronize below.
    std::shared_future<void> opened = gate.get_future().share();
    ASSERT_EQ(orlaCallbackLaunch(WaitFor, &opened, stream_, true), PELK_OK);
    Block b{0, 0};
    OrlaKernelLaunchNames names = Names("TestRecord");
    for (uint32_t i = 1; i <= 50; ++i) {
        b.value = i;
        ASSERT_EQ(orlaQcpuKernelLaunch(&names, 1, &b, sizeof(b), nullptr, stream_), PELK_OK);
    }
    // Written after the last launch; if any kernel read the caller's block instead of its copy,
    // g_seen would hold 999.
    b.value = 999;
    gate.set_value();
    ASSERT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    ASSERT_EQ(g_seen.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(g_seen[i], i + 1);
    }
    // The kernels ran on the stream's thread, not on the caller's.
    EXPECT_NE(g_kernelThread.load(), std::this_thread::get_id());

    // The null stream runs the kernel at once and answers its result.
    g_seen.clear();
    // On the null stream the launch returns the kernel's own result, here PELK_E_INNER taken from
    // the fail field.
    Block failing{5, PELK_E_INNER};
    EXPECT_EQ(orlaQcpuKernelLaunch(&names, 1, &failing, sizeof(failing), nullptr, nullptr),
              PELK_E_INNER);
    EXPECT_EQ(g_seen, std::vector<uint32_t>{5});
}

// Launch 2 fails with PELK_E_UNSUPPORTED. Launch 3 and the copy are skipped, so g_seen is {1, 2}
// and dst stays zero, but the callback still runs. The synchronize reports that first code, not
// launch 3's PELK_E_INNER.
TEST_F(KernelTest, AFailedStepPutsTheStreamInErrorUntilSynchroniseReportsIt) {
    std::vector<uint8_t> src(16, 9), dst(16, 0);
    std::atomic<bool> callbackRan{false};
    ASSERT_EQ(Launch({1, 0}), PELK_OK);
    ASSERT_EQ(Launch({2, PELK_E_UNSUPPORTED}), PELK_OK);
    // Behind the failure: device work is skipped, host callbacks still run.
    ASSERT_EQ(Launch({3, PELK_E_INNER}), PELK_OK);
    ASSERT_EQ(orlaMemAsyncCopy(dst.data(), dst.size(), src.data(), src.size(), 1, stream_),
              PELK_OK);
    ASSERT_EQ(orlaCallbackLaunch(SetFlag, &callbackRan, stream_, true), PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_E_UNSUPPORTED) << "the first failure";
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(dst, std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(callbackRan.load());

    // Reported once; the stream then works again.
    EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    // Once reported, the error is cleared: a kernel and a copy run again, and the next synchronize
    // is OK.
    ASSERT_EQ(Launch({4, 0}), PELK_OK);
    ASSERT_EQ(orlaMemAsyncCopy(dst.data(), dst.size(), src.data(), src.size(), 1, stream_),
              PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(stream_), PELK_OK);
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(dst, src);
}

}  // namespace
}  // namespace kernel_test
