// The cache key of an operation's meta information.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "pelk/pelk_op_meta.h"

namespace op_meta_test {
namespace {

using pelk::PelkOpMetaInfoDef;

TEST(OpCacheKey, FreshAndLibraryRecords) {
    // A default record already yields a full key: each keyed field's default is written out in key
    // order.
    const PelkOpMetaInfoDef fresh;
    EXPECT_EQ(fresh.GetCacheKey(), "0004294967295125501101000");

    PelkOpMetaInfoDef wait;  // as the embedding service builds it for a notify wait
    // Only opType shows in the key, as its leading digit. flag6 is not part of the key, so
    // clearing it changes nothing.
    wait.opType = 5;
    wait.flag6 = false;
    EXPECT_EQ(wait.GetCacheKey(), "5004294967295125501101000");
}

TEST(OpCacheKey, PiecesInKeyOrder) {
    // Key order is opType, flag1, value2, value1, value7, value5, flag2, flag3, value4, value6,
    // value3, flag4, flag5, flag7. Flags print as 1 or 0 and numbers in decimal, giving "1 1 2 3 4
    // 5 1 0 6 7 8 1 0 1" with no spaces.
    PelkOpMetaInfoDef m;
    m.opType = 1;
    m.flag1 = true;
    m.value2 = 2;
    m.value1 = 3;
    m.value7 = 4;
    m.value5 = 5;
    m.flag2 = true;
    m.flag3 = false;
    m.value4 = 6;
    m.value6 = 7;
    m.value3 = 8;
    m.flag4 = true;
    m.flag5 = false;
    m.flag7 = true;
    EXPECT_EQ(m.GetCacheKey(), "11234510678101");
    // Each of the 14 pieces contributes at least one character, so 14 is the minimum length.
    EXPECT_EQ(m.GetCacheKey().size(), 14u);  // the shortest key
}

TEST(OpCacheKey, ExtremesAndSigns) {
    PelkOpMetaInfoDef m;
    // value3 is signed and prints as "-1".
    m.value3 = -1;
    EXPECT_EQ(m.GetCacheKey(), "000429496729512550110-1000");

    PelkOpMetaInfoDef longest;
    longest.opType = std::numeric_limits<int32_t>::min();
    longest.value2 = std::numeric_limits<int32_t>::min();
    longest.value5 = std::numeric_limits<int32_t>::min();
    longest.value3 = std::numeric_limits<int32_t>::min();
    longest.value1 = longest.value4 = longest.value6 = 0xFFFFFFFFU;
    longest.value7 = std::numeric_limits<uint64_t>::max();
    const std::string key = longest.GetCacheKey();
    // The length works out as four INT32_MIN pieces of 11 characters (44), plus three 4294967295
    // pieces of 10 (30), plus the 20-digit uint64 maximum, plus six one-digit flags: 100.
    EXPECT_EQ(key.size(), 100u);
    EXPECT_NE(key.find("18446744073709551615"), std::string::npos);
}

TEST(OpCacheKey, UnkeyedMembersAndCollisions) {
    PelkOpMetaInfoDef a;
    PelkOpMetaInfoDef b;
    // Neither opaqueBytes nor flag6 reaches the key.
    std::memset(b.opaqueBytes, 0xAB, sizeof(b.opaqueBytes));
    b.flag6 = false;
    EXPECT_EQ(a.GetCacheKey(), b.GetCacheKey());

    // No separators: neighbouring numbers can run together.
    a.value2 = 1;
    a.value1 = 23;
    b.value2 = 12;
    b.value1 = 3;
    EXPECT_EQ(a.GetCacheKey(), b.GetCacheKey());
}

}  // namespace
}  // namespace op_meta_test
