// The exported one-sided functions' own checks, in one process: null arguments and
// their reports, own rank, memory type and size limits, the registration limit, the
// memory layer's answers, the batch check and the profiling switch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception_handler.h"
#include "core/external_input.h"
#include "core/one_sided_support.h"
#include "core_testing/core_api_testing.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/one_sided_testing.h"
#include "errmgr_testing/report_recorder.h"
#include "infra/net/mem_region.h"
#include "infra_testing/infra_control.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "one_sided_fixture.h"
#include "onesided/pelk_one_sided_service.h"
#include "runtime_testing/runtime_control.h"

namespace one_sided_checks_test {
namespace {

using namespace pelk;
using onesided_test::MakeComm;
using onesided_test::MakeRankTable;

class OneSidedChecks : public ::testing::Test {
protected:
    void SetUp() override {
        errmgr_testing::ClearReports();
        infra_testing::ResetInfra();
        core_testing::ResetFaults();
        core_testing::ResetExternalInput();
        table_ = MakeRankTable({0, 0, 1, 1}, ports_.Base());
        comm_ = MakeComm(table_, 0);
        ASSERT_NE(comm_, nullptr);
    }
    void TearDown() override {
        comm_.reset();
        infra_testing::ResetInfra();
        core_testing::ResetFaults();
    }
    PelkOneSidedService *Service() {
        IPelkOneSidedService *s = nullptr;
        EXPECT_EQ(comm_->GetOneSidedService(s), PELK_OK);
        return static_cast<PelkOneSidedService *>(s);
    }

