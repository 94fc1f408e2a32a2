// The per-tag transport map and link building, with the ends of every link as
// implementation objects of this process on two simulated servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_shm_event.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "net_probe.h"
#include "runtime_testing/runtime_control.h"

namespace link_map_test {
namespace {

using comm_net_test::NetProbe;
using comm_net_test::Node;
using Clock = std::chrono::steady_clock;
using pelk::PelkIpAddress;
using pelk::RoleTableNodeInfoTag;

// Every build and lookup below uses this tag, except the two-tag test, which also uses kTag + 1.
// The expected log lines spell it out as linkTag[7], so changing kTag means changing those strings
// too.
constexpr int32_t kTag = 7;

// Each test creates its ranks through MakeRank, which also records their role-table nodes in
// nodes_. A rank must therefore exist before nodes_[rank] is handed to another rank's
// BuildTransport; otherwise operator[] silently inserts a default node.
class LinkMap : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the external settings and runtime state that an earlier test may have left
        // behind.
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
        // The link time-out bounds how long a build waits for a peer that never completes; one
        // test lowers it to 2.
        core_testing::SetLinkTimeOut(3);
        // TCP is the default here; the RDMA tests switch it off after SetUp has run.
        pelk::SetTcpMode(true);
    }
    void TearDown() override {
        // The hook lambdas capture locals of the test body by reference. Clearing the hook here
        // keeps any later build from calling into a finished test's frame.
        infra_testing::ClearLinkBuildHook();
        core_testing::ResetExternalInput();
    }

    // Rank `rank` on server `server` with NIC address `ip` and port `port`.
    std::unique_ptr<NetProbe> MakeRank(uint32_t rank, const std::string &server,
                                       const std::string &ip, uint16_t port, uint32_t isWorker) {
        auto p = std::make_unique<NetProbe>();
        // The same address serves as both the device NIC and the host address, so each rank has a
        // single address.
        p->EditLayout([&](pelk::PelkImplLayout &l) {
            l.userRank = rank;
            l.realUserRank = rank;
            l.serverId = server;
            l.devIpAddr = {PelkIpAddress(ip)};
            l.hostIp = PelkIpAddress(ip);
        });
        p->EditNetState([&](pelk::PelkImplNetState &l) { l.isWorker = isWorker; });
        // The node carries `port` as both port and peerPort. The shared-memory test overwrites
        // peerPort afterwards, and a second MakeRank for the same rank replaces the entry.
        nodes_[rank] = Node(rank, server, ip, port, port);
        return p;
    }

    // Checks that `a` and `b` reached each other over the link of kTag.
    void Exchange(NetProbe &a, uint32_t rankA, NetProbe &b, uint32_t rankB) {
        auto la = a.GetTransport(kTag, rankB);
        auto lb = b.GetTransport(kTag, rankA);
        ASSERT_NE(la, nullptr);
        ASSERT_NE(lb, nullptr);
        // The text names the sender, so a link wired to the wrong peer shows up as a mismatched
        // string.
        const std::string msg = "from " + std::to_string(rankA);
        ASSERT_EQ(la->Send(1, msg.data(), msg.size()), PELK_OK);
        // Recv fills a caller-sized buffer, so the buffer is pre-sized to the expected length.
        std::string got(msg.size(), '\0');
        ASSERT_EQ(lb->Recv(1, &got[0], got.size()), PELK_OK);
        EXPECT_EQ(got, msg);
    }

    // The tests here draw their ports from this block via Port(n), using indices 1 to 11.
    pelk_test::PortBlock block_{32};
    std::map<uint32_t, RoleTableNodeInfoTag> nodes_;
};

