// The client/server start-up and teardown on one process (the other ranks of the table
// are never started: nothing of the start-up waits for them), and the queries of a base
// communicator's group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "errmgr_testing/report_recorder.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "kernels_testing/cs_init_testing.h"
#include "pelk/pelk_cs_init_param.h"
#include "pelk/pelk_es_api.h"

namespace {

using namespace pelk;
using es_fixture::RoleNode;

class CsInit : public api_fixture::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        errmgr_testing::ClearReports();
        kernels_testing::ResetCsInitRecord();
        base_ = ports_.Port(1);
        table_ = es_fixture::RankTable(2, 2, base_);
        // Servers 7 (rank 0, server 0) and 300 (rank 2, server 1); workers 1 and 3.
        roles_ = es_fixture::RoleTable(2, base_, {{7, 0}, {300, 2}}, {{0, 1}, {0, 3}});
    }

    pelk_test::PortBlock ports_{8};
    int base_ = 0;
    std::string table_;
    std::string roles_;
};

// Null arguments answer 2 with the line naming the first null one, before any other
// step (no entry line, nothing written into the context).
TEST_F(CsInit, NullArgumentsAnswer2InTheirOrder) {
    PelkCommBase *comm = nullptr;
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    const char *t = table_.c_str();
    const char *r = roles_.c_str();
    struct Case {
        const char *named;
        std::function<PelkResult()> call;
    };
    const std::vector<Case> cases = {
        {"[PelkInitCsComm]", [&] { return PelkInitCsComm(nullptr, 0, nullptr, 0, nullptr); }},
        {"ptr [rankTableM]", [&] { return PelkInitCsComm(nullptr, 0, nullptr, 0, nullptr); }},
        {"ptr [roleTable]", [&] { return PelkInitCsComm(t, 0, nullptr, 0, nullptr); }},
        {"ptr [comm]", [&] { return PelkInitCsComm(t, 0, r, 0, nullptr); }},
        {"[PelkRPCInitComm]", [&] { return PelkRPCInitComm(nullptr, 0, nullptr, nullptr, ctx); }},
        {"ptr [rankTableM]", [&] { return PelkRPCInitComm(nullptr, 0, nullptr, nullptr, ctx); }},
        {"ptr [comm]", [&] { return PelkRPCInitComm(t, 0, nullptr, nullptr, ctx); }},
        {"ptr [attr]", [&] { return PelkRPCInitComm(t, 0, nullptr, &comm, ctx); }},
        {"[LoadFennCsInitTask]errNo[0x0000000005000002]ptr [rankTableM]",
         [&] { return LoadFennCsInitTask(nullptr, 0); }},
        {"ptr [topoDescs]", [&] { return RimoRpcGetTopoDesc("g", nullptr, 1); }},
        {"ptr [group]",
         [&] {
             PelkTopoDescs descs[1];
             return RimoRpcGetTopoDesc(nullptr, descs, 1);
         }},
        {"ptr [rankId]", [&] { return RimoRpcGetRankId(nullptr, nullptr); }},
        {"ptr [rankSize]", [&] { return RimoRpcGetRankSize(nullptr, nullptr); }},
    };
    for (const Case &c : cases) {
        capture_.Clear();
        EXPECT_EQ(c.call(), PELK_E_PTR) << c.named;
        EXPECT_TRUE(capture_.Contains(c.named)) << c.named;
        EXPECT_FALSE(capture_.Contains("Entry-")) << c.named;
    }
    EXPECT_EQ(comm, nullptr);
    EXPECT_FALSE(ctx.params.isHeterogComm);
    EXPECT_EQ(ctx.params.workmode, PELK_WORKMODE_DEVICE);
    // The two rank queries report their null output to the error manager.
    const auto reports = errmgr_testing::ReportsWithCode("EI0003");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ValueOf("ccl_op"), "RimoGetRankId");
    EXPECT_EQ(reports[1].ValueOf("tips"), "please check rankSize");

    capture_.Clear();
    EXPECT_EQ(PelkFinalizeCsComm(nullptr), PELK_OK);
    EXPECT_TRUE(capture_.Contains("An empty comm given, skip destroy."));
}

