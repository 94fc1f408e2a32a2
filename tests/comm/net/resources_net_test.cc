// RDMA-adapter resources of the two roles, queue-pair depth, device contexts, memory
// regions and shared receive queues.
#include <gtest/gtest.h>

#include "core/es_settings.h"
#include "core/external_input.h"
#include "core_testing/es_settings_testing.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "net_probe.h"
#include "runtime/orla_device_ctx.h"
#include "runtime_testing/device_ctx_control.h"
#include "runtime_testing/runtime_control.h"

namespace resources_net_test {
namespace {

using comm_net_test::NetProbe;
using comm_net_test::Node;
using comm_net_test::Rank;
using pelk::PelkIpAddress;

// Wraps dotted text in a PelkIpAddress, so that layouts and case tables can name addresses as
// plain strings.
PelkIpAddress Ip(const std::string &text) {
    return PelkIpAddress(text);
}

// Every test begins and ends with external input and runtime reset, so settings a test changes
// (base port, table count, stream count, TCP mode) are cleared between tests. SetUp also fixes one
// table and one stream as the starting values.
class NetResources : public ::testing::Test {
protected:
    void SetUp() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
        // An ASSERT inside SetUp stops the test before its body runs if the table setting is
        // refused.
        ASSERT_EQ(pelk::SetEsMaxPsTable(1), PELK_OK);
        core_testing::SetEsStreamNum(1);
    }
    void TearDown() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
    }

    // A parameter server (rank 0 on server s0, host 127.0.0.2) with the given workers.
    void MakePs(NetProbe &ps, const std::vector<std::string> &workerServers) {
        // Rank 0 is the parameter server itself, so rankSize is the worker count plus one. Only
        // rank 0 gets a port; the others stay 0. Example: workers {"s0","s1","s1"} give rankSize 4
        // and ranksPort {Port(1),0,0,0}. Port(1) is the port the tests expect the server's
        // instances to open on.
        ps.EditLayout([&](pelk::PelkImplLayout &l) {
            l.userRank = 0;
            l.realUserRank = 0;
            l.rankSize = static_cast<uint32_t>(workerServers.size() + 1);
            l.serverId = "s0";
            l.hostIp = Ip(pelk_test::ServerAddress(0));
            l.deviceLogicId = -1;
            l.ranksPort.assign(l.rankSize, 0);
            l.ranksPort[0] = block_.Port(1);
        });
        // Each worker becomes a client entry with rank i + 1 on the named server, all with the
        // same address and port. The client list therefore keeps the order of the vector, and the
        // expected opening order in the next test follows it.
        for (size_t i = 0; i < workerServers.size(); ++i) {
            ps.EditNetState([&](pelk::PelkImplNetState &l) {
                l.clientsInfo.push_back(Node(static_cast<uint32_t>(i + 1), workerServers[i],
                                             "127.0.0.9", block_.Port(2), 0));
            });
        }
    }

    // A block of 32 ports. Tests address them by index through Port(n), or from the start through
    // Base().
    pelk_test::PortBlock block_{32};
};

