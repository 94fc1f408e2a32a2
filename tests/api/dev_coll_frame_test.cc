// The frame of the device collectives as one table over every member: a failure at each
// step of the frame, and what the call answers, which line it writes at which level and
// which records it leaves with the profiler and the consistency checker.  One process,
// a device world of one rank (the point-to-point members, which need a peer, run their
// success road between processes in the multi-process tests).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core/profiler.h"
#include "core/rank_consistency_checker.h"
#include "core_testing/profiler_testing.h"
#include "pelk/rimo_coll_api.h"

namespace dev_coll_frame_test {
namespace {

using namespace pelk;

// Sorts the members by how the frame treats them. PLAIN members make no consistency record. ROOTED
// members make one and remove it when they succeed. P2P members need a peer, so their success road
// is not run here. ALLTOALL members keep their consistency record after success, which the first
// test checks with `Checked(tag) == (kind == ALLTOALL)`.
enum class Kind { PLAIN, ROOTED, P2P, ALLTOALL };

// What a member is, written out here independently of the descriptions in the code.
struct Member {
    // Used in the SCOPED_TRACE labels and in the expected trace-line prefix "[name]call trace:
    // pelkRet -> ", so it must be the exported function's exact name.
    const char *name;
    // Passed to ArmFault only in the step "the call answers 20"; members that share a communicator
    // method, such as both sends, share a site.
    const char *callSite;  // the device communicator's fault site
    // Compared with the cmdType of the single host-API report left by a successful call. Several
    // members share a command: RimoAlltoAll reports PELK_CMD_ALLTOALLV, and RimoReduceScatterV
    // reports PELK_CMD_REDUCE_SCATTER.
    PelkCMDType command;
    Kind kind;
    // In the device-query step this decides the answer. A member that queries answers the injected
    // 7. A member that does not answers 0, unless it is P2P, in which case it is skipped.
    bool deviceQuery;      // the device query runs (a failing one fails the call)
    // When false, a failing stream query answers the injected 20 unchanged.
    bool stream15;         // a failing stream query answers 15 with its own line
    // Adds one to every expected count of records left (see SecondTag).
    bool secondTag;        // the all-to-all-v members' second tag record
    // Checked only in the step where the call answers 20; every all-to-all member has null here
    // and is expected to write a trace line instead.
    const char *failLine;  // start of the call's failure line; null: a trace line
    // Runs the member with tag `tag` on valid buffers.
    std::function<PelkResult(const char *tag, int64_t handle)> run;
};

// Each call passes a count of 4 to a world of one rank, so one count (4) and one displacement (0)
// describe the whole exchange. The members' lambdas hold raw pointers into this object, so it must
// outlive every use of the table.
struct Buffers {
    float in[64] = {};
    float out[64] = {};
    uint64_t counts[1] = {4};
    uint64_t displs[1] = {0};
};

// Rebuilt for each loop. The lambdas copy only the pointers taken from `b`, not `b` itself. The
// second lambda argument is the graph-mode handle, which only the PelkCommGraph members pass on.
std::vector<Member> Members(Buffers &b) {
    void *in = b.in;
    void *out = b.out;
    const uint64_t *c = b.counts;
    const uint64_t *d = b.displs;
    const auto f32 = PELK_DATA_TYPE_FLOAT32;
    const auto sum = PELK_REDUCE_OP_SUM;
    return {
        {"RimoAllReduce", "pelkComm::AllReduce", PELK_CMD_ALLREDUCE, Kind::PLAIN, true, false,
         false, "[AllReduce][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             // Both communicator and stream are null, so the call runs on the world group and its
             // default stream.
             return RimoAllReduce(t, in, out, 4, f32, sum, nullptr, nullptr);
         }},
        {"RimoReduce", "pelkComm::Reduce", PELK_CMD_REDUCE, Kind::PLAIN, true, false, false,
         "[Reduce][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             // Root 0 is the only rank of this one-rank world.
             return RimoReduce(t, in, out, 4, f32, sum, 0, nullptr, nullptr);
         }},
        {"RimoReduceScatter", "pelkComm::ReduceScatter", PELK_CMD_REDUCE_SCATTER, Kind::PLAIN, true,
         false, false, "[ReduceScatter][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             return RimoReduceScatter(t, in, out, 4, f32, sum, nullptr, nullptr);
         }},
        {"RimoReduceScatterV", "pelkComm::ReduceScatterV", PELK_CMD_REDUCE_SCATTER, Kind::PLAIN,
         false, false, false, "[ReduceScatterV][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             // The V form takes its per-rank counts and displacements from Buffers: 4 elements at
             // offset 0 for rank 0.
             return RimoReduceScatterV(t, in, c, d, out, 4, f32, sum, nullptr, nullptr);
         }},
        {"RimoBroadcast", "pelkComm::Broadcast", PELK_CMD_BROADCAST, Kind::ROOTED, true, false,
         false, "[Broadcast][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) { return RimoBroadcast(t, in, 4, f32, 0, nullptr, nullptr); }},
        {"RimoGather", "pelkComm::Gather", PELK_CMD_GATHER, Kind::ROOTED, true, true, false,
         "[Gather][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             return RimoGather(t, in, out, 0, 4, f32, nullptr, nullptr);
         }},
        {"RimoAllGather", "pelkComm::AllGather", PELK_CMD_ALLGATHER, Kind::PLAIN, true, true, false,
         "[AllGather][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             return RimoAllGather(t, in, out, 4, f32, nullptr, nullptr);
         }},
        {"RimoAllGatherV", "pelkComm::AllGatherV", PELK_CMD_ALLGATHER_V, Kind::PLAIN, true, true,
         false, "[AllGatherV][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             return RimoAllGatherV(t, in, 4, out, c, d, f32, nullptr, nullptr);
         }},
        {"RimoSend", "pelkComm::send", PELK_CMD_SEND, Kind::P2P, true, false, false,
         "[Send][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) { return RimoSend(t, in, 4, f32, 0, 7, nullptr, nullptr); }},
        {"RimoReceive", "pelkComm::receive", PELK_CMD_RECEIVE, Kind::P2P, true, false, false,
         "[Receive][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t) {
             // Peer 0 with srTag 7. The table holds no success expectation for point-to-point
             // members; they appear only in the failure steps.
             return RimoReceive(t, out, 4, f32, 0, 7, nullptr, nullptr);
         }},
        {"PelkCommGraphSend", "pelkComm::send", PELK_CMD_SEND, Kind::P2P, false, false, false,
         "[Send][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphSend(t, in, 4, f32, 0, 7, h, nullptr);
         }},
        {"PelkCommGraphReceive", "pelkComm::receive", PELK_CMD_RECEIVE, Kind::P2P, false, false,
         false, "[Receive][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphReceive(t, out, 4, f32, 0, 7, h, nullptr);
         }},
        {"RimoAlltoAllV", "pelkComm::AlltoAllV", PELK_CMD_ALLTOALLV, Kind::ALLTOALL, true, false,
         true, nullptr,
         [=](const char *t, int64_t) {
             // The all-to-all family takes the tag as its last argument rather than its first.
             return RimoAlltoAllV(in, c, d, f32, out, c, d, f32, nullptr, nullptr, t);
         }},
        {"RimoAlltoAllVC", "pelkComm::AlltoAllVC", PELK_CMD_ALLTOALLVC, Kind::ALLTOALL, true, false,
         false, nullptr,
         [=](const char *t, int64_t) {
             // With one rank, the one-entry counts array serves as the whole send-count matrix.
             return RimoAlltoAllVC(in, c, f32, out, f32, nullptr, nullptr, t);
         }},
        {"RimoAlltoAll", "pelkComm::AlltoAll", PELK_CMD_ALLTOALLV, Kind::ALLTOALL, true, false,
         false, nullptr,
         [=](const char *t, int64_t) {
             // Equal send and receive counts of 4; the table expects a report of
             // PELK_CMD_ALLTOALLV for this member.
             return RimoAlltoAll(in, 4, f32, out, 4, f32, nullptr, nullptr, t);
         }},
        {"PelkCommGraphAlltoAllV", "pelkComm::AlltoAllV", PELK_CMD_ALLTOALLV, Kind::ALLTOALL, true,
         false, true, nullptr,
         [=](const char *t, int64_t h) {
             return PelkCommGraphAlltoAllV(in, c, d, f32, out, c, d, f32, h, nullptr, t);
         }},
        {"PelkCommGraphAlltoAllVC", "pelkComm::AlltoAllVC", PELK_CMD_ALLTOALLVC, Kind::ALLTOALL,
         true, false, false, nullptr,
         [=](const char *t, int64_t h) {
             return PelkCommGraphAlltoAllVC(in, c, f32, out, f32, h, nullptr, t);
         }},
        {"PelkCommGraphAllGather", "pelkComm::AllGather", PELK_CMD_ALLGATHER, Kind::PLAIN, false,
         true, false, "[AllGather][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphAllGather(t, in, out, 4, f32, h, nullptr);
         }},
        {"PelkCommGraphAllReduce", "pelkComm::AllReduce", PELK_CMD_ALLREDUCE, Kind::PLAIN, false,
         false, false, "[AllReduce][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphAllReduce(t, in, out, 4, f32, sum, h, nullptr);
         }},
        {"PelkCommGraphReduceScatter", "pelkComm::ReduceScatter", PELK_CMD_REDUCE_SCATTER,
         Kind::PLAIN, false, false, false, "[ReduceScatter][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphReduceScatter(t, in, out, 4, f32, sum, h, nullptr);
         }},
        {"PelkCommGraphReduce", "pelkComm::Reduce", PELK_CMD_REDUCE, Kind::PLAIN, false, false,
         false, "[Reduce][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphReduce(t, in, out, 4, f32, sum, 0, h, nullptr);
         }},
        {"PelkCommGraphBroadcast", "pelkComm::Broadcast", PELK_CMD_BROADCAST, Kind::ROOTED, false,
         false, false, "[Broadcast][Result]errNo[0x0000000005010014]",
         [=](const char *t, int64_t h) {
             return PelkCommGraphBroadcast(t, in, 4, f32, 0, h, nullptr);
         }},
    };
}