TEST_F(CsInit, UninitialisedRoadHandsOverItsOwnCommunicator) {
    PelkCommBase *comm = nullptr;
    ASSERT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    ASSERT_NE(comm, nullptr);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    EXPECT_EQ(ctx.params.workmode, PELK_WORKMODE_CLIENT_SERVER);
    EXPECT_TRUE(ctx.params.isHeterogComm);
    EXPECT_EQ(ctx.params.attr.mode, 2u);
    EXPECT_EQ(ctx.params.attr.value, 1u);
    EXPECT_EQ(static_cast<PelkCommBase *>(ctx.pRpcComm), comm);
    EXPECT_FALSE(ctx.isRimoInit);
    std::map<uint32_t, uint32_t> psMap;
    EXPECT_EQ(comm->GetPsMap(psMap), PELK_OK);
    EXPECT_EQ(psMap, (std::map<uint32_t, uint32_t>{{7, 0}, {300, 2}}));
    // The caller's communicator is no world communicator, and no kernel ran.
    bool status = true;
    EXPECT_EQ(RimoRpcGetInitStatus(status), PELK_OK);
    EXPECT_FALSE(status);
    EXPECT_FALSE(RimoIsRpcComm("pelk_world_group"));
    EXPECT_EQ(kernels_testing::CsInitRuns(), 0u);
    uint32_t rank = 9;
    EXPECT_EQ(RimoRpcGetRankId(nullptr, &rank), PELK_E_PTR);

    capture_.Clear();
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);
    EXPECT_TRUE(capture_.Contains("PelkFinalizeCsComm success"));
    EXPECT_TRUE(capture_.Contains("rankSize[4], rank[0]."));
    EXPECT_EQ(ctx.pRpcComm, nullptr);
    EXPECT_EQ(ctx.params.rpcComm, nullptr);
    // The ports are free again: a second start-up on the same table succeeds.
    comm = nullptr;
    ASSERT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);
}

// A start-up that fails after its communicator exists finalizes it, resets the
// out-parameter and leaves no pointer to it in the context (the sanitizer run checks
// that nothing leaks); the same table then starts.
TEST_F(CsInit, FailedStartUpsLeaveNothingBehind) {
    struct Case {
        const char *what;
        const char *site;   // core fault site, or null
        const char *infra;  // platform fault, or null
        std::string roles;
        PelkResult want;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"role table not JSON", nullptr, nullptr, "{not json", PELK_E_BAD_PARAM,
         "cfg get roletable[{not json] info error:rankId[0]"},
        {"no workers", nullptr, nullptr,
         "{\"server_list\": [{\"id\": 7, \"ip\": \"127.0.0.2\", "
         "\"port\": 9}], \"worker_list\": []}",
         PELK_E_BAD_PARAM, "cfg get roletable"},
        {"node names no rank", nullptr, nullptr,
         "{\"server_list\": [{\"id\": 7, \"ip\": \"127.0.0.9\", \"port\": 9}], "
         "\"worker_list\": [{\"ip\": \"127.0.0.2\", \"port\": 9}]}",
         PELK_E_BAD_PARAM, "CheckRoleAndRankConsistent info error:rankId[0]"},
        {"data-service table", nullptr, "DlTavsFunction::DlTavsFunctionInit", roles_, PELK_E_INNER,
         "[PelkInitCsComm]call trace: pelkRet -> 4"},
        {"data tunnel", nullptr, "DlBrelFunction::DlBrelFunctionHeterogInit", roles_, PELK_E_INNER,
         "DlBrelFunctionHeterogInit error:rankId[0]"},
        {"rank-table parse", "PelkParseRanktable", nullptr, roles_, PELK_E_BAD_PARAM,
         "HeterogCommClusterInfto failed"},
        {"comm id", "RimoGenerateCommId", nullptr, roles_, PELK_E_INNER, "generate CommId error"},
        {"display", "ShowRanktableConfigInfo", nullptr, roles_, PELK_E_INNER,
         "put ranktable info error"},
    };
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_.Clear();
        if (c.site != nullptr) {
            core_testing::ArmFault(c.site, c.want);
        }
        if (c.infra != nullptr) {
            infra_testing::FailCall(c.infra, c.want, 1);
        }
        PelkCommBase *comm = reinterpret_cast<PelkCommBase *>(0x1);
        EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, c.roles.c_str(), 0, &comm), c.want);
        EXPECT_TRUE(capture_.Contains(c.line));
        EXPECT_EQ(comm, nullptr);
        EXPECT_EQ(ctx.pRpcComm, nullptr);
        EXPECT_EQ(ctx.params.rpcComm, nullptr);
        EXPECT_FALSE(ctx.isRimoInit);
        core_testing::ResetFaults();
        infra_testing::ClearFaults();
    }
    PelkCommBase *comm = nullptr;
    ASSERT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);
}

