// The management API between processes: CPU-kind groups and discovery through a master
// address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "core/master_info.h"
#include "core/pelk_comm.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace {

using namespace pelk;

using pelk_test::TempDir;

std::string ReadAll(const std::string &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit codes: which step of a rank failed.
enum Step : int {
    STEP_INIT = 10,
    STEP_CREATE = 11,
    STEP_DESTROY = 12,
    STEP_WAIT = 13,
    STEP_RECREATE = 14,
    STEP_QUERY = 15,
};

// Four processes of the CPU kind from one rank table: group {3, 1} on ranks 1 and 3 (the
// others are no members and get 6), destroyed while another thread of the process holds
// a reference, then created again.
//
// Follow-up: once the CPU communicator's collectives exist, the members also run a
// broadcast on the group before destroying it, and the held reference becomes a
// broadcast blocked on a withholding peer that the destruction breaks off.
TEST(CpuGroupsAcrossProcesses, CreateDestroyWhileHeldAndCreateAgain) {
    const std::string table = api_fixture::RankTable(1, 4, true);
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            if (RimoInitByRankTable(table.c_str(), static_cast<uint32_t>(rank)) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const uint32_t members[] = {3, 1};
            const bool member = rank == 1 || rank == 3;
            const PelkResult created = RimoCreateGroup("g", 2, members);
            if (created != (member ? PELK_OK : PELK_E_MISSING)) {
                return static_cast<int>(STEP_CREATE);
            }
            if (!member) {
                return 0;
            }
            uint32_t groupRank = 99;
            if (GetGroupRankInfo("g", RANK_INFO_GROUP_RANK, 0, groupRank) != PELK_OK ||
                groupRank != (rank == 1 ? 0u : 1u)) {
                return static_cast<int>(STEP_QUERY);
            }
            // A running operation holds the group until it sees the destruction begin.
            if (RimoGroupRef("g") != PELK_OK) {
                return static_cast<int>(STEP_DESTROY);
            }
            std::atomic<bool> released{false};
            std::thread operation([&released] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (QueryDestroyFlag("g") != PELK_E_RETRY &&
                       std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                released = true;
                (void)RimoGroupUnref("g");
            });
            const PelkResult destroyed = RimoDestroyGroup("g");
            const bool waited = released.load();
            operation.join();
            if (destroyed != PELK_OK) {
                return static_cast<int>(STEP_DESTROY);
            }
            if (!waited) {
                return static_cast<int>(STEP_WAIT);
            }
            std::shared_ptr<PelkCommBase> comm;
            if (DravoGetCommByGroup("g", comm) != PELK_E_MISSING) {
                return static_cast<int>(STEP_DESTROY);
            }
            if (RimoCreateGroup("g", 2, members) != PELK_OK ||
                DravoGetCommByGroup("g", comm) != PELK_OK || comm == nullptr ||
                RimoDestroyGroup("g") != PELK_OK) {
                return static_cast<int>(STEP_RECREATE);
            }
            RimoDestroy();
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// Four processes of one simulated server find their rank table through the master.
struct DiscoveryRun {
    std::vector<pelk_test::ProcResult> results;
};

int DiscoverAndWrite(int index, int device, const std::string &masterIp, uint16_t port,
                     const std::string &file) {
    setenv("PELK_HOST_IP", masterIp.c_str(), 1);
    setenv("PELK_CONNECT_TIMEOUT", "20", 1);
    runtime_testing::SetDefaultCurrentDevice(device);
    (void)index;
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
    const int devices[] = {3, 1, 0, 2};
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int i) { return DiscoverAndWrite(i, devices[i], master, ports.Port(1), dir.File(i)); },
        std::chrono::seconds(40));
    ASSERT_TRUE(pelk_test::AllSucceeded(results));
    std::set<std::string> identities;
    std::string table;
    for (int i = 0; i < 4; ++i) {
        const std::string content = ReadAll(dir.File(i));
        const size_t nl = content.find('\n');
        ASSERT_NE(nl, std::string::npos);
        const std::string identify = content.substr(0, nl);
        EXPECT_EQ(identify, std::to_string(devices[i]));
        identities.insert(identify);
        const std::string text = content.substr(nl + 1);
        if (i == 0) {
            table = text;
        }
        EXPECT_EQ(text, table) << "process " << i;
    }
    EXPECT_EQ(identities.size(), 4u);
}

TEST(DiscoveryAcrossProcesses, InitByMasterInfoMakesTheDeviceWorld) {
    pelk_test::PortBlock ports;
    const std::string master = pelk_test::ServerAddress(0);
    const std::string port = std::to_string(ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            setenv("PELK_HOST_IP", master.c_str(), 1);
            setenv("PELK_CONNECT_TIMEOUT", "20", 1);
            // Only the first process keeps its discovery objects (inter-server retry on).
            if (rank == 0) {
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
        1,
        [&](int) {
            // This process is not the master's device, so nobody serves.
            setenv("PELK_HOST_IP", master.c_str(), 1);
            setenv("PELK_CONNECT_TIMEOUT", "1", 1);
            runtime_testing::SetDefaultCurrentDevice(1);
            log_testing::LogCapture capture;
            const auto start = std::chrono::steady_clock::now();
            const PelkResult ret =
                RimoInitByMasterInfo(master, std::to_string(ports.Port(1)), "0", "2", "");
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (ret != PELK_E_INNER || elapsed > std::chrono::seconds(5)) {
                return 1;
            }
            if (!capture.Contains("[Init][CommMasterInfo]setup topo detect error") ||
                !capture.Contains("errNo[0x0000000005000004]") ||
                !capture.Contains("load rankTable error.")) {
                return 2;
            }
            return RimoGetCtxKivInfo().topoDetectAgentMap.empty() ? 0 : 3;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
