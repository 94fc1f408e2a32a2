// The service in one process: link choice by device type, switch and pair link, the
// remote end point and its port rule, socket tags, a connect that fails, and the factory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "harness/alloc_failure.h"
#include "infra/net/mem_region.h"
#include "infra/net/net_layer.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/notify_pool.h"
#include "one_sided_fixture.h"
#include "onesided/pelk_one_sided_service.h"
#include "runtime_testing/runtime_control.h"

namespace one_sided_service_test {
namespace {

using namespace pelk;
using onesided_test::MakeComm;
using onesided_test::MakeRankTable;

class OneSidedService : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_testing::ResetRuntime();
        core_testing::ResetExternalInput();
    }
    void TearDown() override {
        comm_.reset();
        runtime_testing::ResetRuntime();
        core_testing::ResetExternalInput();
    }
    PelkOneSidedService *Start(const tagRankTable &table) {
        table_ = table;
        comm_ = MakeComm(table_, 0);
        IPelkOneSidedService *s = nullptr;
        EXPECT_NE(comm_, nullptr);
        EXPECT_EQ(comm_->GetOneSidedService(s), PELK_OK);
        return static_cast<PelkOneSidedService *>(s);
    }

    tagRankTable table_;
    std::unique_ptr<pelkComm> comm_;
};

TEST_F(OneSidedService, LinkChoiceByDeviceTypeSwitchAndPairLink) {
    // Ranks 0 and 1 share server 0; rank 2 is on server 1, in another super pod.
    tagRankTable table = MakeRankTable({0, 0, 1}, 20000);
    table.rankList[2].superPodId = "pod1";
    struct Case {
        int devType;
        uint32_t roceSwitch;
        LinkTypeInServer pairLink;
        uint32_t remote;
        PelkResult ret;
        bool useRdma;
    };
    const std::vector<Case> cases = {
        {2, 0, MIRZ_TYPE, 1, PELK_OK, false},            // one server, direct link: IPC
        {2, 0, PCIE_TYPE, 1, PELK_E_UNSUPPORTED, true},  // one server, no direct link
        {2, 1, PCIE_TYPE, 1, PELK_OK, true},             // switch on: RDMA, no link query
        {2, 0, PCIE_TYPE, 2, PELK_OK, true},             // two servers
        {4, 0, PCIE_TYPE, 1, PELK_OK, false},            // one super pod
        {4, 0, MIRZ_TYPE, 2, PELK_OK, true},             // two super pods
        {4, 1, MIRZ_TYPE, 1, PELK_OK, true},
        {1, 0, MIRZ_TYPE, 1, PELK_OK, true},  // other device types: RDMA
        {3, 1, MIRZ_TYPE, 1, PELK_OK, true},
    };
    for (const Case &k : cases) {
        runtime_testing::SetAllDeviceTypes(k.devType);
        runtime_testing::SetDefaultPairLinkType(k.pairLink);
        core_testing::SetIntraRoceSwitch(k.roceSwitch);
        PelkOneSidedService *service = Start(table);
        bool useRdma = true;
        EXPECT_EQ(service->GetIsUsedRdma(k.remote, useRdma), k.ret)
            << "type " << k.devType << " switch " << k.roceSwitch << " remote " << k.remote;
        EXPECT_EQ(useRdma, k.useRdma) << "type " << k.devType << " remote " << k.remote;
    }
    // A decided peer is answered from the cache: the runtime is not asked again.
    runtime_testing::SetAllDeviceTypes(2);
    core_testing::SetIntraRoceSwitch(0);
    PelkOneSidedService *service = Start(table);
    bool useRdma = true;
    ASSERT_EQ(service->GetIsUsedRdma(1, useRdma), PELK_OK);
    runtime_testing::FailCall("orlaGetDeviceType", PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(service->GetIsUsedRdma(1, useRdma), PELK_OK);
    EXPECT_FALSE(useRdma);
    EXPECT_EQ(service->GetIsUsedRdma(2, useRdma), PELK_E_DEVICE_RUNTIME);
    runtime_testing::ClearFaults();
    EXPECT_THROW(service->IsUsedRdma(3, useRdma), std::out_of_range);
}

TEST_F(OneSidedService, RemoteEndPointAndPortRule) {
    struct Case {
        uint32_t port;
        PelkResult ret;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, PELK_OK, 16666},     {65536, PELK_OK, 16666},      {1024, PELK_OK, 1024},
        {65535, PELK_OK, 65535}, {70000, PELK_E_BAD_PARAM, 0}, {80, PELK_E_BAD_PARAM, 0},
    };
    for (const Case &k : cases) {
        tagRankTable table = MakeRankTable({0, 1}, 20000);
        table.rankList[1].deviceInfo.port = k.port;
        PelkOneSidedService *service = Start(table);
        PelkRankLinkInfoDef info;
        EXPECT_EQ(service->SetupRemoteRankInfo(1, info), k.ret) << k.port;
        if (k.ret == PELK_OK) {
            EXPECT_EQ(info.port, k.expected);
            EXPECT_EQ(info.linkFlag, 1U);
            EXPECT_EQ(info.rank, 1U);
            EXPECT_STREQ(info.ip.GetReadableAddress(), "127.0.0.3");
        }
    }
    PelkOneSidedService *service = Start(MakeRankTable({0, 1}, 20000));
    PelkRankLinkInfoDef info;
    EXPECT_EQ(service->SetupRemoteRankInfo(2, info), PELK_E_MISSING);
    // An exchange before any registration decides the road like a registration would:
    // an IPC peer's end point is its virtual NIC.
    runtime_testing::SetAllDeviceTypes(2);
    service = Start(MakeRankTable({0, 0}, 20000));
    ASSERT_EQ(service->SetupRemoteRankInfo(1, info), PELK_OK);
    EXPECT_STREQ(info.ip.GetReadableAddress(), "127.100.0.2");
    runtime_testing::SetAllDeviceTypes(1);
    service = Start(MakeRankTable({0, 0}, 20000));
    ASSERT_EQ(service->SetupRemoteRankInfo(1, info), PELK_OK);
    EXPECT_STREQ(info.ip.GetReadableAddress(), "127.0.0.2");
}