// Each case lists the instances expected to open, in call order. No case expects the same kind
// twice, and an empty worker list opens nothing. Three workers in the first case still give only
// two instances.
TEST_F(NetResources, ParameterServerOpensLoopBackAndHostInstancesInWorkerOrder) {
    struct Case {
        std::vector<std::string> workers;
        std::vector<std::string> opened;  // "L" loop-back, "H" host address
    };
    const Case cases[] = {
        {{"s0", "s1", "s1"}, {"L", "H"}},
        {{"s1", "s1"}, {"H", "L"}},
        {{"s1"}, {"H"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        NetProbe ps;
        MakePs(ps, c.workers);
        const std::string loop = "PsWorkerRaInit(127.0.0.1:" + std::to_string(block_.Port(1)) + ")";
        const std::string host = "PsWorkerRaInit(" + pelk_test::ServerAddress(0) + ":" +
                                 std::to_string(block_.Port(1)) + ")";
        infra_testing::NetCallRecorder rec;
        ASSERT_EQ(ps.InitPsRaResource(), PELK_OK);
        EXPECT_TRUE(ps.GetNetState().isPsRaInit);
        std::vector<std::string> want;
        for (const auto &o : c.opened) {
            want.push_back(o == "L" ? loop : host);
        }
        EXPECT_EQ(rec.Calls({"PsWorkerRaInit"}), want);
        // The open-listener count must equal the number of instances. After teardown it must be
        // zero, so each opened instance is closed exactly once.
        EXPECT_EQ(infra_testing::OpenListeners(), c.opened.size());
        // Cleared before teardown, so the recorder holds only the de-initialisation calls checked
        // next.
        rec.Clear();
        ASSERT_EQ(ps.DeinitPsRaResource(), PELK_OK);
        EXPECT_FALSE(ps.GetNetState().isPsRaInit);
        EXPECT_EQ(rec.Calls({"PsWorkerRaDeinit"}).size(), c.opened.size());
        EXPECT_EQ(infra_testing::OpenListeners(), 0u);
    }
}

// Tearing down either role before any start returns PELK_OK without a single network call.
TEST_F(NetResources, RoleTeardownsOfAnUnstartedObjectCallNothing) {
    NetProbe impl;
    infra_testing::NetCallRecorder rec;
    EXPECT_EQ(impl.DeinitWorkerRaResource(), PELK_OK);
    EXPECT_EQ(impl.DeinitPsRaResource(), PELK_OK);
    EXPECT_TRUE(rec.Calls().empty());
    // A parameter server whose workers all live on its own server needs no RDMA handle,
    // and a later call looks again.
    NetProbe ps;
    MakePs(ps, {"s0", "s0"});
    EXPECT_EQ(ps.InitPsRdmaHandle(), PELK_OK);
    EXPECT_FALSE(ps.GetNetState().isPsRdmaHandleInit);
    EXPECT_TRUE(rec.Calls({"InitRdmaHandle"}).empty());
    // An unset host address is refused by both roles.
    NetProbe none;
    // Only a port is given and hostIp keeps its default, so both role starts answer
    // PELK_E_BAD_PARAM.
    none.EditLayout([&](pelk::PelkImplLayout &l) { l.ranksPort = {block_.Port(3)}; });
    EXPECT_EQ(none.InitPsRaResource(), PELK_E_BAD_PARAM);
    EXPECT_EQ(none.InitWorkerRaResource(), PELK_E_BAD_PARAM);
}

// A worker opens a single loop-back listener whatever its hostIp, and tears down that same port.
// Init and deinit are checked against one computed value.
TEST_F(NetResources, WorkerTearsDownThePortItOpened) {
    struct Case {
        uint32_t ownPort;  // 0: computed from the base-port setting
        uint32_t expected;
    };
    // The base port is set once for both cases; TearDown clears it afterwards.
    core_testing::SetIfBasePort(block_.Base());
    const Case cases[] = {
        {0, block_.Base() + 8u + 3u},        // base + 8 + device 3
        {block_.Port(20), block_.Port(20)},  // the own port as it is
    };
    for (const Case &c : cases) {
        NetProbe w;
        w.EditLayout([&](pelk::PelkImplLayout &l) {
            l.userRank = 0;
            l.devicePhyId = 3;
            l.deviceLogicId = 3;
            l.hostIp = Ip(pelk_test::ServerAddress(1));
            l.ranksPort = {c.ownPort};
        });
        infra_testing::NetCallRecorder rec;
        ASSERT_EQ(w.InitWorkerRaResource(), PELK_OK);
        EXPECT_EQ(infra_testing::ListenerRefCount("127.0.0.1", static_cast<uint16_t>(c.expected)),
                  1);
        ASSERT_EQ(w.DeinitWorkerRaResource(), PELK_OK);
        EXPECT_FALSE(w.GetNetState().isWorkerRaInit);
        EXPECT_EQ(rec.Calls({"PsWorkerRa"}),
                  (std::vector<std::string>{
                      "PsWorkerRaInit(127.0.0.1:" + std::to_string(c.expected) + ")",
                      "PsWorkerRaDeinit(127.0.0.1:" + std::to_string(c.expected) + ")"}));
        EXPECT_EQ(infra_testing::OpenListeners(), 0u);
    }
}

// Each case sets the table count and stream count, then expects the depth listed. Tables above
// 2048 and zero streams are refused.
TEST_F(NetResources, QueuePairDepthFromTablesAndStreams) {
    struct Case {
        uint32_t tables;
        uint32_t streams;
        PelkResult ret;
        uint32_t depth;  // 0: not set
    };
    const Case cases[] = {
        {0, 1, PELK_OK, 512},           {1, 1, PELK_OK, 8},
        {100, 3, PELK_OK, 68},          {2048, 1, PELK_OK, 4096},
        {2049, 1, PELK_E_BAD_PARAM, 0}, {5, 0, PELK_E_BAD_PARAM, 0},
    };
    NetProbe w;
    w.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceLogicId = 2;
        l.devIpAddr = {Ip("127.0.0.40")};
    });
    ASSERT_EQ(pelk::NetworkManager::GetInstance(2).InitRdmaHandle(2, w.GetLayout().devIpAddr[0],
                                                                  false, false),
              PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(pelk::NetworkManager::GetInstance(2).GetRaResourceInfo(info), PELK_OK);
    void *handle = info.nicSocketMap[w.GetLayout().devIpAddr[0]].nicRdmaHandle;
    for (const Case &c : cases) {
        ASSERT_EQ(pelk::SetEsMaxPsTable(c.tables), PELK_OK);
        core_testing::SetEsStreamNum(c.streams);
        uint32_t qpNum = 0;
        // Before each case the depth is preset to 7. A refused call must leave it at 7, which is
        // why the check below expects 7 when the result is not PELK_OK. qpNum returned here is
        // passed back to the getter.
        ASSERT_EQ(pelk::OrlaRaSetQpDepth(handle, 7, qpNum), PELK_OK);
        EXPECT_EQ(w.NetWorkRdmaSetQpDepth(), c.ret) << c.tables << "/" << c.streams;
        uint32_t depth = 0;
        ASSERT_EQ(pelk::OrlaRaGetQpDepth(handle, depth, qpNum), PELK_OK);
        EXPECT_EQ(depth, c.ret == PELK_OK ? c.depth : 7u) << c.tables << "/" << c.streams;
    }
    // A depth that is already right is not set again.
    ASSERT_EQ(pelk::SetEsMaxPsTable(1), PELK_OK);
    core_testing::SetEsStreamNum(1);
    // This sets the depth for one table and one stream (8 in the case table). The recorder is made
    // only afterwards, so the repeat call is the only one observed.
    ASSERT_EQ(w.NetWorkRdmaSetQpDepth(), PELK_OK);
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(w.NetWorkRdmaSetQpDepth(), PELK_OK);
    EXPECT_TRUE(rec.Calls({"OrlaRaSetQpDepth"}).empty());
    // No socket for the own address.
    NetProbe other;
    other.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceLogicId = 2;
        l.devIpAddr = {Ip("127.0.0.41")};
    });
    EXPECT_EQ(other.NetWorkRdmaSetQpDepth(), PELK_E_BAD_PARAM);
}

