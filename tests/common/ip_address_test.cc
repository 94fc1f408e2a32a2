// The address value: construction, canonical text, failures, and order and equality.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "log/wlog.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_ip_address.h"

namespace ip_address_test {
namespace {

using pelk::PelkInAddr;
using pelk::PelkIpAddress;

TEST(IpAddress, DefaultIsNoAddress) {
    const PelkIpAddress a;
    EXPECT_STREQ(a.GetReadableAddress(), "0.0.0.0");
    EXPECT_STREQ(a.GetReadableIP(), "0.0.0.0");
    EXPECT_EQ(a.GetFamily(), AF_INET);
    EXPECT_TRUE(a.IsInvalid());
    const PelkInAddr zero = pelk::PelkZeroInAddr();
    EXPECT_EQ(std::memcmp(&a.GetBinaryAddress(), &zero, sizeof(zero)), 0);
    EXPECT_TRUE(a.GetQualifier().empty());
    EXPECT_EQ(a.GetAuxValue(), 0u);
    EXPECT_EQ(a, PelkIpAddress(0u));
    EXPECT_TRUE(PelkIpAddress(0u).IsInvalid());
}

TEST(IpAddress, FromValueAndTextAgree) {
    in_addr v{};
    // inet_pton writes s_addr in network byte order. Passing that value straight to the
    // constructor shows the integer constructor expects the in_addr byte layout, not a host-order
    // number.
    ASSERT_EQ(inet_pton(AF_INET, "192.168.3.7", &v), 1);
    const PelkIpAddress byValue(static_cast<unsigned int>(v.s_addr));
    const PelkIpAddress byText(std::string("192.168.3.7"));
    EXPECT_EQ(byValue, byText);
    EXPECT_STREQ(byValue.GetReadableAddress(), "192.168.3.7");
    EXPECT_EQ(byValue.GetFamily(), AF_INET);
    EXPECT_FALSE(byValue.IsInvalid());
}

TEST(IpAddress, TextIsCanonical) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"FE80:0::1%3", "fe80::1%3"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
    };
    // Each case checks two things: the output is lowercase with zero runs compressed to "::", and
    // a scope after '%' is kept whether it is a name or a number.
    for (const auto &c : cases) {
        const PelkIpAddress a(c.first);
        EXPECT_STREQ(a.GetReadableAddress(), c.second.c_str()) << c.first;
        // Parsing the canonical text gives the same address back.
        EXPECT_EQ(PelkIpAddress(std::string(a.GetReadableAddress())), a) << c.first;
    }
    // A numeric scope such as "7" shows up in three places: as the qualifier string, as aux value
    // 7, and it is left out of GetReadableIP, which gives only the part before '%'.
    const PelkIpAddress scoped(std::string("fe80::1%7"));
    EXPECT_EQ(scoped.GetFamily(), AF_INET6);
    EXPECT_EQ(scoped.GetQualifier(), "7");
    EXPECT_STREQ(scoped.GetReadableIP(), "fe80::1");
    EXPECT_EQ(scoped.GetAuxValue(), 7u);
}

TEST(IpAddress, UnparsableTextLeavesNoAddressAndLogs) {
    log_testing::LogCapture capture;
    log_testing::SetLogLevel(WLOG_DEBUG);
    const std::string bad[] = {"",
                               "not-an-ip",
                               "1.2.3",
                               "256.1.1.1",
                               "01.2.3.4",
                               "fe80::1%",
                               "1.2.3.4%eth0",
                               "::1::2",
                               std::string("1.2.3.4\0x", 9)};
    for (const std::string &text : bad) {
        capture.Clear();
        const PelkIpAddress a(text);
        EXPECT_TRUE(a.IsInvalid()) << text;
        EXPECT_EQ(a.GetFamily(), AF_INET) << text;
        EXPECT_STREQ(a.GetReadableAddress(), "0.0.0.0") << text;
        // Each failure writes exactly one log line with this tag. Clearing the capture first keeps
        // the count per input.
        EXPECT_EQ(capture.Count("[PelkIpAddress][SetReadableAddress]"), 1u) << text;
    }
    // A failing setter also resets an address that held a value.
    PelkIpAddress a(std::string("10.1.2.3"));
    EXPECT_EQ(a.SetReadableAddress("bogus"), PELK_E_BAD_PARAM);
    EXPECT_TRUE(a.IsInvalid());
    PelkInAddr in = pelk::PelkZeroInAddr();
    in.addr.s_addr = 0x01020304;
    a = PelkIpAddress(std::string("::1"));
    // AF_UNIX is rejected even though the previous value was a valid IPv6 address. The log names
    // the family by its number, which is 1 on Linux.
    EXPECT_EQ(a.SetBianryAddress(AF_UNIX, in), PELK_E_BAD_PARAM);
    EXPECT_TRUE(a.IsInvalid());
    EXPECT_TRUE(capture.Contains("[PelkIpAddress][SetBianryAddress]family[1]"));
    log_testing::ResetSettings();
}

