// Device selection and runtime contexts of the device runtime.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/orla_device_ctx.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/device_ctx_control.h"
#include "runtime_testing/runtime_control.h"

namespace device_ctx_test {
namespace {

TEST(DeviceContexts, CreateSetCurrentAndDestroyWithLiveCounters) {
    // Reset first, so the current context and counters start from a known state. `before` is then
    // used only for differences.
    runtime_testing::ResetRuntime();
    const auto before = runtime_testing::ContextCounters();
    OrlaContext a = nullptr;
    OrlaContext b = nullptr;
    ASSERT_EQ(orlaCtxCreate(&a, 0, 1), PELK_OK);
    ASSERT_EQ(orlaCtxCreate(&b, 0, 2), PELK_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(runtime_testing::ContextCounters().liveContexts, before.liveContexts + 2);
    // Counters can be read per device: only b lives on device 2.
    EXPECT_EQ(runtime_testing::ContextCounters(2).liveContexts, 1);

    // The current context belongs to the thread; making one current selects its device.
    ASSERT_EQ(orlaCtxSetCurrent(b), PELK_OK);
    OrlaContext cur = nullptr;
    ASSERT_EQ(orlaCtxGetCurrent(&cur), PELK_OK);
    EXPECT_EQ(cur, b);
    int32_t dev = -1;
    ASSERT_EQ(orlaGetDevice(dev), PELK_OK);
    EXPECT_EQ(dev, 2);
    // The current context is per thread. The new thread sees none although this thread made b
    // current, and its orlaSetDevice(3) leaves this thread on device 2.
    std::thread other([&] {
        OrlaContext none = a;
        EXPECT_EQ(orlaCtxGetCurrent(&none), PELK_OK);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(orlaSetDevice(3), PELK_OK);
        int32_t d = -1;
        EXPECT_EQ(orlaGetDevice(d), PELK_OK);
        EXPECT_EQ(d, 3);
    });
    other.join();
    ASSERT_EQ(orlaGetDevice(dev), PELK_OK);
    EXPECT_EQ(dev, 2);

    // A destroyed context is nobody's current one and cannot be used again.
    ASSERT_EQ(orlaCtxDestroy(b), PELK_OK);
    ASSERT_EQ(orlaCtxGetCurrent(&cur), PELK_OK);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(orlaCtxDestroy(b), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaCtxSetCurrent(b), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaCtxSetCurrent(nullptr), PELK_OK);
    ASSERT_EQ(orlaCtxDestroy(a), PELK_OK);
    EXPECT_EQ(runtime_testing::ContextCounters().liveContexts, before.liveContexts);
    // Each destroy adds one to the destroyed count.
    EXPECT_EQ(runtime_testing::ContextCounters().destroyed, before.destroyed + 2);
}

TEST(DeviceContexts, UnknownDevicesAndNullOutputsAreRefused) {
    runtime_testing::ResetRuntime();
    OrlaContext c = nullptr;
    // An unknown device is refused and the output stays null.
    EXPECT_EQ(orlaCtxCreate(&c, 0, 99), PELK_E_BAD_PARAM);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(orlaCtxCreate(nullptr, 0, 0), PELK_E_PTR);
    EXPECT_EQ(orlaCtxGetCurrent(nullptr), PELK_E_PTR);
    EXPECT_EQ(orlaSetDevice(99), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaResetDevice(-2), PELK_E_BAD_PARAM);
    const auto before = runtime_testing::ContextCounters(0);
    EXPECT_EQ(orlaSetDevice(0), PELK_OK);
    EXPECT_EQ(orlaResetDevice(0), PELK_OK);
    // Each counter rises by exactly one for the one successful call of its kind.
    EXPECT_EQ(runtime_testing::ContextCounters(0).setDeviceCalls, before.setDeviceCalls + 1);
    EXPECT_EQ(runtime_testing::ContextCounters(0).resetCalls, before.resetCalls + 1);
    // A fault switch makes the call answer its code and change nothing.
    runtime_testing::FailCall("orlaCtxCreate", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(orlaCtxCreate(&c, 0, 0), PELK_E_DEVICE_RUNTIME);
    // The switched-off create leaves the output null.
    EXPECT_EQ(c, nullptr);
}

}  // namespace
}  // namespace device_ctx_test
