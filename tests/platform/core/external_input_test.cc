/*
 * Tests how the core library reads its settings from environment variables. Settings load in two
 * groups, one through InitExternalInput and one through InitExternalInputHeterog, and each group
 * loads once until core_testing resets it. A getter such as GetExternalInputPelkLinkTimeOut also
 * triggers the load, and the first result, success or failure, sticks. The fixture unsets every
 * variable a test set and resets the loaded state, so each test starts unloaded.
 */
#include "core/external_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core_testing/external_input_testing.h"

namespace pelk {
namespace external_input_test {
namespace {

class ExternalInputTest : public ::testing::Test {
protected:
    // Both steps matter: a variable left set would be read by the next test's load, and without
    // the reset that load would be skipped.
    void TearDown() override {
        for (const char *name : set_) {
            unsetenv(name);
        }
        core_testing::ResetExternalInput();
    }
    // Only the name pointer is kept, so callers pass string literals that last for the whole run.
    void Env(const char *name, const char *value) {
        setenv(name, value, 1);
        set_.push_back(name);
    }
    std::vector<const char *> set_;
};

TEST_F(ExternalInputTest, DefaultsWithoutEnvironment) {
    EXPECT_EQ(InitExternalInput(), PELK_OK);
    EXPECT_EQ(InitExternalInputHeterog(), PELK_OK);
    EXPECT_EQ(GetExternalInputProtocolType(), 0u);
    EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), PELK_DEFAULT_LINK_TIMEOUT_S);
    EXPECT_FALSE(GetExternalInputPelkExecTimeoutSet());
    // The default buffer is 200 MiB.
    EXPECT_EQ(GetExternalInputCCLBuffSize(), 200ULL * 1024 * 1024);
    EXPECT_EQ(GetExternalInputPelkIfBasePort(), PELK_BASE_PORT_UNSET);
    EXPECT_FALSE(GetExternalInputPelkIsTcpMode());
    EXPECT_EQ(GetWorkflowMode(), 1u);
    uint32_t blocks = 65535;
    // With PELK_MEM_BLOCK_NUM unset, GetMemBlockNum succeeds and does not write blocks.
    EXPECT_EQ(GetMemBlockNum(0, blocks), PELK_OK);
    EXPECT_EQ(blocks, 65535u);  // not set: untouched
}

TEST_F(ExternalInputTest, ReadsEachDocumentedSetting) {
    Env("PELK_PROTOCOL_TYPE", "rdma");
    Env("PELK_INTRA_ROCE_ENABLE", "1");
    Env("PELK_CONNECT_TIMEOUT", "7");
    Env("PELK_EXEC_TIMEOUT", "0");
    Env("PELK_BUFFSIZE", "3");
    Env("PELK_PROFILING_MODE", "1");
    Env("PELK_PROFILING_OPTIONS", "task_trace");
    Env("PELK_HOST_USE_DEV_NIC", "1");
    Env("PELK_MEM_BLOCK_NUM", "4096");
    Env("PELK_IF_BASE_PORT", "20000");
    EXPECT_EQ(InitExternalInput(), PELK_OK);
    EXPECT_EQ(InitExternalInputHeterog(), PELK_OK);
    // "rdma" reads as protocol type 2, and PELK_BUFFSIZE is taken in MiB, so 3 gives 3 × 1024 ×
    // 1024 bytes. An exec timeout of 0 still counts as set.
    EXPECT_EQ(GetExternalInputProtocolType(), 2u);
    EXPECT_EQ(GetExternalInputIntraRoceSwitch(), 1u);
    EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), 7);
    EXPECT_TRUE(GetExternalInputPelkExecTimeoutSet());
    EXPECT_EQ(GetExternalInputPelkExecTimeOut(), 0);
    EXPECT_EQ(GetExternalInputCCLBuffSize(), 3ULL * 1024 * 1024);
    EXPECT_TRUE(GetExternalInputProfilingMode());
    EXPECT_EQ(GetExternalInputProfilingOption(), "task_trace");
    bool useDevNic = false;
    EXPECT_EQ(IsHostUseDevNic(useDevNic), PELK_OK);
    EXPECT_TRUE(useDevNic);
    uint32_t blocks = 65535;
    EXPECT_EQ(GetMemBlockNum(3, blocks), PELK_OK);
    EXPECT_EQ(blocks, 4096u);
    EXPECT_EQ(GetExternalInputPelkIfBasePort(), 20000u);
}

