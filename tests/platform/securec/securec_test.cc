/*
 * Checks the bounded memory and string functions. A count beyond destMax is refused, and null
 * pointers or zero and oversized bounds fail. memcpy_s refuses overlapping ranges that memmove_s
 * copies correctly. The string copies need room for the terminator, and snprintf_s returns -1
 * whenever its text is cut or its count leaves no room for the terminator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "securec/securec.h"

namespace securec_test {
namespace {

TEST(SecurecTest, MemFunctionsRefuseCountsBeyondTheDestination) {
    char dst[8];
    const char src[16] = "0123456789abcde";
    std::memset(dst, 'x', sizeof(dst));

    // A count of 9 is one past the 8-byte destination; 8 fits exactly.
    EXPECT_EQ(memcpy_s(dst, sizeof(dst), src, 9), SECUREC_ERANGE);
    EXPECT_EQ(memmove_s(dst, sizeof(dst), src, 9), SECUREC_ERANGE);
    EXPECT_EQ(memset_s(dst, sizeof(dst), 0, 9), SECUREC_ERANGE);
    EXPECT_EQ(std::string(dst, sizeof(dst)), "xxxxxxxx") << "a refused call must write nothing";

    EXPECT_EQ(memcpy_s(dst, sizeof(dst), src, 8), EOK);
    EXPECT_EQ(std::string(dst, 8), "01234567");
    EXPECT_EQ(memset_s(dst, sizeof(dst), 'z', 8), EOK);
    EXPECT_EQ(std::string(dst, 8), "zzzzzzzz");
    // A count of 0 copies nothing and succeeds.
    EXPECT_EQ(memcpy_s(dst, sizeof(dst), src, 0), EOK);
}

TEST(SecurecTest, NullPointersAndBadBoundsFail) {
    char dst[8] = {};
    EXPECT_NE(memcpy_s(nullptr, 8, "a", 1), EOK);
    EXPECT_NE(memcpy_s(dst, 8, nullptr, 1), EOK);
    EXPECT_NE(memcpy_s(dst, 0, "a", 1), EOK);
    EXPECT_NE(memmove_s(nullptr, 8, "a", 1), EOK);
    EXPECT_NE(memmove_s(dst, 8, nullptr, 1), EOK);
    EXPECT_NE(memset_s(nullptr, 8, 0, 1), EOK);
    EXPECT_NE(strcpy_s(nullptr, 8, "a"), EOK);
    EXPECT_NE(strcpy_s(dst, 8, nullptr), EOK);
    EXPECT_NE(strncpy_s(dst, 8, nullptr, 1), EOK);
    EXPECT_NE(strncpy_s(dst, 0, "a", 1), EOK);
    // snprintf_s reports failure as -1 rather than as an error code.
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%s", "a"), -1);
    EXPECT_EQ(snprintf_s(dst, 8, 7, nullptr), -1);
    // A bound above SECUREC_MEM_MAX_LEN fails even though a count of 1 would fit.
    EXPECT_NE(memcpy_s(dst, SECUREC_MEM_MAX_LEN + 1, "a", 1), EOK);
}

TEST(SecurecTest, MemcpyRefusesOverlapWhileMemmoveHandlesIt) {
    char buf[16] = "abcdefghijklmno";
    // Destination bytes 2 to 11 and source bytes 0 to 7 overlap. memmove_s copies abcdefgh to
    // offset 2, giving ab followed by abcdefgh.
    EXPECT_EQ(memcpy_s(buf + 2, 10, buf, 8), SECUREC_EOVERLAP);
    EXPECT_EQ(memmove_s(buf + 2, 10, buf, 8), EOK);
    EXPECT_EQ(std::string(buf, 10), "ababcdefgh");
}

struct StrCase {
    const char *src;
    size_t destMax;
    bool ok;
};

TEST(SecurecTest, StrcpyNeedsRoomForTheTerminator) {
    // destMax counts the terminator: abc needs 4, so 3 fails, and abcd would need 5.
    const StrCase cases[] = {
        {"", 1, true}, {"abc", 4, true}, {"abcd", 4, false}, {"abc", 3, false}};
    for (const auto &c : cases) {
        char dst[8];
        std::memset(dst, 'x', sizeof(dst));
        errno_t r = strcpy_s(dst, c.destMax, c.src);
        EXPECT_EQ(r == EOK, c.ok) << c.src << " into " << c.destMax;
        if (c.ok) {
            EXPECT_STREQ(dst, c.src);
        } else {
            EXPECT_EQ(dst[0], '\0') << "a refused copy leaves an empty text";
        }
    }
}

TEST(SecurecTest, StrncpyCopiesAtMostCountCharacters) {
    char dst[4];
    // A count of 3 copies abc and puts the terminator in the fourth byte.
    EXPECT_EQ(strncpy_s(dst, sizeof(dst), "abcdef", 3), EOK);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(strncpy_s(dst, sizeof(dst), "ab", 10), EOK) << "a short source fits";
    EXPECT_STREQ(dst, "ab");
    // A count of 4 needs 5 bytes with the terminator, so it is refused and dst is left empty.
    EXPECT_EQ(strncpy_s(dst, sizeof(dst), "abcdef", 4), SECUREC_ERANGE);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(strncpy_s(dst, sizeof(dst), "abcdef", 0), EOK);
    EXPECT_STREQ(dst, "");
}

TEST(SecurecTest, SnprintfFailsWhenTheTextIsCutOrTheCountExceedsTheDestination) {
    char dst[8];
    // The count of 7 is the most characters written; 7 plus the terminator fills the 8 bytes.
    EXPECT_EQ(snprintf_s(dst, sizeof(dst), 7, "%s%d", "ab", 12), 4);
    EXPECT_STREQ(dst, "ab12");
    EXPECT_EQ(snprintf_s(dst, sizeof(dst), 7, "%s", "abcdefg"), 7);
    // abcdefgh is 8 characters, one over the count of 7, so the result is -1 even though the first
    // 7 are kept.
    EXPECT_EQ(snprintf_s(dst, sizeof(dst), 7, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(dst, "abcdefg") << "the cut text stays terminated";
    // A count of 3 cuts abcdef to abc and also returns -1.
    EXPECT_EQ(snprintf_s(dst, sizeof(dst), 3, "%s", "abcdef"), -1);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(snprintf_s(dst, sizeof(dst), 8, "%s", "a"), -1) << "count must leave room for 0";
}

}  // namespace
}  // namespace securec_test
