// The NIC open and close sequences per rank kind, as recorded platform calls.
#include <gtest/gtest.h>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "net_probe.h"
#include "runtime_testing/runtime_control.h"

namespace nic_sequence_test {
namespace {

using comm_net_test::NetProbe;
using comm_net_test::Rank;
using pelk::PelkIpAddress;

// The expected lists show that the filter keeps each call whose name begins with one of these
// prefixes. "PelkNet" thus covers init, open, close and de-init, while "ServerDeInit" needs its
// own entry.
const std::vector<std::string> kNetCalls = {"PelkNet", "ServerInit", "ServerDeInit"};

class NicSequences : public ::testing::Test {
protected:
    void SetUp() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
        // The probe is always rank 1, so every expected listener uses p1_, the rank-1 port.
        p0_ = block_.Port(1);
        p1_ = block_.Port(2);
    }
    void TearDown() override { core_testing::ResetExternalInput(); }

    // Rank 1 of a two-rank communicator over two servers.
    void Common(NetProbe &impl) {
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.userRank = 1;
            l.realUserRank = 1;
            l.rankSize = 2;
            l.interServer = true;
            l.ranksPort = {p0_, p1_};
            l.serverId = "s1";
        });
    }
    // Builds the "addr:port" text that the recorder uses for ServerInit and ServerDeInit.
    std::string Ep(const std::string &addr, uint16_t port) {
        return addr + ":" + std::to_string(port);
    }

    // 16 ports are reserved; the tests here use indices 1 and 2.
    pelk_test::PortBlock block_{16};
    uint16_t p0_ = 0;
    uint16_t p1_ = 0;
};

TEST_F(NicSequences, HostRankOpensItsHostNicAndTheLoopBack) {
    NetProbe impl;
    Common(impl);
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceLogicId = 0;
        l.nicDeploy = NIC_DEPLOYMENT_HOST;
        l.workmode = PELK_WORKMODE_CPU;
        l.isHaveCpuRank = true;
        l.hostIp = PelkIpAddress(pelk_test::ServerAddress(1));
        l.hostPort = p1_;
        l.devIpAddr = {l.hostIp};
        l.rankInfoList = {
            Rank(0, -1, pelk_test::ServerAddress(0), pelk_test::ServerAddress(0), "s0"),
            Rank(1, -1, pelk_test::ServerAddress(1), pelk_test::ServerAddress(1), "s1")};
    });
    const std::string host = pelk_test::ServerAddress(1);
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(impl.InitRaResource(), PELK_OK);
    // Host deployment marks RA and the host NIC as initialized but leaves nicInitialized false.
    EXPECT_TRUE(impl.GetNetState().raResourceInit);
    EXPECT_FALSE(impl.GetNetState().nicInitialized);
    EXPECT_TRUE(impl.GetNetState().heterogHostNicInit);
    // The net layer opens first, then the host NIC opens and listens, then the loop-back does the
    // same.
    EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                        "PelkNetInit(0,0,0)",
                                        "PelkNetOpenDev(2,-1,0," + host + ")",
                                        "ServerInit(" + Ep(host, p1_) + ")",
                                        "PelkNetOpenDev(2,-1,0,127.0.0.1)",
                                        "ServerInit(" + Ep("127.0.0.1", p1_) + ")",
                                    }));
    // Clearing here makes the next list contain only the teardown calls.
    rec.Clear();
    ASSERT_EQ(impl.DestroyNetworkResources(), PELK_OK);
    // Loop-back first, then the host address; the net layer and the manager go too.
    EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                        "ServerDeInit(" + Ep("127.0.0.1", p1_) + ")",
                                        "PelkNetCloseDev(127.0.0.1)",
                                        "ServerDeInit(" + Ep(host, p1_) + ")",
                                        "PelkNetCloseDev(" + host + ")",
                                        "PelkNetDeInit(0,0,0)",
                                    }));
    EXPECT_EQ(impl.GetSocketManager(), nullptr);
    // No listener remains in the process after teardown.
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

