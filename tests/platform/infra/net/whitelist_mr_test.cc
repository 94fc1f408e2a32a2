// The socket white list, enforced on accept, and the memory-region manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra/net/mr_manager.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "infra_testing/net_testing.h"

namespace whitelist_mr_test {
namespace {

using fabric_test::Ip;
using pelk::NetworkManager;
using Clock = std::chrono::steady_clock;

// Builds one white-list entry for `addr` that admits up to `limit` connections: 16 bytes of the
// address's binary form go into remoteIp, and every other field stays zero from the
// value-initialisation.
pelk::socket_wlist_info_t Entry(const std::string &addr, uint32_t limit) {
    pelk::socket_wlist_info_t e{};
    const pelk::PelkIpAddress ip = Ip(addr);
    std::memcpy(e.remoteIp, &ip.GetBinaryAddress(), 16);
    e.connLimit = limit;
    return e;
}

// The server's end (rank 0) waits at `server`; a client at `client` (rank `clientRank`)
// tries to build the link.  Answers the client's Init result; the server's link is
// given a short time-out and dropped.
PelkResult TryLink(const std::string &server, uint16_t serverPort, const std::string &client,
                   uint16_t clientPort, uint32_t clientRank, const std::string &tag) {
    // Index 0 is the server end and index 1 the client; both threads share these arrays and pick
    // their side by `me`.
    const std::string addrs[2] = {server, client};
    const uint16_t ports[2] = {serverPort, clientPort};
    const uint32_t ranks[2] = {0, clientRank};
    // Only the client thread (me == 1) writes this, and it is read once RunRanksAsThreads has
    // returned.
    PelkResult clientRet = PELK_OK;
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        // The server gets 1500 ms so a refused client does not keep it waiting long; the client
        // gets 5000 ms, which the refusal test measures against.
        auto link = fabric_test::MakeLink(
            fabric_test::Road::TCP,
            fabric_test::SpecFor(me, tag, addrs, ports, ranks, me == 0 ? 1500 : 5000));
        const PelkResult ret = link->Init();
        if (me == 1) {
            clientRet = ret;
            // One byte on tag 1 shows that the link carries data and did not just return OK from
            // Init; the server reads it only when its own Init succeeded.
            if (ret == PELK_OK) {
                const char c = 1;
                EXPECT_EQ(link->Send(1, &c, 1), PELK_OK);
            }
        } else if (ret == PELK_OK) {
            char c = 0;
            EXPECT_EQ(link->Recv(1, &c, 1), PELK_OK);
        }
        // Both ends call DeInit whatever Init returned, and its result is not checked.
        link->DeInit();
    });
    return clientRet;
}

