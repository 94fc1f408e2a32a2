// Process settings and the algorithm and bandwidth queries.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "core/es_settings.h"
#include "core/external_input.h"
#include "core/process_settings.h"
#include "core_testing/external_input_testing.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_settings_test {
namespace {

using namespace pelk;

// Checks that each process setting reads back, then the CCL buffer size arithmetic, then the
// algorithm-name lookup for both levels along with the per-NPU bandwidth query. TearDown restores
// the external inputs before the base teardown, so the exec timeout and algorithm settings do not
// reach the next test. InitDevice brings up rank 3 of a 2x4 device world on device 3 and clears
// the capture.
class SettingsTest : public api_fixture::ApiTest {
protected:
    void TearDown() override {
        core_testing::ResetExternalInput();
        api_fixture::ApiTest::TearDown();
    }
    void InitDevice() {
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
        runtime_testing::SetDefaultCurrentDevice(3);
        const std::string table = api_fixture::RankTable(2, 4);
        ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
        capture_.Clear();
    }
};

TEST_F(SettingsTest, EverySetterIsReadBack) {
    EXPECT_EQ(RimoSetProfilingMode(RIMO_PROFILING_MODE_ON, "task_trace"), PELK_OK);
    EXPECT_EQ(RimoGetCtxKivInfo().params.profilingMode, 1u);
    EXPECT_EQ(RimoGetCtxKivInfo().params.profilingOption, "task_trace");
    EXPECT_TRUE(capture_.Contains("Set profiling option[task_trace]."));

    RimoSetAutoTuneMode(1);
    EXPECT_EQ(RimoGetCtxAutoTuneMode()->load(), 1);
    RimoSetAutoTuneMode(0);
    EXPECT_EQ(RimoGetCtxAutoTuneMode()->load(), 0);

    // A valid decimal text sets the timeout, its set flag, and the API as its source.
    EXPECT_EQ(RimoSetExecTimeOut("1836"), PELK_OK);
    EXPECT_TRUE(GetExternalInputPelkExecTimeoutSet());
    EXPECT_EQ(GetExternalInputPelkExecTimeOut(), 1836);
    EXPECT_EQ(GetPelkExecTimeOutSource(), PELK_EXEC_TIMEOUT_SET_BY_API);
    EXPECT_EQ(RimoSetExecTimeOut(nullptr), PELK_E_PTR);
    // Each bad text is refused and leaves 1836 in place: empty, with a unit suffix, negative, one
    // past the 32-bit signed maximum, with a leading space, or beyond 64 bits.
    for (const char *bad : {"", "12s", "-1", "2147483648", " 5", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(RimoSetExecTimeOut(bad), PELK_E_BAD_PARAM);
    }
    EXPECT_EQ(GetExternalInputPelkExecTimeOut(), 1836);
    EXPECT_TRUE(capture_.Contains("[RimoSetExecTimeOut]call trace: pelkRet -> 1"));

    EXPECT_EQ(RimoSetAlgorithm("level0:ring;level1:H-D"), PELK_OK);
    EXPECT_EQ(GetPelkAlgoConfig(), "level0:ring;level1:H-D");
    EXPECT_TRUE(capture_.Contains("Entry-RimoSetAlgorithm:algo[level0:ring;level1:H-D]"));
    // Clearing the faults and counts lets the next check show that the null check stops before the
    // setter is ever called.
    core_testing::ResetFaults();
    EXPECT_EQ(RimoSetAlgorithm(nullptr), PELK_E_PTR);
    EXPECT_EQ(core_testing::CallCount("SetPelkAlgoConfig"), 0u);
    // The armed fault makes the setter return 4, which RimoSetAlgorithm passes through while the
    // earlier config is kept.
    core_testing::ArmFault("SetPelkAlgoConfig", 4);
    EXPECT_EQ(RimoSetAlgorithm("x"), 4);
    EXPECT_EQ(GetPelkAlgoConfig(), "level0:ring;level1:H-D");

    EXPECT_EQ(RimoSetPsTableNum(17), PELK_OK);
    EXPECT_EQ(GetEsMaxPsTable(), 17u);
    EXPECT_TRUE(capture_.Contains("RimoSetPsTableNum get tableNum[17]"));
    EXPECT_EQ(RimoSetPsTableNum(2000000), PELK_OK);  // refused by the setter, not examined
    EXPECT_EQ(GetEsMaxPsTable(), 17u);

    EXPECT_EQ(RimoSetDeterministic(true), PELK_OK);
    EXPECT_TRUE(GetDeterministic());
    // Fault code 20 surfaces as the retry error and the value stays true; the next call succeeds
    // and clears it.
    core_testing::ArmFault("SetDeterministic", 20);
    EXPECT_EQ(RimoSetDeterministic(false), PELK_E_RETRY);
    EXPECT_TRUE(GetDeterministic());
    EXPECT_EQ(RimoSetDeterministic(false), PELK_OK);
    EXPECT_FALSE(GetDeterministic());

    // Device type stays unset until a device world has been initialised.
    EXPECT_EQ(RimoGetDeviceType(), DEV_TYPE_UNSET);
    InitDevice();
    EXPECT_EQ(RimoGetDeviceType(), RimoGetCtxKivInfo().params.deviceType);
    EXPECT_NE(RimoGetDeviceType(), DEV_TYPE_UNSET);
}

TEST_F(SettingsTest, CclBufferAvailableSizeSaturatesAtZero) {
    struct Row {
        uint64_t buffer;
        uint64_t available;
    };
    // Available size is the buffer minus 1 MiB, clamped at 0. So 200 MiB gives 199 MiB, 1 MiB plus
    // one byte gives 1, and both exactly 1 MiB and 1024 bytes give 0.
    const Row rows[] = {
        {200ULL << 20, 199ULL << 20}, {(1ULL << 20) + 1, 1}, {1ULL << 20, 0}, {1024, 0}};
    for (const Row &r : rows) {
        core_testing::SetCCLBuffSize(r.buffer);
        // Starting from 0xAB shows the output is written even when the answer is 0.
        uint64_t size = 0xAB;
        EXPECT_EQ(RimoGetCCLBufferAvailableSize(size), PELK_OK);
        EXPECT_EQ(size, r.available) << r.buffer;
    }
}

TEST_F(SettingsTest, AlgorithmNamesOfBothLevels) {
    std::string algo = "x";
    // Without a world the algorithm query fails but still sets the name to none, while the
    // bandwidth query leaves its output alone.
    EXPECT_EQ(RimoGetAlgorithm(2, algo), PELK_E_PTR);
    EXPECT_EQ(algo, "none");
    EXPECT_TRUE(capture_.Contains("[Get][Algorithm]rimoInfo.pComm is null"));
    float bw = -1.0F;
    EXPECT_EQ(RimoGetBandWidthPerNPU(0, bw), PELK_E_PTR);
    EXPECT_EQ(bw, -1.0F);
    InitDevice();

    struct Row {
        uint32_t level;
        uint32_t l0;
        uint32_t l1;
        const char *name;
        PelkResult ret;
    };
    std::vector<Row> rows;
    // Level 0.
    for (uint32_t v : {0U, 1U, 5U, 6U, 7U}) {
        rows.push_back({0, v, 3, "ring", PELK_OK});
    }
    for (uint32_t v : {2U, 3U, 4U, 8U}) {
        rows.push_back({0, v, 10, "mesh", PELK_OK});
    }
    const char *level1Names[] = {"NHR", "NHR_V1", "NB", "AHC", "AHC_BROKE"};
    for (uint32_t v = 5; v <= 9; ++v) {
        rows.push_back({0, 12, v, level1Names[v - 5], PELK_OK});
    }
    for (uint32_t v : {0U, 1U, 4U, 10U, 11U}) {
        rows.push_back({0, 12, v, "none", PELK_E_MISSING});
    }
    for (uint32_t v : {9U, 10U, 11U, 13U, 99U}) {
        rows.push_back({0, v, 5, "none", PELK_E_MISSING});
    }
    // Level 1.
    for (uint32_t v : {0U, 1U, 10U, 99U}) {
        rows.push_back({1, 0, v, "none", PELK_OK});
    }
    rows.push_back({1, 12, 10, "none", PELK_E_MISSING});
    for (uint32_t v : {0U, 1U, 2U, 6U, 9U, 11U}) {
        rows.push_back({1, 12, v, "none", PELK_OK});
    }
    // Other l0 values map l1 1 to H-D, 2 and 3 to ring, 5 to 9 as at level 0, and 0,4,10,11 to
    // missing.
    for (uint32_t l0 : {1U, 9U, 13U}) {
        rows.push_back({1, l0, 1, "H-D", PELK_OK});
        rows.push_back({1, l0, 2, "ring", PELK_OK});
        rows.push_back({1, l0, 3, "ring", PELK_OK});
        for (uint32_t v = 5; v <= 9; ++v) {
            rows.push_back({1, l0, v, level1Names[v - 5], PELK_OK});
        }
        for (uint32_t v : {0U, 4U, 10U, 11U}) {
            rows.push_back({1, l0, v, "none", PELK_E_MISSING});
        }
    }
    // Any other level.
    rows.push_back({2, 12, 10, "none", PELK_OK});
    rows.push_back({7, 0, 1, "none", PELK_OK});
    for (const Row &r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level) + " {" + std::to_string(r.l0) + ", " +
                     std::to_string(r.l1) + "}");
        core_testing::FixAlgType(TagAlgType{r.l0, r.l1, 0});
        capture_.Clear();
        algo = "x";
        EXPECT_EQ(RimoGetAlgorithm(r.level, algo), r.ret);
        EXPECT_EQ(algo, r.name);
        if (r.ret == PELK_E_MISSING) {
            // The missing-name log shows the l0 value for level 0 and the l1 value for level 1.
            const uint32_t shown = (r.level == 0) ? r.l0 : r.l1;
            EXPECT_TRUE(capture_.Contains("No valid Level " + std::to_string(r.level) +
                                          " AlgType, which is [" + std::to_string(shown) + "]"));
        }
    }
    // A failing GetAlgType has its code returned, and the name is reset to none.
    core_testing::ArmFault("pelkComm::GetAlgType", 4);
    EXPECT_EQ(RimoGetAlgorithm(0, algo), 4);
    EXPECT_EQ(algo, "none");

    // Level 1 reads 25 per NPU; level 3 is refused and the previous value stays.
    EXPECT_EQ(RimoGetBandWidthPerNPU(1, bw), PELK_OK);
    EXPECT_EQ(bw, 25.0F);
    EXPECT_EQ(RimoGetBandWidthPerNPU(3, bw), PELK_E_BAD_PARAM);
    EXPECT_EQ(bw, 25.0F);
}

}  // namespace
}  // namespace rimo_settings_test