TEST_F(LinkMap, SixteenRequestsForOnePeerMakeOneBuildAndTheMapStaysFree) {
    auto ps = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    auto w = MakeRank(1, "s1", pelk_test::ServerAddress(1), block_.Port(2), 1);
    std::mutex m;
    std::map<std::string, int> builds;
    std::atomic<bool> slowBuildRunning{false};
    // The hook runs on the builder threads, so the per-direction build counts are kept under the
    // mutex.
    infra_testing::SetLinkBuildHook([&](const infra_testing::LinkBuildInfo &i) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++builds[std::to_string(i.localRank) + "->" + std::to_string(i.remoteRank)];
        }
        // Only rank 0's build is slowed, to 400 ms, so the main thread can inspect rank 0's map
        // while that build is still inside the hook.
        if (i.localRank == 0) {
            slowBuildRunning.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        return PELK_OK;
    });
    // The -1 start value makes a thread that never stores its result fail the PELK_OK check below.
    std::vector<PelkResult> results(16, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back(
            [&, i] { results[i] = ps->BuildTransport(block_.Port(1), 0, kTag, {nodes_[1]}); });
    }
    // The peer builds its own end concurrently, since both ends must meet for either build to
    // finish.
    std::thread peer(
        [&] { EXPECT_EQ(w->BuildTransport(block_.Port(2), 0, kTag, {nodes_[0]}), PELK_OK); });
    // Spin until the slow build is inside the hook, so the reads below happen during the build and
    // not before or after it.
    while (!slowBuildRunning.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // While the build waits, the map's lock is free: a reader gets through at once.
    const auto start = Clock::now();
    std::map<uint32_t, bool> links;
    EXPECT_TRUE(ps->GetTagLinks(kTag, links));
    // The tag is already known to the map, yet no link to rank 1 is returned while its build is
    // unfinished.
    EXPECT_EQ(ps->GetTransport(kTag, 1), nullptr);
    // The build sleeps for 400 ms, so a reader blocked behind it would take far longer than this
    // 100 ms bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    for (auto &t : threads) {
        t.join();
    }
    peer.join();
    for (PelkResult r : results) {
        EXPECT_EQ(r, PELK_OK);
    }
    // Sixteen concurrent requests produce exactly one build per direction, and all sixteen callers
    // still received PELK_OK.
    EXPECT_EQ(builds["0->1"], 1);
    EXPECT_EQ(builds["1->0"], 1);
    Exchange(*ps, 0, *w, 1);
    Exchange(*w, 1, *ps, 0);
}

TEST_F(LinkMap, ThirdOfFivePeersFailsThenARetryBuildsIt) {
    // A shorter time-out than the fixture's 3 keeps the failing round brief.
    core_testing::SetLinkTimeOut(2);
    auto center = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    std::vector<std::unique_ptr<NetProbe>> peers;
    for (uint32_t r = 1; r <= 5; ++r) {
        // All five peers sit on server s1, each with its own loop-back address (10 + r in the last
        // byte) and port Port(1 + r).
        peers.push_back(
            MakeRank(r, "s1", "127.0.0." + std::to_string(10 + r), block_.Port(1 + r), 1));
    }
    // The center gets the peers in rank order; the checks below expect it to stop at the failing
    // third.
    std::vector<RoleTableNodeInfoTag> list;
    for (uint32_t r = 1; r <= 5; ++r) {
        list.push_back(nodes_[r]);
    }
    // The atomic is needed because the hook reads this flag on builder threads while the main
    // thread clears it between the two rounds.
    std::atomic<bool> failThird{true};
    infra_testing::SetLinkBuildHook([&](const infra_testing::LinkBuildInfo &i) {
        // Only the center's side toward rank 3 is made to fail; rank 3's own side passes the hook.
        return (failThird.load() && i.localRank == 0 && i.remoteRank == 3) ? PELK_E_LINK_SETUP
                                                                           : PELK_OK;
    });
    log_testing::LogCapture logs;
    PelkResult centerRet = PELK_OK;
    {
        std::vector<std::thread> t;
        t.emplace_back([&] { centerRet = center->BuildTransport(block_.Port(1), 0, kTag, list); });
        // Only peers 1 to 3 take part in the first round; 4 and 5 build only in the retry.
        for (uint32_t r = 1; r <= 3; ++r) {
            t.emplace_back([&, r] {
                const PelkResult ret =
                    peers[r - 1]->BuildTransport(block_.Port(1 + r), 0, kTag, {nodes_[0]});
                EXPECT_EQ(ret, r == 3 ? PELK_E_LINK_SETUP : PELK_OK) << r;
            });
        }
        for (auto &x : t) {
            x.join();
        }
    }
    EXPECT_EQ(centerRet, PELK_E_LINK_SETUP);
    std::map<uint32_t, bool> links;
    ASSERT_TRUE(center->GetTagLinks(kTag, links));
    // A failed build leaves no entry; 4 and 5 were not tried.
    EXPECT_EQ(links, (std::map<uint32_t, bool>{{1, true}, {2, true}}));
    // Each attempted peer leaves exactly one ExceptionTransportInfo line. The two built links
    // report one linkState value and the failed link another.
    EXPECT_EQ(
        logs.Count("[ExceptionTransportInfo]localRank[0], remoteRank[1], linkTag[7], linkState[2]"),
        1u);
    EXPECT_EQ(
        logs.Count("[ExceptionTransportInfo]localRank[0], remoteRank[2], linkTag[7], linkState[2]"),
        1u);
    EXPECT_EQ(
        logs.Count("[ExceptionTransportInfo]localRank[0], remoteRank[3], linkTag[7], linkState[3]"),
        1u);
    // A total of three lines for rank 0 confirms that nothing was logged for peers 4 and 5.
    EXPECT_EQ(logs.Count("[ExceptionTransportInfo]localRank[0]"), 3u);

    // The retry builds the third, then the fourth and fifth; the first two are kept.
    failThird.store(false);
    {
        std::vector<std::thread> t;
        // The retry passes the full list, but peers 1 and 2 run no build this time. The call can
        // therefore only succeed if their existing links are kept rather than rebuilt.
        t.emplace_back(
            [&] { EXPECT_EQ(center->BuildTransport(block_.Port(1), 0, kTag, list), PELK_OK); });
        for (uint32_t r = 3; r <= 5; ++r) {
            t.emplace_back([&, r] {
                EXPECT_EQ(peers[r - 1]->BuildTransport(block_.Port(1 + r), 0, kTag, {nodes_[0]}),
                          PELK_OK)
                    << r;
            });
        }
        for (auto &x : t) {
            x.join();
        }
    }
    // Exchanging with all five shows that the kept links and the new ones all carry data.
    for (uint32_t r = 1; r <= 5; ++r) {
        Exchange(*center, 0, *peers[r - 1], r);
    }
}