// A worker with device 0, a single rank on its own address and interServer false returns PELK_OK
// from the white-list start without any WhiteListAdd call.
TEST_F(NetResources, WorkerWithDeviceAndRoceOffAddsNoWhiteListEntries) {
    NetProbe w;
    w.EditNetState([&](pelk::PelkImplNetState &l) { l.isWorker = 1; });
    w.EditLayout([&](pelk::PelkImplLayout &l) {
        l.devicePhyId = 0;
        l.deviceLogicId = 0;
        l.devIpAddr = {Ip("127.0.0.42")};
        l.rankInfoList = {Rank(0, 0, "127.0.0.2", "127.0.0.42", "s0")};
        l.interServer = false;
    });
    infra_testing::NetCallRecorder rec;
    EXPECT_EQ(w.InitVoxWhlistAdd(), PELK_OK);
    EXPECT_TRUE(rec.Calls({"WhiteListAdd"}).empty());
}

// ---- device contexts ----

class DeviceContexts : public NetResources {
protected:
    // Every test in this group runs with host 127.0.0.2. That address is also the key used in
    // phyIdNicInfoMap below.
    void SetUp() override {
        NetResources::SetUp();
        impl_.EditLayout([&](pelk::PelkImplLayout &l) { l.hostIp = Ip("127.0.0.2"); });
    }
    // One probe shared by the body of each test in this group, already carrying the host address.
    NetProbe impl_;
};

