// The exported CPU functions in one process of a one-rank CPU world: arguments, op tags,
// the retry loop and its time-out, identifiers of graph handles.  Operations are made
// to answer 20 through the algorithm context's test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "alg_testing/alg_testing.h"
#include "api/pelk_load_time.h"
#include "comm/pelk_comm_base.h"
#include "core/external_input.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "cpu/cpu_job.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "harness/multi_rank.h"
#include "infra_testing/infra_control.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_api_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

// The static archive has no load-time constructor: install the group callbacks as the
// shared library does when it is loaded.
const bool g_callbacks = [] {
    CallBackInit();
    return true;
}();

// The index at the end of an op tag.
uint64_t IndexOf(const std::string &tag) {
    return std::stoull(tag.substr(tag.rfind('_') + 1));
}

size_t CallsOf(const std::string &operation) {
    size_t n = 0;
    for (const auto &c : alg_testing::AlgCalls()) {
        n += c.operation == operation ? 1 : 0;
    }
    return n;
}

class CpuOneRank : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_callbacks);
        alg_testing::UseRealDataPath(true);
        alg_testing::ResetAlgRecord();
        table_ = CpuRankTable(1, 1, ports_);
    }
    void TearDown() override {
        alg_testing::ResetAlgRecord();
        pelk::RimoDestroy();
    }
    PelkResult Init(uint32_t execTimeOut = 0) { return InitRank(table_, 0, execTimeOut); }
    std::shared_ptr<pelk::PelkCommCpu> World() {
        std::shared_ptr<pelk::PelkCommCpu> comm;
        EXPECT_EQ(pelk::GetCpuCommByGroup("test", nullptr, comm), PELK_OK);
        return comm;
    }
    PelkResult PrepareBcast(const char *group = nullptr) {
        return PrepareColl(RIMO_OP_TYPE_BROADCAST, group, &word_, nullptr, 1, PELK_DATA_TYPE_UINT64,
                           0);
    }

    pelk_test::PortBlock ports_;
    std::string table_;
    uint64_t word_ = 1;
};

TEST_F(CpuOneRank, StartUpTwiceIsRefusedAndStillStoresTheTimeOut) {
    ASSERT_EQ(Init(5), PELK_OK);
    EXPECT_EQ(pelk::GetIncreSaveExecTimeOut(), 5);
    EXPECT_EQ(World()->GetIdentifier(), "0");
    EXPECT_EQ(Init(0xFFFFFFFFU), PELK_E_NOT_READY);
    EXPECT_EQ(pelk::GetIncreSaveExecTimeOut(), -1);
    ASSERT_EQ(PrepareBcast(), PELK_OK);  // the first world still works
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_OK);
}

TEST_F(CpuOneRank, StartUpArguments) {
    PelkCpuCommConfig config{};
    EXPECT_EQ(PelkCpuCommInitClusterInfoMemConfig(nullptr, 0, nullptr), PELK_E_PTR);
    EXPECT_EQ(PelkCpuCommInitClusterInfoMemConfig(nullptr, 0, &config), PELK_E_PTR);
    // A text the parser refuses leaves no world behind.
    EXPECT_NE(PelkCpuCommInitClusterInfoMemConfig("{\"server_list\": []}", 0, &config), PELK_OK);
    EXPECT_EQ(RimoGetCtxKivInfo().pCommBase, nullptr);
}

TEST_F(CpuOneRank, RunsWithoutWorldOrPrepare) {
    EXPECT_EQ(RimoBcastByOS(nullptr, 0, PELK_DATA_TYPE_INT8, 0, "none", 0), PELK_OK);
    EXPECT_EQ(RimoGatherByOs(nullptr, 0, PELK_DATA_TYPE_INT8, nullptr, 0, PELK_DATA_TYPE_INT8, 0,
                             "none", 0),
              PELK_OK);
    EXPECT_EQ(RimoSendByOS(nullptr, 0, PELK_DATA_TYPE_INT8, 1, 1, "none"), PELK_OK);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_E_PTR);
    ASSERT_EQ(Init(), PELK_OK);
    // Nothing prepared: 6, and the group's count is back where it was.
    const uint32_t members[] = {0};
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "solo", 0), PELK_E_MISSING);
    uint32_t count = 9;
    EXPECT_EQ(pelk::RimoQueryGroupRef("solo", count), PELK_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(RimoBcastByOS(nullptr, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_E_PTR);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "absent", 0), PELK_E_RETRY);
}