// A default entry left in the map by a lookup must not be taken for a finished link, nor stop the
// build from running.
TEST_F(LinkMap, AnEntryALookupInsertedDoesNotBlockTheBuild) {
    auto ps = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    auto w = MakeRank(1, "s1", pelk_test::ServerAddress(1), block_.Port(2), 1);
    ps->AddEmptyLinkEntry(kTag, 1);  // a reader looked the peer up
    std::thread peer(
        [&] { EXPECT_EQ(w->BuildTransport(block_.Port(2), 0, kTag, {nodes_[0]}), PELK_OK); });
    EXPECT_EQ(ps->BuildTransport(block_.Port(1), 0, kTag, {nodes_[1]}), PELK_OK);
    peer.join();
    // Only the w-to-ps direction is exchanged here.
    Exchange(*w, 1, *ps, 0);
}

TEST_F(LinkMap, PeersOnTheOwnServerGetSharedMemoryFirstAndScratchBuffers) {
    auto ps = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    auto local = MakeRank(1, "s0", pelk_test::ServerAddress(0), block_.Port(2), 1);
    auto remote = MakeRank(2, "s1", pelk_test::ServerAddress(1), block_.Port(3), 1);
    // The shared-memory ends meet by the two inner ports (the nodes' peer ports).
    nodes_[0].peerPort = block_.Port(10);
    nodes_[1].peerPort = block_.Port(11);
    // The recorder is created before any build so it captures each LinkReady call.
    infra_testing::NetCallRecorder rec;
    // Each side passes as its inner port the peerPort that the other side reads from its node:
    // Port(11) here, Port(10) for ps.
    std::thread a([&] {
        EXPECT_EQ(local->BuildTransport(block_.Port(2), block_.Port(11), kTag, {nodes_[0]}),
                  PELK_OK);
    });
    // As in the other TCP builds, the remote rank passes 0 as its inner port.
    std::thread b(
        [&] { EXPECT_EQ(remote->BuildTransport(block_.Port(3), 0, kTag, {nodes_[0]}), PELK_OK); });
    // The remote node comes first in the list; the own server's is built first anyway.
    EXPECT_EQ(ps->BuildTransport(block_.Port(1), block_.Port(10), kTag, {nodes_[2], nodes_[1]}),
              PELK_OK);
    a.join();
    b.join();
    std::vector<std::string> psReady;
    // Keeping only lines with ",0->" leaves ps's own events and drops the peers' "1->0" and "2->0"
    // lines.
    for (const auto &line : rec.Calls({"LinkReady"})) {
        if (line.find(",0->") != std::string::npos) {
            psReady.push_back(line);
        }
    }
    // Rank 2 is listed first, yet the shared-memory link to rank 1 becomes ready before the TCP
    // link to rank 2.
    EXPECT_EQ(psReady, (std::vector<std::string>{"LinkReady(TransportShmEvent,7,0->1)",
                                                 "LinkReady(TransportHeterogEventTcp,7,0->2)"}));
    Exchange(*ps, 0, *local, 1);
    Exchange(*remote, 2, *ps, 0);
    // The shared-memory link exposes SHM_SCRATCH_NUM scratch buffers, and the first one is
    // non-null.
    const std::vector<const void *> scratch = ps->GetScratchBuffers(kTag, 1);
    ASSERT_EQ(scratch.size(), pelk::TransportShmEvent::SHM_SCRATCH_NUM);
    EXPECT_NE(scratch[0], nullptr);
}

