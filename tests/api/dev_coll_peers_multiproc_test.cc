// The exported collectives between processes where a rank's view of the others matters:
// graph-mode queries and send/receive on groups that are not the world, the all-to-all
// reports on a real group, and a collective that one rank refuses while the others run
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_group.h"
#include "core_testing/core_api_testing.h"
#include "core_testing/profiler_testing.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "pelk/rimo_mgmt_api.h"

namespace dev_coll_peers_multiproc_test {
namespace {

using namespace pelk;

const auto I32 = PELK_DATA_TYPE_INT32;
const auto SUM = PELK_REDUCE_OP_SUM;

using api_fixture::HandleOf;

std::vector<int32_t> Ints(uint32_t rank, size_t n, int32_t seed) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<int32_t>(rank * 1000 + i) * seed;
    }
    return v;
}

uint64_t LastReportCount() {
    const auto reports = core_testing::HostApiReports();
    return reports.empty() ? ~0ULL : reports.back().count;
}

// On groups {1, 3} and {0, 2, 3} of a world of four: the graph-mode queries answer the
// rank inside the group, graph-mode send and receive record that rank, and the
// all-to-all reports count what this rank sends by its group rank.
int GroupViews(uint32_t me) {
    struct Group {
        const char *name;
        std::vector<uint32_t> members;
    };
    const Group groups[] = {{"g13", {1, 3}}, {"g023", {0, 2, 3}}};
    for (const Group &g : groups) {
        uint32_t groupRank = 0xFFFFFFFFU;
        for (uint32_t i = 0; i < g.members.size(); ++i) {
            if (g.members[i] == me) {
                groupRank = i;
            }
        }
        const bool member = groupRank != 0xFFFFFFFFU;
        STEP(RimoCreateGroup(g.name, static_cast<uint32_t>(g.members.size()), g.members.data()) ==
                 (member ? PELK_OK : PELK_E_MISSING),
             20);
        if (!member) {
            continue;
        }
        const int64_t h = HandleOf(g.name);
        uint32_t v = 0xFFFFFFFFU;
        STEP(h != 0 && PelkCommGraphGetRankId(h, &v) == PELK_OK && v == groupRank, 21);
        STEP(PelkCommGraphGetRankSize(h, &v) == PELK_OK && v == g.members.size(), 22);
    }
    // Graph-mode send and receive on {1, 3}: group rank 0 (world 1) sends to group rank 1
    // (world 3).
    if (me == 1 || me == 3) {
        const int64_t h = HandleOf("g13");
        const uint32_t groupRank = me == 1 ? 0 : 1;
        auto buf = me == 1 ? Ints(1, 500, 3) : std::vector<int32_t>(500, 0);
        const PelkResult ret =
            me == 1 ? PelkCommGraphSend("gs_ok", buf.data(), 500, I32, 1, 4, h, nullptr)
                    : PelkCommGraphReceive("gs_ok", buf.data(), 500, I32, 0, 4, h, nullptr);
        STEP(ret == PELK_OK && buf == Ints(1, 500, 3), 23);
        // A call that fails leaves its records: they carry the rank inside the group.
        core_testing::ArmFault(me == 1 ? "pelkComm::send" : "pelkComm::receive", PELK_E_RETRY);
        const PelkResult failed =
            me == 1 ? PelkCommGraphSend("gs_fail", buf.data(), 500, I32, 1, 5, h, nullptr)
                    : PelkCommGraphReceive("gs_fail", buf.data(), 500, I32, 0, 5, h, nullptr);
        STEP(failed == PELK_E_RETRY, 24);
        RankConsistentcyRecord r;
        STEP(RankConsistentcyChecker::GetInstance(255).GetOpPara("gs_fail", r) &&
                 r.selfRank == groupRank && r.root == 1 - groupRank && r.srTag == 5,
             25);
        core_testing::GroupRankView gr;
        STEP(core_testing::GetGroupRankRecord("g13", gr) && gr.rankId == groupRank &&
                 gr.rankSize == 2 && gr.isSendRecv && gr.remoteRankId == 1 - groupRank,
             26);
        core_testing::ResetProfiler();
    }
    // The all-to-all family on {0, 2, 3}: rows and counts differ per rank, so a report
    // that counted by the world rank (or another row) would show.
    if (me != 1) {
        const uint32_t n = 3;
        const uint32_t groupRank = me == 0 ? 0 : me - 1;
        const int64_t h = HandleOf("g023");
        // Row i of the matrix: rank i sends i + 1 + j elements to rank j.
        std::vector<uint64_t> matrix(n * n);
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = 0; j < n; ++j) {
                matrix[i * n + j] = i + 1 + j;
            }
        }
        uint64_t rowSum = 0;
        uint64_t colSum = 0;
        for (uint32_t j = 0; j < n; ++j) {
            rowSum += matrix[groupRank * n + j];
            colSum += matrix[j * n + groupRank];
        }
        auto in = Ints(me, rowSum, 7);
        std::vector<int32_t> out(colSum, -1);
        STEP(RimoAlltoAllVC(in.data(), matrix.data(), I32, out.data(), I32, "g023", nullptr,
                            "vc_group") == PELK_OK,
             30);
        STEP(LastReportCount() == rowSum, 31);
        // What group rank j sent to this one: its elements after those it sent to ranks
        // below this one.
        const uint32_t world[] = {0, 2, 3};
        size_t at = 0;
        for (uint32_t j = 0; j < n; ++j) {
            uint64_t skip = 0;
            for (uint32_t k = 0; k < groupRank; ++k) {
                skip += matrix[j * n + k];
            }
            const auto theirs = Ints(world[j], skip + matrix[j * n + groupRank], 7);
            STEP(std::equal(theirs.begin() + static_cast<long>(skip), theirs.end(),
                            out.begin() + static_cast<long>(at)),
                 32);
            at += matrix[j * n + groupRank];
        }
        STEP(PelkCommGraphAlltoAllVC(in.data(), matrix.data(), I32, out.data(), I32, h, nullptr,
                                     "vc_graph") == PELK_OK &&
                 LastReportCount() == rowSum,
             33);
        // All-to-all-v: the send total is the sum of this rank's counts.
        std::vector<uint64_t> counts(n), displs(n), rcounts(n), rdispls(n);
        uint64_t total = 0;
        uint64_t rtotal = 0;
        for (uint32_t j = 0; j < n; ++j) {
            counts[j] = matrix[groupRank * n + j];
            displs[j] = total;
            total += counts[j];
            rcounts[j] = matrix[j * n + groupRank];
            rdispls[j] = rtotal;
            rtotal += rcounts[j];
        }
        STEP(RimoAlltoAllV(in.data(), counts.data(), displs.data(), I32, out.data(), rcounts.data(),
                           rdispls.data(), I32, "g023", nullptr, "v_group") == PELK_OK &&
                 LastReportCount() == total,
             34);
        RankConsistentcyRecord r;
        STEP(RankConsistentcyChecker::GetInstance(255).GetOpPara("v_group", r) &&
                 r.group == "g023" && r.cmdType == PELK_CMD_ALLTOALLV,
             35);
        core_testing::GroupRankView gr;
        STEP(core_testing::ArmProfilerFault("ProfilerBase::DelGroupRankInfo", 1) &&
                 RimoAlltoAllVC(in.data(), matrix.data(), I32, out.data(), I32, "g023", nullptr,
                                "vc_left") == PELK_E_INNER &&
                 core_testing::GetGroupRankRecord("g023", gr) && gr.rankId == groupRank &&
                 gr.rankSize == n,
             36);
        core_testing::ResetProfiler();
    }
    return 0;
}