// The kernel's block: servers by dense index (ids 7 and 300 at places 0 and 1), the
// text, the rank, the entry-log switch and an address the kernel writes the process id to.
TEST_F(CsInit, InitialisedRoadRunsTheKernelWithServersByDenseIndex) {
    ASSERT_EQ(RimoInitByString(table_.c_str(), "2", PELK_WORKMODE_RPC), PELK_OK);
    PelkCommBase *comm = reinterpret_cast<PelkCommBase *>(0x1);
    ASSERT_EQ(PelkInitCsComm(table_.c_str(), 2, roles_.c_str(), 0, &comm), PELK_OK);
    EXPECT_EQ(comm, reinterpret_cast<PelkCommBase *>(0x1));
    EXPECT_EQ(kernels_testing::CsInitRuns(), 1u);
    KytoCsInitParam block;
    ASSERT_TRUE(kernels_testing::LastCsInitBlock(block));
    EXPECT_EQ(block.psNum, 2u);
    EXPECT_EQ(block.psRankId[0], 0u);  // server 7
    EXPECT_EQ(block.psRankId[1], 2u);  // server 300
    for (uint32_t i = 2; i < PELK_CS_INIT_MAX_PS; ++i) {
        ASSERT_EQ(block.psRankId[i], 0u) << i;
    }
    EXPECT_EQ(std::string(block.rankTableText), table_);
    EXPECT_EQ(block.rankId, 2u);
    EXPECT_NE(block.devicePidAddr, 0u);
    EXPECT_EQ(block.enableEntryLog, 0u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&block);
    for (size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(raw[i], 0u) << i;
    }
    EXPECT_EQ(raw[12440], 0u);
    bool status = false;
    EXPECT_EQ(RimoRpcGetInitStatus(status), PELK_OK);
    EXPECT_TRUE(status);
    EXPECT_TRUE(RimoIsRpcComm(nullptr));
    EXPECT_TRUE(capture_.Contains("pelk init cs comm success"));
}

// The text with its terminating zero must fit the kernel's 10240 bytes; a longer one
// fails the start-up and ends the world.
TEST_F(CsInit, RankTableTextOf10239CharactersFitsAnd10240DoNot) {
    for (size_t length : {size_t(10239), size_t(10240)}) {
        SCOPED_TRACE(length);
        capture_.Clear();
        kernels_testing::ResetCsInitRecord();
        const std::string text = es_fixture::PadTo(table_, length);
        ASSERT_EQ(text.size(), length);
        ASSERT_EQ(RimoInitByString(text.c_str(), "0", PELK_WORKMODE_RPC), PELK_OK);
        PelkCommBase *comm = nullptr;
        const PelkResult ret = PelkInitCsComm(text.c_str(), 0, roles_.c_str(), 0, &comm);
        if (length == 10239) {
            EXPECT_EQ(ret, PELK_OK);
            KytoCsInitParam block;
            ASSERT_TRUE(kernels_testing::LastCsInitBlock(block));
            EXPECT_EQ(std::strlen(block.rankTableText), 10239u);
            RimoDestroy();
            continue;
        }
        EXPECT_EQ(ret, PELK_E_INNER);
        EXPECT_TRUE(capture_.Contains("[Init][CsComm] str copy fail. return["));
        EXPECT_TRUE(
            capture_.Contains("[Init][Result]errNo[0x0000000005010004]pelk csComm init error"));
        EXPECT_TRUE(capture_.Contains("[Init][Result]pelk csComm init failed, rank[0], return["));
        EXPECT_EQ(kernels_testing::CsInitRuns(), 0u);
        bool status = true;
        EXPECT_EQ(RimoRpcGetInitStatus(status), PELK_OK);
        EXPECT_FALSE(status);
        EXPECT_FALSE(RimoGetCtxKivInfo().isRimoInit);
    }
}

// The initialised road needs the world's communicator to be of the RPC kind.
TEST_F(CsInit, InitialisedRoadRefusesAMissingOrNonRpcWorld) {
    ASSERT_EQ(RimoInitByString(table_.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    PelkCommBase *comm = nullptr;
    EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_E_UNSUPPORTED);
    EXPECT_TRUE(RimoGetCtxKivInfo().isRimoInit);  // the world stays
    RimoDestroy();
    RimoGetCtxKivInfo().isRimoInit = true;  // flag set, slot empty
    EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_E_PTR);
    EXPECT_EQ(comm, nullptr);
    RimoGetCtxKivInfo().isRimoInit = false;
}

