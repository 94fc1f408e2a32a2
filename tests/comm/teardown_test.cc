// The implementation object's ordered teardown, as the platform records it, and the
// prepare thread stopped before the algorithm context goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/cluster_info.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/topo_info_testing.h"
#include "infra/task_exception_handler.h"
#include "infra/tcp_send_thread_pool.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_constants.h"
#include "rank_table_builder.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace teardown_test {
namespace {

using pelk_test::ImplProbe;
using pelk_test::TestComm;

// Platform calls and algorithm-context events in the order they happened: each context
// event is placed after the platform calls recorded before it.
class CallJournal {
public:
    CallJournal() {
        infra_testing::ClearCalls();
        alg_testing::SetAlgCallHook([this](uint64_t, const std::string &op) {
            if (op == "PelkAlg" || op == "~PelkAlg") {
                algEvents_.push_back({infra_testing::Calls().size(), op});
            }
        });
    }
    ~CallJournal() { alg_testing::SetAlgCallHook(nullptr); }

    std::vector<std::string> Merged() const {
        const std::vector<std::string> calls = infra_testing::Calls();
        std::vector<std::string> out;
        size_t next = 0;
        for (size_t i = 0; i <= calls.size(); ++i) {
            while (next < algEvents_.size() && algEvents_[next].first == i) {
                out.push_back(algEvents_[next++].second);
            }
            if (i < calls.size()) {
                out.push_back(calls[i]);
            }
        }
        return out;
    }

private:
    std::vector<std::pair<size_t, std::string>> algEvents_;
};

class TeardownTest : public pelk_test::CommTest {
protected:
    std::unique_ptr<TestComm> Start(const std::string &text, uint32_t rank, DevType type,
                                    uint32_t workmode, bool heterog, uint32_t attrMode) {
        TagPELKCollectiveParams params;
        EXPECT_EQ(CfgGetClusterInfo(text, std::to_string(rank), params, table_, type), PELK_OK);
        params.workmode = workmode;
        params.isHeterogComm = heterog;
        params.attr.mode = attrMode;
        std::unique_ptr<TestComm> comm(new TestComm(PELK_WORLD_GROUP));
        EXPECT_EQ(comm->init(params, table_), PELK_OK);
        return comm;
    }

    tagRankTable table_;
};

TEST_F(TeardownTest, HostRankOfACpuWorld) {
    auto comm = Start(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, pelk_test::TestPorts())),
                      0, DEV_TYPE_CPU, PELK_WORKMODE_CPU, false, 0);
    CallJournal journal;
    comm.reset();
    const std::vector<std::string> expected = {
        "~PelkAlg",
        "PelkTraceInfo::DeInit()",
        "PelkDispatcherDestroy(0)",
        "PelkDispatcherDestroy(1)",
        "WorkspaceResource::~WorkspaceResource()",
        "PelkCallbackTask::~PelkCallbackTask()",
    };
    EXPECT_EQ(journal.Merged(), expected);
    EXPECT_EQ(alg_testing::UseAfterDestroyCount(), 0u);
}

TEST_F(TeardownTest, HeterogeneousRankReturnsItsSendPoolShare) {
    core_testing::SetProtocolType(1);  // TCP
    auto comm =
        Start(pelk_test::BuildRankTable(pelk_test::MixedRanks(2, 2, pelk_test::TestPorts())), 0,
              DEV_TYPE_1, 1, true, 1);
    ASSERT_NE(comm->Probe()->GetEsPools().message, nullptr);
    // Another user of the process's send pool keeps its share through the teardown.
    ASSERT_EQ(TcpSendThreadPool::GetSendPoolInstance()->Init(0), PELK_OK);
    ASSERT_EQ(TcpSendThreadPool::GetSendPoolInstance()->RefCount(), 2u);
    CallJournal journal;
    comm.reset();
    const std::vector<std::string> expected = {
        "~PelkAlg",
        "TcpSendThreadPool::Deinit()",
        "WorkspaceResource::~WorkspaceResource()",
        "PelkCallbackTask::~PelkCallbackTask()",
    };
    EXPECT_EQ(journal.Merged(), expected);
    EXPECT_EQ(TcpSendThreadPool::GetSendPoolInstance()->RefCount(), 1u);
    EXPECT_TRUE(TcpSendThreadPool::GetSendPoolInstance()->IsRunning());
    EXPECT_EQ(TcpSendThreadPool::GetSendPoolInstance()->Deinit(), PELK_OK);
}