// Even with a device entry under its host, a worker's SetDevice and ResetDevice both succeed
// without creating any context.
TEST_F(DeviceContexts, AWorkerStartsNoThreadAndMakesNoContext) {
    impl_.EditNetState([&](pelk::PelkImplNetState &l) { l.isWorker = 1; });
    impl_.EditLayout(
        [&](pelk::PelkImplLayout &l) { l.phyIdNicInfoMap["127.0.0.2"][1] = Ip("10.0.0.2"); });
    EXPECT_EQ(impl_.SetDevice(true), PELK_OK);
    EXPECT_EQ(impl_.ResetDevice(), PELK_OK);
    EXPECT_EQ(runtime_testing::ContextCounters().created, 0);
}

// With no entry for its host, SetDevice adds an empty map under the host's key and creates no
// context.
TEST_F(DeviceContexts, HostWithoutDevicesGetsAnEmptyEntry) {
    EXPECT_EQ(impl_.SetDevice(true), PELK_OK);
    EXPECT_EQ(impl_.GetLayout().phyIdNicInfoMap.count("127.0.0.2"), 1u);
    EXPECT_TRUE(impl_.GetLayout().phyIdNicInfoMap["127.0.0.2"].empty());
    EXPECT_EQ(runtime_testing::ContextCounters().created, 0);
}

// Devices are inserted as 3 then 1, yet contexts are created for 1 then 3. The current context of
// the calling thread must be unchanged afterwards.
TEST_F(DeviceContexts, OneContextPerDeviceInIdOrderAndTheCallersContextStays) {
    impl_.EditLayout([&](pelk::PelkImplLayout &l) {
        l.phyIdNicInfoMap["127.0.0.2"][3] = Ip("10.0.0.4");
        l.phyIdNicInfoMap["127.0.0.2"][1] = Ip("10.0.0.2");
    });
    OrlaContext mine = nullptr;
    ASSERT_EQ(orlaCtxCreate(&mine, 0, 0), PELK_OK);
    ASSERT_EQ(orlaCtxSetCurrent(mine), PELK_OK);
    // Cleared after the test's own context is created, so that creation is not counted among
    // SetDevice's calls.
    runtime_testing::ClearCalls();
    EXPECT_EQ(impl_.SetDevice(true), PELK_OK);
    std::vector<std::string> creates;
    for (const auto &call : runtime_testing::Calls()) {
        // rfind with position 0 matches only calls that begin with "orlaCtxCreate".
        if (call.rfind("orlaCtxCreate", 0) == 0) {
            creates.push_back(call);
        }
    }
    EXPECT_EQ(creates, (std::vector<std::string>{"orlaCtxCreate(0,1)", "orlaCtxCreate(0,3)"}));
    std::unordered_map<uint32_t, void *> contexts = impl_.GetDeviceContexts();
    EXPECT_EQ(contexts.size(), 2u);
    EXPECT_NE(contexts[1], nullptr);
    EXPECT_NE(contexts[3], nullptr);
    OrlaContext now = nullptr;
    ASSERT_EQ(orlaCtxGetCurrent(&now), PELK_OK);
    EXPECT_EQ(now, mine);
    EXPECT_EQ(orlaCtxDestroy(mine), PELK_OK);
}