TEST(IpAddress, Ipv4OrderWeighsTheLastStoredByteMost) {
    const auto ip = [](const char *t) { return PelkIpAddress(std::string(t)); };
    EXPECT_LT(ip("192.168.0.1"), ip("10.0.0.2"));
    EXPECT_LT(ip("10.0.1.0"), ip("10.0.0.1"));
    EXPECT_FALSE(ip("10.0.0.2") < ip("192.168.0.1"));
    // Every IPv4 address orders before every IPv6 address.
    EXPECT_LT(ip("255.255.255.255"), ip("::"));
    EXPECT_FALSE(ip("::") < ip("0.0.0.1"));
}

TEST(IpAddress, Ipv6QualifierTakesPart) {
    const PelkIpAddress plain(std::string("fe80::1"));
    const PelkIpAddress eth0(std::string("fe80::1%eth0"));
    const PelkIpAddress eth1(std::string("fe80::1%eth1"));
    EXPECT_NE(plain, eth0);
    EXPECT_NE(eth0, eth1);
    // An empty qualifier sorts before any non-empty one, and qualifiers compare as strings, so
    // "eth0" sorts before "eth1".
    EXPECT_LT(plain, eth0);
    EXPECT_LT(eth0, eth1);
    // Case differences and zero runs written out do not affect equality once the text is parsed.
    EXPECT_EQ(eth0, PelkIpAddress(std::string("FE80:0:0::1%eth0")));
    // A map keyed by address keeps the three apart.
    std::map<PelkIpAddress, int> m{{plain, 0}, {eth0, 1}, {eth1, 2}};
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(PelkIpAddress(std::string("fe80::1%eth1"))), 2);
}

TEST(IpAddress, CopiesCarryEveryMemberAndLeaveTheSource) {
    const PelkIpAddress src(std::string("fe80::5%9"));
    PelkIpAddress copy(src);
    PelkIpAddress assigned;
    assigned = src;
    PelkIpAddress moved(std::move(copy));
    // The moved-from object is checked too: after the move, the source must still hold every
    // member.
    for (const PelkIpAddress *a : {&assigned, &moved, &copy}) {
        EXPECT_EQ(*a, src);
        EXPECT_STREQ(a->GetReadableAddress(), "fe80::5%9");
        EXPECT_STREQ(a->GetReadableIP(), "fe80::5");
        EXPECT_EQ(a->GetQualifier(), "9");
        EXPECT_EQ(a->GetAuxValue(), 9u);
        EXPECT_EQ(a->GetFamily(), AF_INET6);
    }
}

// Independent key of an address: what order and equality must agree with.
using Key = std::tuple<int, std::string, std::string>;
// The IPv4 key leaves out the qualifier, so IPv4 equality depends only on the four stored bytes.
// The string form makes tuple comparison work byte by byte from the first byte.
Key KeyOf(const PelkIpAddress &a) {
    const PelkInAddr &b = a.GetBinaryAddress();
    if (a.GetFamily() == AF_INET) {
        return Key(AF_INET, std::string(reinterpret_cast<const char *>(&b.addr), 4), "");
    }
    return Key(a.GetFamily(), std::string(reinterpret_cast<const char *>(&b.addr6), 16),
               a.GetQualifier());
}