    pelk_test::PortBlock ports_{8};
    tagRankTable table_;
    std::unique_ptr<pelkComm> comm_;
    std::vector<char> buf_ = std::vector<char>(1 << 16, 'x');
};

TEST_F(OneSidedChecks, NullArgumentsAreReportedFirstInArgumentOrder) {
    PelkMemDesc desc{};
    PelkMemDescs descs{&desc, 1};
    PelkMem mem{};
    uint32_t n = 0;
    pelkComm *c = comm_.get();
    struct Case {
        const char *api;
        std::function<PelkResult()> call;
        const char *parameter;
    };
    const std::vector<Case> cases = {
        {"PelkRegisterMem",
         [&] { return PelkRegisterMem(nullptr, 1, PELK_MEM_TYPE_HOST, nullptr, 1, nullptr); },
         "comm"},
        {"PelkRegisterMem",
         [&] { return PelkRegisterMem(c, 1, PELK_MEM_TYPE_HOST, nullptr, 1, &desc); }, "addr"},
        {"PelkRegisterMem",
         [&] { return PelkRegisterMem(c, 1, PELK_MEM_TYPE_HOST, buf_.data(), 1, nullptr); },
         "memory description"},
        {"PelkDeregisterMem", [&] { return PelkDeregisterMem(c, nullptr); }, "memory description"},
        {"PelkExchangeMemDesc",
         [&] { return PelkExchangeMemDesc(c, 1, nullptr, 1, nullptr, nullptr); },
         "local memory description"},
        {"PelkExchangeMemDesc",
         [&] { return PelkExchangeMemDesc(c, 1, &descs, 1, &descs, nullptr); }, "actualNum"},
        {"PelkEnableMemAccess", [&] { return PelkEnableMemAccess(c, &desc, nullptr); },
         "remoteMem Param error"},
        {"PelkDisableMemAccess", [&] { return PelkDisableMemAccess(c, nullptr); },
         "remote memory description"},
        {"PelkDisableMemAccess", [&] { return PelkDisableMemAccess(nullptr, &desc); }, "comm"},
    };
    (void)n;
    (void)mem;
    for (const Case &k : cases) {
        errmgr_testing::ClearReports();
        EXPECT_EQ(k.call(), PELK_E_PTR) << k.api << " " << k.parameter;
        const auto reports = errmgr_testing::ReportsWithCode("EI0003");
        ASSERT_EQ(reports.size(), 1U) << k.api << " " << k.parameter;
        EXPECT_EQ(reports[0].ValueOf("api"), k.api);
        EXPECT_EQ(reports[0].ValueOf("parameter"), k.parameter);
        EXPECT_EQ(reports[0].ValueOf("value"), "nullptr");
    }
}

TEST_F(OneSidedChecks, RegistrationChecksComeInOrder) {
    PelkMemDesc desc;
    memset(&desc, 0xAB, sizeof(desc));
    // Own rank first: even a bad type and size answer 0 and leave desc alone.
    EXPECT_EQ(PelkRegisterMem(comm_.get(), 0, static_cast<PelkMemType>(7), buf_.data(), 0, &desc),
              PELK_OK);
    EXPECT_EQ(static_cast<unsigned char>(desc.desc[0]), 0xAB);
    onesided_test::Reserved device(PELK_MEM_DEVICE_MAX + 4096);
    onesided_test::Reserved host(PELK_MEM_HOST_MAX + 4096);
    ASSERT_NE(device.Addr(), nullptr);
    ASSERT_NE(host.Addr(), nullptr);
    struct Case {
        PelkMemType type;
        void *addr;
        uint64_t size;
        PelkResult expected;
    };
    const std::vector<Case> cases = {
        {static_cast<PelkMemType>(2), buf_.data(), 64, PELK_E_BAD_PARAM},
        {static_cast<PelkMemType>(-1), buf_.data(), 64, PELK_E_BAD_PARAM},
        {PELK_MEM_TYPE_HOST, buf_.data(), 0, PELK_E_BAD_PARAM},
        {PELK_MEM_TYPE_DEVICE, device.Addr(), PELK_MEM_DEVICE_MAX + 1, PELK_E_BAD_PARAM},
        {PELK_MEM_TYPE_HOST, host.Addr(), PELK_MEM_HOST_MAX + 1, PELK_E_BAD_PARAM},
        {PELK_MEM_TYPE_DEVICE, device.Addr(), PELK_MEM_DEVICE_MAX, PELK_OK},
        {PELK_MEM_TYPE_HOST, host.Addr(), PELK_MEM_HOST_MAX, PELK_OK},
    };
    for (const Case &k : cases) {
        PelkMemDesc d{};
        EXPECT_EQ(PelkRegisterMem(comm_.get(), 2, k.type, k.addr, k.size, &d), k.expected)
            << "type " << k.type << " size " << k.size;
        if (k.expected == PELK_OK) {
            EXPECT_EQ(d.localRankId, 0U);
            EXPECT_EQ(d.remoteRankId, 2U);
            EXPECT_LE(strnlen(d.desc, sizeof(d.desc)), PELK_MEM_EXPORT_MAX);
            EXPECT_EQ(PelkDeregisterMem(comm_.get(), &d), PELK_OK);
        }
    }
}

TEST_F(OneSidedChecks, TheTwoHundredFiftySeventhRegistrationWaitsForADeregistration) {
    std::vector<PelkMemDesc> descs(ONE_SIDED_MAX_REGISTRATIONS + 1);
    for (uint32_t i = 0; i < ONE_SIDED_MAX_REGISTRATIONS; ++i) {
        ASSERT_EQ(PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data() + i * 64, 64,
                                  &descs[i]),
                  PELK_OK)
            << i;
    }
    const size_t regions = PelkMemRegionCount();
    EXPECT_EQ(PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data() + 256 * 64, 64,
                              &descs[256]),
              PELK_E_NOT_READY);
    EXPECT_EQ(PelkMemRegionCount(), regions);
    EXPECT_EQ(Service()->RegisteredCount(), ONE_SIDED_MAX_REGISTRATIONS);
    ASSERT_EQ(PelkDeregisterMem(comm_.get(), &descs[0]), PELK_OK);
    EXPECT_EQ(PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data() + 256 * 64, 64,
                              &descs[256]),
              PELK_OK);
    // Ending the communicator deregisters what is left.
    comm_.reset();
    EXPECT_EQ(PelkMemRegionCount(), regions - ONE_SIDED_MAX_REGISTRATIONS);
}

TEST_F(OneSidedChecks, DeregistrationFindsOnlyTheExactDescriptor) {
    PelkMemDesc desc{};
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_E_MISSING);  // none registered yet
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data(), 128, &desc),
              PELK_OK);
    PelkMemDesc changed = desc;
    changed.desc[sizeof(changed.desc) - 1] = 1;  // a byte after the text's end
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &changed), PELK_E_INNER);
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_OK);
}