TEST_F(ExternalInputTest, UnparsableSettingKeepsDefaultAndFailsTheLoad) {
    struct Case {
        const char *name;
        const char *value;
    };
    // Refused values are a protocol name outside the accepted ones, a zero timeout, a timeout with
    // a trailing unit, a flag of 2 and a negative size.
    const Case cases[] = {{"PELK_PROTOCOL_TYPE", "udp"},
                          {"PELK_CONNECT_TIMEOUT", "0"},
                          {"PELK_CONNECT_TIMEOUT", "12s"},
                          {"PELK_HOST_RDMA_ENABLE", "2"},
                          {"PELK_BUFFSIZE", "-1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        core_testing::ResetExternalInput();
        setenv(c.name, c.value, 1);
        // One bad variable fails its whole group, and every setting checked below keeps its
        // default, not just the one that failed.
        EXPECT_EQ(InitExternalInput(), PELK_E_BAD_PARAM);
        EXPECT_EQ(InitExternalInput(), PELK_E_BAD_PARAM);  // the first result stays
        EXPECT_EQ(GetExternalInputProtocolType(), 0u);
        EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), PELK_DEFAULT_LINK_TIMEOUT_S);
        EXPECT_FALSE(GetExternalInputPelkHostRdmaEnable());
        EXPECT_EQ(GetExternalInputCCLBuffSize(), 200ULL * 1024 * 1024);
        unsetenv(c.name);
    }
    core_testing::ResetExternalInput();
    // A bad PELK_MEM_BLOCK_NUM fails only the heterog group; InitExternalInput still loads.
    Env("PELK_MEM_BLOCK_NUM", "0");
    EXPECT_EQ(InitExternalInputHeterog(), PELK_E_BAD_PARAM);
    EXPECT_EQ(InitExternalInput(), PELK_OK);  // the groups load apart
}

TEST_F(ExternalInputTest, ReadOncePerProcess) {
    Env("PELK_CONNECT_TIMEOUT", "9");
    EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), 9);  // a getter loads the group
    // Changing the variable after the first load has no effect, even with an explicit
    // InitExternalInput call.
    Env("PELK_CONNECT_TIMEOUT", "30");
    EXPECT_EQ(InitExternalInput(), PELK_OK);
    EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), 9);
}

TEST_F(ExternalInputTest, RunTimeValuesAndTestSettersSurviveTheFirstLoad) {
    Env("PELK_CONNECT_TIMEOUT", "9");
    // A value set through the test setter before the first load is kept over the environment's 9
    // when the getter then loads.
    core_testing::SetLinkTimeOut(2);  // before any getter ran
    EXPECT_EQ(GetExternalInputPelkLinkTimeOut(), 2);
    // SetTcpMode, SetWorkflowMode and SetIncreSaveExecTimeOut change values at run time, and each
    // is read back through its getter; -1 is accepted as an exec timeout.
    SetTcpMode(true);
    EXPECT_TRUE(GetExternalInputPelkIsTcpMode());
    SetTcpMode(false);
    EXPECT_FALSE(GetExternalInputPelkIsTcpMode());
    SetWorkflowMode(0);
    EXPECT_EQ(GetWorkflowMode(), 0u);
    EXPECT_EQ(SetIncreSaveExecTimeOut(-1), PELK_OK);
    EXPECT_EQ(GetIncreSaveExecTimeOut(), -1);
}

}  // namespace
}  // namespace external_input_test
}  // namespace pelk
