// The transport decisions of the network half, as tables.
#include <gtest/gtest.h>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "log_testing/log_capture.h"
#include "net_probe.h"
#include "runtime_testing/runtime_control.h"

namespace decisions_test {
namespace {

using comm_net_test::NetProbe;
using pelk::PelkIpAddress;

// External input and runtime answers are reset both before and after each test, so a setting made
// by one table does not carry into another.
class Decisions : public ::testing::Test {
protected:
    void SetUp() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
    }
    void TearDown() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
    }
};

// Reading the rows: protocol 1 with device deployment gives TCP, and protocol 2 with host
// deployment gives no TCP. Protocols 0 and 3 with host deployment give TCP unless host RDMA is
// enabled. Protocol 0 with device deployment gives no TCP.
TEST_F(Decisions, TcpModeByProtocolDeploymentAndHostRdma) {
    struct Case {
        uint32_t protocol;
        NICDeployment deploy;
        bool hostRdma;
        bool tcp;
    };
    const Case cases[] = {
        {1, NIC_DEPLOYMENT_DEVICE, false, true},  {2, NIC_DEPLOYMENT_HOST, false, false},
        {0, NIC_DEPLOYMENT_HOST, false, true},    {0, NIC_DEPLOYMENT_HOST, true, false},
        {3, NIC_DEPLOYMENT_HOST, false, true},    {3, NIC_DEPLOYMENT_HOST, true, false},
        {0, NIC_DEPLOYMENT_DEVICE, false, false},
    };
    for (const Case &c : cases) {
        // Reset per row, so the previous row's protocol and host-RDMA setting cannot leak in.
        core_testing::ResetExternalInput();
        core_testing::SetProtocolType(c.protocol);
        core_testing::SetHostRdmaEnable(c.hostRdma);
        pelk::tagRankTable table;
        table.nicDeploy = c.deploy;
        NetProbe impl;
        // InitTcpMode writes the global external-input setting that GetExternalInputPelkIsTcpMode
        // reads back.
        ASSERT_EQ(impl.InitTcpMode(table), PELK_OK);
        EXPECT_EQ(pelk::GetExternalInputPelkIsTcpMode(), c.tcp)
            << "protocol " << c.protocol << " deploy " << c.deploy << " hostRdma " << c.hostRdma;
    }
}

// From the rows: DEV_TYPE_2 with the switch off needs multiModuleDiff. With the switch on it needs
// no single-mesh aggregation, or a standard card, or multiModuleDiff. DEV_TYPE_4 follows RDMA/SDMA
// concurrency alone, whatever the other fields. DEV_TYPE_1 needs both the switch and a standard
// card.
TEST_F(Decisions, RoceSupportByDeviceTypeAndSwitches) {
    struct Case {
        DevType type;
        uint32_t roceSwitch;
        bool singleMesh;
        bool standardCard;
        bool multiModuleDiff;
        bool rdmaSdma;
        bool want;
    };
    const Case cases[] = {
        {DEV_TYPE_2, 0, true, true, false, false, false},  // switch off: the module mode only
        {DEV_TYPE_2, 0, false, false, true, false, true},
        {DEV_TYPE_2, 1, false, false, false, false, true},  // not one mesh aggregation
        {DEV_TYPE_2, 1, true, true, false, false, true},    // one mesh, standard card
        {DEV_TYPE_2, 1, true, false, false, false, false},  // one mesh, other card
        {DEV_TYPE_2, 1, true, false, true, false, true},
        {DEV_TYPE_4, 0, true, false, false, true, true},  // RDMA/SDMA concurrency decides
        {DEV_TYPE_4, 1, true, true, true, false, false},
        {DEV_TYPE_1, 1, true, true, false, false, true},  // standard card and switch
        {DEV_TYPE_1, 1, true, false, false, false, false},
        {DEV_TYPE_1, 0, true, true, false, false, false},
    };
    for (const Case &c : cases) {
        // Both switches are set on every row, so neither carries over from the row before.
        core_testing::SetIntraRoceSwitch(c.roceSwitch);
        core_testing::SetRdmaSdmaConcurrent(c.rdmaSdma);
        NetProbe impl;
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.deviceType = c.type;
            l.isSingleMeshAggregation = c.singleMesh;
            l.isStandardCard = c.standardCard;
            l.multiModuleDiffDeviceNumMode = c.multiModuleDiff;
        });
        EXPECT_EQ(impl.IsSupportEnableRoce(), c.want)
            << "type " << c.type << " switch " << c.roceSwitch << " mesh " << c.singleMesh
            << " standard " << c.standardCard << " multi " << c.multiModuleDiff << " rdmaSdma "
            << c.rdmaSdma;
    }
}

// DEV_TYPE_4 between servers: one super pod gives no RoCE, two give RoCE, and one with
// SetInterMirzDisable(true) gives RoCE. Without interServer the answer is false even with that
// setting still on.
TEST_F(Decisions, RoceBetweenServersUnlessOneSuperPodUsesChipLinks) {
    NetProbe impl;
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceType = DEV_TYPE_4;
        l.interServer = true;
        l.superPodNum = 1;
    });
    core_testing::SetRdmaSdmaConcurrent(false);
    EXPECT_FALSE(impl.IsEnableRoce());
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.superPodNum = 2; });
    EXPECT_TRUE(impl.IsEnableRoce());
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.superPodNum = 1; });
    core_testing::SetInterMirzDisable(true);
    EXPECT_TRUE(impl.IsEnableRoce());
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.interServer = false; });
    EXPECT_FALSE(impl.IsEnableRoce());
}

