// The client/server start-up between processes: four ranks on simulated servers
// (servers with ids 7 and 300 on ranks 0 and 2, one per server; workers on ranks 1 and
// 3) start on both roads, answer the status queries and end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "kernels_testing/cs_init_testing.h"
#include "pelk/pelk_cs_init_param.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"

namespace pelk_cs_init_multiproc_test {
namespace {

using namespace pelk;

// Exit codes: the step of a rank that failed.
enum Step : int {
    STEP_BAD_ROLES = 10,
    STEP_INIT = 11,
    STEP_STATUS = 12,
    STEP_PS_MAP = 13,
    STEP_FINALIZE = 14,
    STEP_WORLD = 15,
    STEP_BLOCK = 16,
    STEP_QUERY = 17,
};

constexpr int kRanks = 4;

// `servers` simulated servers of 4 / servers ranks each.
struct Job {
    Job(const pelk_test::PortBlock &ports, int servers)
        : base(ports.Port(1)),
          table(es_fixture::RankTable(servers, kRanks / servers, base)),
          roles(es_fixture::RoleTable(kRanks / servers, base, {{7, 0}, {300, 2}},
                                      {{0, 1}, {0, 3}})) {}
    int base;
    std::string table;
    std::string roles;
};

TEST(CsInitAcrossProcesses, UninitialisedRoadOnEveryRank) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const Job job(ports, 2);
    auto results =
        pelk_test::RunRanksAsProcesses(kRanks, {{"PELK_CONNECT_TIMEOUT", "20"}}, [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            // A role table whose servers carry no id is refused, and nothing stays.
            const std::string bad =
                "{\"server_list\": [{\"ip\": \"127.0.0.2\", \"port\": 1}], \"worker_list\": []}";
            PelkCommBase *comm = nullptr;
            if (PelkInitCsComm(job.table.c_str(), me, bad.c_str(), 0, &comm) != PELK_E_BAD_PARAM ||
                comm != nullptr || RimoGetCtxKivInfo().pRpcComm != nullptr) {
                return static_cast<int>(STEP_BAD_ROLES);
            }
            if (PelkInitCsComm(job.table.c_str(), me, job.roles.c_str(), 0, &comm) != PELK_OK ||
                comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            bool status = true;
            if (RimoRpcGetInitStatus(status) != PELK_OK || status || RimoIsRpcComm(nullptr)) {
                return static_cast<int>(STEP_STATUS);
            }
            std::map<uint32_t, uint32_t> psMap;
            if (comm->GetPsMap(psMap) != PELK_OK ||
                psMap != std::map<uint32_t, uint32_t>{{7, 0}, {300, 2}}) {
                return static_cast<int>(STEP_PS_MAP);
            }
            if (PelkFinalizeCsComm(comm) != PELK_OK || RimoGetCtxKivInfo().pRpcComm != nullptr ||
                infra_testing::OpenListeners() != 0) {
                return static_cast<int>(STEP_FINALIZE);
            }
            return 0;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The world of RimoInit's RPC kind spans two simulated servers: its host-rank workers
// run over TCP and start without an RDMA queue depth to set.
TEST(CsInitAcrossProcesses, InitialisedRoadRunsTheKernelOnEveryRank) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const Job job(ports, 2);
    auto results = pelk_test::RunRanksAsProcesses(
        kRanks,
        {{"PELK_CONNECT_TIMEOUT", "20"},
         {"PELK_ENTRY_LOG_ENABLE", "1"},
         {"PELK_PROTOCOL_TYPE", "TCP"}},
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            const std::string identify = std::to_string(rank);
            if (RimoInitByString(job.table.c_str(), identify.c_str(), PELK_WORKMODE_RPC) !=
                PELK_OK) {
                return static_cast<int>(STEP_WORLD);
            }
            PelkCommBase *comm = reinterpret_cast<PelkCommBase *>(0x1);
            if (PelkInitCsComm(job.table.c_str(), me, job.roles.c_str(), 0, &comm) != PELK_OK ||
                comm != reinterpret_cast<PelkCommBase *>(0x1)) {
                return static_cast<int>(STEP_INIT);
            }
            KytoCsInitParam block;
            if (kernels_testing::CsInitRuns() != 1 || !kernels_testing::LastCsInitBlock(block) ||
                block.psNum != 2 || block.psRankId[0] != 0 || block.psRankId[1] != 2 ||
                block.rankId != me || block.enableEntryLog != 1 || block.devicePidAddr == 0 ||
                job.table != block.rankTableText) {
                return static_cast<int>(STEP_BLOCK);
            }
            bool status = false;
            uint32_t value = 99;
            uint32_t size = 0;
            if (RimoRpcGetInitStatus(status) != PELK_OK || !status || !RimoIsRpcComm(nullptr) ||
                RimoRpcGetRankId(nullptr, &value) != PELK_OK || value != me ||
                RimoRpcGetRankSize(nullptr, &size) != PELK_OK || size != kRanks) {
                return static_cast<int>(STEP_QUERY);
            }
            RimoDestroy();
            if (infra_testing::OpenListeners() != 0) {
                return static_cast<int>(STEP_FINALIZE);
            }
            return 0;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace pelk_cs_init_multiproc_test
