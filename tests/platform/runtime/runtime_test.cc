/*
 * Checks the runtime's device queries, fault injection, call log, allocation and per-module
 * profiling callbacks. Devices are set either through runtime_testing setters or through PELK_RT_*
 * environment variables, which are read when the runtime is reset. Devices are listed by physical
 * id, and their positions in the list are the logical indices that the index-based queries take.
 * The fixture resets before and after each test, so devices, faults and recorded calls from one
 * test are cleared before the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "runtime/orla_arena.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/runtime_control.h"

namespace runtime_test {
namespace {

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_testing::ResetRuntime(); }
    void TearDown() override { runtime_testing::ResetRuntime(); }
};

// With nothing configured there are eight devices, physical 0 to 7 at logical 0 to 7, and device 0
// is current.
TEST_F(RuntimeTest, DefaultDevicesAreEightWithPhysicalEqualToLogicalIds) {
    int32_t current = -1;
    ASSERT_EQ(orlaGetDevice(current), PELK_OK);
    EXPECT_EQ(current, 0);
    for (uint32_t phy = 0; phy < 8; ++phy) {
        int32_t logic = -1;
        ASSERT_EQ(orlaGetDeviceIndexByPhyId(phy, logic), PELK_OK);
        EXPECT_EQ(logic, static_cast<int32_t>(phy));
    }
    // Sentinel: the refused physical id 8 must leave it at 7.
    int32_t logic = 7;
    EXPECT_EQ(orlaGetDeviceIndexByPhyId(8, logic), PELK_E_BAD_PARAM);
    EXPECT_EQ(logic, 7) << "a failed query leaves the out value";
}

TEST_F(RuntimeTest, ConfiguredDevicesDriveEveryQuery) {
    // Physical ids 4 and 6 get logical indices 0 and 1 from their order, so physical 6 maps back
    // to 1.
    runtime_testing::SetDevices({{4, 3, "VexaB"}, {6, 3, "VexaB"}});
    runtime_testing::SetDefaultCurrentDevice(1);
    runtime_testing::SetPlatformInfo(1);
    // Set as (6, 4) and found when queried as (4, 6). Physical 5 is no device, so (4, 5) is
    // refused.
    runtime_testing::SetPairLinkType(6, 4, PCIE_TYPE);

    int32_t current = -1;
    ASSERT_EQ(orlaGetDevice(current), PELK_OK);
    EXPECT_EQ(current, 1);
    DevType type = DEV_TYPE_UNSET;
    ASSERT_EQ(orlaGetDeviceType(type), PELK_OK);
    EXPECT_EQ(type, 3);
    type = DEV_TYPE_UNSET;
    // Device type is asked by logical index: 0 works, and 2 is past the two devices.
    ASSERT_EQ(orlaHalGetDeviceType(0, type), PELK_OK);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(orlaHalGetDeviceType(2, type), PELK_E_BAD_PARAM);

    uint32_t logic = 0;
    ASSERT_EQ(orlaGetDeviceIndexByPhyId(6, logic), PELK_OK);
    EXPECT_EQ(logic, 1u);
    uint32_t phy = 0;
    ASSERT_EQ(orlaGetDevicePhyIdByIndex(1, phy, 0), PELK_OK);
    EXPECT_EQ(phy, 6u);
    EXPECT_EQ(orlaGetDevicePhyIdByIndex(2, phy), PELK_E_BAD_PARAM);

    LinkTypeInServer link = RESERVED_LINK_TYPE;
    ASSERT_EQ(orlaGetPairDeviceLinkType(4, 6, link), PELK_OK);
    EXPECT_EQ(link, PCIE_TYPE);
    EXPECT_EQ(orlaGetPairDeviceLinkType(4, 5, link), PELK_E_BAD_PARAM);

    uint32_t info = 0;
    ASSERT_EQ(orlaDrvGetPlatformInfo(info), PELK_OK);
    EXPECT_EQ(info, 1u);
    std::string chip;
    // Chip info is asked by physical id: 4 works, while 0, a valid logical index, is refused.
    ASSERT_EQ(orlaHalGetChipInfo(4, chip), PELK_OK);
    EXPECT_EQ(chip, "VexaB");
    EXPECT_EQ(orlaHalGetChipInfo(0, chip), PELK_E_BAD_PARAM);
}

TEST_F(RuntimeTest, EnvironmentDescribesTheVirtualDevices) {
    // The variables are read at ResetRuntime, hence the reset after the setenv calls. The entry
    // bad is skipped, so physical ids 2, 5 and 9 sit at logical 0, 1 and 2, and index 3 is
    // refused. The current device 2 is a logical index.
    setenv("PELK_RT_DEVICES", "2,5,bad,9", 1);
    setenv("PELK_RT_DEVICE_TYPE", "3", 1);
    setenv("PELK_RT_CHIP_NAME", "VexaB", 1);
    setenv("PELK_RT_CURRENT_DEVICE", "2", 1);
    setenv("PELK_RT_PLATFORM_INFO", "1", 1);
    setenv("PELK_RT_PAIR_LINK_TYPE", "3", 1);
    runtime_testing::ResetRuntime();

    int32_t current = -1;
    ASSERT_EQ(orlaGetDevice(current), PELK_OK);
    EXPECT_EQ(current, 2);
    uint32_t phy = 0;
    ASSERT_EQ(orlaGetDevicePhyIdByIndex(2, phy), PELK_OK);
    EXPECT_EQ(phy, 9u) << "the unparsable entry is skipped";
    EXPECT_EQ(orlaGetDevicePhyIdByIndex(3, phy), PELK_E_BAD_PARAM);
    DevType type = DEV_TYPE_UNSET;
    ASSERT_EQ(orlaHalGetDeviceType(1, type), PELK_OK);
    EXPECT_EQ(type, DEV_TYPE_3);
    std::string chip;
    ASSERT_EQ(orlaHalGetChipInfo(5, chip), PELK_OK);
    EXPECT_EQ(chip, "VexaB");
    uint32_t info = 0;
    ASSERT_EQ(orlaDrvGetPlatformInfo(info), PELK_OK);
    EXPECT_EQ(info, 1u);
    // Starts at MIRZ_TYPE, so reading MIRZ_SW_TYPE shows that the query wrote it.
    LinkTypeInServer link = MIRZ_TYPE;
    ASSERT_EQ(orlaGetPairDeviceLinkType(2, 9, link), PELK_OK);
    EXPECT_EQ(link, MIRZ_SW_TYPE);

    // Removed so that the TearDown reset builds the default eight devices again.
    for (const char *name :
         {"PELK_RT_DEVICES", "PELK_RT_DEVICE_TYPE", "PELK_RT_CHIP_NAME", "PELK_RT_CURRENT_DEVICE",
          "PELK_RT_PLATFORM_INFO", "PELK_RT_PAIR_LINK_TYPE"}) {
        unsetenv(name);
    }
}

TEST_F(RuntimeTest, ThreadChoiceOfDeviceOverridesTheDefault) {
    // A per-thread choice of device wins over the default current device 0.
    runtime_testing::SetThreadCurrentDevice(3);
    int32_t current = -1;
    ASSERT_EQ(orlaGetDevice(current), PELK_OK);
    EXPECT_EQ(current, 3);
}

TEST_F(RuntimeTest, CallsAreRecordedAndFaultsFailTheNamedCall) {
    int32_t dev = 0;
    runtime_testing::FailCall("orlaGetDevice", PELK_E_DEVICE_RUNTIME, 1);
    // Set to 42 so the test can see that the failed call leaves it alone.
    dev = 42;
    EXPECT_EQ(orlaGetDevice(dev), PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(dev, 42);
    EXPECT_EQ(orlaGetDevice(dev), PELK_OK) << "a fault armed once fails one call";
    DevType type = DEV_TYPE_UNSET;
    EXPECT_EQ(orlaHalGetDeviceType(0, type), PELK_OK);
    // The failed call is recorded too; each entry is the call's name with its arguments as text.
    EXPECT_EQ(runtime_testing::Calls(),
              (std::vector<std::string>{"orlaGetDevice()", "orlaGetDevice()",
                                        "orlaHalGetDeviceType(0)"}));
    runtime_testing::ClearCalls();
    EXPECT_TRUE(runtime_testing::Calls().empty());
}

TEST_F(RuntimeTest, MemoryIsZeroedAndCounted) {
    // Later counts are compared with the count at entry, not with zero.
    int64_t before = runtime_testing::LiveAllocations();
    void *p = nullptr;
    ASSERT_EQ(orlaMalloc(&p, 100, 0), PELK_OK);
    ASSERT_NE(p, nullptr);
    // Blocks start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(runtime_testing::LiveAllocations(), before + 1);
    auto *bytes = static_cast<unsigned char *>(p);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(bytes[i], 0);
    }
    bytes[10] = 7;
    // A count of 101 over the 100-byte bound is refused and writes nothing, as bytes[10] still
    // holding 7 shows.
    EXPECT_EQ(orlaMemSet(p, 100, 101), PELK_E_BAD_PARAM);
    EXPECT_EQ(bytes[10], 7);
    EXPECT_EQ(orlaMemSet(p, 100, 100), PELK_OK);
    EXPECT_EQ(bytes[10], 0);
    // An address inside the block frees nothing and leaves the count alone.
    ASSERT_TRUE(orla_arena::ArenaHolds(p, 100)) << "the block comes from the arena";
    // An interior address 64 bytes into the block is refused, and the block stays counted.
    EXPECT_EQ(orlaFree(bytes + 64), PELK_E_PTR);
    EXPECT_EQ(runtime_testing::LiveAllocations(), before + 1);
    EXPECT_EQ(orlaFree(p), PELK_OK);
    EXPECT_EQ(runtime_testing::LiveAllocations(), before);
    EXPECT_EQ(orlaFree(p), PELK_E_PTR) << "a second free";
    EXPECT_EQ(runtime_testing::LiveAllocations(), before);
    // A zero size is a bad parameter, and a null out pointer is a bad pointer.
    EXPECT_EQ(orlaMalloc(&p, 0, 0), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaMalloc(nullptr, 8, 0), PELK_E_PTR);
}

int32_t ProfHandler(uint32_t, void *, uint32_t) {
    return 0;
}

// Callbacks are kept by module id: 3 holds ProfHandler and 4 holds nothing. A null handler is
// refused.
TEST_F(RuntimeTest, ProfilingCallbackIsKeptPerModule) {
    EXPECT_EQ(orlaProfRegisterCtrlCallback(3, nullptr), PELK_E_PTR);
    EXPECT_EQ(orlaProfRegisterCtrlCallback(3, ProfHandler), PELK_OK);
    EXPECT_EQ(runtime_testing::RegisteredProfCallback(3), &ProfHandler);
    EXPECT_EQ(runtime_testing::RegisteredProfCallback(4), nullptr);
    // Armed with only a code, the fault makes the call return that code, 1.
    runtime_testing::FailCall("orlaProfRegisterCtrlCallback", 1);
    EXPECT_EQ(orlaProfRegisterCtrlCallback(3, ProfHandler), 1);
}

}  // namespace
}  // namespace runtime_test