TEST_F(TeardownTest, CommunicatorThatNeverTookASendPoolShareReturnsNone) {
    core_testing::SetProtocolType(1);  // TCP mode, but the device branch takes no share
    auto comm = Start(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, pelk_test::TestPorts())),
                      0, DEV_TYPE_CPU, PELK_WORKMODE_CPU, false, 0);
    ASSERT_EQ(TcpSendThreadPool::GetSendPoolInstance()->Init(0), PELK_OK);
    comm.reset();
    EXPECT_TRUE(infra_testing::CallsWithPrefix("TcpSendThreadPool::Deinit").empty());
    EXPECT_EQ(TcpSendThreadPool::GetSendPoolInstance()->RefCount(), 1u);
    EXPECT_EQ(TcpSendThreadPool::GetSendPoolInstance()->Deinit(), PELK_OK);
}

TEST_F(TeardownTest, DeviceRankWithProfiling) {
    core_testing::SetProfiling(true, "task_trace");
    auto comm =
        Start(pelk_test::BuildRankTable(pelk_test::MixedRanks(1, 2, pelk_test::TestPorts())), 1,
              DEV_TYPE_1, 0, false, 0);
    ImplProbe &impl = *comm->Probe();
    ASSERT_TRUE(impl.GetOpened().profilingStarted);
    EXPECT_EQ(impl.GetLayout().profilingMode, 1u);
    EXPECT_EQ(impl.GetLayout().profilingOption, "task_trace");
    EXPECT_EQ(TaskExceptionHandler::Registrations(), 1u);
    log_testing::SetLogLevel(WLOG_INFO);
    log_testing::LogCapture capture;
    CallJournal journal;
    comm.reset();
    const std::vector<std::string> expected = {
        "~PelkAlg",
        "TaskExceptionHandler::DeInit()",
        "P2PMgmtPub::DisableP2P(0 1)",
        "PelkTraceInfo::DeInit()",
        "PelkDispatcherDestroy(0)",
        "PelkDispatcherDestroy(1)",
        "ProfilerManager::~ProfilerManager()",
        "WorkspaceResource::~WorkspaceResource()",
        "PelkCallbackTask::~PelkCallbackTask()",
    };
    EXPECT_EQ(journal.Merged(), expected);
    EXPECT_EQ(capture.Count("Profiling is deinitiated."), 1u);
    EXPECT_EQ(TaskExceptionHandler::Registrations(), 0u);
    log_testing::ResetSettings();
}

TEST_F(TeardownTest, NeverStartedObjectReleasesNothingAndFailsNothing) {
    log_testing::LogCapture capture;
    CallJournal journal;
    { ImplProbe impl; }
    EXPECT_TRUE(journal.Merged().empty());
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST_F(TeardownTest, HeterogeneousRecordMakesNoTraceObject) {
    ImplProbe impl;
    TagPELKCollectiveParams params;
    params.rank = 1;
    params.realUserRank = 5;
    params.totalRanks = 2;
    params.isHeterogComm = true;
    params.identifier = "id";
    params.rankTableCrc = 77;
    ASSERT_EQ(impl.InitCommunicatorParams(params), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().traceInfo);
    EXPECT_EQ(impl.GetGroupRank(), 1u);
    EXPECT_EQ(impl.GetUserRank(), 5u);
    EXPECT_EQ(impl.GetRankTableCrc(), 77u);
    EXPECT_EQ(impl.GetLayout().identifier, "id");
    params.isHeterogComm = false;
    ASSERT_EQ(impl.InitCommunicatorParams(params), PELK_OK);
    ASSERT_NE(impl.GetTraceInfo(), nullptr);
    EXPECT_EQ(impl.GetTraceInfo()->Name().rfind("PELK_", 0), 0u);
}

TEST_F(TeardownTest, InitialisedFlag) {
    ImplProbe impl;
    EXPECT_FALSE(impl.IsAtomicInit());
    EXPECT_FALSE(impl.IsAtomicInit());
    EXPECT_EQ(impl.AtomicInitSet(), PELK_OK);
    EXPECT_TRUE(impl.IsAtomicInit());
    EXPECT_EQ(impl.AtomicInitSet(), PELK_E_INNER);
    impl.AtomicInitClear();
    EXPECT_FALSE(impl.IsAtomicInit());
    EXPECT_EQ(impl.AtomicInitSet(), PELK_OK);
}

}  // namespace
}  // namespace teardown_test
}  // namespace pelk