class DeviceGroupViews : public ::testing::TestWithParam<int> {};

TEST_P(DeviceGroupViews, GraphQueriesSendReceiveAndAllToAllReportsUseTheRankInTheGroup) {
    const int servers = GetParam();
    const int perServer = 4 / servers;
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(servers, perServer, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, perServer) != 0) {
                return 10;
            }
            const int ret = GroupViews(static_cast<uint32_t>(rank));
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceGroupViews, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::to_string(i.param) + "servers";
                         });

// One way a rank refuses a collective by its own checks while the others make the valid
// call: what the refusing rank answers.
struct Refusal {
    const char *name;
    PelkResult refused;
    // Runs the call: `bad` on the refusing rank, the valid call on the others.
    PelkResult (*run)(const char *tag, bool bad, int64_t world);
};

PelkResult BroadcastBadRoot(const char *tag, bool bad, int64_t) {
    static int32_t buf[64];
    return RimoBroadcast(tag, buf, 64, I32, bad ? 7 : 0, nullptr, nullptr);
}

PelkResult AllReduceBadType(const char *tag, bool bad, int64_t) {
    static int32_t in[64];
    static int32_t out[64];
    return RimoAllReduce(tag, in, out, 64, bad ? static_cast<PelkDataType>(100) : I32, SUM, nullptr,
                         nullptr);
}