// The host address is itself the loop-back, so only one device is opened and only one listener
// starts.
TEST_F(NicSequences, HostRankOnTheLoopBackOpensOneHostNic) {
    NetProbe impl;
    Common(impl);
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceLogicId = 0;
        l.nicDeploy = NIC_DEPLOYMENT_HOST;
        l.workmode = PELK_WORKMODE_CPU;
        l.isHaveCpuRank = true;
        l.hostIp = PelkIpAddress(std::string("127.0.0.1"));
        l.hostPort = p1_;
        l.rankInfoList = {Rank(0, -1, "127.0.0.1", "127.0.0.1", "s0"),
                          Rank(1, -1, "127.0.0.1", "127.0.0.1", "s0")};
    });
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(impl.InitRaResource(), PELK_OK);
    // Only the open and listen calls are compared; the init calls are left out.
    EXPECT_EQ(rec.Calls({"PelkNetOpenDev", "ServerInit"}),
              (std::vector<std::string>{"PelkNetOpenDev(2,-1,0,127.0.0.1)",
                                        "ServerInit(" + Ep("127.0.0.1", p1_) + ")"}));
    ASSERT_EQ(impl.DestroyNetworkResources(), PELK_OK);
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

TEST_F(NicSequences, DeviceRankWithDeviceNicsOpensItsVirtualNicAndDeviceNics) {
    NetProbe impl;
    Common(impl);
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.devicePhyId = 1;
        l.deviceLogicId = 1;
        l.nicDeploy = NIC_DEPLOYMENT_DEVICE;
        // The second, default address leads to no open, since the expected list below opens only
        // the one real device address.
        l.devIpAddr = {PelkIpAddress(std::string("10.1.0.2")), PelkIpAddress()};
        l.hostIp = PelkIpAddress(pelk_test::ServerAddress(1));
        l.rankInfoList = {Rank(0, 0, pelk_test::ServerAddress(0), "10.0.0.1", "s0"),
                          Rank(1, 1, pelk_test::ServerAddress(1), "10.1.0.2", "s1")};
    });
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(impl.InitRaResource(), PELK_OK);
    // Device deployment sets nicInitialized, unlike the host case.
    EXPECT_TRUE(impl.GetNetState().nicInitialized);
    // The virtual NIC opens and listens before the device NIC.
    EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                        "PelkNetInit(1,1,1)",
                                        "PelkNetOpenDev(0,1,1,127.100.0.2)",
                                        "ServerInit(" + Ep("127.100.0.2", p1_) + ")",
                                        "PelkNetOpenDev(1,1,1,10.1.0.2)",
                                        "ServerInit(" + Ep("10.1.0.2", p1_) + ")",
                                    }));
    rec.Clear();
    ASSERT_EQ(impl.DestroyNetworkResources(), PELK_OK);
    // Teardown runs in the reverse order of start-up: device NIC first, then the virtual NIC, then
    // the net layer.
    EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                        "ServerDeInit(" + Ep("10.1.0.2", p1_) + ")",
                                        "PelkNetCloseDev(10.1.0.2)",
                                        "ServerDeInit(" + Ep("127.100.0.2", p1_) + ")",
                                        "PelkNetCloseDev(127.100.0.2)",
                                        "PelkNetDeInit(1,1,1)",
                                    }));
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

TEST_F(NicSequences, DeviceRankWithHostNicsOpensBothSidesAndTheHostNic) {
    NetProbe impl;
    Common(impl);
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.devicePhyId = 1;
        l.deviceLogicId = 1;
        l.nicDeploy = NIC_DEPLOYMENT_HOST;
        l.hostIp = PelkIpAddress(pelk_test::ServerAddress(1));
        l.devIpAddr = {l.hostIp};
        l.rankInfoList = {
            Rank(0, 0, pelk_test::ServerAddress(0), pelk_test::ServerAddress(0), "s0"),
            Rank(1, 1, pelk_test::ServerAddress(1), pelk_test::ServerAddress(1), "s1")};
    });
    const std::string host = pelk_test::ServerAddress(1);
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(impl.InitRaResource(), PELK_OK);
    // Two net-layer inits, differing only in their first argument, come before the virtual NIC and
    // then the host NIC.
    EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                        "PelkNetInit(1,1,1)",
                                        "PelkNetInit(0,1,1)",
                                        "PelkNetOpenDev(0,1,1,127.100.0.2)",
                                        "ServerInit(" + Ep("127.100.0.2", p1_) + ")",
                                        "PelkNetOpenDev(2,1,1," + host + ")",
                                        "ServerInit(" + Ep(host, p1_) + ")",
                                    }));
    rec.Clear();
    ASSERT_EQ(impl.DestroyNetworkResources(), PELK_OK);
    // The two de-inits run in the same order as the inits, not in reverse.
    EXPECT_EQ(rec.Calls({"PelkNetDeInit"}),
              (std::vector<std::string>{"PelkNetDeInit(1,1,1)", "PelkNetDeInit(0,1,1)"}));
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