// A data-service table that does not load fails the initialised road without ending the
// world the caller started: the world and its communicator stay, and the next start-up
// runs on them.
TEST_F(CsInit, InitialisedRoadKeepsTheWorldWhenTheDataServiceTableFails) {
    ASSERT_EQ(RimoInitByString(table_.c_str(), "0", PELK_WORKMODE_RPC), PELK_OK);
    const PelkCommBase *world = RimoGetCtxKivInfo().pCommBase.get();
    infra_testing::FailCall("DlTavsFunction::DlTavsFunctionInit", PELK_E_INNER, 1);
    PelkCommBase *comm = nullptr;
    EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_E_INNER);
    EXPECT_TRUE(capture_.Contains("[PelkInitCsComm]call trace: pelkRet -> 4"));
    EXPECT_TRUE(RimoGetCtxKivInfo().isRimoInit);
    EXPECT_EQ(RimoGetCtxKivInfo().pCommBase.get(), world);
    EXPECT_EQ(kernels_testing::CsInitRuns(), 0u);
    EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    EXPECT_EQ(kernels_testing::CsInitRuns(), 1u);
    RimoDestroy();
}

// On a Nora P device the initialised road launches no kernel.
TEST_F(CsInit, NoraPDeviceSkipsTheKernel) {
    infra_testing::SetNoraPDevice(true);
    ASSERT_EQ(RimoInitByString(table_.c_str(), "0", PELK_WORKMODE_RPC), PELK_OK);
    PelkCommBase *comm = nullptr;
    EXPECT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    EXPECT_EQ(kernels_testing::CsInitRuns(), 0u);
}

// The world's communicator is not the caller's to finalize.
TEST_F(CsInit, FinalizeRefusesTheWorldCommunicator) {
    ASSERT_EQ(RimoInitByString(table_.c_str(), "0", PELK_WORKMODE_RPC), PELK_OK);
    EXPECT_EQ(PelkFinalizeCsComm(RimoGetCtxKivInfo().pCommBase.get()), PELK_E_BAD_PARAM);
    EXPECT_NE(RimoGetCtxKivInfo().pCommBase, nullptr);
}

class RpcQueries : public CsInit {};