// With the switch on, the answer is false while any device address is invalid; the rows with one
// valid address and with none answer true. With the switch off it is false.
TEST_F(Decisions, RdmaLevelZeroNeedsEveryDeviceAddress) {
    log_testing::SetLogLevel(WLOG_INFO);
    log_testing::LogCapture logs;
    core_testing::SetIntraRoceSwitch(1);
    NetProbe impl;
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.devIpAddr = {PelkIpAddress(std::string("10.0.0.1")), PelkIpAddress()};
    });
    EXPECT_FALSE(impl.IsUsedRdmaLevel0AndIpInvalid());
    // The invalid address is reported once, by its index 1 out of 2.
    EXPECT_EQ(logs.Count("[Init][Nic]nic num[1] deviceip is invalid, total nicNum[2]"), 1u);
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.devIpAddr.pop_back(); });
    EXPECT_TRUE(impl.IsUsedRdmaLevel0AndIpInvalid());
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.devIpAddr.clear(); });
    EXPECT_TRUE(impl.IsUsedRdmaLevel0AndIpInvalid());  // the switch alone
    core_testing::SetIntraRoceSwitch(0);
    EXPECT_FALSE(impl.IsUsedRdmaLevel0AndIpInvalid());
    // Restored here because this fixture's TearDown does not reset log settings.
    log_testing::ResetSettings();
}

// NIC init is expected only with neither the own nor the world NICs open, more than one rank, and
// no single-mesh aggregation.
TEST_F(Decisions, NicInitOnlyForMultiRankCommunicatorsThatOpenedNothing) {
    enum class Opened { NOTHING, OWN_NICS, WORLD_NICS };
    enum class Mesh { SEVERAL, SINGLE };
    struct Case {
        const char *name;
        Opened opened;
        uint32_t ranks;
        Mesh mesh;
        bool nicInit;
    };
    const Case cases[] = {
        {"own NICs open", Opened::OWN_NICS, 4, Mesh::SEVERAL, false},
        {"the world's NICs open", Opened::WORLD_NICS, 4, Mesh::SEVERAL, false},
        {"one rank", Opened::NOTHING, 1, Mesh::SEVERAL, false},
        {"no rank", Opened::NOTHING, 0, Mesh::SEVERAL, false},
        {"two ranks", Opened::NOTHING, 2, Mesh::SEVERAL, true},
        {"two ranks in a single mesh", Opened::NOTHING, 2, Mesh::SINGLE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetProbe impl;
        // Both flags come from one enum value, so at most one of them is set in a row.
        impl.EditNetState([&](pelk::PelkImplNetState &l) {
            l.nicInitialized = c.opened == Opened::OWN_NICS;
            l.worldNicInitialized = c.opened == Opened::WORLD_NICS;
        });
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.rankSize = c.ranks;
            l.isSingleMeshAggregation = c.mesh == Mesh::SINGLE;
        });
        EXPECT_EQ(impl.IsNeedNicInit(), c.nicInit);
    }
}

// With isHostUseDevNic false a global MR manager is needed. With it true, the need depends on
// whether the rank is a host rank (deviceLogicId -1) and on the queried device type. A host rank
// with type 1 needs one, with type 0 does not, and a device rank with type 1 does not.
TEST_F(Decisions, GlobalMemoryRegionManagerByDeviceNicPlane) {
    NetProbe impl;
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.isHostUseDevNic = false; });
    EXPECT_TRUE(impl.IsNeedGlobalMrManager());
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.isHostUseDevNic = true; });
    // a host rank that uses a device NIC
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.deviceLogicId = -1; });
    runtime_testing::SetAllDeviceTypes(1);
    EXPECT_TRUE(impl.IsNeedGlobalMrManager());
    runtime_testing::SetAllDeviceTypes(0);  // device type 0: in the plane
    EXPECT_FALSE(impl.IsNeedGlobalMrManager());
    bool inPlane = false;
    EXPECT_EQ(impl.IsLocalDevNicInPlane(inPlane), PELK_OK);
    EXPECT_TRUE(inPlane);
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.deviceLogicId = 0; });
    runtime_testing::SetAllDeviceTypes(1);
    EXPECT_FALSE(impl.IsNeedGlobalMrManager());
    // A failing device-type query: the answer is true and inPlane is untouched.
    runtime_testing::FailCall("orlaHalGetDeviceType", PELK_E_DEVICE_RUNTIME);
    EXPECT_TRUE(impl.IsNeedGlobalMrManager());
    inPlane = true;
    EXPECT_EQ(impl.IsLocalDevNicInPlane(inPlane), PELK_E_DEVICE_RUNTIME);
    EXPECT_TRUE(inPlane);
    // The remote form starts from the host-device-channel setting.
    EXPECT_EQ(impl.IsRemoteDevNicInPlane(inPlane), PELK_OK);
    EXPECT_FALSE(inPlane);
}

// With host ranks present, the port comes from ranksPort[userRank], here index 1, giving 20002.
// The call also switches isUseRankPort on in the layout.
TEST_F(Decisions, LocalNicPortUsesTheRankTableOnceACommunicatorHasHostRanks) {
    NetProbe impl;
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.userRank = 1;
        l.ranksPort = {20001, 20002};
        l.isUseRankPort = false;
        l.isHaveCpuRank = true;
    });
    EXPECT_EQ(impl.GetLocalNicPort(), 20002u);
    EXPECT_TRUE(impl.GetLayout().isUseRankPort);
    // no port of its own: the default
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.ranksPort = {20001, 0}; });
    // A zero entry for this rank gives the default port.
    EXPECT_EQ(impl.GetLocalNicPort(), 16666u);
}

}  // namespace
}  // namespace decisions_test