TEST_F(CpuOneRank, PrepareArguments) {
    void *request = &word_;
    EXPECT_EQ(RimoPrepareStart(nullptr, &request), PELK_E_PTR);
    RimoOpDesc op{};
    op.opType = RIMO_OP_TYPE_BROADCAST;
    EXPECT_EQ(RimoPrepareStart(&op, nullptr), PELK_E_PTR);
    ASSERT_EQ(Init(), PELK_OK);
    // An operation the record cannot name is refused and the handle slot left alone.
    op.opType = 4;
    EXPECT_EQ(RimoPrepareStart(&op, &request), PELK_E_BAD_PARAM);
    EXPECT_EQ(request, &word_);
    op.opType = RIMO_OP_TYPE_BROADCAST;
    std::strcpy(op.coll.group, "pelk_world_group");
    op.schedType = 1;
    EXPECT_EQ(RimoPrepareStart(&op, &request), PELK_E_BAD_PARAM);
    op.schedType = 0;
    op.coll.count = 1;
    EXPECT_EQ(RimoPrepareStart(&op, &request), PELK_E_BAD_PARAM);  // null input
    // A group field without its terminating NUL is refused, not read past.
    std::memset(op.coll.group, 'x', sizeof(op.coll.group));
    op.coll.inputAddr = &word_;
    EXPECT_EQ(RimoPrepareStart(&op, &request), PELK_E_BAD_PARAM);
    // A send with a null buffer and a count leaves the handle slot untouched.
    void *handle = &word_;
    EXPECT_EQ(PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 1, 0, nullptr, 4, PELK_DATA_TYPE_INT8, handle),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(handle, &word_);
    uint32_t status = 9;
    EXPECT_EQ(RimoPrepareQuery(nullptr, &status), PELK_OK);
    EXPECT_EQ(status, 0u);
    status = 9;
    EXPECT_EQ(RimoPrepareCancel(nullptr, &status), PELK_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(RimoPrepareQuery(nullptr, nullptr), PELK_E_PTR);
    EXPECT_EQ(RimoPrepareCancel(nullptr, nullptr), PELK_E_PTR);
}

TEST_F(CpuOneRank, OpTagsCountPerGroupAndOnlyTheLatestTagOfATypeIsKept) {
    ASSERT_EQ(Init(), PELK_OK);
    auto world = World();
    uint64_t out = 0;
    ASSERT_EQ(PrepareBcast(), PELK_OK);
    std::string bcast0;
    ASSERT_EQ(world->GetHeterogCollTag(RIMO_OP_TYPE_BROADCAST, bcast0), PELK_OK);
    EXPECT_EQ(bcast0.rfind("RimoBroadcast_", 0), 0u);
    // The counters live as long as the process: the world's first tag of this test.
    const uint64_t first = IndexOf(bcast0);
    std::string none;
    EXPECT_EQ(world->GetHeterogCollTag(RIMO_OP_TYPE_GATHER, none), PELK_E_MISSING);
    ASSERT_EQ(PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word_, &out, 1, PELK_DATA_TYPE_UINT64, 0),
              PELK_OK);
    std::string gather1;
    ASSERT_EQ(world->GetHeterogCollTag(RIMO_OP_TYPE_GATHER, gather1), PELK_OK);
    EXPECT_EQ(gather1.rfind("RimoGather_", 0), 0u);
    EXPECT_EQ(IndexOf(gather1), first + 1);  // broadcasts and gathers share the counter
    // Refused: no index drawn.
    EXPECT_EQ(
        PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word_, nullptr, 1, PELK_DATA_TYPE_UINT64, 0),
        PELK_E_BAD_PARAM);
    ASSERT_EQ(PrepareBcast(), PELK_OK);
    std::string bcast2;
    ASSERT_EQ(world->GetHeterogCollTag(RIMO_OP_TYPE_BROADCAST, bcast2), PELK_OK);
    EXPECT_EQ(IndexOf(bcast2), first + 2);
    // The replaced broadcast tag is forgotten, the gather tag is kept.
    auto &checker = pelk::RankConsistentcyChecker::GetInstance(255);
    pelk::RankConsistentcyRecord record;
    EXPECT_FALSE(checker.GetOpPara(bcast0, record));
    EXPECT_TRUE(checker.GetOpPara(bcast2, record));
    EXPECT_TRUE(checker.GetOpPara(gather1, record));
    // Another group counts from 0.
    const uint32_t members[] = {0};
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    ASSERT_EQ(PrepareBcast("solo"), PELK_OK);
    std::shared_ptr<pelk::PelkCommCpu> solo;
    ASSERT_EQ(pelk::GetCpuCommByGroup("test", "solo", solo), PELK_OK);
    std::string soloTag;
    ASSERT_EQ(solo->GetHeterogCollTag(RIMO_OP_TYPE_BROADCAST, soloTag), PELK_OK);
    EXPECT_NE(soloTag.substr(0, soloTag.rfind('_')), bcast0.substr(0, bcast0.rfind('_')));
}