// Without any world: auto-tune answers, the missing base communicator, missing groups.
TEST_F(RpcQueries, WithoutAWorld) {
    uint32_t value = 77;
    RimoGetCtxAutoTuneMode()->store(1);
    EXPECT_EQ(RimoRpcGetRankId("any", &value), PELK_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(RimoRpcGetRankSize("any", &value), PELK_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(RimoRpcGetRankId("any", nullptr), PELK_E_PTR);  // the null test comes first
    RimoGetCtxAutoTuneMode()->store(0);

    value = 77;
    EXPECT_EQ(RimoRpcGetRankId(nullptr, &value), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains(
        "[Get][RankId]rimoInfo.pCommBase is null, please check if the initialize process is "
        "called."));
    EXPECT_EQ(value, 77u);
    DevType type = DEV_TYPE_UNSET;
    EXPECT_EQ(RimoRpcGetDeviceType(nullptr, type), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[RimoRpcGetDeviceType]call trace: pelkRet -> 2"));
    uint32_t links = 0;
    EXPECT_EQ(RimoRpcGetMirzLinkNum("nope", links), PELK_E_MISSING);
    EXPECT_EQ(RimoRpcUnloadTask("pelk_world_group", "tag"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("[UnloadAllTask]pelkComm is null"));
    EXPECT_EQ(RimoRpcUnloadTask("nope", "tag"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("[UnloadTask]group[nope] is not exist, do nothing."));
    EXPECT_EQ(RimoRpcSetWorkspaceResource("tag", "nope", {}, nullptr, 0), PELK_E_MISSING);
    EXPECT_TRUE(capture_.Contains("Entry RimoRpcSetWorkspaceResource tag[tag] group[nope]"));
}

// An RPC world of 4 ranks in which this process is rank 1.
TEST_F(RpcQueries, OnAnRpcWorld) {
    ASSERT_EQ(RimoInitByString(table_.c_str(), "1", PELK_WORKMODE_RPC), PELK_OK);
    uint32_t value = 0;
    EXPECT_EQ(RimoRpcGetRankId(nullptr, &value), PELK_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(capture_.Contains("rimo get rank id success, group[pelk_world_group]"));
    EXPECT_EQ(RimoRpcGetRankSize(nullptr, &value), PELK_OK);
    EXPECT_EQ(value, 4u);
    DevType type = DEV_TYPE_UNSET;
    EXPECT_EQ(RimoRpcGetDeviceType("pelk_world_group", type), PELK_OK);
    // Host ranks have no chip-to-chip links: the communicator's answer comes back.
    uint32_t links = 99;
    EXPECT_EQ(RimoRpcGetMirzLinkNum(nullptr, links), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("[RimoRpcGetMirzLinkNum]call trace: pelkRet -> 1"));
    PelkTopoDescs descs[2];
    EXPECT_EQ(RimoRpcGetTopoDesc("pelk_world_group", descs, 2), PELK_OK);
    EXPECT_EQ(RimoRpcUnloadTask("pelk_world_group", "t1"), PELK_OK);

    // A refused group name: one report naming the query, cut to 128 characters.
    errmgr_testing::ClearReports();
    const std::string longName(200, 'g');
    const PelkResult refused = RimoRpcGetRankId(longName.c_str(), &value);
    EXPECT_NE(refused, PELK_OK);
    const auto reports = errmgr_testing::ReportsWithCode("EI0003");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ValueOf("value"), std::string(128, 'g'));
    EXPECT_EQ(reports[0].ValueOf("tips"), "please check group name");
    EXPECT_TRUE(capture_.Contains("get_rank_id group name is invalid"));
    // A group that does not exist: 6, except for the size (the group table answers).
    EXPECT_EQ(RimoRpcGetDeviceType("nope", type), PELK_E_MISSING);
    EXPECT_EQ(RimoRpcGetRankSize("nope", &value), PELK_E_MISSING);
    EXPECT_TRUE(capture_.Contains("get group[nope] rank info error"));
}

// A device world has no base communicator: the size comes from the group table.
TEST_F(RpcQueries, OnADeviceWorldTheSizeComesFromTheGroupTable) {
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(3);
    const std::string table = api_fixture::RankTable(2, 4);
    ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
    uint32_t value = 0;
    EXPECT_EQ(RimoRpcGetRankSize(nullptr, &value), PELK_OK);
    EXPECT_EQ(value, 8u);
    EXPECT_TRUE(capture_.Contains("rimo rpc get rank size success, group[pelk_world_group]"));
    EXPECT_EQ(RimoRpcGetRankId(nullptr, &value), PELK_E_PTR);
}

}  // namespace

namespace {

class ServiceCancel : public CsInit {};

// A request's own algorithm whose step fails with a code of its own.
class FailingAlg : public AlgBase {
public:
    PelkResult Process(void *) override {
        ++runs;
        return PELK_E_NOT_READY;
    }
    int runs = 0;
};

// The handle's checks, then the cancel on the communicator the handle records: the
// request is marked cancelled and stays taken, and the cancel's answer comes back.
TEST_F(ServiceCancel, ChecksTheHandleAndPassesTheCancelsAnswerUp) {
    EXPECT_EQ(TavsServiceCancel(nullptr), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[TavsServiceCancel]errNo[0x0000000005000002]ptr [handle]"));
    PelkCommBase *comm = nullptr;
    ASSERT_EQ(PelkInitCsComm(table_.c_str(), 0, roles_.c_str(), 0, &comm), PELK_OK);
    EsOperator *op = comm->EsOpNew();
    ASSERT_NE(op, nullptr);
    op->param_.tag = 21;
    capture_.Clear();
    EXPECT_EQ(TavsServiceCancel(op), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [opPtr->param_.getRequestParam.commHandle] is nullptr"));
    EXPECT_FALSE(capture_.Contains("Entry-TavsServiceCancel"));

    op->param_.getRequestParam.commHandle = dynamic_cast<PelkCommRpc *>(comm);
    ASSERT_NE(op->param_.getRequestParam.commHandle, nullptr);
    capture_.Clear();
    EXPECT_EQ(TavsServiceCancel(op), comm->ServiceCancel(op));
    EXPECT_TRUE(capture_.Contains("Entry-TavsServiceCancel tag[21]"));
    EXPECT_EQ(op->param_.opType, EmbeddingServiceParam::OP_SERVICE_CANCEL);

    // A cancel that fails is answered with its own code, with no success line.
    FailingAlg alg;
    op->param_.algPtr = &alg;
    capture_.Clear();
    EXPECT_EQ(TavsServiceCancel(op), PELK_E_NOT_READY);
    EXPECT_EQ(alg.runs, 1);
    EXPECT_TRUE(capture_.Contains("[TavsServiceCancel]call trace: pelkRet -> 7"));
    EXPECT_FALSE(capture_.Contains("TavsServiceCancel success"));
    op->param_.algPtr = nullptr;
    comm->EsOpDelete(op);
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);
}

}  // namespace
