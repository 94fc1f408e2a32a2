/*
 * Checks that infrastructure components record their calls in the infra test log and keep their
 * ordering rules. Calls made before Init are refused as not ready, failures can be injected by
 * name, and state is counted per device. The fixture resets the infra and runtime test states
 * before each test but only the infra state after. Each test reads the log back through
 * CallsWithPrefix or Calls and compares the exact recorded sequence, including refused calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/callback_task.h"
#include "infra/device_family.h"
#include "infra/p2p_mgmt_pub.h"
#include "infra/profiler_manager.h"
#include "infra/stream.h"
#include "infra/stream_active_manager.h"
#include "infra/task_exception_handler.h"
#include "infra/trace_info.h"
#include "infra_testing/infra_control.h"
#include "runtime_testing/runtime_control.h"

namespace infra_record_test {
namespace {

using Calls = std::vector<std::string>;

class InfraRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        infra_testing::ResetInfra();
        runtime_testing::ResetRuntime();
    }
    void TearDown() override { infra_testing::ResetInfra(); }
};

TEST_F(InfraRecordTest, StreamActivationFollowsTheManagerOfTheDevice) {
    // There is one manager per device id: the same id returns the same object, and a different id
    // returns a different one.
    auto &mgr = pelk::StreamActiveManager::GetInstance(5);
    EXPECT_EQ(&mgr, &pelk::StreamActiveManager::GetInstance(5));
    EXPECT_NE(&mgr, &pelk::StreamActiveManager::GetInstance(6));
    pelk::Stream sub(pelk::StreamType::STREAM_TYPE_ONLINE, false);
    pelk::Stream main(pelk::StreamType::STREAM_TYPE_ONLINE, true);
    // Activation before Init is refused, yet the call is still logged, as the first log entry
    // below shows.
    EXPECT_EQ(mgr.StreamActive(sub.ptr(), main.ptr()), PELK_E_NOT_READY);
    ASSERT_EQ(mgr.Init(), PELK_OK);
    EXPECT_EQ(mgr.StreamActive(nullptr, main.ptr()), PELK_E_PTR);
    EXPECT_EQ(mgr.StreamActive(sub.ptr(), main.ptr()), PELK_OK);
    EXPECT_TRUE(mgr.IsActive(sub.ptr()));
    // Deactivating a list clears the active mark; the log records the device id and the list
    // length 2.
    EXPECT_EQ(mgr.StreamsUnactive({sub, main}), PELK_OK);
    EXPECT_FALSE(mgr.IsActive(sub.ptr()));
    EXPECT_EQ(infra_testing::CallsWithPrefix("StreamActiveManager::"),
              (Calls{"StreamActiveManager::StreamActive(5)", "StreamActiveManager::Init(5)",
                     "StreamActiveManager::StreamActive(5)", "StreamActiveManager::StreamActive(5)",
                     "StreamActiveManager::StreamsUnactive(5, 2)"}));

    // FailCall is given no count here, and the next StreamsUnactive returns the injected code.
    infra_testing::FailCall("StreamActiveManager::StreamsUnactive", PELK_E_INNER);
    EXPECT_EQ(mgr.StreamsUnactive({sub}), PELK_E_INNER);
}

TEST_F(InfraRecordTest, P2PIsCountedPerDeviceAndRefusesUnknownDevices) {
    // EnableP2P takes both signed and unsigned device lists, and enabling device 1 twice counts it
    // twice.
    EXPECT_EQ(pelk::P2PMgmtPub::EnableP2P(std::vector<int32_t>{0, 1}), PELK_OK);
    EXPECT_EQ(pelk::P2PMgmtPub::EnableP2P(std::vector<uint32_t>{1, 2}), PELK_OK);
    EXPECT_EQ(pelk::P2PMgmtPub::EnabledCount(1), 2u);
    // Device 99 is refused, and device 3 in the same list stays at 0, so a refused call changes
    // nothing.
    EXPECT_EQ(pelk::P2PMgmtPub::EnableP2P(std::vector<uint32_t>{3, 99}), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::P2PMgmtPub::EnabledCount(3), 0u) << "a refused call enables nothing";
    EXPECT_EQ(pelk::P2PMgmtPub::DisableP2P(std::vector<int32_t>{0, 1}), PELK_OK);
    EXPECT_EQ(pelk::P2PMgmtPub::EnabledCount(1), 1u);
    // Disabling device 0, whose count is already back to 0, is refused.
    EXPECT_EQ(pelk::P2PMgmtPub::DisableP2P(std::vector<uint32_t>{0}), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::P2PMgmtPub::DisableP2P(std::vector<uint32_t>{1, 2}), PELK_OK);
    EXPECT_EQ(pelk::P2PMgmtPub::EnabledCount(2), 0u);
    // The log lists the device ids separated by spaces.
    EXPECT_EQ(infra_testing::CallsWithPrefix("P2PMgmtPub::")[0], "P2PMgmtPub::EnableP2P(0 1)");
}

TEST_F(InfraRecordTest, TaskExceptionHandlerNeverGoesBelowNone) {
    uint32_t base = pelk::TaskExceptionHandler::Registrations();
    // One Init followed by two DeInits leaves 0 registrations and both DeInits succeed, so the
    // counter never goes negative.
    EXPECT_EQ(pelk::TaskExceptionHandler::Init(), PELK_OK);
    EXPECT_EQ(pelk::TaskExceptionHandler::Registrations(), base + 1);
    EXPECT_EQ(pelk::TaskExceptionHandler::DeInit(), PELK_OK);
    EXPECT_EQ(pelk::TaskExceptionHandler::DeInit(), PELK_OK);
    EXPECT_EQ(pelk::TaskExceptionHandler::Registrations(), 0u);
    // A failed Init does not add a registration.
    infra_testing::FailCall("TaskExceptionHandler::Init", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(pelk::TaskExceptionHandler::Init(), PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(pelk::TaskExceptionHandler::Registrations(), 0u);
}

TEST_F(InfraRecordTest, TraceInfoKeepsTheMostRecentTexts) {
    pelk::PelkTraceInfo trace;
    // Saving before Init is refused; an empty Init name is also refused but is still logged as
    // Init().
    EXPECT_EQ(trace.SaveTraceInfo("early", pelk::KTRACE_OPTION_SAVE), PELK_E_NOT_READY);
    EXPECT_EQ(trace.Init(""), PELK_E_BAD_PARAM);
    ASSERT_EQ(trace.Init("PELK_1_0"), PELK_OK);
    // Writing kMaxLines + 2 lines drops the two oldest, so line2 comes first: only the newest
    // kMaxLines are kept.
    for (size_t i = 0; i < pelk::PelkTraceInfo::kMaxLines + 2; ++i) {
        ASSERT_EQ(trace.SaveTraceInfo("line" + std::to_string(i), pelk::KTRACE_OPTION_SAVE),
                  PELK_OK);
    }
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), pelk::PelkTraceInfo::kMaxLines);
    EXPECT_EQ(lines.front(), "line2");
    // DeInit clears the kept lines.
    EXPECT_EQ(trace.DeInit(), PELK_OK);
    EXPECT_TRUE(trace.Lines().empty());
    // Only Init and DeInit appear under this prefix; the SaveTraceInfo calls are absent.
    EXPECT_EQ(infra_testing::CallsWithPrefix("PelkTraceInfo::"),
              (Calls{"PelkTraceInfo::Init()", "PelkTraceInfo::Init(PELK_1_0)",
                     "PelkTraceInfo::DeInit()"}));
}

TEST_F(InfraRecordTest, ProfilerAndCallbackTaskRecordTheirConstruction) {
    {
        pelk::ProfilerManager prof(2, 1, 7);
        std::vector<int> tasks{1};
        // Before InitProfiler the query is refused; afterwards it succeeds and tasks still holds
        // one entry.
        EXPECT_EQ(prof.GetandClearOverFlowTasks(tasks), PELK_E_NOT_READY);
        EXPECT_EQ(prof.InitProfiler(), PELK_OK);
        EXPECT_EQ(prof.GetandClearOverFlowTasks(tasks), PELK_OK);
        EXPECT_EQ(tasks.size(), 1u);
        pelk::PelkCallbackTask cb(2, 1, nullptr, NIC_DEPLOYMENT_DEVICE);
        EXPECT_EQ(cb.CallbackRegStream(nullptr), PELK_OK);
        EXPECT_TRUE(cb.IsStreamRegistered(nullptr));
    }
    // The full log shows construction with its arguments, each call, and destruction in reverse
    // order of construction at scope end; a null pointer is logged as null.
    EXPECT_EQ(
        infra_testing::Calls(),
        (Calls{"ProfilerManager::ProfilerManager(2, 1, 7)",
               "ProfilerManager::GetandClearOverFlowTasks()", "ProfilerManager::InitProfiler()",
               "ProfilerManager::GetandClearOverFlowTasks()",
               "PelkCallbackTask::PelkCallbackTask(2, 1, null, 1)",
               "PelkCallbackTask::CallbackRegStream(null)", "PelkCallbackTask::~PelkCallbackTask()",
               "ProfilerManager::~ProfilerManager()"}));
}

TEST_F(InfraRecordTest, DeviceFamilyAnswersAreSettable) {
    EXPECT_FALSE(IsNoraPDevice());
    EXPECT_FALSE(IsGeneralServer());
    // The test setters override both answers until ResetInfra restores the false defaults.
    infra_testing::SetNoraPDevice(true);
    infra_testing::SetGeneralServer(true);
    EXPECT_TRUE(IsNoraPDevice());
    EXPECT_TRUE(IsGeneralServer());
    infra_testing::ResetInfra();
    EXPECT_FALSE(IsNoraPDevice());
}

}  // namespace
}  // namespace infra_record_test