TEST_F(CpuOneRank, GroupCommunicatorsOfACpuWorld) {
    ASSERT_EQ(Init(), PELK_OK);
    auto world = World();
    std::shared_ptr<pelk::PelkCommBase> group;
    EXPECT_EQ(world->CreateGroup("", 0, 0, {0}, group), PELK_E_BAD_PARAM);
    EXPECT_EQ(world->CreateGroup("g", 1, 0, {0}, group), PELK_E_BAD_PARAM);
    EXPECT_EQ(group, nullptr);  // refused before anything was made
    // Root info, "-" and the name do not fit the collective id.
    EXPECT_EQ(world->CreateGroup(std::string(4200, 'x'), 0, 0, {0}, group), PELK_E_INNER);
    ASSERT_EQ(world->CreateGroup("g", 0, 0, {0}, group), PELK_OK);
    ASSERT_NE(group, nullptr);
    DevType type = DEV_TYPE_UNSET;
    EXPECT_EQ(group->GetDevType(type), PELK_OK);
    EXPECT_EQ(type, DEV_TYPE_CPU);
    EXPECT_EQ(group->GetIdentifier(), "g");
    uint32_t size = 0;
    EXPECT_EQ(group->GetRankSize(size), PELK_OK);
    EXPECT_EQ(size, 1u);
}

TEST_F(CpuOneRank, SendReceiveTagsNameTheSameLink) {
    std::string send;
    std::string recv;
    pelk::GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_SEND, "g1", 7, 2, 5, send);
    pelk::GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_RECEIVE, "g1", 7, 5, 2, recv);
    EXPECT_EQ(send, "g1_7_2_5");
    EXPECT_EQ(recv, send);
    pelk::GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_SEND, nullptr, 1, 0, 1, send);
    EXPECT_EQ(send, "pelk_world_group_1_0_1");
    std::string untouched = "keep";
    pelk::GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_BROADCAST, "g1", 7, 2, 5, untouched);
    EXPECT_EQ(untouched, "keep");
}

TEST_F(CpuOneRank, GraphHandlesAreCheckedAgainstLiveCommunicators) {
    ASSERT_EQ(Init(), PELK_OK);
    auto world = World();
    std::string identifier;
    ASSERT_EQ(PelkCommGraphGetIdentifierCpu(reinterpret_cast<int64_t>(world.get()), identifier),
              PELK_OK);
    EXPECT_EQ(identifier, "0");
    // Neither a stray number nor the address of something else is followed.
    EXPECT_EQ(PelkCommGraphGetIdentifierCpu(0x1234, identifier), PELK_E_PTR);
    EXPECT_EQ(PelkCommGraphGetIdentifierCpu(reinterpret_cast<int64_t>(&identifier), identifier),
              PELK_E_PTR);
    int64_t handle = reinterpret_cast<int64_t>(world.get());
    std::string tag;
    ASSERT_EQ(pelk::GenerateCclOpTagCpu("RimoBroadcast", handle, "ignored", tag), PELK_OK);
    EXPECT_EQ(tag.substr(0, 14), "RimoBroadcast_");
    int64_t stray = 0x1234;
    EXPECT_EQ(pelk::GenerateCclOpTagCpu("RimoBroadcast", stray, "g", tag), PELK_E_PTR);
}

TEST_F(CpuOneRank, PointToPointQueriesWithoutAPrepareThread) {
    ASSERT_EQ(Init(), PELK_OK);
    auto world = World();
    uint32_t status = 9;
    EXPECT_EQ(world->PrepareQuerry("t", status), PELK_E_INNER);
    EXPECT_EQ(world->PrepareCancel("t", status), PELK_E_INNER);
    EXPECT_EQ(world->PrepareQuerry("", status), PELK_E_BAD_PARAM);
}

