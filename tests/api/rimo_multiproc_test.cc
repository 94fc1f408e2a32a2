// The management API between processes: CPU-kind groups and discovery through a master
// address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/master_info.h"
#include "core/pelk_comm.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"
#include "infra_testing/net_testing.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace rimo_multiproc_test {
namespace {

using namespace pelk;

using pelk_test::TempDir;

// Returns the whole file as one string. A file that cannot be opened gives an empty string, which
// the newline check in the discovery test then rejects.
std::string ReadAll(const std::string &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit codes: which step of a rank failed.
enum Step : int {
    // A rank's function returns one of these as its process exit code, so a failure names the step
    // that broke. 0 means the rank finished.
    STEP_INIT = 10,
    STEP_CREATE = 11,
    STEP_DESTROY = 12,
    STEP_WAIT = 13,
    STEP_RECREATE = 14,
    STEP_QUERY = 15,
    STEP_BROADCAST = 16,
};

// Four processes of the CPU kind from one rank table: group {3, 1} on ranks 1 and 3 (the
// others are no members and get 6) runs a broadcast; then a broadcast blocked on a
// withholding peer holds the group while it is destroyed, and the destruction breaks it
// off; then the group is created again and broadcasts again.

// World barrier of the CPU world: a one-byte broadcast from rank 0.
PelkResult WorldBarrier() {
    // The one-byte broadcast from rank 0 returns only once all ranks joined it. Its prepare result
    // short-circuits, so RimoBcastByOS runs only after a successful prepare.
    uint8_t token = 1;
    RimoOpDesc op{};
    op.opType = RIMO_OP_TYPE_BROADCAST;
    // Copying at most LEN-1 bytes into the value-initialised op keeps the final zero, so the name
    // stays terminated.
    std::strncpy(op.coll.group, "pelk_world_group", RIMO_GROUP_NAME_LEN - 1);
    op.coll.inputAddr = &token;
    op.coll.count = 1;
    op.coll.dataType = PELK_DATA_TYPE_UINT8;
    op.coll.root = 0;
    void *request = nullptr;
    const PelkResult ret = RimoPrepareStart(&op, &request);
    return ret != PELK_OK ? ret : RimoBcastByOS(&token, 1, PELK_DATA_TYPE_UINT8, 0, nullptr, 0);
}

// Prepares and runs a broadcast of `bytes` from group rank 0 of "g"; true when every
// byte arrived.
bool GroupBroadcast(uint32_t groupRank, size_t bytes, uint8_t seed) {
    // Non-roots start from 0xEE so a missed copy shows. The root writes seed + i*7 truncated to a
    // byte; with seed 11 that gives 11, 18, 25, and so on, wrapping past 255.
    std::vector<uint8_t> buf(bytes, 0xEE);
    if (groupRank == 0) {
        for (size_t i = 0; i < bytes; ++i) {
            buf[i] = static_cast<uint8_t>(seed + i * 7);
        }
    }
    RimoOpDesc op{};
    op.opType = RIMO_OP_TYPE_BROADCAST;
    std::strncpy(op.coll.group, "g", RIMO_GROUP_NAME_LEN - 1);
    op.coll.inputAddr = buf.data();
    op.coll.count = bytes;
    op.coll.dataType = PELK_DATA_TYPE_UINT8;
    op.coll.root = 0;
    void *request = nullptr;
    // Either a failed prepare or a failed broadcast counts as not arriving.
    if (RimoPrepareStart(&op, &request) != PELK_OK ||
        RimoBcastByOS(buf.data(), bytes, PELK_DATA_TYPE_UINT8, 0, "g", 0) != PELK_OK) {
        return false;
    }
    for (size_t i = 0; i < bytes; ++i) {
        if (buf[i] != static_cast<uint8_t>(seed + i * 7)) {
            return false;
        }
    }
    return true;
}

TEST(CpuGroupsAcrossProcesses, BroadcastDestroyWhileBlockedAndCreateAgain) {
    pelk_test::PortBlock ports;
    // Two servers of two ranks, CPU-kind table, using the first port of a fresh block. The four
    // ranks run as processes with a 20-second connect timeout and a 60-second limit.
    const std::string table = api_fixture::RankTable(2, 2, true, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        4, {{"PELK_CONNECT_TIMEOUT", "20"}},
        [&](int rank) {
            if (RimoInitByRankTable(table.c_str(), static_cast<uint32_t>(rank)) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            // The members are listed as {3, 1}, yet the query below expects group rank 0 for world
            // rank 1 and 1 for world rank 3.
            const uint32_t members[] = {3, 1};
            const bool member = rank == 1 || rank == 3;
            // Non-members must get PELK_E_MISSING rather than a group.
            const PelkResult created = RimoCreateGroup("g", 2, members);
            if (created != (member ? PELK_OK : PELK_E_MISSING)) {
                return static_cast<int>(STEP_CREATE);
            }
            // 99 marks an unfilled answer, so a query that writes nothing fails the check.
            uint32_t groupRank = 99;
            if (member && (GetGroupRankInfo("g", RANK_INFO_GROUP_RANK, 0, groupRank) != PELK_OK ||
                           groupRank != (rank == 1 ? 0u : 1u))) {
                return static_cast<int>(STEP_QUERY);
            }
            // (1 << 20) + 3 = 1048579 bytes, seeded with 11.
            if (member && !GroupBroadcast(groupRank, (1 << 20) + 3, 11)) {
                return static_cast<int>(STEP_BROADCAST);
            }
            if (rank == 3) {
                // Rank 1 (the root) withholds: this broadcast waits until the group's
                // destruction breaks it off.
                std::vector<uint8_t> buf(4096);
                // Shared with the helper thread; atomics let the main thread read them safely
                // while the broadcast may still be running.
                std::atomic<PelkResult> blocked{PELK_OK};
                std::atomic<bool> returned{false};
                std::thread operation([&] {
                    blocked =
                        RimoBcastByOS(buf.data(), buf.size(), PELK_DATA_TYPE_UINT8, 0, "g", 0);
                    returned = true;
                });
                // If the broadcast has already returned after 200 ms, it never blocked, and the
                // destruction would prove nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const bool returnedEarly = returned.load();
                const auto start = std::chrono::steady_clock::now();
                const PelkResult destroyed = RimoDestroyGroup("g");
                operation.join();
                const auto took = std::chrono::steady_clock::now() - start;
                // The destruction must succeed, must break the pending broadcast off with an
                // error, and must finish within 10 seconds.
                if (returnedEarly || destroyed != PELK_OK || blocked.load() == PELK_OK ||
                    took > std::chrono::seconds(10)) {
                    return static_cast<int>(STEP_DESTROY);
                }
            }
            // All four ranks meet here, so rank 1 destroys its group only after rank 3's
            // destruction is done.
            if (WorldBarrier() != PELK_OK) {
                return static_cast<int>(STEP_WAIT);
            }
            std::shared_ptr<PelkCommBase> comm;
            // Rank 3 already destroyed its handle above, so after this both members must find no
            // communicator for "g".
            if (rank == 1 && RimoDestroyGroup("g") != PELK_OK) {
                return static_cast<int>(STEP_DESTROY);
            }
            if (member && DravoGetCommByGroup("g", comm) != PELK_E_MISSING) {
                return static_cast<int>(STEP_DESTROY);
            }
            // The group is created again from the same members, and a 4095-byte broadcast seeded
            // with 29 reuses the group rank found earlier.
            if (member && (RimoCreateGroup("g", 2, members) != PELK_OK ||
                           DravoGetCommByGroup("g", comm) != PELK_OK || comm == nullptr ||
                           !GroupBroadcast(groupRank, 4095, 29))) {
                return static_cast<int>(STEP_RECREATE);
            }
            // All four ranks meet again, so no member destroys "g" while the other still
            // broadcasts on it.
            if (WorldBarrier() != PELK_OK) {
                return static_cast<int>(STEP_WAIT);
            }
            if (member && RimoDestroyGroup("g") != PELK_OK) {
                return static_cast<int>(STEP_RECREATE);
            }
            RimoDestroy();
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The environment of the processes of one simulated server that find their rank table
// through the master at `masterIp`: it is their host address.
pelk_test::ChildEnv DiscoveryEnv(const std::string &masterIp, const char *connectTimeout) {
    return {{"PELK_HOST_IP", masterIp}, {"PELK_CONNECT_TIMEOUT", connectTimeout}};
}

// Makes `device` the current device and sets the master with the given port. It then writes the
// generated identify on the first line and the rank table text after it. Setup and generation
// failures return STEP_INIT and STEP_CREATE.
int DiscoverAndWrite(int device, const std::string &masterIp, uint16_t port,
                     const std::string &file) {
    runtime_testing::SetDefaultCurrentDevice(device);
    if (SetMasterInfo(masterIp, std::to_string(port), "0", "4", "") != PELK_OK) {
        return STEP_INIT;
    }
    std::string text;
    std::string identify;
    if (RimoGenerteRanktable(text, identify) != PELK_OK) {
        return STEP_CREATE;
    }
    std::ofstream out(file);
    out << identify << "\n" << text;
    return 0;
}

TEST(DiscoveryAcrossProcesses, OneServerDistinctRanksAndByteIdenticalTables) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_api_");
    const std::string master = pelk_test::ServerAddress(0);
    // Devices are handed out out of order, so the identities can only match if they come from each
    // process's device.
    const int devices[] = {3, 1, 0, 2};
    auto results = pelk_test::RunRanksAsProcesses(
        4, DiscoveryEnv(master, "20"),
        [&](int i) { return DiscoverAndWrite(devices[i], master, ports.Port(1), dir.File(i)); },
        std::chrono::seconds(40));
    ASSERT_TRUE(pelk_test::AllSucceeded(results));
    std::set<std::string> identities;
    std::string table;
    for (int i = 0; i < 4; ++i) {
        const std::string content = ReadAll(dir.File(i));
        // The first newline separates the identify from the table text, which may hold further
        // newlines.
        const size_t nl = content.find('\n');
        ASSERT_NE(nl, std::string::npos);
        const std::string identify = content.substr(0, nl);
        EXPECT_EQ(identify, std::to_string(devices[i]));
        identities.insert(identify);
        const std::string text = content.substr(nl + 1);
        if (i == 0) {
            table = text;
        }
        // Every process must receive a table byte-identical to process 0's.
        EXPECT_EQ(text, table) << "process " << i;
    }
    EXPECT_EQ(identities.size(), 4u);
}

TEST(DiscoveryAcrossProcesses, InitByMasterInfoMakesTheDeviceWorld) {
    pelk_test::PortBlock ports;
    const std::string master = pelk_test::ServerAddress(0);
    const std::string port = std::to_string(ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        4, DiscoveryEnv(master, "20"),
        [&](int rank) {
            // Only the first process keeps its discovery objects (inter-server retry on).
            if (rank == 0) {
                // Set before init, so only process 0 keeps its discovery objects.
                setenv("PELK_INTER_SERVER_RETRY_ENABLE", "1", 1);
            }
            runtime_testing::SetDefaultCurrentDevice(rank);
            if (RimoInitByMasterInfo(master, port, "0", "4", "") != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            RimoInfoTag &ctx = RimoGetCtxKivInfo();
            if (ctx.pComm == nullptr || !ctx.isRimoInit ||
                ctx.params.rank != static_cast<uint32_t>(rank) || ctx.rankTable.rankNum != 4 ||
                ctx.rankTable.serverNum != 1) {
                return static_cast<int>(STEP_QUERY);
            }
            const bool kept = rank == 0;
            // Process 0 must hold exactly one agent and one server entry, the server flag, four
            // server connections and an agent connection. The others must hold none of these.
            if (ctx.topoDetectAgentMap.size() != (kept ? 1u : 0u) ||
                ctx.topoDetectServerMap.size() != (kept ? 1u : 0u) ||
                ctx.params.isTopoDetectServer != kept ||
                ctx.params.topoDetectServerConnections.size() != (kept ? 4u : 0u) ||
                (ctx.params.topoDetectAgentConnection != nullptr) != kept) {
                return static_cast<int>(STEP_WAIT);
            }
            RimoDestroy();
            return 0;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(DiscoveryAcrossProcesses, AMasterThatNeverAppearsIsABoundedFailure) {
    pelk_test::PortBlock ports;
    const std::string master = pelk_test::ServerAddress(0);
    auto results = pelk_test::RunRanksAsProcesses(
        1, DiscoveryEnv(master, "1"),
        [&](int) {
            // This process is not the master's device, so nobody serves.
            runtime_testing::SetDefaultCurrentDevice(1);
            log_testing::LogCapture capture;
            infra_testing::NetCallRecorder rec;
            const auto start = std::chrono::steady_clock::now();
            const PelkResult ret =
                RimoInitByMasterInfo(master, std::to_string(ports.Port(1)), "0", "2", "");
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // The failed discovery released the net layer it had opened.
            EXPECT_EQ(rec.Calls({"PelkNetInit("}).size(), 1u);
            EXPECT_EQ(rec.Calls({"PelkNetDeInit("}).size(), 1u);
            // The failure must be PELK_E_INNER within 5 seconds. Return values 1, 2 and 3 tell
            // which check failed.
            if (ret != PELK_E_INNER || elapsed > std::chrono::seconds(5)) {
                return 1;
            }
            if (!capture.Contains("[Init][CommMasterInfo]setup topo detect error") ||
                !capture.Contains("errNo[0x0000000005000004]") ||
                !capture.Contains("load rankTable error.")) {
                return 2;
            }
            // A failed discovery must leave no agent entry behind.
            return RimoGetCtxKivInfo().topoDetectAgentMap.empty() ? 0 : 3;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rimo_multiproc_test
