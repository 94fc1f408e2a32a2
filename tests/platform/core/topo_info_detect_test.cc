// Discovery through a master address between processes: one server, distinct ranks,
// identical cluster descriptions, and bounded failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/master_info.h"
#include "core/topo_info_detect.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"
#include "runtime_testing/runtime_control.h"

namespace topo_info_detect_test {
namespace {

using pelk::PelkIpAddress;
using pelk::TopoInfoDetect;

// Exit codes of a discovery child.
constexpr int EXIT_SETUP = 10;
constexpr int EXIT_SERVER = 11;
constexpr int EXIT_AGENT_NET = 12;
// `RunParticipant` turns the agent's PELK_E_BAD_PARAM into this code and PELK_E_NET into
// `EXIT_AGENT_NET`, so a refused agent can be told from a network failure.
constexpr int EXIT_AGENT_REFUSED = 13;
constexpr int EXIT_AGENT_OTHER = 14;
constexpr int EXIT_QUERY = 15;
constexpr int EXIT_COMPLETE = 16;

using pelk_test::TempDir;

// `snprintf` cuts the texts to the fixed array sizes and always terminates them. Fields not set
// here stay zero.
PelkRootHandleDef MakeRoot(const std::string &masterIp, uint16_t port,
                           const std::string &identifier = "pelk_world_group") {
    PelkRootHandleDef root{};
    std::snprintf(root.ip, sizeof(root.ip), "%s", masterIp.c_str());
    root.port = port;
    root.nicDeploy = 1;
    std::snprintf(root.identifier, sizeof(root.identifier), "%s", identifier.c_str());
    return root;
}

// `device` becomes the process's current device, which decides its rank on a host. `startDelayMs`
// postpones the start to order arrivals, and `identifier` names the job the agent announces.
struct Participant {
    std::string localIp;
    int device = 0;
    bool runsServer = false;
    std::string identifier = "pelk_world_group";
    int startDelayMs = 0;
};

// Holds the fields in the order `RunParticipant` writes them.
struct Outcome {
    uint32_t rank = 0;
    uint32_t serverNum = 0;
    uint32_t rankNum = 0;
    std::string text;
};

// Runs one process's part of a discovery and writes its rank, counts and rank-table text.
int RunParticipant(const Participant &p, const std::string &masterIp, uint16_t port,
                   uint32_t rankSize, const std::string &outFile) {
    runtime_testing::SetDefaultCurrentDevice(p.device);
    if (p.startDelayMs > 0) {
        usleep(static_cast<useconds_t>(p.startDelayMs) * 1000);
    }
    // Master information is stored before any setup; the last test expects server setup without it
    // to answer PELK_E_NOT_READY.
    if (pelk::SetMasterInfo(masterIp, std::to_string(port), "0", std::to_string(rankSize), "") !=
        PELK_OK) {
        return EXIT_SETUP;
    }
    const PelkRootHandleDef root = MakeRoot(masterIp, port, p.identifier);
    // Only the participant with `runsServer` hosts the server, and it then joins as an ordinary
    // agent like the others.
    TopoInfoDetect server;
    TopoInfoDetect agent;
    if (p.runsServer && server.SetupServerByMasterInfo(PelkIpAddress(p.localIp), port, root) != 0) {
        return EXIT_SERVER;
    }
    const PelkResult ret = agent.SetupAgentByMasterInfo(PelkIpAddress(p.localIp), root);
    if (ret == PELK_E_NET) {
        return EXIT_AGENT_NET;
    }
    if (ret == PELK_E_BAD_PARAM) {
        return EXIT_AGENT_REFUSED;
    }
    if (ret != PELK_OK) {
        return EXIT_AGENT_OTHER;
    }
    pelk::tagRankTable table;
    uint32_t rank = 0;
    std::string text;
    if (agent.GetCluterInfo(table) != PELK_OK || agent.GetRankId(rank) != PELK_OK ||
        agent.TransformRankTableStr(table, text) != PELK_OK) {
        return EXIT_QUERY;
    }
    // Called after the queries, so each process has read its results before completion is awaited.
    if (agent.WaitComplete(root) != PELK_OK) {
        return EXIT_COMPLETE;
    }
    // The file is written only on full success, so a missing or short file makes `ReadOutcome`
    // fail.
    std::ofstream out(outFile);
    out << rank << "\n" << table.serverNum << "\n" << table.rankNum << "\n" << text;
    return 0;
}

bool ReadOutcome(const std::string &file, Outcome &o) {
    std::ifstream in(file);
    if (!(in >> o.rank >> o.serverNum >> o.rankNum)) {
        return false;
    }
    // Skips the newline after `rankNum`, so the text starts with its first real character and
    // compares equal across processes.
    in.ignore(1);
    std::stringstream rest;
    rest << in.rdbuf();
    o.text = rest.str();
    return true;
}

// Each participant runs in its own process. Child i overwrites PELK_CONNECT_TIMEOUT with the given
// seconds and writes to `dir.File(i)`. The harness gives up after 30 seconds.
std::vector<pelk_test::ProcResult> RunDiscovery(const std::vector<Participant> &parts,
                                                const std::string &masterIp, uint16_t port,
                                                uint32_t rankSize, const TempDir &dir,
                                                const char *timeoutSeconds) {
    return pelk_test::RunRanksAsProcesses(
        static_cast<int>(parts.size()),
        [&](int i) {
            setenv("PELK_CONNECT_TIMEOUT", timeoutSeconds, 1);
            return RunParticipant(parts[i], masterIp, port, rankSize, dir.File(i));
        },
        std::chrono::seconds(30));
}

TEST(TopoInfoDetect, FourProcessesFindOneServerDistinctRanksAndOneText) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    const std::string host = pelk_test::ServerAddress(0);
    std::vector<Participant> parts;
    // Started in an order unlike the rank order: ranks follow the devices.
    for (int device : {2, 0, 3, 1}) {
        // Only the device-0 process hosts the server.
        parts.push_back(Participant{host, device, device == 0});
    }
    // Rank size 4 matches the four participants, so the server can complete.
    auto results = RunDiscovery(parts, host, ports.Port(1), 4, dir, "20");
    ASSERT_TRUE(pelk_test::AllSucceeded(results));
    std::set<uint32_t> ranks;
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        Outcome o;
        ASSERT_TRUE(ReadOutcome(dir.File(static_cast<int>(i)), o));
        EXPECT_EQ(o.rank, static_cast<uint32_t>(parts[i].device));
        EXPECT_EQ(o.serverNum, 1u);
        EXPECT_EQ(o.rankNum, 4u);
        ranks.insert(o.rank);
        if (i == 0) {
            text = o.text;
        }
        EXPECT_EQ(o.text, text) << "process " << i;
    }
    EXPECT_EQ(ranks.size(), 4u);
    EXPECT_FALSE(text.empty());
}