// Every test starts with an initialized device world of one rank and all fault injectors and
// records reset.
class DevCollFrameTest : public api_fixture::ApiTest {
protected:
    // Any ASSERT failure here ends the test before its body runs.
    void SetUp() override {
        ApiTest::SetUp();
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
        runtime_testing::SetDefaultCurrentDevice(0);
        ASSERT_EQ(RimoInit(api_fixture::RankTable(1, 1).c_str(), "0", PELK_WORKMODE_DEVICE),
                  PELK_OK);
        // Graph-mode members take the communicator's address, cast to int64_t, as their handle;
        // the tests pass `handle_` to reach the live communicator.
        handle_ = reinterpret_cast<int64_t>(RimoGetCtxKivInfo().pComm.get());
        // Clears whatever initialization left in the profiler and the checker, so later counts
        // start from zero.
        Clean();
    }
    void TearDown() override {
        Clean();
        ApiTest::TearDown();
    }
    // Resets the profiler, the three fault injectors and checker instance 255. It is also called
    // before each case in a loop, so each case's counts and faults stand alone.
    static void Clean() {
        core_testing::ResetProfiler();
        core_testing::ResetFaults();
        core_testing::ClearCoreFaults();
        runtime_testing::ClearFaults();
        RankConsistentcyChecker::GetInstance(255).Clear();
    }
    // True when checker instance 255 still holds a consistency record for `tag`.
    static bool Checked(const std::string &tag) {
        RankConsistentcyRecord r;
        return RankConsistentcyChecker::GetInstance(255).GetOpPara(tag, r);
    }
    int64_t handle_ = 0;
};