PelkResult AlltoAllVNullCounts(const char *tag, bool bad, int64_t) {
    static int32_t in[64];
    static int32_t out[64];
    static const uint64_t counts[3] = {4, 4, 4};
    static const uint64_t displs[3] = {0, 4, 8};
    return RimoAlltoAllV(in, bad ? nullptr : counts, displs, I32, out, counts, displs, I32, nullptr,
                         nullptr, tag);
}

PelkResult GraphReduceBadOp(const char *tag, bool bad, int64_t world) {
    static int32_t in[64];
    static int32_t out[64];
    return PelkCommGraphReduce(tag, in, out, 64, I32, bad ? static_cast<PelkReduceOp>(77) : SUM, 0,
                               world, nullptr);
}

// Three checked all-reduces with fresh tags.
int CheckedAllReduces(uint32_t me, const std::string &prefix) {
    for (int i = 0; i < 3; ++i) {
        auto in = Ints(me, 3000, i + 1);
        std::vector<int32_t> out(3000);
        const std::string tag = prefix + "_ar" + std::to_string(i);
        if (RimoAllReduce(tag.c_str(), in.data(), out.data(), 3000, I32, SUM, nullptr, nullptr) !=
            PELK_OK) {
            return 1;
        }
        const auto a = Ints(0, 3000, i + 1);
        const auto b = Ints(1, 3000, i + 1);
        const auto c = Ints(2, 3000, i + 1);
        for (size_t k = 0; k < out.size(); ++k) {
            if (out[k] != a[k] + b[k] + c[k]) {
                return 2;
            }
        }
    }
    return 0;
}

// Rank 2 of three (on two servers) refuses each collective by its own checks while ranks
// 0 and 1 make the valid call: they fail with 1, as a refusal told in the header round,
// and the world's communicator works on afterwards.
TEST(DeviceRefusedCollective, OneRankOfThreeLeavesTheWorldWorking) {
    const Refusal refusals[] = {
        {"broadcast root out of range", PELK_E_BAD_PARAM, BroadcastBadRoot},
        {"all-reduce data type", PELK_E_UNSUPPORTED, AllReduceBadType},
        {"all-to-all-v null counts", PELK_E_PTR, AlltoAllVNullCounts},
        {"graph reduce operation", PELK_E_UNSUPPORTED, GraphReduceBadOp},
    };
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::UnevenRankTable({2, 1}, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, 2) != 0) {
                return 10;
            }
            const auto me = static_cast<uint32_t>(rank);
            const int64_t world = HandleOf(nullptr);
            int ret = CheckedAllReduces(me, "first");
            for (size_t i = 0; i < sizeof(refusals) / sizeof(refusals[0]) && ret == 0; ++i) {
                const std::string tag = "refused" + std::to_string(i);
                const PelkResult got = refusals[i].run(tag.c_str(), me == 2, world);
                if (got != (me == 2 ? refusals[i].refused : PELK_E_BAD_PARAM)) {
                    ret = 20 + static_cast<int>(i);
                } else if (CheckedAllReduces(me, tag) != 0) {
                    ret = 30 + static_cast<int>(i);
                }
            }
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(120));
    for (size_t r = 0; r < results.size(); ++r) {
        const int code = results[r].exitCode;
        EXPECT_EQ(code, 0) << "rank " << r
                           << (code >= 20 && code < 40
                                   ? std::string(": ") + refusals[code % 10].name
                                   : std::string());
    }
}

}  // namespace
}  // namespace dev_coll_peers_multiproc_test