// The retry loop of the exported broadcast and gather.
TEST_F(CpuOneRank, TimeOutMinusOneMeansExactlyOneAttempt) {
    ASSERT_EQ(Init(0xFFFFFFFFU), PELK_OK);
    ASSERT_EQ(PrepareBcast(), PELK_OK);
    alg_testing::InjectAlgFault("Broadcast", PELK_E_RETRY);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_E_RETRY);
    EXPECT_EQ(CallsOf("Broadcast"), 1u);
}

TEST_F(CpuOneRank, AnOperationAnswering20IsRepeatedUntilItSucceeds) {
    ASSERT_EQ(Init(0), PELK_OK);
    uint64_t out = 0;
    ASSERT_EQ(PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word_, &out, 1, PELK_DATA_TYPE_UINT64, 0),
              PELK_OK);
    alg_testing::InjectAlgFault("Gather", PELK_E_RETRY, 2);
    EXPECT_EQ(RimoGatherByOs(&word_, 1, PELK_DATA_TYPE_UINT64, &out, 1, PELK_DATA_TYPE_UINT64, 0,
                             nullptr, 0),
              PELK_OK);
    EXPECT_EQ(CallsOf("Gather"), 3u);
    EXPECT_EQ(out, word_);
}

TEST_F(CpuOneRank, TheExecutionTimeOutEndsTheRepetitionWithPauses) {
    ASSERT_EQ(Init(1), PELK_OK);
    const uint32_t members[] = {0};
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    ASSERT_EQ(PrepareBcast("solo"), PELK_OK);
    alg_testing::InjectAlgFault("Broadcast", PELK_E_RETRY);
    const auto start = Clock::now();
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "solo", 0), PELK_E_RETRY);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(4));
    // A pause between attempts, not a spin.
    EXPECT_GT(CallsOf("Broadcast"), 10u);
    EXPECT_LT(CallsOf("Broadcast"), 1100u);
    uint32_t count = 9;
    EXPECT_EQ(pelk::RimoQueryGroupRef("solo", count), PELK_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(CpuOneRank, AGroupBeingDestroyedEndsTheRepetition) {
    ASSERT_EQ(Init(0), PELK_OK);
    const uint32_t members[] = {0};
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    ASSERT_EQ(PrepareBcast("solo"), PELK_OK);
    alg_testing::InjectAlgFault("Broadcast", PELK_E_RETRY, 3);
    ASSERT_EQ(pelk::DestroyFlag("solo", true), PELK_OK);
    // Refused before it takes a reference.
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "solo", 0), PELK_E_RETRY);
    EXPECT_EQ(CallsOf("Broadcast"), 0u);
    ASSERT_EQ(pelk::DestroyFlag("solo", false), PELK_OK);
}

TEST_F(CpuOneRank, AnExecutionTimeOutBelowMinusOneIsRefusedWhereItIsSet) {
    ASSERT_EQ(pelk::SetIncreSaveExecTimeOut(7), PELK_OK);
    EXPECT_EQ(pelk::SetIncreSaveExecTimeOut(-2), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::SetIncreSaveExecTimeOut(INT32_MIN), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::GetIncreSaveExecTimeOut(), 7);
    // Through the start-up: 0xFFFFFFFE arrives as -2, which would repeat a broadcast that
    // keeps answering 20 for ever.
    EXPECT_EQ(Init(0xFFFFFFFEU), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::GetIncreSaveExecTimeOut(), 7);
    EXPECT_EQ(pelk::SetIncreSaveExecTimeOut(-1), PELK_OK);
    EXPECT_EQ(pelk::SetIncreSaveExecTimeOut(0), PELK_OK);
}