TEST_F(NicSequences, SingleRankOpensAndClosesNothing) {
    // The level is set so the info message is captured: once from init and once from teardown.
    // ResetSettings restores the level at the end.
    log_testing::SetLogLevel(WLOG_INFO);
    log_testing::LogCapture logs;
    NetProbe impl;
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.rankSize = 1;
        l.devicePhyId = 0;
    });
    infra_testing::NetCallRecorder rec;
    EXPECT_EQ(impl.InitRaResource(), PELK_OK);
    EXPECT_EQ(impl.DestroyNetworkResources(), PELK_OK);
    // An unfiltered empty list shows that a single rank made no recorded platform call at all.
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_EQ(logs.Count("user rank size <= 1, ra is not needed for single device"), 2u);
    log_testing::ResetSettings();
}

TEST_F(NicSequences, WorldAndGroupShareTheListenerUntilTheLastOneCloses) {
    auto make = [&](NetProbe &impl) {
        Common(impl);
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.deviceLogicId = 0;
            l.nicDeploy = NIC_DEPLOYMENT_HOST;
            l.workmode = PELK_WORKMODE_CPU;
            l.isHaveCpuRank = true;
            l.hostIp = PelkIpAddress(pelk_test::ServerAddress(1));
            l.hostPort = p1_;
            l.rankInfoList = {
                Rank(0, -1, pelk_test::ServerAddress(0), pelk_test::ServerAddress(0), "s0"),
                Rank(1, -1, pelk_test::ServerAddress(1), pelk_test::ServerAddress(1), "s1")};
        });
    };
    auto world = std::make_unique<NetProbe>();
    auto group = std::make_unique<NetProbe>();
    make(*world);
    make(*group);
    ASSERT_EQ(world->InitRaResource(), PELK_OK);
    ASSERT_EQ(group->InitRaResource(), PELK_OK);
    // Both communicators listen on the same endpoint, which therefore holds two references.
    EXPECT_EQ(infra_testing::ListenerRefCount(pelk_test::ServerAddress(1), p1_), 2);
    // Destroying the object, without calling DestroyNetworkResources, releases that object's
    // reference.
    world.reset();
    EXPECT_EQ(infra_testing::ListenerRefCount(pelk_test::ServerAddress(1), p1_), 1);
    group.reset();
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

// A failed start-up still has to go through DestroyNetworkResources to release what it opened
// before the failure.
TEST_F(NicSequences, StartUpThatFailsHalfWayIsClosedByTheTeardownAndCanBeRetried) {
    auto make = [&](NetProbe &impl, const std::string &nic) {
        Common(impl);
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.devicePhyId = 1;
            l.deviceLogicId = 1;
            l.nicDeploy = NIC_DEPLOYMENT_DEVICE;
            l.devIpAddr = {PelkIpAddress(nic)};
            l.rankInfoList = {Rank(0, 0, "127.0.0.2", "10.0.0.1", "s0"),
                              Rank(1, 1, "127.0.0.3", nic, "s1")};
        });
    };
    infra_testing::NetCallRecorder rec;
    {
        // An address of no interface of this host: the device NIC cannot listen.
        NetProbe impl;
        make(impl, "2001:db8::5");
        EXPECT_EQ(impl.InitRaResource(), PELK_E_NET);
        // The failed device NIC is closed within InitRaResource itself.
        EXPECT_EQ(rec.Calls({"PelkNetCloseDev"}),
                  std::vector<std::string>{"PelkNetCloseDev(2001:db8::5)"});
        EXPECT_FALSE(impl.GetNetState().raResourceInit);
        EXPECT_FALSE(impl.GetNetState().nicInitialized);
        EXPECT_EQ(infra_testing::OpenListeners(), 1u);  // the virtual NIC's
        rec.Clear();
        ASSERT_EQ(impl.DestroyNetworkResources(), PELK_OK);
        // The virtual NIC is closed along with the net layer, and there is no ServerDeInit for the
        // device NIC that never listened.
        EXPECT_EQ(rec.Calls(kNetCalls), (std::vector<std::string>{
                                            "ServerDeInit(" + Ep("127.100.0.2", p1_) + ")",
                                            "PelkNetCloseDev(127.100.0.2)",
                                            "PelkNetDeInit(1,1,1)",
                                        }));
        EXPECT_EQ(infra_testing::OpenListeners(), 0u);
    }
    // The same ports again, with a usable address.
    NetProbe retry;
    // Reusing p1_ succeeds only because the earlier teardown freed that port.
    make(retry, "10.1.0.2");
    ASSERT_EQ(retry.InitRaResource(), PELK_OK);
    ASSERT_EQ(retry.DestroyNetworkResources(), PELK_OK);
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
}

}  // namespace
}  // namespace nic_sequence_test
