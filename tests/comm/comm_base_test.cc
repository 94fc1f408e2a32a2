// The communicator object: both start-up sequences, the root info, the forwarders and
// the request pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/cluster_info.h"
#include "core_testing/external_input_testing.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_constants.h"
#include "rank_table_builder.h"

namespace pelk {
namespace comm_base_test {
namespace {

using pelk_test::ImplProbe;
using pelk_test::TestComm;

// Fixture for every test here. It builds a generated table of host ranks with two ranks, whose
// valid range is [0, 1]. CfgGetClusterInfo parses it for rank "1" into params_ and table_. Debug
// logging is on so LogCapture sees every line the cases look for.
class CommBaseTest : public pelk_test::CommTest {
protected:
    void SetUp() override {
        CommTest::SetUp();
        log_testing::SetLogLevel(WLOG_DEBUG);
        const std::string text =
            pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, pelk_test::TestPorts()));
        // The parse fills both params_ and table_. A fatal failure here makes gtest skip the test
        // body, so no test runs on a half-filled record.
        ASSERT_EQ(CfgGetClusterInfo(text, "1", params_, table_, DEV_TYPE_CPU), PELK_OK);
        // Set after the parse, so CPU work mode holds whatever the parse wrote.
        params_.workmode = PELK_WORKMODE_CPU;
    }
    // Most tests copy params_ before changing it. StartUpRecordIsCompletedByTheCommunicator edits
    // it in place to read back what the communicator wrote.
    TagPELKCollectiveParams params_;
    tagRankTable table_;
};

// One row per way the world start-up can end.  The start-up checks the rank before it
// looks for an implementation object, marks the object before its Init runs, clears the
// mark when Init fails and refuses to start a marked object again.
TEST_F(CommBaseTest, WorldStartUpSequenceOverInjectedFailures) {
    // The first fields rig the run: the TestComm mode, the InitImpl answer, the rank, the
    // ImplProbe::Init answer, an infra fault and a double start. The remaining fields are what
    // each row expects afterwards.
    struct Case {
        const char *name;
        TestComm::ImplMode implMode;
        // A non-OK value makes TestComm::InitImpl return it before any object is made or the
        // device type is set.
        PelkResult initImplResult;
        bool rankOutOfRange;
        // Copied into TestComm::worldInitResult, so every ImplProbe that InitImpl makes answers it
        // from Init without running the base start-up.
        PelkResult implInitResult;
        const char *cclFault;  // infra fault armed for the CCL buffer step
        bool startTwice;
        PelkResult expected;
        bool implExists;
        // IsAtomicInit() after the call; initCalls counts entries into ImplProbe::Init.
        bool flagAfter;
        int initCalls;
        const char *line;  // a line the failure writes
    };
    // Trace of "CCL buffers fail": the object is made and Init is entered once and succeeds. The
    // later CCL step then answers PELK_E_NO_MEMORY, yet the row expects the mark kept. This
    // differs from "Init fails", where the mark is cleared although the object stays.
    const Case cases[] = {
        {"success", TestComm::ImplMode::CREATE, PELK_OK, false, PELK_OK, nullptr, false, PELK_OK,
         true, true, 1, "pelkCommInitInfo:commId["},
        {"InitImpl fails", TestComm::ImplMode::CREATE, PELK_E_INNER, false, PELK_OK, nullptr, false,
         PELK_E_INNER, false, false, 0, "call trace: pelkRet -> 4"},
        {"rank out of range", TestComm::ImplMode::CREATE, PELK_OK, true, PELK_OK, nullptr, false,
         PELK_E_BAD_PARAM, true, false, 0, "rank[2] out of range[0, 1]"},
        {"rank checked before the object", TestComm::ImplMode::NONE, PELK_OK, true, PELK_OK,
         nullptr, false, PELK_E_BAD_PARAM, false, false, 0, "rank[2] out of range[0, 1]"},
        {"no implementation object", TestComm::ImplMode::NONE, PELK_OK, false, PELK_OK, nullptr,
         false, PELK_E_PTR, false, false, 0, " ptr [impl_] is nullptr, return PELK_E_PTR"},
        {"Init fails", TestComm::ImplMode::CREATE, PELK_OK, false, PELK_E_NET, nullptr, false,
         PELK_E_NET, true, false, 1, "errNo[0x0000000005000013] pelk initialize failed"},
        {"CCL buffers fail", TestComm::ImplMode::CREATE, PELK_OK, false, PELK_OK,
         "CCLBufferManager::InitCCLbuffer", false, PELK_E_NO_MEMORY, true, true, 1,
         "call trace: pelkRet -> 3"},
        {"second start-up of a marked object", TestComm::ImplMode::KEEP, PELK_OK, false, PELK_OK,
         nullptr, true, PELK_E_INNER, true, true, 1, "instance already been initialized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per row, so the fault armed by the CCL row cannot reach the rows after it.
        infra_testing::ResetInfra();
        // A new capture per row, so Contains sees only the lines this row's start-up wrote.
        log_testing::LogCapture capture;
        TestComm comm(PELK_WORLD_GROUP);
        comm.implMode = c.implMode;
        comm.initImplResult = c.initImplResult;
        comm.worldInitResult = c.implInitResult;
        TagPELKCollectiveParams params = params_;
        if (c.rankOutOfRange) {
            // totalRanks is the first index past the range. With two ranks it is 2, matching
            // "rank[2] out of range[0, 1]".
            params.rank = params.totalRanks;
        }
        if (c.cclFault != nullptr) {
            // Armed before the start-up, so the named CCL step answers PELK_E_NO_MEMORY.
            infra_testing::FailCall(c.cclFault, PELK_E_NO_MEMORY, 1);
        }
        if (c.startTwice) {
            // The first start-up must succeed and mark the object. In KEEP mode InitImpl leaves
            // that object in place, so the second call meets it already marked. initCalls stays 1
            // because the second call never enters Init.
            ASSERT_EQ(comm.init(params, table_), PELK_OK);
        }
        EXPECT_EQ(comm.init(params, table_), c.expected);
        // A fatal assertion inside the loop ends the whole test, so the remaining rows are not
        // run.
        ASSERT_EQ(comm.Probe() != nullptr, c.implExists);
        if (comm.Probe() != nullptr) {
            EXPECT_EQ(comm.Probe()->IsAtomicInit(), c.flagAfter);
            EXPECT_EQ(comm.Probe()->initCalls, c.initCalls);
            if (c.initCalls > 0) {
                // ImplProbe::Init records on entry whether the mark was already set, which shows
                // the mark precedes Init.
                EXPECT_TRUE(comm.Probe()->flagSetAtInit);
            }
        }
        EXPECT_TRUE(capture.Contains(c.line)) << c.line;
    }
}

// The group form needs the common data and the member list of a started world. Both come from the
// world's probe, with the member list taken for world ranks {1, 0}.
TEST_F(CommBaseTest, GroupStartUpSequenceOverInjectedFailures) {
    TestComm world(PELK_WORLD_GROUP);
    ASSERT_EQ(world.init(params_, table_), PELK_OK);
    worldGroupInfo info;
    ASSERT_EQ(world.Probe()->GetGroupCommonData(info), PELK_OK);
    std::vector<TagRankInfo> ranks;
    ASSERT_EQ(world.Probe()->GetGroupRanksInfo({1, 0}, ranks), PELK_OK);

    struct Case {
        const char *name;
        TestComm::ImplMode implMode;
        bool rankOutOfRange;
        DevType deviceType;
        PelkResult implInitResult;
        bool startTwice;
        PelkResult expected;
        bool implExists;
        bool flagAfter;
        int initCalls;
    };
    // "device type not set" expects an existing object with no Init entry, so the device-type
    // check runs between making the object and Init.
    const Case cases[] = {
        {"success", TestComm::ImplMode::CREATE, false, DEV_TYPE_CPU, PELK_OK, false, PELK_OK, true,
         true, 1},
        {"rank out of range", TestComm::ImplMode::CREATE, true, DEV_TYPE_CPU, PELK_OK, false,
         PELK_E_BAD_PARAM, true, false, 0},
        {"rank checked before the object", TestComm::ImplMode::NONE, true, DEV_TYPE_CPU, PELK_OK,
         false, PELK_E_BAD_PARAM, false, false, 0},
        {"no implementation object", TestComm::ImplMode::NONE, false, DEV_TYPE_CPU, PELK_OK, false,
         PELK_E_PTR, false, false, 0},
        {"device type not set", TestComm::ImplMode::CREATE, false, DEV_TYPE_UNSET, PELK_OK, false,
         PELK_E_BAD_PARAM, true, false, 0},
        {"Init fails", TestComm::ImplMode::CREATE, false, DEV_TYPE_CPU, PELK_E_NET, false,
         PELK_E_NET, true, false, 1},
        {"second start-up of a marked object", TestComm::ImplMode::KEEP, false, DEV_TYPE_CPU,
         PELK_OK, true, PELK_E_INNER, true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A name other than PELK_WORLD_GROUP, and a fresh communicator per row, so every row
        // starts with no object.
        TestComm group("g1");
        group.implMode = c.implMode;
        group.groupInitResult = c.implInitResult;
        TagPELKCollectiveParams params;
        std::snprintf(params.commId, sizeof(params.commId), "root-g1");
        // 2 equals totalRanks, the first value outside [0, 1].
        params.rank = c.rankOutOfRange ? 2 : 0;
        params.realUserRank = 1;
        params.totalRanks = 2;
        params.deviceType = c.deviceType;
        params.logicDevId = info.deviceLogicId;
        // init takes the common data by non-const reference, so each row gets its own copy of the
        // world's data.
        worldGroupInfo groupInfo = info;
        if (c.startTwice) {
            ASSERT_EQ(group.init(params, ranks, groupInfo), PELK_OK);
        }
        EXPECT_EQ(group.init(params, ranks, groupInfo), c.expected);
        ASSERT_EQ(group.Probe() != nullptr, c.implExists);
        if (group.Probe() != nullptr) {
            EXPECT_EQ(group.Probe()->IsAtomicInit(), c.flagAfter);
            EXPECT_EQ(group.Probe()->initCalls, c.initCalls);
        }
    }
}

// In CREATE mode InitImpl makes a new probe on each call. The retry therefore runs on a second
// object, implsMade is 2, and the new probe carries the worldInitResult set just before it.
TEST_F(CommBaseTest, AFailedWorldStartUpIsRetriedOnAFreshObject) {
    TestComm comm(PELK_WORLD_GROUP);
    comm.worldInitResult = PELK_E_NET;
    EXPECT_EQ(comm.init(params_, table_), PELK_E_NET);
    // Read only before the retry: the retry's InitImpl replaces impl_ and so destroys this probe.
    ImplProbe *first = comm.Probe();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->IsAtomicInit());
    comm.worldInitResult = PELK_OK;
    EXPECT_EQ(comm.init(params_, table_), PELK_OK);
    EXPECT_EQ(comm.implsMade, 2);
    EXPECT_TRUE(comm.Probe()->IsAtomicInit());
}

// The record starts full of 'x' bytes with a foreign identifier and RPC work mode. The checks then
// show what the communicator writes back into it.
TEST_F(CommBaseTest, StartUpRecordIsCompletedByTheCommunicator) {
    TestComm comm("my-world");
    // No terminator is left in commId. A strlen of PELK_COMM_ID_LEN - 1 afterwards shows the
    // communicator wrote one after that many bytes.
    std::memset(params_.commId, 'x', sizeof(params_.commId));
    params_.identifier = "whatever the caller put";
    params_.workmode = PELK_WORKMODE_RPC;
    comm.worldInitResult = PELK_E_NET;  // the record is completed before Init runs
    EXPECT_EQ(comm.init(params_, table_), PELK_E_NET);
    EXPECT_EQ(std::strlen(params_.commId), PELK_COMM_ID_LEN - 1);
    EXPECT_EQ(params_.identifier, "my-world");
    EXPECT_EQ(comm.GetIdentifier(), "my-world");
    EXPECT_TRUE(comm.IsRpcWorkmode());
    EXPECT_TRUE(comm.HasCpuRank());  // every rank of the table is a host rank
    // Started from a value other than DEV_TYPE_CPU, so a GetDevType that wrote nothing fails the
    // check.
    DevType devType = DEV_TYPE_0;
    EXPECT_EQ(comm.GetDevType(devType), PELK_OK);
    EXPECT_EQ(devType, DEV_TYPE_CPU);
}

// The flag is set when any member's devicePhyId equals HOST_DEVICE_ID. A later list without host
// members leaves it set.
TEST_F(CommBaseTest, CpuRankFlagFollowsTheMembers) {
    TestComm comm("c");
    std::vector<TagRankInfo> ranks(2);
    ranks[0].devicePhyId = 0;
    ranks[1].devicePhyId = 1;
    comm.UpdateIsHaveCpuRank(ranks);
    EXPECT_FALSE(comm.HasCpuRank());
    ranks[1].devicePhyId = HOST_DEVICE_ID;
    comm.UpdateIsHaveCpuRank(ranks);
    EXPECT_TRUE(comm.HasCpuRank());
    ranks[1].devicePhyId = 1;
    comm.UpdateIsHaveCpuRank(ranks);
    EXPECT_TRUE(comm.HasCpuRank());  // never cleared
}

// Without TestComm's InitImpl override no object is made, so the group form answers PELK_E_PTR and
// impl_ stays null.
TEST_F(CommBaseTest, PlainCommunicatorCannotStartAGroup) {
    PelkCommBase comm(0, 0, "g");
    TagPELKCollectiveParams params;
    params.rank = 0;
    params.totalRanks = 1;
    params.deviceType = DEV_TYPE_CPU;
    std::vector<TagRankInfo> ranks(1);
    worldGroupInfo info;
    EXPECT_EQ(comm.init(params, ranks, info), PELK_E_PTR);
    EXPECT_EQ(comm.GetImpl(), nullptr);
}

// A null pointer is rejected. Two root ids must differ and start with "pelk-", and two
// implementation ids must differ and start with the decimal process id.
TEST_F(CommBaseTest, UniqueIdsAreDistinctAndPrefixed) {
    EXPECT_EQ(PelkCommBase::GetUniqueId(nullptr), PELK_E_PTR);
    PelkRootInfoDef a;
    PelkRootInfoDef b;
    ASSERT_EQ(PelkCommBase::GetUniqueId(&a), PELK_OK);
    ASSERT_EQ(PelkCommBase::GetUniqueId(&b), PELK_OK);
    EXPECT_EQ(std::strncmp(a.internal, "pelk-", 5), 0);
    EXPECT_EQ(std::strncmp(b.internal, "pelk-", 5), 0);
    EXPECT_STRNE(a.internal, b.internal);

    const std::string pid = std::to_string(getpid());
    const std::string first = PelkImplBase::GetUniqueId();
    const std::string second = PelkImplBase::GetUniqueId();
    ASSERT_EQ(first.compare(0, pid.size(), pid), 0);
    ASSERT_EQ(second.compare(0, pid.size(), pid), 0);
    EXPECT_NE(first, second);
}

// Each of the first four forwarders returns PELK_OK even when the implementation fails, only
// logging "call trace: ret -> ...". The calls after them return the failure to the caller.
TEST_F(CommBaseTest, LogOnlyForwardersAnswerZeroWhileOthersPassFailuresUp) {
    TestComm comm(PELK_WORLD_GROUP);
    ASSERT_EQ(comm.init(params_, table_), PELK_OK);
    log_testing::LogCapture capture;
    std::vector<uint32_t> workers;
    // A tag never recorded makes the implementation fail (1): only logged.
    EXPECT_EQ(comm.GetTagWorkerList(7, workers), PELK_OK);
    EXPECT_TRUE(capture.Contains("[GetTagWorkerList]call trace: ret -> 1"));
    PelkTopoDescs descs[1];
    EXPECT_EQ(comm.GetTopoDesc(descs, 1), PELK_OK);  // too small: only logged
    EXPECT_TRUE(capture.Contains("[GetTopoDesc]call trace: ret -> 1"));
    EXPECT_EQ(comm.SetDevicePid(1234), PELK_OK);
    EXPECT_EQ(comm.GetWorkerList(workers), PELK_OK);
    // These pass the failure up.
    EXPECT_EQ(comm.ServiceCancel(nullptr), PELK_E_PTR);
    EXPECT_TRUE(capture.Contains("[ServiceCancel]call trace"));
    uint32_t links = 0;
    EXPECT_EQ(comm.GetMirzLinkNum(links), PELK_E_BAD_PARAM);  // host ranks: no topology parse
    // The fault stays unreached: "5" has no stream record, so nothing is deactivated and
    // ClearOpResource answers PELK_OK.
    infra_testing::FailCall("StreamActiveManager::StreamsUnactive", PELK_E_INNER, 1);
    EXPECT_EQ(comm.ClearOpResource("5"), PELK_OK);  // no stream record: nothing to deactivate
    // A plain communicator has no object, so each forwarder answers PELK_E_PTR and logs the null
    // impl_ check.
    PelkCommBase plain(0, 0, "p");
    EXPECT_EQ(plain.PsAssociateWorkers(1, nullptr, 0), PELK_E_PTR);
    EXPECT_EQ(plain.DestoryResource(1), PELK_E_PTR);
    EXPECT_TRUE(
        capture.Contains("[PsAssociateWorkers]errNo[0x0000000005000002] ptr [impl_] is "
                         "nullptr, return PELK_E_PTR"));
    // A group name that was never created still answers PELK_OK.
    EXPECT_EQ(comm.DestroyGroup("g"), PELK_OK);
}

// ServiceCancel writes OP_SERVICE_CANCEL into the request before it tries to send. The mark
// therefore stays although no algorithm can send it and the call answers PELK_E_PTR.
TEST_F(CommBaseTest, ServiceCancelMarksTheRequestAndAnswersACancelThatCannotGoOut) {
    TestComm comm(PELK_WORLD_GROUP);
    ASSERT_EQ(comm.init(params_, table_), PELK_OK);
    PelkOperator<EmbeddingServiceParam> request;
    // Marked, but nobody can send it: the tag has no algorithm, nor does the request.
    EXPECT_EQ(comm.ServiceCancel(&request), PELK_E_PTR);
    EXPECT_EQ(request.param_.opType, EmbeddingServiceParam::OP_SERVICE_CANCEL);
}

// Only CsInit builds the request pool. EsOpNew takes one element from it and EsOpDelete returns
// it, so the free count goes from capacity to capacity - 1 and back.
TEST_F(CommBaseTest, RequestPoolIsFilledByCsInitAndEmptiedByTheDestructor) {
    {
        TestComm comm(PELK_WORLD_GROUP);
        ASSERT_EQ(comm.init(params_, table_), PELK_OK);
        EXPECT_FALSE(comm.GetEsOpPool().IsBuilt());
    }  // never started the service: an empty pool is released
    TestComm comm(PELK_WORLD_GROUP);
    ASSERT_EQ(comm.init(params_, table_), PELK_OK);
    RoleTableInfoTag roles;
    EXPECT_EQ(comm.CsInit(roles), PELK_OK);
    EXPECT_TRUE(comm.GetEsOpPool().IsBuilt());
    EXPECT_EQ(comm.GetEsOpPool().Capacity(), PELK_ES_OP_POOL_CAPACITY);
    PelkOperator<EmbeddingServiceParam> *op = comm.EsOpNew();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(comm.GetEsOpPool().FreeCount(), PELK_ES_OP_POOL_CAPACITY - 1);
    comm.EsOpDelete(op);
    EXPECT_EQ(comm.GetEsOpPool().FreeCount(), PELK_ES_OP_POOL_CAPACITY);
    EXPECT_EQ(comm.CsInit(roles), PELK_OK);  // a filled pool stays as it is
    EXPECT_EQ(comm.GetEsOpPool().Capacity(), PELK_ES_OP_POOL_CAPACITY);
}

}  // namespace
}  // namespace comm_base_test
}  // namespace pelk