TEST_F(DeviceContexts, AFailureOnTheContextThreadReachesTheCaller) {
    impl_.EditLayout([&](pelk::PelkImplLayout &l) {
        l.phyIdNicInfoMap["127.0.0.2"][1] = Ip("10.0.0.2");
        l.phyIdNicInfoMap["127.0.0.2"][2] = Ip("10.0.0.3");
    });
    // The injected fault on orlaCtxCreate must come back as SetDevice's own result.
    runtime_testing::FailCall("orlaCtxCreate", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(impl_.SetDevice(true), PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(runtime_testing::ContextCounters().created, 0);  // no later device was handled
}

// Here SetDevice(false) takes its devices from the rank list for this host. Rank 1 has device -1
// and rank 3 sits on another host, so only devices 1 and 2 get a context.
TEST_F(DeviceContexts, ResetDestroysTheContextsOfThisHostsRanks) {
    impl_.EditLayout([&](pelk::PelkImplLayout &l) {
        l.rankInfoList = {
            Rank(0, 1, "127.0.0.2", "10.0.0.2", "s0"), Rank(1, -1, "127.0.0.2", "127.0.0.2", "s0"),
            Rank(2, 2, "127.0.0.2", "10.0.0.3", "s0"), Rank(3, 4, "127.0.0.3", "10.1.0.5", "s1")};
    });
    ASSERT_EQ(impl_.SetDevice(false), PELK_OK);
    EXPECT_EQ(runtime_testing::ContextCounters().liveContexts, 2);
    EXPECT_EQ(runtime_testing::ContextCounters(1).setDeviceCalls, 1);
    EXPECT_EQ(runtime_testing::ContextCounters(2).setDeviceCalls, 1);
    ASSERT_EQ(impl_.ResetDevice(), PELK_OK);
    EXPECT_EQ(runtime_testing::ContextCounters().liveContexts, 0);
    // Reset calls the device reset once for each of the two devices and sets their context entries
    // to null.
    EXPECT_EQ(runtime_testing::ContextCounters().resetCalls, 2);
    std::unordered_map<uint32_t, void *> contexts = impl_.GetDeviceContexts();
    EXPECT_EQ(contexts[1], nullptr);
    EXPECT_EQ(contexts[2], nullptr);
}

// ---- memory regions and shared receive queues ----

class MemoryRegions : public NetResources {
protected:
    // A heterogeneous communicator in RDMA mode whose RA instance made the RDMA handle.
    void MakeHeterog(NetProbe &impl, const std::string &nic) {
        // Sets up a heterogeneous communicator on device 4 with one NIC address, and makes
        // NetworkManager instance 4's RDMA handle for that address. Each test passes its own
        // address.
        impl.EditLayout([&](pelk::PelkImplLayout &l) {
            l.isHeterogComm = true;
            l.deviceLogicId = 4;
            l.devicePhyId = 4;
            l.devIpAddr = {Ip(nic)};
        });
        ASSERT_EQ(pelk::NetworkManager::GetInstance(4).InitRdmaHandle(
                      4, impl.GetLayout().devIpAddr[0], false, false),
                  PELK_OK);
    }
};

TEST_F(MemoryRegions, RegistrationByCommunicatorKind) {
    NetProbe device;
    // A probe that is not heterogeneous refuses both registration calls with PELK_E_UNSUPPORTED.
    EXPECT_EQ(device.RegisterMemory(&device, 8), PELK_E_UNSUPPORTED);
    EXPECT_EQ(device.UnregisterMemory(&device), PELK_E_UNSUPPORTED);
    NetProbe heterog;
    MakeHeterog(heterog, "127.0.0.50");
    // Tests count regions relative to `before`, because regions registered elsewhere may already
    // exist.
    const size_t before = infra_testing::RegisteredRegions();
    std::vector<char> buf(4096);
    EXPECT_EQ(heterog.RegisterMemory(buf.data(), buf.size()),
              PELK_OK);  // RDMA handle not usable yet
    EXPECT_EQ(infra_testing::RegisteredRegions(), before);
    // The flag is set by hand, so MrManagerInit finds a handle it may use. Only after that does
    // registration add a region.
    heterog.EditNetState([&](pelk::PelkImplNetState &l) { l.isPsRdmaHandleInit = true; });
    ASSERT_EQ(heterog.MrManagerInit(), PELK_OK);
    EXPECT_EQ(heterog.RegisterMemory(buf.data(), buf.size()), PELK_OK);
    EXPECT_EQ(infra_testing::RegisteredRegions(), before + 1);
    EXPECT_EQ(heterog.UnregisterMemory(buf.data()), PELK_OK);
    EXPECT_EQ(infra_testing::RegisteredRegions(), before);
}

TEST_F(MemoryRegions, OneBoundManagerKeepsItsRegistrationsAndDeInitEndsRegistration) {
    NetProbe impl;
    MakeHeterog(impl, "127.0.0.51");
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.isPsRdmaHandleInit = true; });
    const size_t before = infra_testing::RegisteredRegions();
    ASSERT_EQ(impl.MrManagerInit(), PELK_OK);
    const pelk::MrManager *bound = impl.GetMrManager();
    std::vector<char> buf(4096);
    ASSERT_EQ(impl.RegisterMemory(buf.data(), buf.size()), PELK_OK);
    // A second start (the CPU prepare runs it again) keeps the bound manager.
    ASSERT_EQ(impl.MrManagerInit(), PELK_OK);
    EXPECT_EQ(impl.GetMrManager(), bound);
    EXPECT_EQ(infra_testing::RegisteredRegions(), before + 1);
    EXPECT_EQ(impl.UnregisterMemory(buf.data()), PELK_OK);
    ASSERT_EQ(impl.RegisterMemory(buf.data(), buf.size()), PELK_OK);
    // De-initialised: its registrations are dropped and registration answers an error.
    ASSERT_EQ(impl.MrManagerDeInit(), PELK_OK);
    // After DeInit the manager pointer is null and the region count returns to `before`. Both
    // calls then answer PELK_E_NOT_READY until MrManagerInit runs again.
    EXPECT_EQ(impl.GetMrManager(), nullptr);
    EXPECT_EQ(infra_testing::RegisteredRegions(), before);
    EXPECT_EQ(impl.RegisterMemory(buf.data(), buf.size()), PELK_E_NOT_READY);
    EXPECT_EQ(impl.UnregisterMemory(buf.data()), PELK_E_NOT_READY);
    // And it can be started again.
    ASSERT_EQ(impl.MrManagerInit(), PELK_OK);
    EXPECT_EQ(impl.RegisterMemory(buf.data(), buf.size()), PELK_OK);
}