TEST_F(OneSidedChecks, MemoryLayerAnswersAgain) {
    const size_t before = PelkMemRegionCount();
    PelkMemDesc desc{};
    // Registration answered "again": a descriptor, but nothing recorded.
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data(), 128, &desc),
              PELK_OK);
    ASSERT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_OK);
    infra_testing::FailCall("PelkMemReg", PELK_E_RETRY, 1);
    PelkMemDesc again{};
    EXPECT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data() + 256, 128, &again),
              PELK_OK);
    EXPECT_NE(again.desc[0], '\0');
    EXPECT_EQ(Service()->RegisteredCount(), 0U);
    // Deregistration answered "again": success, the entry stays until a real answer.
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data() + 512, 128, &desc),
              PELK_OK);
    infra_testing::FailCall("PelkMemDereg", PELK_E_RETRY, 1);
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_OK);
    EXPECT_EQ(Service()->RegisteredCount(), 1U);
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_OK);
    EXPECT_EQ(Service()->RegisteredCount(), 0U);
    EXPECT_EQ(PelkMemRegionCount(), before + 1);  // only the "again" registration is left
}

TEST_F(OneSidedChecks, AFailedExportLeavesNothingRegistered) {
    PelkMemDesc desc{};
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data(), 64, &desc), PELK_OK);
    const size_t before = PelkMemRegionCount();
    infra_testing::FailCall("PelkMemExport", PELK_E_SYS_FUNC, 1);
    EXPECT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data() + 64, 64, &desc),
              PELK_E_INNER);  // the service's logic error, as the handler answers it
    EXPECT_EQ(PelkMemRegionCount(), before);
    EXPECT_EQ(Service()->RegisteredCount(), 1U);
}

// An export text the service cannot keep: another registration's (its key would be
// taken twice), or one with no room for its terminating zero in the descriptor.  The
// registration is refused and handed back to the memory layer.
TEST_F(OneSidedChecks, ARegistrationWhoseExportCannotBeKeptIsUndone) {
    PelkMemDesc held{};
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data(), 64, &held), PELK_OK);
    const std::string heldText(held.desc, strnlen(held.desc, sizeof(held.desc)));
    auto fake = [](size_t length) { return std::string(length, 'k'); };
    struct Case {
        const char *what;
        std::string text;
        PelkResult ret;
    };
    const std::vector<Case> cases = {
        {"another registration's text", heldText, PELK_E_INNER},
        {"a text one byte too long", fake(PELK_MEM_DESC_TEXT_LEN), PELK_E_INNER},
        {"the longest text that fits", fake(PELK_MEM_DESC_TEXT_LEN - 1), PELK_OK},
    };
    for (const Case &k : cases) {
        const size_t regions = PelkMemRegionCount();
        const uint32_t count = Service()->RegisteredCount();
        infra_testing::OverrideExportTexts(k.text, 1);
        PelkMemDesc desc{};
        EXPECT_EQ(
            PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data() + 4096, 64, &desc),
            k.ret)
            << k.what;
        const size_t added = k.ret == PELK_OK ? 1 : 0;
        EXPECT_EQ(PelkMemRegionCount(), regions + added) << k.what;
        EXPECT_EQ(Service()->RegisteredCount(), count + added) << k.what;
        if (k.ret == PELK_OK) {
            EXPECT_EQ(std::string(desc.desc), k.text);
            EXPECT_EQ(PelkDeregisterMem(comm_.get(), &desc), PELK_OK);
        }
    }
    infra_testing::OverrideExportTexts("", 0);
    // The registration that held the text first is untouched.
    EXPECT_EQ(PelkDeregisterMem(comm_.get(), &held), PELK_OK);
    EXPECT_EQ(Service()->RegisteredCount(), 0U);
}