TEST(WhiteList, RefusesPeersThatAreNotListedAndAdmitsListedOnes) {
    pelk_test::PortBlock block(8);
    const std::string server = pelk_test::ServerAddress(0);
    const uint16_t port = block.Port(1);
    // Each test uses its own argument (5, 6, 7) with a matching PsWorkerRaInit and
    // PsWorkerRaDeinit.
    NetworkManager &nm = NetworkManager::GetInstance(5);
    ASSERT_EQ(nm.PsWorkerRaInit(5, Ip(server), port, false, false, false), PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    // The white-list calls need the socket handle of the server's NIC address.
    void *socket = info.nicSocketMap[Ip(server)].nicSocketHandle;
    ASSERT_NE(socket, nullptr);

    // Before any entry every peer is admitted.
    EXPECT_EQ(TryLink(server, port, pelk_test::ServerAddress(2), block.Port(2), 1, "a"), PELK_OK);

    // Only ServerAddress(1) is listed; ServerAddress(2), admitted just above, is now left out.
    const auto entry = Entry(pelk_test::ServerAddress(1), pelk::WLIST_DEFAULT_CONN_LIMIT);
    ASSERT_EQ(pelk::orlaRaSocketWhiteListAdd(socket, &entry, 1), PELK_OK);
    // A handle the manager did not give out is refused with PELK_E_BAD_PARAM, and nothing is
    // added.
    EXPECT_EQ(pelk::orlaRaSocketWhiteListAdd(reinterpret_cast<void *>(0x77), &entry, 1),
              PELK_E_BAD_PARAM);

    EXPECT_EQ(TryLink(server, port, pelk_test::ServerAddress(1), block.Port(3), 2, "b"), PELK_OK);
    const auto start = Clock::now();
    // The same unlisted address as the first try is now refused with PELK_E_LINK_SETUP.
    EXPECT_EQ(TryLink(server, port, pelk_test::ServerAddress(2), block.Port(4), 3, "c"),
              PELK_E_LINK_SETUP);
    // Refused at once, not after the client's 5 s time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    // Exactly one refusal is counted on the server's port: the admitted tries "a" and "b" add
    // none.
    EXPECT_EQ(infra_testing::RefusedConnections(server, port), 1u);

    ASSERT_EQ(nm.PsWorkerRaDeinit(5, Ip(server), port), PELK_OK);
}

TEST(WhiteList, ConnectionLimitCountsLiveConnections) {
    pelk_test::PortBlock block(8);
    const std::string server = pelk_test::ServerAddress(0);
    const std::string client = pelk_test::ServerAddress(1);
    const uint16_t port = block.Port(1);
    NetworkManager &nm = NetworkManager::GetInstance(6);
    ASSERT_EQ(nm.PsWorkerRaInit(6, Ip(server), port, false, false, false), PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    // A limit of 1 lets the client's address hold only one live connection at a time.
    const auto entry = Entry(client, 1);
    ASSERT_EQ(
        pelk::orlaRaSocketWhiteListAdd(info.nicSocketMap[Ip(server)].nicSocketHandle, &entry, 1),
        PELK_OK);

    const std::string addrs[2] = {server, client};
    const uint16_t ports[2] = {port, block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto first = fabric_test::MakeLink(
            fabric_test::Road::TCP, fabric_test::SpecFor(me, "one", addrs, ports, ranks, 5000));
        // This first link takes the client address's single slot on the server.
        ASSERT_EQ(first->Init(), PELK_OK);
        // While the first connection lives, a second one from the same address is refused.
        auto second = fabric_test::MakeLink(
            fabric_test::Road::TCP, fabric_test::SpecFor(me, "two", addrs, ports, ranks, 1500));
        // Both ends expect PELK_E_LINK_SETUP, the server after its 1500 ms time-out.
        EXPECT_EQ(second->Init(), PELK_E_LINK_SETUP);
        second->DeInit();
        char c = 0;
        if (me == 1) {
            // The byte exchange shows that the first link still works after the second was
            // refused.
            ASSERT_EQ(first->Recv(1, &c, 1), PELK_OK);
        } else {
            ASSERT_EQ(first->Send(1, &c, 1), PELK_OK);
        }
        first->DeInit();
    });
    // Once it is gone the slot is free again.
    EXPECT_EQ(TryLink(server, port, client, block.Port(3), 1, "three"), PELK_OK);
    ASSERT_EQ(nm.PsWorkerRaDeinit(6, Ip(server), port), PELK_OK);
}

TEST(MrManagers, BindRegisterAndDropTheirRegistrations) {
    NetworkManager &nm = NetworkManager::GetInstance(7);
    ASSERT_EQ(nm.InitRdmaHandle(7, Ip(pelk_test::ServerAddress(3)), false, false), PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    void *rdma = info.nicSocketMap[Ip(pelk_test::ServerAddress(3))].nicRdmaHandle;
    // Later counts are checked against this value, so regions already registered by others do not
    // matter.
    const size_t regionsBefore = infra_testing::RegisteredRegions();

    std::vector<char> a(4096);
    std::vector<char> b(8192);
    uint32_t key = 0;
    auto mr = std::make_unique<pelk::MrManager>();
    // Registering before any Init answers PELK_E_NOT_READY.
    EXPECT_EQ(mr->RegGlobalMr(a.data(), a.size()), PELK_E_NOT_READY);
    EXPECT_EQ(mr->Init(nullptr), PELK_E_PTR);
    // A null handle gives PELK_E_PTR, while a non-null handle the manager does not know gives
    // PELK_E_BAD_PARAM.
    EXPECT_EQ(mr->Init(reinterpret_cast<void *>(0x99)), PELK_E_BAD_PARAM);
    ASSERT_EQ(mr->Init(rdma), PELK_OK);
    // A second Init on the same handle, with extra arguments, is accepted.
    EXPECT_EQ(mr->Init(rdma, 7, true), PELK_OK);
    ASSERT_EQ(mr->RegGlobalMr(a.data(), a.size()), PELK_OK);
    // GetKey registers all of b and returns a nonzero key; together with a, that is the two
    // regions checked below.
    ASSERT_EQ(mr->GetKey(b.data(), b.size(), key), PELK_OK);
    EXPECT_NE(key, 0u);
    // A range inside b, which is already registered, is refused and adds no region.
    EXPECT_EQ(mr->GetKey(b.data() + 16, 64, key), PELK_E_BAD_PARAM);  // overlaps
    EXPECT_EQ(infra_testing::RegisteredRegions(), regionsBefore + 2);
    ASSERT_EQ(mr->ReleaseKey(b.data(), b.size()), PELK_OK);
    // Releasing the same range a second time answers PELK_E_MISSING.
    EXPECT_EQ(mr->ReleaseKey(b.data(), b.size()), PELK_E_MISSING);
    EXPECT_EQ(mr->DeInit(reinterpret_cast<void *>(0x99)), PELK_E_BAD_PARAM);
    ASSERT_EQ(mr->DeInit(rdma), PELK_OK);
    EXPECT_EQ(infra_testing::RegisteredRegions(), regionsBefore);
    // After DeInit the manager is back in its not-ready state until it is given a handle again.
    EXPECT_EQ(mr->RegGlobalMr(a.data(), a.size()), PELK_E_NOT_READY);

    ASSERT_EQ(mr->Init(rdma), PELK_OK);
    ASSERT_EQ(mr->RegGlobalMr(a.data(), a.size()), PELK_OK);
    // Region a is still registered here, and only the destructor releases it.
    mr.reset();  // the destructor drops what is left
    EXPECT_EQ(infra_testing::RegisteredRegions(), regionsBefore);
}

}  // namespace
}  // namespace whitelist_mr_test