TEST_F(MemoryRegions, NothingIsBoundInTcpModeOrOnAPlainDeviceCommunicator) {
    NetProbe impl;
    MakeHeterog(impl, "127.0.0.52");
    // In TCP mode both starts return PELK_OK but set neither flag.
    pelk::SetTcpMode(true);
    EXPECT_EQ(impl.MrManagerInit(), PELK_OK);
    EXPECT_FALSE(impl.GetNetState().mrManagerInit);
    EXPECT_EQ(impl.CreateSrq(), PELK_OK);
    EXPECT_FALSE(impl.GetNetState().srqCreated);
    // TCP mode is turned off again before the plain-device case.
    pelk::SetTcpMode(false);
    NetProbe device;
    device.EditLayout([&](pelk::PelkImplLayout &l) { l.isHeterogComm = false; });
    EXPECT_EQ(device.MrManagerInit(), PELK_OK);
    EXPECT_FALSE(device.GetNetState().mrManagerInit);
}

// Swaps one RA entry of the platform's loader for a stand-in for the life of the object.
template <typename Fn>
class RaEntrySwap {
public:
    // Keeps a reference to the loader's entry and its old value. Replacing the entry in the
    // constructor and restoring it in the destructor puts the entry back when the scope ends, even
    // if an ASSERT leaves early. Copying is deleted so the entry is restored only once.
    RaEntrySwap(Fn &entry, Fn replacement) : entry_(entry), saved_(entry) { entry_ = replacement; }
    ~RaEntrySwap() { entry_ = saved_; }
    RaEntrySwap(const RaEntrySwap &) = delete;
    RaEntrySwap &operator=(const RaEntrySwap &) = delete;

private:
    Fn &entry_;
    Fn saved_;
};

