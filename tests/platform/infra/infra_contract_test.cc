/*
 * Pins down the contracts of the platform infrastructure layer against a controllable test
 * backend. Covered areas are the string and system helpers, shared-ownership device and host
 * memory, dispatchers, notify pools and managers, collective buffers, per-tag workspace resources
 * and the dynamic loaders. The fixture resets both the infra and runtime test states before and
 * after every test, so call logs, armed failures and live counters start from a known point.
 * infra_testing::FailCall makes a named call return a chosen code, and CallsWithPrefix reads back
 * the recorded call log, so tests can check both results and call order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/callback_task.h"
#include "infra/ccl_buffer_manager.h"
#include "infra/device_family.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/dl_functions.h"
#include "infra/host_mem.h"
#include "infra/local_notify.h"
#include "infra/notify_pool.h"
#include "infra/p2p_mgmt_pub.h"
#include "infra/profiler_manager.h"
#include "infra/queue_notify_manager.h"
#include "infra/sal.h"
#include "infra/stream.h"
#include "infra/stream_active_manager.h"
#include "infra/task_exception_handler.h"
#include "infra/tcp_send_thread_pool.h"
#include "infra/trace_info.h"
#include "infra/workspace_resource.h"
#include "infra_testing/infra_control.h"
#include "runtime_testing/runtime_control.h"

namespace infra_contract_test {
namespace {

using pelk::DeviceMem;
using pelk::HostMem;

class InfraTest : public ::testing::Test {
protected:
    // Resetting both states here and in TearDown keeps one test's recorded calls, armed failures
    // and counters from leaking into the next.
    void SetUp() override {
        infra_testing::ResetInfra();
        runtime_testing::ResetRuntime();
    }
    void TearDown() override {
        infra_testing::ResetInfra();
        runtime_testing::ResetRuntime();
    }
};

TEST_F(InfraTest, SalHelpers) {
    // Trim strips spaces, tabs, CR and LF at both ends but keeps interior whitespace;
    // all-whitespace input becomes empty.
    EXPECT_EQ(SalTrim("  a b \t\r\n"), "a b");
    EXPECT_EQ(SalTrim(" \t "), "");
    EXPECT_EQ(SalTrim("x"), "x");
    EXPECT_EQ(SalGetPid(), static_cast<int32_t>(getpid()));
    EXPECT_NE(SalGetTid(), 0u);
    EXPECT_GT(SalGetSysTime(), 1600000000000000LL);

    // Expected byte size for each data type value 0 through 12, indexed by the enum value that the
    // loop casts straight to PelkDataType.
    const uint32_t sizes[] = {1, 2, 4, 2, 4, 8, 8, 1, 2, 4, 8, 2, 16};
    for (int32_t t = 0; t < 13; ++t) {
        uint32_t size = 0;
        ASSERT_EQ(SalGetDataTypeSize(static_cast<PelkDataType>(t), size), PELK_OK);
        EXPECT_EQ(size, sizes[t]) << "type " << t;
    }
    uint32_t size = 99;
    // The value just past the table, a negative value and the reserved value are all rejected.
    EXPECT_EQ(SalGetDataTypeSize(static_cast<PelkDataType>(13), size), PELK_E_BAD_PARAM);
    EXPECT_EQ(SalGetDataTypeSize(static_cast<PelkDataType>(-1), size), PELK_E_BAD_PARAM);
    EXPECT_EQ(SalGetDataTypeSize(PELK_DATA_TYPE_RESERVED, size), PELK_E_BAD_PARAM);
    // A rejected query must leave the output untouched, which the sentinel 99 checks.
    EXPECT_EQ(size, 99u);
}

TEST_F(InfraTest, DeviceMemSharesOwnershipAndViewsNeverFree) {
    // Baseline of live runtime allocations, so the checks measure only what this block adds.
    int64_t live = runtime_testing::LiveAllocations();
    {
        DeviceMem a = DeviceMem::alloc(256);
        ASSERT_NE(a.ptr(), nullptr);
        EXPECT_EQ(a.size(), 256u);
        EXPECT_TRUE(a.owner());
        // Copying shares the allocation: freeing a only empties a, and the block stays live
        // through b.
        DeviceMem b = a;
        a.free();
        EXPECT_EQ(a.ptr(), nullptr);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(runtime_testing::LiveAllocations(), live + 1) << "the copy still holds it";
        std::memset(b.ptr(), 1, b.size());
        // Offset 128 with length 128 ends exactly at 256 bytes; starting at 129 would end at 257,
        // so that range comes back null.
        DeviceMem part = b.range(128, 128);
        EXPECT_EQ(part.ptr(), static_cast<char *>(b.ptr()) + 128);
        EXPECT_EQ(b.range(129, 128).ptr(), nullptr);
        // create wraps an existing pointer as a non-owning view, which does not count toward
        // keeping the block alive.
        DeviceMem view = DeviceMem::create(b.ptr(), 16);
        EXPECT_FALSE(view.owner());
        b.free();
        // part still shares ownership after b is freed, so the allocation stays live until the
        // scope ends.
        EXPECT_EQ(runtime_testing::LiveAllocations(), live + 1) << "the range shares it";
    }
    // Leaving the scope drops part and the view, which returns the count to the baseline.
    EXPECT_EQ(runtime_testing::LiveAllocations(), live);
    EXPECT_EQ(DeviceMem::alloc(0).ptr(), nullptr);
    // One armed allocator failure makes the next alloc return a null handle, just like a size of
    // 0.
    infra_testing::FailCall("DeviceMem::alloc", PELK_E_NO_MEMORY, 1);
    EXPECT_EQ(DeviceMem::alloc(8).ptr(), nullptr);
}

TEST_F(InfraTest, HostMemIsZeroedHostMemory) {
    HostMem h = HostMem::alloc(100);
    ASSERT_NE(h.ptr(), nullptr);
    auto *p = static_cast<unsigned char *>(h.ptr());
    // Every byte of a fresh host allocation reads as zero.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    // As with DeviceMem, a copy keeps the host block alive after the original is freed.
    HostMem copy = h;
    h.free();
    EXPECT_NE(copy.ptr(), nullptr);
    EXPECT_EQ(HostMem::alloc(0).ptr(), nullptr);
    EXPECT_FALSE(HostMem::create(copy.ptr(), 10).owner());
}

TEST_F(InfraTest, DispatchersKeepTheirQosAndAreRecorded) {
    PelkDispatcher d0 = nullptr;
    PelkDispatcher d1 = nullptr;
    ASSERT_EQ(PelkDispatcherInit(PELK_DISPATCHER_TYPE_NORMAL, 3, &d0), PELK_OK);
    ASSERT_EQ(PelkDispatcherInit(PELK_DISPATCHER_TYPE_VIRTUAL, 3, &d1), PELK_OK);
    ASSERT_NE(d0, nullptr);
    // A type value of 2 is refused, yet the call is still recorded in the log checked below.
    EXPECT_EQ(PelkDispatcherInit(2, 3, &d0), PELK_E_BAD_PARAM);
    uint32_t qos = 9;
    EXPECT_EQ(PelkSetQosCfg(d0, 5), PELK_OK);
    EXPECT_EQ(PelkGetQosCfg(d0, qos), PELK_OK);
    EXPECT_EQ(qos, 5u);
    // Reset returns QoS to 0, not to the value it had before the set.
    EXPECT_EQ(PelkResetQosCfg(d0), PELK_OK);
    EXPECT_EQ(PelkGetQosCfg(d0, qos), PELK_OK);
    EXPECT_EQ(qos, 0u);
    EXPECT_EQ(PelkGetQosCfg(nullptr, qos), PELK_E_PTR);
    EXPECT_EQ(PelkSetGlobalWorkSpace(d0, {nullptr, nullptr}), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(d0), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(d1), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(nullptr), PELK_E_PTR);
    // The log holds every Init with its type and QoS, including the refused one, and each Destroy
    // of d0 and d1 with a number; the null Destroy is not logged.
    EXPECT_EQ(infra_testing::CallsWithPrefix("PelkDispatcher"),
              (std::vector<std::string>{"PelkDispatcherInit(0, 3)", "PelkDispatcherInit(1, 3)",
                                        "PelkDispatcherInit(2, 3)", "PelkDispatcherDestroy(0)",
                                        "PelkDispatcherDestroy(1)"}));

    PelkDispatcher none = nullptr;
    // A fault armed with code PELK_OK makes Init report success while leaving the output null, so
    // callers must check the handle as well as the return code.
    infra_testing::FailCall("PelkDispatcherInit", PELK_OK, 1);
    EXPECT_EQ(PelkDispatcherInit(PELK_DISPATCHER_TYPE_NORMAL, 3, &none), PELK_OK);
    EXPECT_EQ(none, nullptr) << "a fault of code 0 succeeds without making a dispatcher";

    // The switch is a global flag that reads back the last value set.
    SetWtskSwitch(false);
    EXPECT_FALSE(GetWtskSwitch());
    SetWtskSwitch(true);
    EXPECT_TRUE(GetWtskSwitch());
}

TEST_F(InfraTest, NotifyPoolCountsRegistrationsPerTag) {
    pelk::NotifyPool pool;
    // Registering before Init is refused as not ready.
    EXPECT_EQ(pool.RegisterOp("t"), PELK_E_NOT_READY);
    ASSERT_EQ(pool.Init(0), PELK_OK);
    EXPECT_EQ(pool.RegisterOp(""), PELK_E_BAD_PARAM);
    // Registrations of one tag are counted, not deduplicated: two registers need two unregisters,
    // and a third unregister reports the tag missing.
    EXPECT_EQ(pool.RegisterOp("t"), PELK_OK);
    EXPECT_EQ(pool.RegisterOp("t"), PELK_OK);
    EXPECT_EQ(pool.RegisteredCount("t"), 2u);
    EXPECT_EQ(pool.UnregisterOp("t"), PELK_OK);
    EXPECT_EQ(pool.UnregisterOp("t"), PELK_OK);
    EXPECT_EQ(pool.UnregisterOp("t"), PELK_E_MISSING);
    EXPECT_EQ(pool.RegisteredCount("t"), 0u);
}

TEST_F(InfraTest, QueueNotifyManagerHandsOutNotifiesTheCallerOwns) {
    pelk::QueueNotifyManager mgr;
    std::vector<std::shared_ptr<pelk::LocalNotify>> first;
    // Alloc before Init is refused.
    EXPECT_EQ(mgr.Alloc("tag", 2, first, 0), PELK_E_NOT_READY);
    ASSERT_EQ(mgr.Init(), PELK_OK);
    EXPECT_EQ(mgr.Alloc("", 2, first, 0), PELK_E_BAD_PARAM);
    ASSERT_EQ(mgr.Alloc("tag", 5, first, 0), PELK_OK);
    ASSERT_EQ(first.size(), 5u);
    for (const auto &n : first) {
        ASSERT_NE(n, nullptr);
        // A use_count of 1 shows the manager holds no reference, so each notify is destroyed when
        // the caller drops it.
        EXPECT_EQ(n.use_count(), 1) << "the manager keeps no share";
    }
    // The output starts with 9 entries and ends with 3, so Alloc replaces the caller's contents
    // instead of appending.
    std::vector<std::shared_ptr<pelk::LocalNotify>> second(9);
    ASSERT_EQ(mgr.Alloc("tag", 3, second, 0), PELK_OK);
    ASSERT_EQ(second.size(), 3u);
    // Notifies from a later call get new ids.
    EXPECT_NE(second[0]->Id(), first[0]->Id());
    infra_testing::FailCall("QueueNotifyManager::Alloc", PELK_E_INNER, 1);
    EXPECT_EQ(mgr.Alloc("tag", 1, second, 0), PELK_E_INNER);
    // A failed Alloc leaves the previous output in place.
    EXPECT_EQ(second.size(), 3u) << "a failed call leaves the list";
}

TEST_F(InfraTest, CclBuffersAreRealAndMadeOnce) {
    pelk::CCLBufferManager mgr;
    void *in = nullptr;
    uint64_t size = 1;
    // Before init and create, asking for the input buffer succeeds but returns null and size 0.
    EXPECT_EQ(mgr.GetInCCLbuffer(in, size), PELK_OK);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(mgr.InitCCLbuffer(4096, 0), PELK_OK);
    ASSERT_EQ(mgr.CreateCommCCLbuffer(), PELK_OK);
    ASSERT_EQ(mgr.GetInCCLbuffer(in, size), PELK_OK);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(size, 4096u);
    std::memset(in, 0xab, size);
    void *again = nullptr;
    // A second create keeps the existing buffer, so the pointer does not change.
    ASSERT_EQ(mgr.CreateCommCCLbuffer(), PELK_OK);
    ASSERT_EQ(mgr.GetInCCLbuffer(again, size), PELK_OK);
    EXPECT_EQ(again, in);
    pelk::CCLBufferManager failing;
    // This manager gets a nonzero second size, unlike mgr, whose 0 later yields no output buffer.
    ASSERT_EQ(failing.InitCCLbuffer(64, 64), PELK_OK);
    infra_testing::FailCall("DeviceMem::alloc", PELK_E_NO_MEMORY, 1);
    // The first create fails on the armed allocation fault; the retry then allocates what the
    // failed call left unmade.
    EXPECT_EQ(failing.CreateCommCCLbuffer(), PELK_E_NO_MEMORY);
    EXPECT_EQ(failing.CreateCommCCLbuffer(), PELK_OK) << "a later call makes what is missing";

    void *out = reinterpret_cast<void *>(1);
    ASSERT_EQ(mgr.GetOutCCLbuffer(out, size), PELK_OK);
    // mgr was initialised with 0 as its second size, so no output buffer exists and the pointer is
    // overwritten with null.
    EXPECT_EQ(out, nullptr) << "a size of 0 makes no buffer";
    // After release, the input buffer reads back as null.
    EXPECT_EQ(mgr.ReleaseCommCCLbuffer(), PELK_OK);
    ASSERT_EQ(mgr.GetInCCLbuffer(in, size), PELK_OK);
    EXPECT_EQ(in, nullptr);
}

TEST_F(InfraTest, WorkspaceResourceKeepsPerTagResources) {
    pelk::CCLBufferManager ccl;
    pelk::WorkspaceResource ws(0, 0, &ccl);
    uint64_t memSize = 0;
    ASSERT_EQ(
        ws.GetWorkspaceMemSize("allgather", 10, PELK_DATA_TYPE_FLOAT32, 8, memSize, DEV_TYPE_1),
        PELK_OK);
    // 10 elements times 4 bytes times 8 gives 320 bytes; a type with no size gives 0 and the call
    // still succeeds.
    EXPECT_EQ(memSize, 10u * 4 * 8);
    ASSERT_EQ(
        ws.GetWorkspaceMemSize("allgather", 10, PELK_DATA_TYPE_RESERVED, 8, memSize, DEV_TYPE_1),
        PELK_OK);
    EXPECT_EQ(memSize, 0u);

    int64_t liveStreams = runtime_testing::LiveStreams();
    // The three streams have distinct handles, and the live-stream counter rises by 3.
    auto streams = ws.AllocSlaveStreams("t", 3);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_NE(streams[0].ptr(), streams[1].ptr());
    EXPECT_EQ(runtime_testing::LiveStreams(), liveStreams + 3);
    infra_testing::FailCall("WorkspaceResource::AllocSlaveStreams", PELK_E_INNER, 1);
    // An armed failure yields an empty list rather than an error code.
    EXPECT_TRUE(ws.AllocSlaveStreams("t", 3).empty());

    ASSERT_EQ(ws.CreateRemoteOpBasedResources(64, "t"), PELK_OK);
    void *first = ws.GetRemoteOpBasedMem("t").ptr();
    ASSERT_NE(first, nullptr);
    // Create on an existing tag keeps the 64-byte block, while CreateOrUpdate replaces it with 128
    // bytes.
    ASSERT_EQ(ws.CreateRemoteOpBasedResources(128, "t"), PELK_OK);
    EXPECT_EQ(ws.GetRemoteOpBasedMem("t").ptr(), first) << "create keeps an existing block";
    ASSERT_EQ(ws.CreateOrUpdateRemoteOpBasedResources(128, "t"), PELK_OK);
    EXPECT_EQ(ws.GetRemoteOpBasedMem("t").size(), 128u);
    EXPECT_EQ(ws.DestroyRemoteOpBasedMem("t"), PELK_OK);
    EXPECT_EQ(ws.GetRemoteOpBasedMem("t").ptr(), nullptr);

    uint64_t max = 32;
    char buf[32];
    EXPECT_EQ(ws.SetWorkspaceResource("t", buf, max, {}), PELK_OK);
    // A null buffer is rejected.
    EXPECT_EQ(ws.SetWorkspaceResource("t", nullptr, max, {}), PELK_E_PTR);
    struct OpInfo {
        int x;
    } info{1};
    EXPECT_EQ(ws.CreateOpBasedResources(PELK_CMD_BROADCAST, "t", info), PELK_OK);
    EXPECT_EQ(ws.DestroyWorkspaceResource("t"), PELK_OK);
    // Destroying the tag leaves alive the streams the caller still holds; they go away only when
    // the caller's vector is cleared, so ownership is shared.
    EXPECT_EQ(runtime_testing::LiveStreams(), liveStreams + 3) << "the caller's copies remain";
    streams.clear();
    EXPECT_EQ(runtime_testing::LiveStreams(), liveStreams) << "the tag's streams are gone";
    // Destroying an unknown tag is not an error.
    EXPECT_EQ(ws.DestroyWorkspaceResource("unknown"), PELK_OK);
}

TEST_F(InfraTest, DlLoadersRecordAndFailOnDemand) {
    // One armed failure makes the first HAL init fail; the retry succeeds, and both attempts
    // appear in the call log.
    infra_testing::FailCall("DlHalFunction::DlHalFunctionInit", PELK_E_INNER, 1);
    EXPECT_EQ(pelk::DlHalFunction::GetInstance().DlHalFunctionInit(), PELK_E_INNER);
    EXPECT_EQ(pelk::DlHalFunction::GetInstance().DlHalFunctionInit(), PELK_OK);
    EXPECT_TRUE(pelk::DlHalFunction::GetInstance().IsLoaded());
    EXPECT_EQ(pelk::DlRtFunction::GetInstance().DlRtFunctionInit(), PELK_OK);
    EXPECT_EQ(pelk::DlProfFunction::GetInstance().DlProfFunctionInit(), PELK_OK);
    EXPECT_EQ(pelk::DlBrelFunction::GetInstance().DlBrelFunctionHeterogInit(), PELK_OK);
    EXPECT_TRUE(pelk::DlBrelFunction::GetInstance().IsHeterogStarted());
    EXPECT_EQ(pelk::DlTavsFunction::GetInstance().DlTavsFunctionInit(), PELK_OK);
    EXPECT_EQ(infra_testing::CallsWithPrefix("Dl"),
              (std::vector<std::string>{
                  "DlHalFunction::DlHalFunctionInit()", "DlHalFunction::DlHalFunctionInit()",
                  "DlRtFunction::DlRtFunctionInit()", "DlProfFunction::DlProfFunctionInit()",
                  "DlBrelFunction::DlBrelFunctionHeterogInit()",
                  "DlTavsFunction::DlTavsFunctionInit()"}));
}

}  // namespace
}  // namespace infra_contract_test