// A successful call removes every profiler record it made, leaving a total of 0. It writes exactly
// one host-API report and no trace line. Only an all-to-all member leaves its consistency record
// behind.
TEST_F(DevCollFrameTest, EveryMemberSucceedsAndLeavesOnlyTheAllToAllRecord) {
    Buffers b;
    for (const Member &m : Members(b)) {
        if (m.kind == Kind::P2P) {
            continue;  // needs a peer: between processes
        }
        SCOPED_TRACE(m.name);
        // Resets per member, so the counts and the single report belong to this call alone.
        Clean();
        capture_.Clear();
        // Each member gets its own tag, so Checked cannot see a record left by an earlier member.
        const std::string tag = std::string("ok_") + m.name;
        ASSERT_EQ(m.run(tag.c_str(), handle_), PELK_OK);
        EXPECT_EQ(core_testing::ProfilerRecordCounts().Total(), 0u);
        EXPECT_EQ(Checked(tag), m.kind == Kind::ALLTOALL);
        const auto reports = core_testing::HostApiReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].cmdType, m.command);
        EXPECT_FALSE(capture_.Contains("call trace"));
    }
}

// One row per step that can fail: what is injected, and per member what it answers.
struct Step {
    // Used in the SCOPED_TRACE label; the line checks below also compare it literally with "the
    // call answers 20".
    const char *what;
    std::function<void(const Member &)> inject;
    // Expected result for a member, -1 when the member does not reach the step.
    std::function<int(const Member &)> result;
    // Profiler records left (tag, stream, op data, group rank, counted together).
    std::function<int(const Member &)> left;
    // Checked only for non-PLAIN members, since PLAIN members never make a consistency record.
    bool consistencyLeft;  // for members that make one
    // Steps that remove records or report only run after the device call succeeded, which a P2P
    // member cannot do without a peer.
    bool needsSuccess;     // the call must succeed first (no point-to-point member)
};