std::vector<PelkIpAddress> RandomAddresses(std::mt19937 &rng, size_t n) {
    // Small pools so that equal addresses come up often, written in varying forms.
    std::vector<uint32_t> v4(24);
    for (auto &v : v4) {
        v = rng();
    }
    v4[0] = 0;
    std::vector<in6_addr> v6(24);
    for (auto &v : v6) {
        for (auto &byte : v.s6_addr) {
            // About a third of bytes are forced to zero before random ones, which gives inet_ntop
            // runs to compress into "::".
            byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        }
    }
    // The empty qualifier appears twice, so about two in five text-built IPv6 addresses have no
    // scope.
    const char *qualifiers[] = {"", "", "eth0", "eth1", "3"};
    std::vector<PelkIpAddress> out;
    for (size_t i = 0; i < n; ++i) {
        PelkInAddr in = pelk::PelkZeroInAddr();
        // The four kinds have equal weight: IPv4 by value, IPv4 by text, IPv6 through the binary
        // setter (never scoped), and IPv6 by text with an optional scope.
        const unsigned kind = rng() % 4;
        if (kind == 0) {
            out.emplace_back(static_cast<unsigned int>(v4[rng() % v4.size()]));
        } else if (kind == 1) {
            in.addr.s_addr = v4[rng() % v4.size()];
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in.addr, text, sizeof(text));
            out.emplace_back(std::string(text));
        } else if (kind == 2) {
            in.addr6 = v6[rng() % v6.size()];
            PelkIpAddress a;
            EXPECT_EQ(a.SetBianryAddress(AF_INET6, in), PELK_OK);
            out.push_back(a);
        } else {
            in.addr6 = v6[rng() % v6.size()];
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &in.addr6, text, sizeof(text));
            std::string t(text);
            const std::string q = qualifiers[rng() % 5];
            if (!q.empty()) {
                t += "%" + q;
            }
            out.emplace_back(t);
        }
    }
    return out;
}

TEST(IpAddressProperty, OrderAndEqualityAgreeWithTheKey) {
    std::mt19937 rng(20240611);
    const std::vector<PelkIpAddress> addrs = RandomAddresses(rng, 600);
    for (size_t i = 0; i < addrs.size(); ++i) {
        // Taking every seventh j gives 86 partners for each of the 600 addresses, so about 51,600
        // ordered pairs.
        for (size_t j = 0; j < addrs.size(); j += 7) {
            const PelkIpAddress &a = addrs[i];
            const PelkIpAddress &b = addrs[j];
            const bool lt = a < b;
            const bool gt = b < a;
            const bool eq = a == b;
            // Exactly one of less, greater and equal must hold, so the order is a strict total
            // order.
            ASSERT_EQ(int(lt) + int(gt) + int(eq), 1)
                << a.GetReadableAddress() << " vs " << b.GetReadableAddress();
            ASSERT_EQ(eq, KeyOf(a) == KeyOf(b));
            // Equal addresses must have the same canonical text and family, and the reverse must
            // hold as well.
            ASSERT_EQ(eq, a.GetReadableAddress() == std::string(b.GetReadableAddress()) &&
                              a.GetFamily() == b.GetFamily());
            // IPv4 pairs are skipped because their order weighs the last byte most, while the key
            // compares bytes from the first. Every other pair must sort the same way as the key.
            if (a.GetFamily() != AF_INET || b.GetFamily() != AF_INET) {
                ASSERT_EQ(lt, KeyOf(a) < KeyOf(b));
            }
        }
    }
    // Transitivity over random triples.
    for (int n = 0; n < 20000; ++n) {
        const PelkIpAddress &a = addrs[rng() % addrs.size()];
        const PelkIpAddress &b = addrs[rng() % addrs.size()];
        const PelkIpAddress &c = addrs[rng() % addrs.size()];
        // These checks catch any comparison inconsistency the pair sweep alone might miss.
        if (a < b && b < c) {
            ASSERT_TRUE(a < c);
        }
        if (a == b && b == c) {
            ASSERT_TRUE(a == c);
        }
    }
}

TEST(IpAddressProperty, OrderedContainersKeepDistinctAddressesApart) {
    std::mt19937 rng(7);
    const std::vector<PelkIpAddress> addrs = RandomAddresses(rng, 2000);
    std::set<PelkIpAddress> set(addrs.begin(), addrs.end());
    std::set<Key> keys;
    for (const auto &a : addrs) {
        keys.insert(KeyOf(a));
    }
    // Equal sizes mean the set's notion of "equivalent" (neither is less than the other) merges
    // exactly the addresses whose keys are equal, no more and no fewer.
    EXPECT_EQ(set.size(), keys.size());
    for (const auto &a : addrs) {
        const auto it = set.find(a);
        ASSERT_NE(it, set.end());
        // find must return the stored equivalent element, whose key matches the address it was
        // looked up with.
        EXPECT_EQ(KeyOf(*it), KeyOf(a));
    }
}

}  // namespace
}  // namespace ip_address_test