TEST_F(OneSidedService, SuperPodPeersMeetOnTheirSuperDeviceNics) {
    // Ranks 0 and 1 share a server and a super pod: IPC.  In super-pod mode the virtual
    // NICs are looked up by super-device id (100 + rank), else by physical id (rank).
    runtime_testing::SetAllDeviceTypes(4);
    struct Case {
        const char *mode;
        const char *remoteIp;
    };
    for (const Case &k : std::vector<Case>{{"1", "127.101.0.102"}, {"0", "127.100.0.2"}}) {
        ASSERT_EQ(setenv("PELK_SUPER_POD_MODE", k.mode, 1), 0);
        PelkOneSidedService *service = Start(MakeRankTable({0, 0}, 20000));
        PelkRankLinkInfoDef info;
        EXPECT_EQ(service->SetupRemoteRankInfo(1, info), PELK_OK) << k.mode;
        EXPECT_STREQ(info.ip.GetReadableAddress(), k.remoteIp) << k.mode;
    }
    unsetenv("PELK_SUPER_POD_MODE");
}

TEST_F(OneSidedService, AConnectThatFailsLeavesNoConnection) {
    // Rank 1 never comes: on either road the exchange fails within the link time-out,
    // keeps no connection, and the next exchange tries afresh.
    struct Case {
        const char *road;
        std::vector<uint32_t> servers;
    };
    core_testing::SetLinkTimeOut(1);
    for (const Case &k : std::vector<Case>{{"ipc", {0, 0}}, {"rdma", {0, 1}}}) {
        runtime_testing::SetAllDeviceTypes(2);
        pelk_test::PortBlock ports(4);
        PelkOneSidedService *service = Start(MakeRankTable(k.servers, ports.Base()));
        std::vector<char> buf(64);
        PelkMemDesc mine{};
        ASSERT_EQ(
            PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf.data(), buf.size(), &mine),
            PELK_OK);
        PelkMemDescs local{&mine, 1};
        PelkMemDesc slot{};
        PelkMemDescs got{&slot, 1};
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t n = 0;
            EXPECT_NE(PelkExchangeMemDesc(comm_.get(), 1, &local, 1, &got, &n), PELK_OK) << k.road;
            EXPECT_EQ(n, 0U) << k.road;
            EXPECT_EQ(service->ConnectionCount(), 0U) << k.road;
        }
        int stream = 0;
        PelkOneSideOpDesc d{buf.data(), buf.data(), 1, PELK_DATA_TYPE_INT8};
        EXPECT_EQ(PelkBatchPut(comm_.get(), 1, &d, 1, &stream), PELK_E_MISSING) << k.road;
    }
}

