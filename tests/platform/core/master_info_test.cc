// The stored master information.
#include <gtest/gtest.h>

#include <string>

#include "core/master_info.h"

namespace master_info_test {
namespace {

using pelk::GetExternalInputMasterInfo;
using pelk::SetMasterInfo;

// Text inputs become numbers: port "20000", device "3", size "16". An empty rank address is
// accepted.
TEST(MasterInfo, ValidTextsAreStored) {
    EXPECT_FALSE(GetExternalInputMasterInfo().isSet);
    ASSERT_EQ(SetMasterInfo("127.0.0.2", "20000", "3", "16", ""), PELK_OK);
    pelk::PelkMasterInfo info = GetExternalInputMasterInfo();
    EXPECT_TRUE(info.isSet);
    EXPECT_STREQ(info.serverIp.GetReadableAddress(), "127.0.0.2");
    EXPECT_EQ(info.port, 20000u);
    EXPECT_EQ(info.serverDeviceId, 3);
    EXPECT_EQ(info.rankSize, 16u);
    // Port 1 and size 65536 are accepted; with port 0 and size 65537 refused below, they mark the
    // inclusive ranges. An IPv6 server address is accepted too.
    ASSERT_EQ(SetMasterInfo("fe80::1", "1", "0", "65536", "127.0.0.3"), PELK_OK);
    info = GetExternalInputMasterInfo();
    EXPECT_TRUE(info.serverIp.IsIPv6());
    EXPECT_EQ(info.rankIp, "127.0.0.3");
}

// Every case is refused with PELK_E_BAD_PARAM, and the values stored by the first call stay in
// place.
TEST(MasterInfo, BadTextsAreRefusedAndKeepTheEarlierInformation) {
    ASSERT_EQ(SetMasterInfo("127.0.0.2", "20000", "0", "4", ""), PELK_OK);
    struct Case {
        const char *ip;
        const char *port;
        const char *device;
        const char *size;
        const char *rankIp;
    };
    // Refused in turn: an empty, unparsable or unspecified server address; port 0, 65536, with
    // trailing text, or negative; a non-numeric device; size 0, 65537 or with a leading space; and
    // a malformed rank address.
    const Case cases[] = {
        {"", "20000", "0", "4", ""},           {"not.an.ip", "20000", "0", "4", ""},
        {"0.0.0.0", "20000", "0", "4", ""},    {"127.0.0.2", "0", "0", "4", ""},
        {"127.0.0.2", "65536", "0", "4", ""},  {"127.0.0.2", "20x", "0", "4", ""},
        {"127.0.0.2", "-1", "0", "4", ""},     {"127.0.0.2", "20000", "a", "4", ""},
        {"127.0.0.2", "20000", "0", "0", ""},  {"127.0.0.2", "20000", "0", "65537", ""},
        {"127.0.0.2", "20000", "0", " 4", ""}, {"127.0.0.2", "20000", "0", "4", "x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SetMasterInfo(c.ip, c.port, c.device, c.size, c.rankIp), PELK_E_BAD_PARAM)
            << c.ip << " " << c.port << " " << c.device << " " << c.size << " " << c.rankIp;
    }
    const pelk::PelkMasterInfo info = GetExternalInputMasterInfo();
    EXPECT_STREQ(info.serverIp.GetReadableAddress(), "127.0.0.2");
    EXPECT_EQ(info.port, 20000u);
    EXPECT_EQ(info.rankSize, 4u);
}

}  // namespace
}  // namespace master_info_test