// Whatever is thrown below an exported function is answered with a code (3 for a failed
// allocation, 4 otherwise); the process goes on and the reference the call held on its
// group is released.
TEST_F(CpuOneRank, NoExceptionLeavesAnExportedFunction) {
    ASSERT_EQ(Init(0), PELK_OK);
    const uint32_t members[] = {0};
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    ASSERT_EQ(PrepareBcast("solo"), PELK_OK);
    alg_testing::SetAlgCallHook([](uint64_t, const std::string &operation) {
        if (operation == "Broadcast") {
            throw std::runtime_error("thrown below the broadcast");
        }
        if (operation == "CreateComm") {
            throw std::bad_alloc();
        }
    });
    log_testing::LogCapture capture;
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "solo", 0), PELK_E_INNER);
    EXPECT_TRUE(
        capture.Contains("[RimoBcastByOS]errNo[0x0000000005000004] stopped by an exception: "
                         "thrown below the broadcast"));
    uint32_t count = 9;
    EXPECT_EQ(pelk::RimoQueryGroupRef("solo", count), PELK_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(PrepareBcast("solo"), PELK_E_NO_MEMORY);
    alg_testing::SetAlgCallHook(nullptr);
    ASSERT_EQ(PrepareBcast("solo"), PELK_OK);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "solo", 0), PELK_OK);
}

// The lines of an exported function name it, not a helper it calls.
TEST_F(CpuOneRank, LinesNameTheExportedFunction) {
    ASSERT_EQ(Init(0), PELK_OK);
    log_testing::LogCapture capture;
    EXPECT_EQ(RimoSendByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, 1, "absent"), PELK_E_MISSING);
    EXPECT_EQ(capture.Count("[RimoSendByOS]call trace: pelkRet -> 6"), 1u);
    // A group whose communicator is of another kind.
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        ctx.groupMap["plain"].pSubCommBase = std::make_shared<pelk::PelkCommBase>(0, 0, "plain");
    }
    EXPECT_EQ(RimoReceiveByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, 1, "plain"), PELK_E_PTR);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, "plain", 0), PELK_E_PTR);
    EXPECT_TRUE(
        capture.Contains("[RimoReceiveByOS]errNo[0x0000000005000002]ptr [pelkCommCpu] is "
                         "nullptr, return PELK_E_PTR"));
    EXPECT_TRUE(
        capture.Contains("[RimoBcastByOS]errNo[0x0000000005000002]ptr [pelkCommCpu] is "
                         "nullptr, return PELK_E_PTR"));
    EXPECT_EQ(capture.Count("GetCpuCommByGroup"), 0u);
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        ctx.groupMap.erase("plain");
    }
}

// A refused collective prepare on one rank, for each argument it can be refused for,
// leaves the op tags of the ranks in step: the next good prepares work on both, at once.
TEST(CpuRefusedPrepare, LeavesTheNextPreparesWorkingOnEveryRank) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            alg_testing::UseRealDataPath(true);
            // Ranks out of step would wait for this long before the test fails.
            setenv("PELK_CONNECT_TIMEOUT", "20", 1);
            const uint32_t me = static_cast<uint32_t>(rank);
            if (InitRank(table, me) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            uint64_t word = me == 0 ? 42 : 0;
            uint64_t out[2] = {};
            if (me == 0) {
                struct Refused {
                    RimoOperationType type;
                    PelkDataType dataType;
                    uint32_t root;
                    uint64_t *output;
                };
                const auto t13 = static_cast<PelkDataType>(13);
                const auto t100 = static_cast<PelkDataType>(100);
                const Refused refused[] = {
                    {RIMO_OP_TYPE_BROADCAST, t13, 0, nullptr},
                    {RIMO_OP_TYPE_GATHER, t100, 0, out},
                    {RIMO_OP_TYPE_BROADCAST, PELK_DATA_TYPE_UINT64, 2, nullptr},
                    {RIMO_OP_TYPE_BROADCAST, PELK_DATA_TYPE_UINT64, 0xFFFFFFFFU, nullptr},
                    {RIMO_OP_TYPE_GATHER, PELK_DATA_TYPE_UINT64, 2, out},
                    {RIMO_OP_TYPE_GATHER, PELK_DATA_TYPE_UINT64, 0, nullptr},  // root output
                };
                for (const Refused &r : refused) {
                    const auto start = Clock::now();
                    EXPECT_EQ(PrepareColl(r.type, nullptr, &word, r.output, 1, r.dataType, r.root),
                              PELK_E_BAD_PARAM)
                        << "type " << r.type << " data type " << r.dataType << " root " << r.root;
                    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
                }
                EXPECT_EQ(PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, nullptr, nullptr, 1,
                                      PELK_DATA_TYPE_UINT64, 0),
                          PELK_E_BAD_PARAM);
            }
            if (PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, &word, nullptr, 1,
                            PELK_DATA_TYPE_UINT64, 0) != PELK_OK ||
                PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word, out, 1, PELK_DATA_TYPE_UINT64,
                            0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            if (RimoBcastByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0) != PELK_OK ||
                RimoGatherByOs(&word, 1, PELK_DATA_TYPE_UINT64, out, 2, PELK_DATA_TYPE_UINT64, 0,
                               nullptr, 0) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            EXPECT_EQ(word, 42u);
            if (me == 0) {
                EXPECT_EQ(out[0], 42u);
                EXPECT_EQ(out[1], 42u);
            }
            return Finish(2);
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