TEST_F(OneSidedService, BothEndsBuildTheSameSocketTag) {
    PelkRankLinkInfoDef three;
    three.rank = 3;
    three.ip = PelkIpAddress("10.0.0.1");
    three.port = 16666;
    PelkRankLinkInfoDef seven;
    seven.rank = 7;
    seven.ip = PelkIpAddress("10.0.0.2");
    seven.port = 16667;
    const std::string a = PelkOneSidedConn::SocketTag(three, seven, "comm1");
    EXPECT_EQ(a, "10.0.0.1_16666_10.0.0.2_16667_comm1");
    EXPECT_EQ(PelkOneSidedConn::SocketTag(seven, three, "comm1"), a);
}

TEST_F(OneSidedService, FactoryReplacesAndEndsTheEarlierService) {
    std::unique_ptr<PelkSocketManager> sockets;
    std::unique_ptr<NotifyPool> notifies;
    std::unique_ptr<IPelkOneSidedService> owner;
    ASSERT_EQ(PelkBuildOneSidedService(owner, sockets, notifies), PELK_OK);
    auto *first = static_cast<PelkOneSidedService *>(owner.get());
    PelkNetDevCtx ctx = nullptr;
    ASSERT_EQ(
        PelkNetOpenDev(ctx, NIC_TYPE_DEVICE, 0, 0, PelkIpAddress("127.0.0.2"), PelkIpAddress()),
        PELK_OK);
    const tagRankTable table = MakeRankTable({0, 1}, 20000);
    PelkRankLinkInfoDef local;
    ASSERT_EQ(first->Config(local, local, table, nullptr), PELK_OK);
    ASSERT_EQ(first->SetNetDevCtx(ctx, true), PELK_OK);
    std::vector<char> buf(256);
    PelkMemDesc desc{};
    const size_t before = PelkMemRegionCount();
    ASSERT_EQ(first->RegMem(buf.data(), buf.size(), PELK_MEM_TYPE_HOST, 1, desc), PELK_OK);
    EXPECT_EQ(PelkMemRegionCount(), before + 1);
    ASSERT_EQ(PelkBuildOneSidedService(owner, sockets, notifies), PELK_OK);
    EXPECT_NE(owner, nullptr);
    EXPECT_EQ(PelkMemRegionCount(), before);  // the first service deregistered on its way out
    // A factory that fails (here its allocation) answers a code and leaves the owner's
    // service, and what it registered, in place.
    auto *second = static_cast<PelkOneSidedService *>(owner.get());
    ASSERT_EQ(second->Config(local, local, table, nullptr), PELK_OK);
    ASSERT_EQ(second->SetNetDevCtx(ctx, true), PELK_OK);
    ASSERT_EQ(second->RegMem(buf.data(), buf.size(), PELK_MEM_TYPE_HOST, 1, desc), PELK_OK);
    pelk_test::FailNextAllocation();
    EXPECT_EQ(PelkBuildOneSidedService(owner, sockets, notifies), PELK_E_NO_MEMORY);
    EXPECT_TRUE(pelk_test::AllocationFailed());
    EXPECT_EQ(owner.get(), second);
    EXPECT_EQ(PelkMemRegionCount(), before + 1);
    owner.reset();
    EXPECT_EQ(PelkMemRegionCount(), before);
    (void)PelkNetCloseDev(ctx);
}

}  // namespace
}  // namespace one_sided_service_test