TEST(TopoInfoDetect, RanksFollowHostAddressThenDevice) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    const std::string first = pelk_test::ServerAddress(0);
    const std::string second = pelk_test::ServerAddress(1);
    // The second server's processes start first; the master lives on the first server.
    std::vector<Participant> parts = {
        {second, 1, false}, {second, 0, false}, {first, 1, false}, {first, 0, true}};
    auto results = RunDiscovery(parts, first, ports.Port(1), 4, dir, "20");
    ASSERT_TRUE(pelk_test::AllSucceeded(results));
    // Ranks sort by host address, then device: first/0 → 0, first/1 → 1, second/0 → 2, second/1 →
    // 3. Read in process order, that gives 3, 2, 1, 0.
    const uint32_t expected[] = {3, 2, 1, 0};
    for (int i = 0; i < 4; ++i) {
        Outcome o;
        ASSERT_TRUE(ReadOutcome(dir.File(i), o));
        EXPECT_EQ(o.rank, expected[i]) << "process " << i;
        EXPECT_EQ(o.serverNum, 2u);
    }
}

TEST(TopoInfoDetect, MasterThatNeverAppearsFailsWithinTheTimeOut) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    std::vector<Participant> parts = {{pelk_test::ServerAddress(0), 0, false}};
    const auto start = std::chrono::steady_clock::now();
    // No participant runs a server and the timeout is 1 second, so the agent must fail with a
    // network error well within 5 seconds.
    auto results = RunDiscovery(parts, pelk_test::ServerAddress(0), ports.Port(1), 1, dir, "1");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].exitCode, EXIT_AGENT_NET);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(TopoInfoDetect, ServerAcceptsExactlyTheAnnouncedNumberOfAgents) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    const std::string host = pelk_test::ServerAddress(0);
    // The server's own agent goes first, the two others compete for the last place.
    std::vector<Participant> parts = {{host, 0, true},
                                      {host, 1, false, "pelk_world_group", 300},
                                      {host, 2, false, "pelk_world_group", 300}};
    // Rank size 2 with three participants. The server's agent starts at once and the two others
    // wait 300 ms, so exactly one of them gets the second place.
    auto results = RunDiscovery(parts, host, ports.Port(1), 2, dir, "2");
    int succeeded = 0;
    std::set<uint32_t> ranks;
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_FALSE(results[i].timedOut) << "process " << i;
        if (results[i].exitCode == 0) {
            ++succeeded;
            Outcome o;
            ASSERT_TRUE(ReadOutcome(dir.File(static_cast<int>(i)), o));
            EXPECT_EQ(o.rankNum, 2u);
            ranks.insert(o.rank);
        } else {
            // Too late: refused by the full server, or the socket was already closed.
            EXPECT_TRUE(results[i].exitCode == EXIT_AGENT_REFUSED ||
                        results[i].exitCode == EXIT_AGENT_NET)
                << "process " << i << " exit " << results[i].exitCode;
        }
    }
    EXPECT_EQ(succeeded, 2);
    // Whichever of the two latecomers wins, the ranks handed out are 0 and 1.
    EXPECT_EQ(ranks, (std::set<uint32_t>{0, 1}));
}