// A memory layer that answers "again" for good: the service's end asks a bounded number
// of times, reports the registration and goes on, instead of spinning.  The layer here
// gives in after 1000 answers, so a loop without its own bound would end too, with the
// registration gone.
TEST_F(OneSidedChecks, TheServicesEndGivesUpOnADeregistrationThatAnswersAgain) {
    PelkMemDesc desc{};
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 2, PELK_MEM_TYPE_HOST, buf_.data(), 64, &desc), PELK_OK);
    const size_t regions = PelkMemRegionCount();
    log_testing::LogCapture capture;
    infra_testing::FailCall("PelkMemDereg", PELK_E_RETRY, 1000);
    comm_.reset();
    infra_testing::ClearFaults();
    EXPECT_EQ(PelkMemRegionCount(), regions);
    EXPECT_EQ(capture.Count("[~PelkOneSidedService] DeregMem ROCE localRankId[0]"), 1U);
}

// Granting an IPC registration to a peer writes the descriptor's length, never its export
// text: whoever holds the text may enable the memory.
TEST_F(OneSidedChecks, TheGrantLineCarriesTheLengthOnly) {
    runtime_testing::SetAllDeviceTypes(2);
    runtime_testing::SetDefaultPairLinkType(MIRZ_TYPE);
    comm_ = MakeComm(table_, 0);  // a service that decides its roads with these answers
    ASSERT_NE(comm_, nullptr);
    PelkMemDesc desc{};
    ASSERT_EQ(PelkRegisterMem(comm_.get(), 1, PELK_MEM_TYPE_HOST, buf_.data(), 64, &desc), PELK_OK);
    bool useRdma = true;
    ASSERT_EQ(Service()->GetIsUsedRdma(1, useRdma), PELK_OK);
    ASSERT_FALSE(useRdma);
    log_testing::SetLogLevel(0);
    log_testing::LogCapture capture;
    const PelkOneSidedService::ProcessInfo peer{static_cast<uint32_t>(getpid()), 0xFFFFFFFFU, 0};
    EXPECT_EQ(Service()->Grant(desc, peer), PELK_OK);
    log_testing::ResetSettings();
    EXPECT_TRUE(capture.Contains("[PelkOneSidedService][Grant] desc length[504]"));
    const std::string text(desc.desc, strnlen(desc.desc, sizeof(desc.desc)));
    for (const auto &line : capture.Lines()) {
        EXPECT_EQ(line.text.find(text), std::string::npos) << line.text;
    }
    comm_.reset();
    runtime_testing::ResetRuntime();
}

TEST_F(OneSidedChecks, BatchCheckOrderAndTag) {
    core_testing::SetEnableEntryLog(true);
    int stream = 0;  // any non-null handle passes the check
    std::vector<char> src(64, 1);
    std::vector<PelkOneSideOpDesc> items(
        3, PelkOneSideOpDesc{src.data(), src.data(), 8, PELK_DATA_TYPE_INT8});
    log_testing::LogCapture capture;
    // Null checks come first, comm before stream before desc.
    EXPECT_EQ(PelkBatchPut(nullptr, 1, items.data(), 0, &stream), PELK_E_PTR);
    EXPECT_EQ(PelkBatchPut(comm_.get(), 1, nullptr, 1, nullptr), PELK_E_PTR);
    EXPECT_TRUE(capture.Contains("ptr [paraData.stream] is nullptr"));
    // A rank outside the communicator, then the own rank.
    EXPECT_EQ(PelkBatchPut(comm_.get(), 4, items.data(), 1, &stream), PELK_E_BAD_PARAM);
    capture.Clear();
    EXPECT_EQ(PelkBatchGet(comm_.get(), 0, items.data(), 1, &stream), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("[BatchGet] the remoteRank can't be equal to localRank"));
    // Every item is checked: the third one's null remote address stops the batch after
    // the first two items' trace texts.
    items[2].remoteAddr = nullptr;
    EXPECT_EQ(PelkBatchPut(comm_.get(), 3, items.data(), 3, &stream), PELK_E_PTR);
    const auto trace = comm_->GetTraceInfo();
    ASSERT_EQ(trace.size(), 3U);
    EXPECT_EQ(trace[0].rfind("Entry-BatchPut:tag[BatchPut_0_3_onesided_world], descNum[3]", 0), 0U)
        << trace[0];
    EXPECT_NE(trace[2].find("PelkOneSideOpDesc[1]"), std::string::npos);
    // With the entry log off the items are still checked, and nothing is traced.
    core_testing::SetEnableEntryLog(false);
    items[2].remoteAddr = src.data();
    items[1].localAddr = nullptr;
    EXPECT_EQ(PelkBatchPut(comm_.get(), 3, items.data(), 3, &stream), PELK_E_PTR);
    items[1].localAddr = src.data();
    items[0].dataType = static_cast<PelkDataType>(13);
    EXPECT_NE(PelkBatchPut(comm_.get(), 3, items.data(), 3, &stream), PELK_OK);
    EXPECT_EQ(comm_->GetTraceInfo().size(), 3U);
    // A well-formed batch to a rank never exchanged with reaches the service, which finds
    // no connection; an empty one passes the check even for a rank outside the world.
    items[0].dataType = PELK_DATA_TYPE_INT8;
    EXPECT_EQ(PelkBatchPut(comm_.get(), 3, items.data(), 3, &stream), PELK_E_MISSING);
    EXPECT_EQ(PelkBatchGet(comm_.get(), 99, items.data(), 0, &stream), PELK_E_MISSING);
}

