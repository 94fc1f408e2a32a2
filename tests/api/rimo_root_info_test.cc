// The root handle of a discovery through a master address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "api_fixture.h"
#include "core/master_info.h"
#include "pelk/rimo_api.h"

namespace rimo_root_info_test {
namespace {

using namespace pelk;

// Checks the root handle built from the master address given to SetMasterInfo: its address, port,
// NIC deployment flag and world name. Also covers the refusal of an address too long for the
// handle and of bad master texts.
class RootInfo : public api_fixture::ApiTest {};

TEST_F(RootInfo, CarriesTheMasterAddressPortAndWorldName) {
    ASSERT_EQ(SetMasterInfo("127.0.0.5", "23456", "0", "8", ""), PELK_OK);
    PelkRootHandleDef root;
    // Filling the handle with 0x7f bytes first shows that each checked field is actually written,
    // not left over.
    std::memset(&root, 0x7f, sizeof(root));
    ASSERT_EQ(GenerateRootInfo(root), PELK_OK);
    EXPECT_STREQ(root.ip, "127.0.0.5");
    EXPECT_EQ(root.port, 23456u);
    EXPECT_EQ(root.nicDeploy, 1u);
    EXPECT_STREQ(root.identifier, "pelk_world_group");
}

TEST_F(RootInfo, ADisabledDeviceNicGivesNicDeploy0) {
    // With the device NIC disabled through the environment, the handle's nicDeploy reads 0 instead
    // of 1.
    setenv("PELK_DEVICE_NIC_DISABLE", "1", 1);
    ASSERT_EQ(SetMasterInfo("127.0.0.5", "23456", "0", "8", ""), PELK_OK);
    PelkRootHandleDef root{};
    ASSERT_EQ(GenerateRootInfo(root), PELK_OK);
    EXPECT_EQ(root.nicDeploy, 0u);
}

TEST_F(RootInfo, AMasterAddressOf64CharactersDoesNotFit) {
    // An IPv6 address with a long scope: 64 characters of readable text.
    const std::string master = "fe80::1%" + std::string(56, 'a');
    ASSERT_EQ(SetMasterInfo(master, "23456", "0", "2", ""), PELK_OK);
    PelkRootHandleDef root{};
    EXPECT_EQ(GenerateRootInfo(root), PELK_E_INNER);
    EXPECT_TRUE(capture_.Contains("[Setup][Server]str copy fail. return["));
    capture_.Clear();
    // A short connect timeout keeps the failing init from waiting long; the init must fail to load
    // its rank table and leave the process uninitialised.
    setenv("PELK_CONNECT_TIMEOUT", "1", 1);
    EXPECT_EQ(RimoInitByMasterInfo(master, "23456", "0", "2", ""), PELK_E_INNER);
    EXPECT_TRUE(capture_.Contains("errNo[0x0000000005000004] masterIp[" + master + "]"));
    EXPECT_TRUE(capture_.Contains("load rankTable error."));
    EXPECT_FALSE(RimoGetCtxKivInfo().isRimoInit);
}

TEST_F(RootInfo, BadMasterTextsAreRefusedBeforeAnyDiscovery) {
    // Port "0" is refused before the entry log line is written.
    EXPECT_EQ(RimoInitByMasterInfo("127.0.0.2", "0", "0", "2", ""), PELK_E_BAD_PARAM);
    EXPECT_FALSE(capture_.Contains("Entry-RimoInitByMasterInfo"));
}

}  // namespace
}  // namespace rimo_root_info_test