size_t CountWith(const std::vector<std::string> &calls, const std::string &prefix,
                 const std::string &needle) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto &c) {
        return c.rfind(prefix, 0) == 0 && c.find(needle) != std::string::npos;
    }));
}

// A group across two servers opens an adapter instance and an RDMA handle at its first
// collective prepare; destroying the group closes both.
TEST(CpuGroupTeardown, ClosesWhatItsPreparesOpened) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(2, 2, ports);
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            alg_testing::UseRealDataPath(true);
            const uint32_t me = static_cast<uint32_t>(rank);
            if (InitRank(table, me) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            if (me == 1 || me == 2) {
                infra_testing::NetCallRecorder recorder;
                const size_t listeners = infra_testing::OpenListeners();
                const uint32_t members[] = {1, 2};  // one on each server
                for (int round = 0; round < 2; ++round) {
                    if (pelk::RimoCreateGroup("pair", 2, members) != PELK_OK) {
                        return static_cast<int>(STEP_GROUP);
                    }
                    uint64_t word = me;
                    for (int i = 0; i < 2; ++i) {
                        if (PrepareColl(RIMO_OP_TYPE_BROADCAST, "pair", &word, nullptr, 1,
                                        PELK_DATA_TYPE_UINT64, 0) != PELK_OK) {
                            return static_cast<int>(STEP_PREPARE);
                        }
                        if (RimoBcastByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, "pair", 0) !=
                            PELK_OK) {
                            return static_cast<int>(STEP_RUN);
                        }
                        EXPECT_EQ(word, 1u);
                    }
                    if (pelk::RimoDestroyGroup("pair") != PELK_OK) {
                        return static_cast<int>(STEP_GROUP);
                    }
                }
                const std::vector<std::string> calls = recorder.Calls();
                EXPECT_EQ(CountWith(calls, "PsWorkerRaInit(", ""), 2u);
                EXPECT_EQ(CountWith(calls, "PsWorkerRaDeinit(", ""), 2u);
                EXPECT_EQ(CountWith(calls, "InitRdmaHandle(", ""),
                          CountWith(calls, "DeinitRdmaHandle(", ""));
                EXPECT_GT(CountWith(calls, "InitRdmaHandle(", ""), 0u);
                EXPECT_EQ(infra_testing::OpenListeners(), listeners);
            }
            return Finish(4);
        },
        std::chrono::seconds(100));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The receiving end of the two-rank send tests: prepares tag `tag` from rank 0, takes the
// word and checks it, then closes the job.
int ReceiveWordFromRankZero(uint32_t tag, void *&handle) {
    uint64_t word = 0;
    if (PrepareP2p(RIMO_OP_TYPE_RECEIVE, nullptr, tag, 0, &word, 1, PELK_DATA_TYPE_UINT64,
                   handle) != PELK_OK ||
        WaitPrepared(handle) != RIMO_PREPARE_STATUS_READY) {
        return static_cast<int>(STEP_PREPARE);
    }
    if (RimoReceiveByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, tag, nullptr) != PELK_OK) {
        return static_cast<int>(STEP_RUN);
    }
    EXPECT_EQ(word, 42u);
    return Finish(2);
}