using CreateSrqFn = PelkResult (*)(void *, pelk::SrqInfoDef &);
using PostSrqRecvFn = PelkResult (*)(void *, const pelk::SrqInfoDef &, uint32_t);
// Filled from the loader after DlRaFunctionInit, so the replacements can forward to the real
// entries.
CreateSrqFn g_realCreateSrq = nullptr;
PostSrqRecvFn g_realPostSrqRecv = nullptr;
// Decremented on each creation attempt.
int g_createsLeft = 0;  // creations that still succeed

PelkResult CreateSrqThenFail(void *h, pelk::SrqInfoDef &srq) {
    // The post-decrement tests the old value. With 1 left, the first call sees 1 > 0 and reaches
    // the real entry (counter now 0); the second sees 0 and returns PELK_E_NO_MEMORY.
    return g_createsLeft-- > 0 ? g_realCreateSrq(h, srq) : PELK_E_NO_MEMORY;
}

// Every receive post fails with PELK_E_NET.
PelkResult PostSrqRecvFails(void *, const pelk::SrqInfoDef &, uint32_t) {
    return PELK_E_NET;
}

// A start that fails half way destroys the queues it made: the start-up flag is still
// clear, so the teardown would never get to them.
TEST_F(MemoryRegions, ASharedReceiveQueueStartThatFailsClosesWhatItOpened) {
    pelk::DlRaFunction &ra = pelk::DlRaFunction::GetInstance();
    // The loader is initialised before its entries are read and saved.
    ASSERT_EQ(ra.DlRaFunctionInit(), PELK_OK);
    g_realCreateSrq = ra.dlRaCreateSrq;
    g_realPostSrqRecv = ra.dlRaPostSrqRecv;
    struct Case {
        const char *what;
        int createsLeft;
        bool postFails;
        PelkResult code;
        size_t created;  // queues made before the failure
    };
    // With 1 left, the first queue is made and the second fails, so one queue is destroyed. With
    // 0, the first fails and there is nothing to destroy. With 2 and a failing post, both queues
    // exist and both are destroyed.
    const Case cases[] = {
        {"second queue", 1, false, PELK_E_NO_MEMORY, 1},
        {"first queue", 0, false, PELK_E_NO_MEMORY, 0},
        {"receive requests", 2, true, PELK_E_NET, 2},
    };
    const char *nics[] = {"127.0.0.54", "127.0.0.55", "127.0.0.56"};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case &c = cases[i];
        NetProbe impl;
        MakeHeterog(impl, nics[i]);
        g_createsLeft = c.createsLeft;
        // The creation swap lives for the whole iteration, so the retry below also goes through
        // CreateSrqThenFail. The post swap is scoped to the failing start only, so the retry posts
        // through the real entry.
        RaEntrySwap<CreateSrqFn> create(ra.dlRaCreateSrq, CreateSrqThenFail);
        infra_testing::NetCallRecorder rec;
        {
            RaEntrySwap<PostSrqRecvFn> post(ra.dlRaPostSrqRecv,
                                            c.postFails ? PostSrqRecvFails : g_realPostSrqRecv);
            EXPECT_EQ(impl.CreateSrq(), c.code) << c.what;
        }
        // After the failure the flag stays clear and every queue handle is zeroed.
        EXPECT_FALSE(impl.GetNetState().srqCreated) << c.what;
        EXPECT_EQ(rec.Calls({"orlaRaDestroySrq"}).size(), c.created) << c.what;
        for (const pelk::SrqInfoDef &srq : impl.GetTransportResources().srqInfo) {
            EXPECT_EQ(srq.srqHandle, 0u) << c.what;
        }
        // Nothing is left to close, and the next start makes both queues afresh.
        g_createsLeft = 2;
        ASSERT_EQ(impl.CreateSrq(), PELK_OK) << c.what;
        ASSERT_EQ(impl.DestroySrq(), PELK_OK) << c.what;
        // The destroy count is cumulative: the failed start's destroys plus the two made by
        // DestroySrq.
        EXPECT_EQ(rec.Calls({"orlaRaDestroySrq"}).size(), c.created + 2) << c.what;
    }
}