TEST_F(LinkMap, RdmaLinksRefusePeerPortsOutsideTheRangeAndLeaveNoEntry) {
    pelk::SetTcpMode(false);
    auto ps = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    auto w = MakeRank(1, "s1", pelk_test::ServerAddress(1), block_.Port(2), 1);
    // 1023 lies one below 1024, and 65536 one past the largest 16-bit port number.
    for (uint32_t bad : {1023u, 65536u}) {
        RoleTableNodeInfoTag node = nodes_[1];
        node.port = bad;
        // A new capture in each iteration means each count sees only that attempt's log.
        log_testing::LogCapture logs;
        EXPECT_EQ(ps->BuildTransport(block_.Port(1), 0, kTag, {node}), PELK_E_NET);
        EXPECT_EQ(logs.Count("[NetworkManager][HeterogStartListen] port error[" +
                             std::to_string(bad) + "]"),
                  1u);
        std::map<uint32_t, bool> links;
        // After a refused build the tag has no map at all, not just a missing peer.
        EXPECT_FALSE(ps->GetTagLinks(kTag, links));
    }
    // In range: an emulated RDMA link on each side.
    std::thread peer(
        [&] { EXPECT_EQ(w->BuildTransport(block_.Port(2), 0, kTag, {nodes_[0]}), PELK_OK); });
    EXPECT_EQ(ps->BuildTransport(block_.Port(1), 0, kTag, {nodes_[1]}), PELK_OK);
    peer.join();
    EXPECT_STREQ(ps->GetTransport(kTag, 1)->LinkClass(), "TransportRoce");
    Exchange(*ps, 0, *w, 1);
    // A successful RoCE link sets isRdmaLinkBuilt to 1.
    EXPECT_EQ(ps->GetTransportResources().isRdmaLinkBuilt, 1u);
}

TEST_F(LinkMap, TwoTagsBuildAtOnceWithoutSharingRecords) {
    pelk::SetTcpMode(false);
    auto ps = MakeRank(0, "s0", pelk_test::ServerAddress(0), block_.Port(1), 0);
    auto w = MakeRank(1, "s1", pelk_test::ServerAddress(1), block_.Port(2), 1);
    std::vector<std::thread> t;
    // The tag is captured by value, since the loop variable changes before the threads run.
    for (int32_t tag : {kTag, kTag + 1}) {
        t.emplace_back([&, tag] {
            EXPECT_EQ(ps->BuildTransport(block_.Port(1), 0, tag, {nodes_[1]}), PELK_OK);
        });
        t.emplace_back([&, tag] {
            EXPECT_EQ(w->BuildTransport(block_.Port(2), 0, tag, {nodes_[0]}), PELK_OK);
        });
    }
    for (auto &x : t) {
        x.join();
    }
    for (int32_t tag : {kTag, kTag + 1}) {
        // Each tag's link reports its own tag and remote rank 1, so the two concurrent builds kept
        // separate records.
        auto link = ps->GetTransport(tag, 1);
        ASSERT_NE(link, nullptr);
        std::string name;
        link->GetLinkTag(name);
        EXPECT_EQ(name, std::to_string(tag));
        EXPECT_EQ(link->RemoteRank(), 1u);
    }
}

}  // namespace
}  // namespace link_map_test