TEST_F(OneSidedChecks, AFailingTraceStoreStopsTheBatchBeforeTheService) {
    int stream = 0;
    std::vector<char> src(64, 1);
    PelkOneSideOpDesc item{src.data(), src.data(), 8, PELK_DATA_TYPE_INT8};
    // With the entry log on the store's failure is the batch's answer and the service
    // (which would find no connection to rank 3: 6) is never reached.
    core_testing::SetEnableEntryLog(true);
    infra_testing::FailCall("PelkTraceInfo::SaveTraceInfo", PELK_E_SYS_FUNC, 1);
    EXPECT_EQ(PelkBatchPut(comm_.get(), 3, &item, 1, &stream), PELK_E_SYS_FUNC);
    infra_testing::FailCall("PelkTraceInfo::SaveTraceInfo", PELK_E_SYS_FUNC, 1);
    EXPECT_EQ(PelkBatchGet(comm_.get(), 3, &item, 1, &stream), PELK_E_SYS_FUNC);
    // With it off the store is not used.
    core_testing::SetEnableEntryLog(false);
    infra_testing::FailCall("PelkTraceInfo::SaveTraceInfo", PELK_E_SYS_FUNC, 1);
    EXPECT_EQ(PelkBatchPut(comm_.get(), 3, &item, 1, &stream), PELK_E_MISSING);
}

TEST_F(OneSidedChecks, ProfilingSwitch) {
    struct Case {
        bool allState;
        uint32_t mode;
        bool reports;
    };
    for (const Case &k : std::vector<Case>{{true, 1, false}, {true, 0, true}, {false, 1, true}}) {
        core_testing::SetProfilingAllState(k.allState);
        SetWorkflowMode(k.mode);
        EXPECT_EQ(PelkOneSidedSetIfProfile(), PELK_OK);
        EXPECT_EQ(GetIfProfile()->load(), k.reports) << k.allState << " " << k.mode;
    }
    PelkOneSidedResetIfProfile();
    EXPECT_TRUE(GetIfProfile()->load());
    core_testing::SetProfilingAllState(false);
    SetWorkflowMode(1);
}

TEST(OneSidedExceptions, HandlerAnswersByKind) {
    struct Case {
        std::function<void()> raise;
        PelkResult expected;
    };
    const std::vector<Case> cases = {
        {[] { ExceptionHandler::ThrowIfErrorCode(PELK_E_NET, "m", "f", 1, "fn"); }, PELK_E_NET},
        {[] { throw std::out_of_range("x"); }, PELK_E_MISSING},
        {[] { throw std::logic_error("x"); }, PELK_E_INNER},
        {[] { throw std::bad_alloc(); }, PELK_E_NO_MEMORY},
        {[] { throw 5; }, PELK_E_INNER},
    };
    for (const Case &k : cases) {
        PelkResult got = PELK_OK;
        try {
            k.raise();
        } catch (...) {
            got = ExceptionHandler::HandleException("Test");
        }
        EXPECT_EQ(got, k.expected);
    }
    EXPECT_NO_THROW(ExceptionHandler::ThrowIfErrorCode(PELK_OK, "m", "f", 1, "fn"));
}

}  // namespace
}  // namespace one_sided_checks_test