// Preparing a tag again while its link is being built does not register it with the
// notify pool twice: the query that sees it ready leaves no registration behind.
TEST(CpuPrepareThread, RePreparingARunningTagHoldsOneRegistration) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = pelk_test::RunRanksAsProcesses(2, [&](int rank) {
        alg_testing::UseRealDataPath(true);
        const uint32_t me = static_cast<uint32_t>(rank);
        if (InitRank(table, me) != PELK_OK) {
            return static_cast<int>(STEP_INIT);
        }
        uint64_t word = me == 0 ? 42 : 0;
        void *first = nullptr;
        void *second = nullptr;
        if (me == 0) {
            infra_testing::ClearCalls();
            // The receiver prepares only later: the send's link is still being built.
            if (PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 5, 1, &word, 1, PELK_DATA_TYPE_UINT64,
                           first) != PELK_OK ||
                PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 5, 1, &word, 1, PELK_DATA_TYPE_UINT64,
                           second) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            if (WaitPrepared(second) != RIMO_PREPARE_STATUS_READY) {
                return static_cast<int>(STEP_PREPARE);
            }
            const std::string tag = "pelk_world_group_5_0_1";
            const auto calls = infra_testing::Calls();
            EXPECT_EQ(CountWith(calls, "NotifyPool::RegisterOp", tag), 1u);
            EXPECT_EQ(CountWith(calls, "NotifyPool::UnregisterOp", tag), 1u);
            EXPECT_EQ(WaitPrepared(first), RIMO_PREPARE_STATUS_READY);
            EXPECT_EQ(CountWith(infra_testing::Calls(), "NotifyPool::UnregisterOp", tag), 1u);
            if (RimoSendByOS(&word, 1, PELK_DATA_TYPE_UINT64, 1, 5, nullptr) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return ReceiveWordFromRankZero(5, first);
        }
        return Finish(2);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The world is no group: its name is refused at creation and at destruction, both
// through the exported callbacks and through the core library, and the world keeps
// working (a destroy that reached the abort would leave it answering 20).
TEST_F(CpuOneRank, TheWorldsNameIsNoGroupName) {
    ASSERT_EQ(Init(), PELK_OK);
    const uint32_t members[] = {0};
    EXPECT_EQ(RimoCreateGroupImplHeterog("pelk_world_group", {0}), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::RimoCreateGroup("pelk_world_group", 1, members), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoDestroyGroupImplHeterog("pelk_world_group"), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::RimoDestroyGroup("pelk_world_group"), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::QueryDestroyFlag("pelk_world_group"), PELK_OK);
    ASSERT_EQ(PrepareBcast(), PELK_OK);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_OK);
    // A group of another name still comes and goes.
    ASSERT_EQ(pelk::RimoCreateGroup("solo", 1, members), PELK_OK);
    EXPECT_EQ(pelk::RimoDestroyGroup("solo"), PELK_OK);
    EXPECT_EQ(RimoBcastByOS(&word_, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0), PELK_OK);
}

// A send whose link failed to build reports 2 and can be prepared again.
TEST(CpuPrepareThread, AFailedRequestCanBePreparedAgain) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = pelk_test::RunRanksAsProcesses(2, [&](int rank) {
        alg_testing::UseRealDataPath(true);
        const uint32_t me = static_cast<uint32_t>(rank);
        if (InitRank(table, me) != PELK_OK) {
            return static_cast<int>(STEP_INIT);
        }
        uint64_t word = me == 0 ? 42 : 0;
        void *handle = nullptr;
        if (me == 0) {
            alg_testing::InjectAlgFault("CreateP2PCommAsync", PELK_E_NET, 1);
            if (PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 4, 1, &word, 1, PELK_DATA_TYPE_UINT64,
                           handle) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            EXPECT_EQ(WaitPrepared(handle, 5), RIMO_PREPARE_STATUS_FAILED);
            // Prepared again as it is (the failed handle stays with the application): the
            // tag is built from the start.
            void *failed = handle;
            if (PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 4, 1, &word, 1, PELK_DATA_TYPE_UINT64,
                           handle) != PELK_OK ||
                WaitPrepared(handle) != RIMO_PREPARE_STATUS_READY) {
                return static_cast<int>(STEP_PREPARE);
            }
            EXPECT_NE(handle, failed);
            if (RimoSendByOS(&word, 1, PELK_DATA_TYPE_UINT64, 1, 4, nullptr) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            // Cancelling the failed handle releases it (and the tag's links, now unused).
            uint32_t status = 9;
            EXPECT_EQ(RimoPrepareCancel(failed, &status), PELK_OK);
            EXPECT_EQ(status, RIMO_PREPARE_STATUS_READY);
        } else {
            return ReceiveWordFromRankZero(4, handle);
        }
        return Finish(2);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace cpu_api_test
