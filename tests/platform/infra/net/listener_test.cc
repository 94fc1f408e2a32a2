// Listening servers, the net layer, socket managers and network managers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra/net/net_layer.h"
#include "infra/net/network_manager.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/net/ra_function.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"

namespace listener_test {
namespace {

using fabric_test::Ip;
using pelk::NetworkManager;
using pelk::PelkNetDevCtx;
using pelk::PelkSocketManager;

// True when a plain TCP connect to addr:port is accepted by a listener.
bool Listening(const std::string &addr, uint16_t port) {
    // A connect succeeds only when a socket is in the listen state at addr:port. The descriptor is
    // closed straight after, so repeated probes leave no connection behind.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only IPv4 text is parsed here. Every address probed in this file is a dotted IPv4 string.
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// Opens a host-type NIC context for addr and returns it. The open is checked with EXPECT rather
// than ASSERT, so a failure is recorded and the caller gets the still-null handle. Each caller
// later passes the handle to PelkNetCloseDev.
PelkNetDevCtx Open(const std::string &addr) {
    PelkNetDevCtx h = nullptr;
    EXPECT_EQ(pelk::PelkNetOpenDev(h, pelk::NIC_TYPE_HOST, 0, -1, Ip(addr), Ip("0.0.0.0")),
              PELK_OK);
    return h;
}

TEST(Listeners, WorldAndGroupOpenTheSameListenerAndItClosesWithTheLastUser) {
    // Each test takes its ports from its own block of four, so tests that run together do not bind
    // the same port.
    pelk_test::PortBlock block(4);
    const std::string addr = pelk_test::ServerAddress(0);
    const uint16_t port = block.Port(1);
    PelkNetDevCtx world = Open(addr);
    PelkNetDevCtx group = Open(addr);
    auto worldMgr = std::make_unique<PelkSocketManager>(NIC_DEPLOYMENT_HOST, -1, -1, 0);
    auto groupMgr = std::make_unique<PelkSocketManager>(NIC_DEPLOYMENT_HOST, -1, -1, 0);
    ASSERT_EQ(worldMgr->ServerInit(world, port), PELK_OK);
    // The group manager opens the same address and port as the world manager. It shares the
    // existing listener rather than failing on a busy port.
    ASSERT_EQ(groupMgr->ServerInit(group, port), PELK_OK);
    // A prepare step opens it once more through the same manager.
    ASSERT_EQ(groupMgr->ServerInit(group, port), PELK_OK);
    // The count is three: one open through worldMgr and two through groupMgr, all on one listener.
    EXPECT_EQ(infra_testing::ListenerRefCount(addr, port), 3);
    EXPECT_TRUE(Listening(addr, port));

    ASSERT_EQ(worldMgr->ServerDeInit(world, port), PELK_OK);
    // The world manager opened the listener once, so a second release finds nothing of its own to
    // drop.
    EXPECT_EQ(worldMgr->ServerDeInit(world, port), PELK_E_MISSING);  // only what it opened
    // The group still holds two references, so the port keeps accepting.
    EXPECT_TRUE(Listening(addr, port));
    ASSERT_EQ(groupMgr->ServerDeInit(group, port), PELK_OK);
    // One of the group's two opens remains, so the listener stays up until the manager itself
    // goes.
    EXPECT_TRUE(Listening(addr, port));
    groupMgr.reset();  // the destructor stops what the manager still holds
    EXPECT_EQ(infra_testing::ListenerRefCount(addr, port), 0);
    EXPECT_FALSE(Listening(addr, port));
    EXPECT_EQ(pelk::PelkNetCloseDev(world), PELK_OK);
    EXPECT_EQ(pelk::PelkNetCloseDev(group), PELK_OK);
    // A context that was already closed is reported missing on a second close.
    EXPECT_EQ(pelk::PelkNetCloseDev(group), PELK_E_MISSING);
}

TEST(Listeners, RejectBadArgumentsAndAddressesThatCannotBeListenedOn) {
    pelk_test::PortBlock block(4);
    const std::string addr = pelk_test::ServerAddress(0);
    PelkNetDevCtx h = Open(addr);
    PelkSocketManager mgr(NIC_DEPLOYMENT_HOST, -1, -1, 0);
    // 70000 does not fit a 16-bit port, so it is rejected as a parameter before any listening is
    // tried.
    EXPECT_EQ(mgr.ServerInit(h, 70000), PELK_E_BAD_PARAM);
    // A handle that no open ever returned is not found.
    EXPECT_EQ(mgr.ServerInit(reinterpret_cast<PelkNetDevCtx>(0x1234), block.Port(1)),
              PELK_E_MISSING);
    // An address of no interface of this host.
    PelkNetDevCtx v6 = Open("2001:db8::7");
    // The open succeeds, but listening on an address the host does not own fails with a network
    // error.
    EXPECT_EQ(mgr.ServerInit(v6, block.Port(1)), PELK_E_NET);
    // A port another process holds (the port block's claim on 127.0.0.1) is refused once
    // it stayed busy for two seconds.
    PelkNetDevCtx lo = Open("127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr.ServerInit(lo, block.Base()), PELK_E_NET);
    // The lower bound of 1500 ms leaves slack under the two-second busy window rather than timing
    // it exactly.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // A listener that failed to open is not kept in the manager's held set.
    EXPECT_TRUE(mgr.Held().empty());

    PelkNetDevCtx none = nullptr;
    EXPECT_EQ(
        pelk::PelkNetOpenDev(none, pelk::NIC_TYPE_HOST, 0, 0, pelk::PelkIpAddress(), Ip("0.0.0.0")),
        PELK_E_BAD_PARAM);
    // A rejected open leaves the out-parameter untouched.
    EXPECT_EQ(none, nullptr);
    // Deinit for a device that was never initialised reports not-ready rather than success.
    EXPECT_EQ(pelk::PelkNetDeInit(NIC_DEPLOYMENT_DEVICE, 77, 0, false), PELK_E_NOT_READY);
    EXPECT_EQ(pelk::PelkNetInit(static_cast<NICDeployment>(5), 0, 0, false, false),
              PELK_E_BAD_PARAM);
    // All three contexts opened above are closed, including the two whose listens failed.
    for (PelkNetDevCtx d : {h, v6, lo}) {
        EXPECT_EQ(pelk::PelkNetCloseDev(d), PELK_OK);
    }
}

TEST(Listeners, NoPortListensOnAPortTheKernelPicksAndSimulatedAddressesLiveOnLoopback) {
    // A rank table without ports (0 or 65536) still gets listeners: each on a port of
    // its own, so two communicators on one host never collide.
    PelkNetDevCtx h = Open("10.3.0.7");  // served as 127.3.0.7
    PelkSocketManager mgr(NIC_DEPLOYMENT_DEVICE, 0, 0, 0);
    // 65536 and 0 both mean no port. Each gets a separate kernel-picked listener, which is why two
    // are open afterwards.
    ASSERT_EQ(mgr.ServerInit(h, 65536), PELK_OK);
    ASSERT_EQ(mgr.ServerInit(h, 0), PELK_OK);
    EXPECT_EQ(infra_testing::OpenListeners(), 2u);
    // Releasing by the same no-port value drops exactly the listener opened with it.
    EXPECT_EQ(mgr.ServerDeInit(h, 65536), PELK_OK);
    EXPECT_EQ(infra_testing::OpenListeners(), 1u);
    EXPECT_EQ(mgr.ServerDeInit(h, 0), PELK_OK);
    // The 0 listener is already gone, so a second release is missing.
    EXPECT_EQ(mgr.ServerDeInit(h, 0), PELK_E_MISSING);
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);

    pelk_test::PortBlock block(4);
    ASSERT_EQ(mgr.ServerInit(h, block.Port(1)), PELK_OK);
    EXPECT_TRUE(Listening("127.3.0.7", block.Port(1)));
    EXPECT_EQ(mgr.ServerDeInit(h, block.Port(1)), PELK_OK);
    EXPECT_EQ(pelk::PelkNetCloseDev(h), PELK_OK);
}

TEST(Listeners, RecordTheOpenSequence) {
    pelk_test::PortBlock block(4);
    const std::string addr = pelk_test::ServerAddress(1);
    const uint16_t port = block.Port(2);
    // The recorder exists before PelkNetInit, so the trace starts with that call.
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(pelk::PelkNetInit(NIC_DEPLOYMENT_HOST, 0, -1, false, false), PELK_OK);
    PelkNetDevCtx h = Open(addr);
    {
        // The manager lives in its own scope so it is destroyed before the device is closed. Its
        // listener was already released, so destruction adds no calls to the trace.
        PelkSocketManager mgr(NIC_DEPLOYMENT_HOST, -1, -1, 0);
        ASSERT_EQ(mgr.ServerInit(h, port), PELK_OK);
        ASSERT_EQ(mgr.ServerDeInit(h, port), PELK_OK);
    }
    ASSERT_EQ(pelk::PelkNetCloseDev(h), PELK_OK);
    ASSERT_EQ(pelk::PelkNetDeInit(NIC_DEPLOYMENT_HOST, 0, -1, false), PELK_OK);
    const std::string ep = addr + ":" + std::to_string(port);
    // The expected trace fixes the order. ServerInit precedes the listener open it causes,
    // ServerDeInit precedes the close, and the device close and net deinit come last.
    EXPECT_EQ(rec.Calls(), (std::vector<std::string>{
                               "PelkNetInit(0,0,-1)",
                               "PelkNetOpenDev(2,0,-1," + addr + ")",
                               "ServerInit(" + ep + ")",
                               "ListenerOpen(" + ep + ")",
                               "ServerDeInit(" + ep + ")",
                               "ListenerClose(" + ep + ")",
                               "PelkNetCloseDev(" + addr + ")",
                               "PelkNetDeInit(0,0,-1)",
                           }));
}

TEST(NetworkManagers, CountInstancesAndListensPerAddressAndPort) {
    pelk_test::PortBlock block(4);
    const std::string addr = pelk_test::ServerAddress(0);
    const uint16_t port = block.Port(1);
    NetworkManager &nm = NetworkManager::GetInstance(3);
    // Instances are kept per id: the same id returns the same object, and a different id returns a
    // different one.
    EXPECT_EQ(&nm, &NetworkManager::GetInstance(3));
    EXPECT_NE(&nm, &NetworkManager::GetInstance(-1));

    ASSERT_EQ(nm.PsWorkerRaInit(3, Ip(addr), port, false, false, false), PELK_OK);
    ASSERT_EQ(nm.HeterogStartListen(Ip(addr), port), PELK_OK);
    // The worker init and the heterogeneous listen each add a reference to one listener on
    // addr:port.
    EXPECT_EQ(infra_testing::ListenerRefCount(addr, port), 2);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    ASSERT_EQ(info.nicSocketMap.count(Ip(addr)), 1u);
    EXPECT_NE(info.nicSocketMap[Ip(addr)].nicSocketHandle, nullptr);
    EXPECT_EQ(info.nicSocketMap[Ip(addr)].nicRdmaHandle, nullptr);
    // The port appears once in the set even though it was opened twice.
    EXPECT_EQ(info.nicSocketMap[Ip(addr)].ports, std::set<uint32_t>{port});

    ASSERT_EQ(nm.InitRdmaHandle(3, Ip(addr), false, false), PELK_OK);
    pelk::TagRaResourceInfo info2;
    ASSERT_EQ(nm.GetRaResourceInfo(info2), PELK_OK);
    // Only after InitRdmaHandle does the NIC entry carry an RDMA handle.
    EXPECT_NE(info2.nicSocketMap[Ip(addr)].nicRdmaHandle, nullptr);

    ASSERT_EQ(nm.HeterogStopListen(Ip(addr), port, false), PELK_OK);
    // Only one start-listen reference existed, so a second stop finds none.
    EXPECT_EQ(nm.HeterogStopListen(Ip(addr), port, false), PELK_E_MISSING);
    // The worker init's reference keeps the port listening.
    EXPECT_TRUE(Listening(addr, port));
    ASSERT_EQ(nm.PsWorkerRaDeinit(3, Ip(addr), port), PELK_OK);
    EXPECT_EQ(nm.PsWorkerRaDeinit(3, Ip(addr), port), PELK_E_MISSING);
    // The last reference is released here, so the port stops accepting.
    EXPECT_FALSE(Listening(addr, port));
}

// A device NIC's open brings up the device's RDMA handle in the network manager of its
// logic id, for as long as the open lasts; a host NIC, or a NIC of no device, has none.
TEST(NetworkManagers, ADeviceNicOpenHoldsItsRdmaHandleUntilTheClose) {
    // The address is used only by this test, so no other test's opens affect the handles seen
    // here.
    const std::string addr = "127.0.0.47";
    auto rdmaOf = [&](int32_t logicId) -> void * {
        pelk::TagRaResourceInfo info;
        EXPECT_EQ(NetworkManager::GetInstance(logicId).GetRaResourceInfo(info), PELK_OK);
        auto it = info.nicSocketMap.find(Ip(addr));
        // A missing NIC entry and an entry without an RDMA handle both read as null.
        return it == info.nicSocketMap.end() ? nullptr : it->second.nicRdmaHandle;
    };
    PelkNetDevCtx host = nullptr;
    PelkNetDevCtx noDevice = nullptr;
    ASSERT_EQ(pelk::PelkNetOpenDev(host, pelk::NIC_TYPE_HOST, 5, 5, Ip(addr), Ip("0.0.0.0")),
              PELK_OK);
    ASSERT_EQ(pelk::PelkNetOpenDev(noDevice, pelk::NIC_TYPE_DEVICE, 0, -1, Ip(addr), Ip("0.0.0.0")),
              PELK_OK);
    // A host NIC gives no RDMA handle, even with a real logic id of 5.
    EXPECT_EQ(rdmaOf(5), nullptr);
    // A device NIC opened with logic id -1 gives none either.
    EXPECT_EQ(rdmaOf(-1), nullptr);

    PelkNetDevCtx dev = nullptr;
    PelkNetDevCtx again = nullptr;
    ASSERT_EQ(pelk::PelkNetOpenDev(dev, pelk::NIC_TYPE_DEVICE, 5, 5, Ip(addr), Ip("0.0.0.0")),
              PELK_OK);
    ASSERT_EQ(pelk::PelkNetOpenDev(again, pelk::NIC_TYPE_DEVICE, 5, 5, Ip(addr), Ip("0.0.0.0")),
              PELK_OK);
    // Both device opens share one handle under logic id 5.
    void *rdma = rdmaOf(5);
    EXPECT_NE(rdma, nullptr);
    uint32_t depth = 0;
    uint32_t qpNum = 0;
    // The handle is live enough to answer a queue-pair depth query.
    EXPECT_EQ(pelk::OrlaRaGetQpDepth(rdma, depth, qpNum), PELK_OK);
    // The handle goes with the last open.
    ASSERT_EQ(pelk::PelkNetCloseDev(dev), PELK_OK);
    EXPECT_EQ(rdmaOf(5), rdma);
    ASSERT_EQ(pelk::PelkNetCloseDev(again), PELK_OK);
    // After the last device open is closed, the handle is gone.
    EXPECT_EQ(rdmaOf(5), nullptr);
    ASSERT_EQ(pelk::PelkNetCloseDev(noDevice), PELK_OK);
    ASSERT_EQ(pelk::PelkNetCloseDev(host), PELK_OK);
}

TEST(NetworkManagers, ListenPortsOutsideTheRangeAnswerNetError) {
    log_testing::LogCapture logs;
    // The capture starts before the listens so their error lines are caught.
    NetworkManager &nm = NetworkManager::GetInstance(0);
    struct Case {
        uint32_t port;
        PelkResult want;
    };
    pelk_test::PortBlock block(4);
    for (const Case &c :
         {Case{1023, PELK_E_NET}, Case{65536, PELK_E_NET}, Case{block.Port(1), PELK_OK}}) {
        EXPECT_EQ(nm.HeterogStartListen(Ip(pelk_test::ServerAddress(0)), c.port), c.want) << c.port;
    }
    // Each rejected port is logged once, with its number in the message.
    EXPECT_EQ(logs.Count("[NetworkManager][HeterogStartListen] port error[1023]"), 1u);
    EXPECT_EQ(logs.Count("[NetworkManager][HeterogStartListen] port error[65536]"), 1u);
    // Instance 0 is shared by the whole process, so the one successful listen is stopped here.
    EXPECT_EQ(nm.HeterogStopListen(Ip(pelk_test::ServerAddress(0)), block.Port(1), false), PELK_OK);
}

TEST(RaFunctions, LoaderBindsOnceAndQueuesAreMadeAndDestroyed) {
    auto &dl = pelk::DlRaFunction::GetInstance();
    EXPECT_EQ(&dl, &pelk::DlRaFunction::GetInstance());
    EXPECT_EQ(dl.DlRaFunctionInit(), PELK_OK);
    // A repeated init on the bound loader also returns OK.
    EXPECT_EQ(dl.DlRaFunctionInit(), PELK_OK);
    EXPECT_TRUE(dl.IsInit());
    const int before = infra_testing::DlRaFunctionInits();
    {
        pelk::DlRaFunction::Init reg;
        pelk::NetworkManager::InitTool tool;
        // Creating the Init object raises the loader's init count by one, and leaving the scope
        // restores it.
        EXPECT_EQ(infra_testing::DlRaFunctionInits(), before + 1);
        // Other users may already hold tools, so only a lower bound is checked.
        EXPECT_GE(infra_testing::NetworkManagerInitTools(), 1);
    }
    EXPECT_EQ(infra_testing::DlRaFunctionInits(), before);

    NetworkManager &nm = NetworkManager::GetInstance(1);
    ASSERT_EQ(nm.InitRdmaHandle(1, Ip(pelk_test::ServerAddress(2)), false, false), PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    void *rdma = info.nicSocketMap[Ip(pelk_test::ServerAddress(2))].nicRdmaHandle;
    pelk::TransportResourceInfo res;
    for (uint32_t i = 0; i < pelk::SRQ_NUM; ++i) {
        res.srqInfo[i].depth = 0x3fff;
        res.srqInfo[i].srqEvent = 48 + i;
        // Each shared receive queue gets its own event number, 48 upward, and a nonzero handle
        // once made.
        ASSERT_EQ(pelk::orlaRaCreateSrq(rdma, res.srqInfo[i]), PELK_OK);
        EXPECT_NE(res.srqInfo[i].srqHandle, 0u);
    }
    // Creating a queue again for an entry that already has one is rejected.
    EXPECT_EQ(pelk::orlaRaCreateSrq(rdma, res.srqInfo[0]), PELK_E_BAD_PARAM);  // already made
    // A null RDMA handle is reported as a pointer error.
    EXPECT_EQ(pelk::orlaRaCreateSrq(nullptr, res.srqInfo[0]), PELK_E_PTR);
    pelk::TransportHeterogEventRoce poster(res);
    // Init reports not-ready in this setup, while posting receive requests to the queues still
    // works.
    EXPECT_EQ(poster.Init(), PELK_E_NOT_READY);
    EXPECT_EQ(poster.InitSrqRecvWqe(), PELK_OK);
    // The queues were filled by the first call, so a second fill is rejected.
    EXPECT_EQ(poster.InitSrqRecvWqe(), PELK_E_BAD_PARAM);  // the queues are full
    for (uint32_t i = 0; i < pelk::SRQ_NUM; ++i) {
        ASSERT_EQ(pelk::orlaRaDestroySrq(rdma, res.srqInfo[i]), PELK_OK);
        // Destroying a queue clears its handle in the caller's entry.
        EXPECT_EQ(res.srqInfo[i].srqHandle, 0u);
    }
    // The cleared entry no longer names a queue, so destroying it again is missing.
    EXPECT_EQ(pelk::orlaRaDestroySrq(rdma, res.srqInfo[0]), PELK_E_MISSING);

    pelk::PelkIpAddress vnic;
    ASSERT_EQ(pelk::orlaRaGetSingleSocketVnicIpInfo(3, 0, 3, vnic), PELK_OK);
    // The looked-up address is compared in its readable text form.
    EXPECT_STREQ(vnic.GetReadableAddress(), "127.100.0.4");
}

}  // namespace
}  // namespace listener_test