// Calls that name the communicator's first NIC address answer 1 when it has none,
// instead of leaving the library with an exception.
TEST_F(MemoryRegions, AnEmptyAddressListIsAnError) {
    NetProbe impl;
    MakeHeterog(impl, "127.0.0.57");
    // The address list is emptied only after MakeHeterog made the handle, so each later call
    // reaches its address lookup with nothing to read.
    impl.EditLayout([&](pelk::PelkImplLayout &l) { l.devIpAddr.clear(); });
    log_testing::LogCapture capture;
    EXPECT_EQ(impl.CreateSrq(), PELK_E_BAD_PARAM);
    EXPECT_TRUE(
        capture.Contains("[CreateSrq]errNo[0x0000000005000001] the communicator has no "
                         "NIC address"));
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.isPsRdmaHandleInit = true; });
    EXPECT_EQ(impl.MrManagerInit(), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.InitHeterogRecvExecutor(), PELK_E_BAD_PARAM);
    // srqCreated is forced true so that DestroySrq goes past its "never made" shortcut to the
    // address lookup.
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.srqCreated = true; });
    EXPECT_EQ(impl.DestroySrq(), PELK_E_BAD_PARAM);
    impl.EditNetState([&](pelk::PelkImplNetState &l) { l.srqCreated = false; });
}

TEST_F(MemoryRegions, SharedReceiveQueuesAreMadeOnceAndDestroyed) {
    NetProbe impl;
    MakeHeterog(impl, "127.0.0.53");
    // Destroying queues that were never made returns PELK_OK at once.
    EXPECT_EQ(impl.DestroySrq(), PELK_OK);  // never made: nothing to do
    infra_testing::NetCallRecorder rec;
    ASSERT_EQ(impl.CreateSrq(), PELK_OK);
    EXPECT_TRUE(impl.GetNetState().srqCreated);
    EXPECT_EQ(rec.Calls({"orlaRaCreateSrq"}),
              (std::vector<std::string>{"orlaRaCreateSrq(16383,48)", "orlaRaCreateSrq(16383,49)"}));
    // A second start while the flag is set makes no further queue.
    EXPECT_EQ(impl.CreateSrq(), PELK_OK);
    EXPECT_EQ(rec.Calls({"orlaRaCreateSrq"}).size(), 2u);
    ASSERT_EQ(impl.DestroySrq(), PELK_OK);
    EXPECT_FALSE(impl.GetNetState().srqCreated);
    // Destroy clears each queue's fields: depth back to 0 and the event set to 0xFFFFFFFF.
    EXPECT_EQ(impl.GetTransportResources().srqInfo[0].depth, 0u);
    EXPECT_EQ(impl.GetTransportResources().srqInfo[1].srqEvent, 0xFFFFFFFFu);

    // A chip named VexaB (platform word 0) makes no queues.
    runtime_testing::VirtualDevice dev;
    dev.phyId = 4;
    dev.chipName = "VexaB-200";
    // Entries are indexed by physical id, so entry 4 is the device MakeHeterog gave the probe. Its
    // chip name is the one CreateSrq checks.
    std::vector<runtime_testing::VirtualDevice> devs(5);
    for (uint32_t i = 0; i < 5; ++i) {
        devs[i].phyId = i;
    }
    devs[4] = dev;
    runtime_testing::SetDevices(devs);
    rec.Clear();
    EXPECT_EQ(impl.CreateSrq(), PELK_OK);
    EXPECT_FALSE(impl.GetNetState().srqCreated);
    EXPECT_TRUE(rec.Calls({"orlaRaCreateSrq"}).empty());
}

}  // namespace
}  // namespace resources_net_test