// Members that make a second tag record leave one more record at every profiler step after the
// first tag record.
int SecondTag(const Member &m) {
    return m.secondTag ? 1 : 0;
}

// The steps are listed in frame order, and the records made before a failing step stay behind. So
// the expected count grows step by step. A stream failure leaves 1 (the tag), an op-data failure
// 2, a group-rank failure 3, and a failing call all 4. An all-to-all-v member leaves one more at
// each of these. Each failing profiler record answers 4, whatever value was injected (20 or 1).
TEST_F(DevCollFrameTest, AFailureAtEveryStepOfEveryMember) {
    Buffers b;
    const std::vector<Step> steps = {
        {"device query", [](const Member &) { runtime_testing::FailCall("orlaGetDevice", 7); },
         // Without a device query a point-to-point member goes on to its call, which has
         // no peer here.
         [](const Member &m) { return m.deviceQuery ? 7 : (m.kind == Kind::P2P ? -1 : 0); },
         [](const Member &) { return 0; }, false, false},
        {"stream id", [](const Member &) { runtime_testing::FailCall("orlaGetStreamId", 20); },
         [](const Member &m) { return m.stream15 ? 15 : 20; }, [](const Member &) { return 0; },
         false, false},
        {"memory attributes",
         [](const Member &) { core_testing::ArmProfilerFault("PrintMemoryAttr", 8); },
         [](const Member &) { return 8; }, [](const Member &) { return 0; }, false, false},
        {"consistency record",
         [](const Member &) { core_testing::InjectCoreFault("RecordOpPara", 9, 1); },
         [](const Member &m) { return m.kind == Kind::PLAIN ? -1 : 9; },
         [](const Member &) { return 0; }, false, false},
        {"tag record",
         [](const Member &) { core_testing::ArmProfilerFault("ProfilerBase::AddTag", 20); },
         [](const Member &) { return 4; }, [](const Member &) { return 0; }, true, false},
        {"stream record",
         [](const Member &) { core_testing::ArmProfilerFault("ProfilerBase::AddStream", 1); },
         [](const Member &) { return 4; }, [](const Member &m) { return 1 + SecondTag(m); }, true,
         false},
        {"op-data record",
         [](const Member &) { core_testing::ArmProfilerFault("ProfilerBase::AddOpData", 1); },
         [](const Member &) { return 4; }, [](const Member &m) { return 2 + SecondTag(m); }, true,
         false},
        {"group-rank record",
         [](const Member &) {
             // Armed with 1 like the stream and op-data records; the call still answers 4, not the
             // armed value.
             core_testing::ArmProfilerFault("ProfilerBase::AddGroupRankInfo", 1);
         },
         [](const Member &) { return 4; }, [](const Member &m) { return 3 + SecondTag(m); }, true,
         false},
        {"the call answers 20",
         [](const Member &m) { core_testing::ArmFault(m.callSite, PELK_E_RETRY); },
         [](const Member &) { return 20; }, [](const Member &m) { return 4 + SecondTag(m); }, true,
         false},
        {"removal of the consistency record",
         [](const Member &) { core_testing::InjectCoreFault("DelOpPara", 6, 1); },
         [](const Member &m) { return m.kind == Kind::ROOTED ? 6 : -1; },
         [](const Member &) { return 4; }, false, true},
        {"removal of the tag record",
         [](const Member &m) {
             // The all-to-all-v members remove their second tag first.
             core_testing::ArmProfilerFault("ProfilerBase::DelTag", 1, 1, m.secondTag ? 1 : 0);
         },
         [](const Member &) { return 4; }, [](const Member &) { return 3; }, false, true},
        {"host-API report",
         [](const Member &) {
             // Reporting comes after every record is removed, so the failure answers 20 and leaves
             // 0 records.
             core_testing::ArmProfilerFault("ProfilingManager::CallVemoReportHostApi", 20);
         },
         [](const Member &) { return 20; }, [](const Member &) { return 0; }, false, true},
    };
    // Numbers every case, so each tag ("t1", "t2", …) is fresh and a record from an earlier case
    // is never mistaken for this one's.
    int run = 0;
    for (const Step &s : steps) {
        for (const Member &m : Members(b)) {
            // P2P members are dropped from the removal and report steps, whose call would first
            // have to succeed.
            if (s.needsSuccess && m.kind == Kind::P2P) {
                continue;
            }
            const int want = s.result(m);
            // -1 means the member never reaches this step. For example, a PLAIN member makes no
            // consistency record, so the "consistency record" step does not apply to it.
            if (want < 0) {
                continue;
            }
            SCOPED_TRACE(std::string(s.what) + " / " + m.name);
            Clean();
            capture_.Clear();
            // Injected after Clean, so the fault applies to this single call.
            s.inject(m);
            const std::string tag = "t" + std::to_string(++run);
            const PelkResult got = m.run(tag.c_str(), handle_);
            ASSERT_EQ(got, want);
            // Record counts are checked only on failure. A 0 here comes only from members without
            // a device query in the device-query step, and those calls run through.
            if (want != 0) {
                EXPECT_EQ(core_testing::ProfilerRecordCounts().Total(),
                          static_cast<size_t>(s.left(m)));
                EXPECT_EQ(core_testing::HostApiReportCount(), 0u);
            }
            // A consistency record made before a later failing step stays with the checker, even
            // though the call failed.
            if (s.consistencyLeft && m.kind != Kind::PLAIN) {
                EXPECT_TRUE(Checked(tag));
            }
            // The all-to-all members are the ones whose records must stay; the same check is made
            // for them on every failing step that leaves a consistency record.
            if (m.kind == Kind::ALLTOALL && want != 0 && s.consistencyLeft) {
                EXPECT_TRUE(Checked(tag));
            }
            // The line form: a record failure writes its own line, the call its failure
            // line (the all-to-all family a trace), everything else a trace under the
            // member's name, at warning level for 20.
            const std::string trace = std::string("[") + m.name + "]call trace: pelkRet -> ";
            // A 4 comes only from a failing profiler record, which writes its own line containing
            // "profiler ".
            if (want == 4) {
                EXPECT_TRUE(capture_.Contains("profiler ")) << "no record-failure line";
            } else if (std::string(s.what) == "the call answers 20" && m.failLine != nullptr) {
                EXPECT_TRUE(capture_.Contains(m.failLine));
                EXPECT_FALSE(capture_.Contains(trace));
            } else if (want == 15) {
                EXPECT_TRUE(capture_.Contains("Call orlaGetStreamId error[20]."));
            } else if (want != 0) {
                bool found = false;
                for (const auto &line : capture_.Lines()) {
                    if (line.text.find(trace + std::to_string(want)) != std::string::npos) {
                        found = true;
                        EXPECT_EQ(line.level, want == 20 ? WLOG_WARNING : WLOG_ERROR);
                    }
                }
                EXPECT_TRUE(found) << "no trace line";
            }
        }
    }
}