TEST(TopoInfoDetect, TooFewAgentsFailEveryProcessWithinTheTimeOut) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    const std::string host = pelk_test::ServerAddress(0);
    std::vector<Participant> parts = {{host, 0, true}, {host, 1, false}};
    const auto start = std::chrono::steady_clock::now();
    // Rank size 3 but only two participants, so the server never fills. Both fail with a network
    // error under the 1-second timeout instead of hanging until the harness limit.
    auto results = RunDiscovery(parts, host, ports.Port(1), 3, dir, "1");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const auto &r : results) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, EXIT_AGENT_NET);
    }
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST(TopoInfoDetect, AgentOfAnotherJobIsRefused) {
    pelk_test::PortBlock ports;
    TempDir dir("pelk_topo_");
    const std::string host = pelk_test::ServerAddress(0);
    // Arrives after 200 ms with another job's identifier, while the server still waits for its own
    // second agent.
    Participant stranger{host, 1, false, "another_group", 200};
    // The stranger arrives while the server still waits for the second agent of its job.
    std::vector<Participant> parts = {
        {host, 0, true}, stranger, {host, 2, false, "pelk_world_group", 1000}};
    auto results = RunDiscovery(parts, host, ports.Port(1), 2, dir, "5");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(results[1].exitCode, EXIT_AGENT_REFUSED);
    EXPECT_EQ(results[2].exitCode, 0);
}

// An agent that never ran setup answers PELK_E_NOT_READY to every query.
TEST(TopoInfoDetect, QueriesBeforeTheAgentRanAnswerNotReady) {
    TopoInfoDetect agent;
    pelk::tagRankTable table;
    uint32_t rank = 0;
    PelkSocketPortConfigDef config;
    const PelkRootHandleDef root = MakeRoot("127.0.0.2", 1);
    EXPECT_EQ(agent.GetCluterInfo(table), PELK_E_NOT_READY);
    EXPECT_EQ(agent.GetRankId(rank), PELK_E_NOT_READY);
    EXPECT_EQ(agent.WaitComplete(root), PELK_E_NOT_READY);
    EXPECT_EQ(agent.GetAgentListenSocket(config), PELK_E_NOT_READY);
}

TEST(TopoInfoDetect, ServerNeedsMasterInformation) {
    TopoInfoDetect server;
    // Nothing in this process stored master information, so server setup is expected to refuse
    // with PELK_E_NOT_READY.
    EXPECT_EQ(server.SetupServerByMasterInfo(PelkIpAddress("127.0.0.2"), 20000,
                                             MakeRoot("127.0.0.2", 20000)),
              PELK_E_NOT_READY);
}

}  // namespace
}  // namespace topo_info_detect_test
