// The message-passing calls' argument checks and the wait's empty-slot and zero-count
// cases, on one process (no communicator is reached).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core_testing/profiler_testing.h"
#include "es/pelk_comm_rpc.h"
#include "pelk/pelk_es_api.h"

namespace pelk_rpc_messages_test {
namespace {

using namespace pelk;

// Resetting the profiler before and after each test means EsTaskReports holds only the reports of
// the test's own calls.
class RpcMessages : public api_fixture::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core_testing::ResetProfiler();
    }
    void TearDown() override {
        core_testing::ResetProfiler();
        ApiTest::TearDown();
    }
};

TEST_F(RpcMessages, NullArgumentsAnswer2InTheirOrder) {
    // Every case leaves a checked pointer null and is refused before comm could be used.
    PelkCommRpc *comm = reinterpret_cast<PelkCommRpc *>(0x10);  // never reached
    int32_t flag = 0;
    void *msg = nullptr;
    void *request = nullptr;
    PelkStatus status;
    int32_t count = 0;
    int32_t compCount = 0;
    int32_t index = 0;
    void *slots[1] = {nullptr};
    PelkMessageInfoDef orphan;  // a message no probe tied to a communicator
    // Passing &orphanHandle gets past the *msg check, so the request check is reached, and then
    // the check on the message's null commHandle.
    void *orphanHandle = &orphan;
    void *none = nullptr;
    struct Case {
        const char *named;
        std::function<PelkResult()> call;
    };
    // The PelkWaitSome cases match only the trailing "ptr [...]" text of the log line.
    const std::vector<Case> cases = {
        {"[PelkRPCImprobe]errNo[0x0000000005000002]ptr [comm]",
         [&] { return PelkRPCImprobe(1, 5, nullptr, nullptr, nullptr, nullptr); }},
        {"ptr [flag]", [&] { return PelkRPCImprobe(1, 5, comm, nullptr, nullptr, nullptr); }},
        {"ptr [msg]", [&] { return PelkRPCImprobe(1, 5, comm, &flag, nullptr, nullptr); }},
        {"ptr [status]", [&] { return PelkRPCImprobe(1, 5, comm, &flag, &msg, nullptr); }},
        {"[PelkRPCImrecv]errNo[0x0000000005000002]ptr [msg]",
         [&] { return PelkRPCImrecv(nullptr, 1, PELK_DATA_TYPE_INT8, nullptr, nullptr); }},
        {"ptr [*msg]",
         [&] { return PelkRPCImrecv(nullptr, 1, PELK_DATA_TYPE_INT8, &none, nullptr); }},
        {"ptr [request]",
         [&] { return PelkRPCImrecv(nullptr, 1, PELK_DATA_TYPE_INT8, &orphanHandle, nullptr); }},
        {"ptr [pelkMsg->commHandle]",
         [&] { return PelkRPCImrecv(nullptr, 1, PELK_DATA_TYPE_INT8, &orphanHandle, &request); }},
        {"[PelkRPCGetCount]errNo[0x0000000005000002]ptr [status]",
         [&] { return PelkRPCGetCount(nullptr, PELK_DATA_TYPE_INT8, nullptr); }},
        {"ptr [count]", [&] { return PelkRPCGetCount(&status, PELK_DATA_TYPE_INT8, nullptr); }},
        {"ptr [compCount]", [&] { return PelkWaitSome(1, nullptr, nullptr, nullptr, nullptr); }},
        {"ptr [requestArray]",
         [&] { return PelkWaitSome(1, nullptr, &compCount, nullptr, nullptr); }},
        {"ptr [compIndices]", [&] { return PelkWaitSome(1, slots, &compCount, nullptr, nullptr); }},
        {"ptr [compStatus]", [&] { return PelkWaitSome(1, slots, &compCount, &index, nullptr); }},
    };
    // The log is cleared per case because the texts alone, such as "ptr [status]", could otherwise
    // match an earlier case.
    for (const Case &c : cases) {
        capture_.Clear();
        EXPECT_EQ(c.call(), PELK_E_PTR) << c.named;
        EXPECT_TRUE(capture_.Contains(c.named)) << c.named;
    }
    // The request was passed only to the commHandle case, which was refused before writing it.
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(RpcMessages, CountOfAStatusWithAnErrorIsRefused) {
    PelkStatus status;
    status.count = 12;
    int32_t count = -1;
    // The count is status.count as it stands: 12 elements give 12 for FLOAT32, not a value scaled
    // by the type's size.
    EXPECT_EQ(PelkRPCGetCount(&status, PELK_DATA_TYPE_FLOAT32, &count), PELK_OK);
    EXPECT_EQ(count, 12);  // elements, whatever the data type
    status.error = 5;
    count = -1;
    // A status with a nonzero error is refused, and the count keeps its -1.
    EXPECT_EQ(PelkRPCGetCount(&status, PELK_DATA_TYPE_INT8, &count), PELK_E_BAD_PARAM);
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(capture_.Contains("PelkRPCGetCount::Failed to obtain the count status[5]."));
}

TEST_F(RpcMessages, WaitOnEmptySlotsAndOnNoRequests) {
    void *slots[3] = {nullptr, nullptr, nullptr};
    int32_t compCount = 9;
    int32_t index = -1;
    PelkStatus status;
    // Three null slots: each is logged once and reported once as a TASK_WAIT_SOME task, compCount
    // goes from 9 to 0, and the call still answers PELK_OK.
    EXPECT_EQ(PelkWaitSome(3, slots, &compCount, &index, &status), PELK_OK);
    EXPECT_EQ(compCount, 0);
    EXPECT_EQ(capture_.Count("pelkRequest is nullptr, no need to testSome"), 3u);
    size_t waits = 0;
    for (const auto &report : core_testing::EsTaskReports()) {
        waits += report.kind == TASK_WAIT_SOME ? 1 : 0;
    }
    EXPECT_EQ(waits, 3u);

    // The profiler is reset so the second call's reports are counted alone. A request count of 0
    // yields compCount 0, no task report, and an index left at -1.
    core_testing::ResetProfiler();
    compCount = 9;
    EXPECT_EQ(PelkWaitSome(0, slots, &compCount, &index, &status), PELK_OK);
    EXPECT_EQ(compCount, 0);
    EXPECT_TRUE(core_testing::EsTaskReports().empty());
    EXPECT_EQ(index, -1);
}

}  // namespace
}  // namespace pelk_rpc_messages_test