// A count of 0 returns PELK_OK before any argument is tested. It also comes before any record is
// made, as the zero AddTag calls show.
TEST_F(DevCollFrameTest, ZeroCountAndNullArgumentsAndHandles) {
    Buffers b;
    // A zero count succeeds before any test, with null buffers, tag and handle.
    EXPECT_EQ(RimoAllReduce(nullptr, nullptr, nullptr, 0, PELK_DATA_TYPE_FLOAT32,
                            PELK_REDUCE_OP_RESERVED, nullptr, nullptr),
              PELK_OK);
    // Root 9 and handle 0 would both be rejected with a non-zero count; here they pass because the
    // count is 0.
    EXPECT_EQ(PelkCommGraphBroadcast(nullptr, nullptr, 0, PELK_DATA_TYPE_FLOAT32, 9, 0, nullptr),
              PELK_OK);
    EXPECT_EQ(core_testing::ProfilerCalls("ProfilerBase::AddTag"), 0u);
    // Both buffers null: one report naming the input.
    capture_.Clear();
    // With both buffers null, exactly one null line is written, and it names the input pointer,
    // not the output.
    EXPECT_EQ(RimoAllReduce("n", nullptr, nullptr, 4, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                            nullptr, nullptr),
              PELK_E_PTR);
    EXPECT_EQ(capture_.Count("is nullptr"), 1u);
    EXPECT_TRUE(capture_.Contains("ptr [inputPtr] is nullptr"));
    // The count arrays of the V forms: the null line names the array.
    capture_.Clear();
    // The input and output are null here too, yet the expected line names sendCounts.
    EXPECT_EQ(RimoReduceScatterV("n", nullptr, nullptr, b.displs, nullptr, 4,
                                 PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM, nullptr, nullptr),
              PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [sendCounts] is nullptr"));
    // A handle that is 0 or no live communicator answers 2 before any record.
    for (int64_t h : {int64_t{0}, handle_ + 8}) {
        EXPECT_EQ(PelkCommGraphAllReduce("h", b.in, b.out, 4, PELK_DATA_TYPE_FLOAT32,
                                         PELK_REDUCE_OP_SUM, h, nullptr),
                  PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphAlltoAllVC(b.in, b.counts, PELK_DATA_TYPE_FLOAT32, b.out,
                                          PELK_DATA_TYPE_FLOAT32, h, nullptr, "h"),
                  PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphSend("h", b.in, 4, PELK_DATA_TYPE_FLOAT32, 0, 0, h, nullptr),
                  PELK_E_PTR);
    }
    // None of the rejected handles got as far as a tag record or a consistency record.
    EXPECT_EQ(core_testing::ProfilerCalls("ProfilerBase::AddTag"), 0u);
    EXPECT_FALSE(Checked("h"));
    // A root outside the world.
    EXPECT_EQ(RimoBroadcast("r", b.in, 4, PELK_DATA_TYPE_FLOAT32, 1, nullptr, nullptr),
              PELK_E_BAD_PARAM);
}

TEST_F(DevCollFrameTest, AllToAllRecordsStayBoundedOverFreshTags) {
    Buffers b;
    // Each call uses a new tag, and the loop runs 100 calls more than the checker can hold.
    for (int i = 0; i < static_cast<int>(RankConsistentcyChecker::MAX_RECORDS) + 100; ++i) {
        const std::string tag = "a2a_" + std::to_string(i);
        ASSERT_EQ(RimoAlltoAllV(b.in, b.counts, b.displs, PELK_DATA_TYPE_FLOAT32, b.out, b.counts,
                                b.displs, PELK_DATA_TYPE_FLOAT32, nullptr, nullptr, tag.c_str()),
                  PELK_OK);
    }
    // The checker holds no more than MAX_RECORDS records. The oldest tag "a2a_0" is gone, and the
    // newest, "a2a_" followed by MAX_RECORDS + 99, is kept.
    EXPECT_EQ(RankConsistentcyChecker::GetInstance(255).RecordCount(),
              RankConsistentcyChecker::MAX_RECORDS);
    EXPECT_FALSE(Checked("a2a_0"));
    EXPECT_TRUE(Checked("a2a_" + std::to_string(RankConsistentcyChecker::MAX_RECORDS + 99)));
    // The calls succeeded, so every profiler record was removed; only consistency records pile up.
    EXPECT_EQ(core_testing::ProfilerRecordCounts().Total(), 0u);
}

// What a call whose device call failed leaves with the profiler and the checker: the
// values each member writes into its records.
TEST_F(DevCollFrameTest, RecordsCarryTheCallsValues) {
    Buffers b;
    // The rank-table CRC and the in-buffer size are read from the live communicator, so the
    // broadcast's consistency record can be checked against them.
    pelkComm *comm = RimoGetCtxKivInfo().pComm.get();
    const uint32_t crc = comm->GetRankTableCrc();
    const uint64_t inSize = comm->GetConfigInCCLbufferSize();
    struct Want {
        const char *callSite;
        std::function<PelkResult(const char *)> run;
        uint64_t count;
        const void *src;
        const void *dst;
        uint32_t root;
        PelkReduceOp op;
        // Both the op-data and the group-rank records are looked up and compared by this group
        // name.
        const char *group;  // of the op-data and group-rank records
        bool checked;       // a consistency record (rooted: root and in-size)
    };
    const auto f32 = PELK_DATA_TYPE_FLOAT32;
    // Non-rooted members expect 0xFFFFFFFF as the op data's rootId, rooted ones their root 0. A
    // member without a reduce op expects PELK_REDUCE_OP_RESERVED. The broadcast expects b.in as
    // both source and destination.
    const Want wants[] = {
        {"pelkComm::AllReduce",
         [&](const char *t) {
             return RimoAllReduce(t, b.in, b.out, 4, f32, PELK_REDUCE_OP_MAX, nullptr, nullptr);
         },
         4, b.in, b.out, 0xFFFFFFFFU, PELK_REDUCE_OP_MAX, "pelk_world_group", false},
        {"pelkComm::Broadcast",
         [&](const char *t) { return RimoBroadcast(t, b.in, 6, f32, 0, nullptr, nullptr); }, 6,
         b.in, b.in, 0, PELK_REDUCE_OP_RESERVED, "pelk_world_group", true},
        {"pelkComm::AllGather",
         [&](const char *t) { return RimoAllGather(t, b.in, b.out, 3, f32, nullptr, nullptr); }, 3,
         b.in, b.out, 0xFFFFFFFFU, PELK_REDUCE_OP_RESERVED, "pelk_world_group", false},
        {"pelkComm::Reduce",
         [&](const char *t) {
             return PelkCommGraphReduce(t, b.in, b.out, 5, f32, PELK_REDUCE_OP_MIN, 0, handle_,
                                        nullptr);
         },
         5, b.in, b.out, 0, PELK_REDUCE_OP_MIN, "pelk_world_group", false},
    };
    int i = 0;
    for (const Want &w : wants) {
        SCOPED_TRACE(w.callSite);
        // Clean before each call makes the stream record at index 0 this call's.
        Clean();
        const std::string tag = "rec" + std::to_string(++i);
        // A failing device call keeps all four profiler records, so they can be read back below.
        core_testing::ArmFault(w.callSite, PELK_E_RETRY);
        ASSERT_EQ(w.run(tag.c_str()), PELK_E_RETRY);
        core_testing::OpDataView o;
        ASSERT_TRUE(core_testing::GetOpDataRecord(tag, o));
        EXPECT_EQ(o.count, w.count);
        EXPECT_EQ(o.src, w.src);
        EXPECT_EQ(o.dst, w.dst);
        EXPECT_EQ(o.dataType, f32);
        EXPECT_EQ(o.rootId, w.root);
        EXPECT_EQ(o.group, w.group);
        EXPECT_EQ(o.reduceOp, w.op);
        core_testing::TagRecordView t;
        ASSERT_TRUE(core_testing::GetTagRecord(tag, t));
        EXPECT_EQ(t.group, w.group);
        EXPECT_FALSE(t.isSendRecv);
        core_testing::StreamView sv;
        ASSERT_TRUE(core_testing::GetStreamRecord(0, sv));
        EXPECT_EQ(sv.tag, tag);
        EXPECT_EQ(sv.planeId, 0u);
        EXPECT_EQ(sv.algType.algoLevel0, 12u);
        EXPECT_EQ(sv.algType.algoLevel1, 10u);
        EXPECT_EQ(sv.algType.algoLevel2, 5u);
        core_testing::GroupRankView g;
        ASSERT_TRUE(core_testing::GetGroupRankRecord(w.group, g));
        EXPECT_EQ(g.rankSize, 1u);
        EXPECT_EQ(g.rankId, 0u);
        // The group-rank record of a collective expects 0xFFFFFFFF as remoteRankId.
        EXPECT_EQ(g.remoteRankId, 0xFFFFFFFFU);
        RankConsistentcyRecord r;
        // Only the rooted broadcast keeps a consistency record after this failure. It holds the
        // count, root and in-buffer size, with an out-buffer size of 0 and the rank-table CRC.
        EXPECT_EQ(RankConsistentcyChecker::GetInstance(255).GetOpPara(tag, r), w.checked);
        if (w.checked) {
            EXPECT_EQ(r.cmdType, PELK_CMD_BROADCAST);
            EXPECT_EQ(r.count, w.count);
            EXPECT_EQ(r.dataType, f32);
            EXPECT_EQ(r.root, w.root);
            EXPECT_EQ(r.inCCLbufferSize, inSize);
            EXPECT_EQ(r.outCCLbufferSize, 0u);
            EXPECT_EQ(r.group, w.group);
            EXPECT_EQ(r.rankTableCrc, crc);
        }
    }
}

// An all-to-all call that finds the workflow mode invalid answers 4 with its line after
// its consistency record, before any profiler record; a reduce without a device world
// answers 2 with its own line.
TEST_F(DevCollFrameTest, InvalidWorkflowModeAndReduceWithoutAWorld) {
    Buffers b;
    // 255 is taken as the invalid mode, and the failure line is expected to name it.
    SetWorkflowMode(255);
    capture_.Clear();
    EXPECT_EQ(RimoAlltoAll(b.in, 4, PELK_DATA_TYPE_FLOAT32, b.out, 4, PELK_DATA_TYPE_FLOAT32,
                           nullptr, nullptr, "wf"),
              PELK_E_INNER);
    EXPECT_TRUE(capture_.Contains("Invalid Workflow Mode[255]"));
    // The consistency record is made before the mode is checked, so it stays; no profiler record
    // has been made yet.
    EXPECT_TRUE(Checked("wf"));
    EXPECT_EQ(core_testing::ProfilerRecordCounts().Total(), 0u);
    // Mode 1 is set back before the rest of the test runs.
    SetWorkflowMode(1);

    // With the world destroyed there is no communicator left, and the reduce stops on that before
    // making any record.
    RimoDestroy();
    capture_.Clear();
    EXPECT_EQ(RimoReduce("nw", b.in, b.out, 4, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM, 0,
                         nullptr, nullptr),
              PELK_E_PTR);
    EXPECT_TRUE(
        capture_.Contains("[Reduce][Result]rimoInfo.pComm is null, please check if the "
                          "initialize process is called."));
    EXPECT_EQ(core_testing::ProfilerCalls("ProfilerBase::AddTag"), 0u);
}

// Failed all-reduces never remove their records: over fresh tags the profiler keeps the
// newest of them only.
TEST_F(DevCollFrameTest, RecordsOfFailedCallsStayBounded) {
    Buffers b;
    // The profiler's own limit, not the checker's.
    const size_t max = ProfilerBase::MAX_RECORDS;
    // Armed for max + 50 calls, so every call in the loop fails and leaves its records.
    core_testing::ArmFault("pelkComm::AllReduce", PELK_E_RETRY, static_cast<uint32_t>(max + 50));
    for (size_t i = 0; i < max + 50; ++i) {
        const std::string tag = "failed" + std::to_string(i);
        ASSERT_EQ(RimoAllReduce(tag.c_str(), b.in, b.out, 4, PELK_DATA_TYPE_FLOAT32,
                                PELK_REDUCE_OP_SUM, nullptr, nullptr),
                  PELK_E_RETRY);
    }
    const core_testing::ProfilerCounts c = core_testing::ProfilerRecordCounts();
    // Of the max + 50 tags made, only the newest max stay: "failed50" up to "failed" followed by
    // max + 49. So "failed49" is the newest one dropped.
    EXPECT_EQ(c.tags, max);
    EXPECT_EQ(c.opData, max);
    core_testing::TagRecordView t;
    EXPECT_FALSE(core_testing::GetTagRecord("failed49", t));
    EXPECT_TRUE(core_testing::GetTagRecord("failed" + std::to_string(max + 49), t));
}

}  // namespace
}  // namespace dev_coll_frame_test
