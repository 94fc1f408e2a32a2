/*
 * Implements the bounded memory and string functions. Each checks the destination pointer and
 * bound first, then the count against the bound, then the source, and only then copies. memcpy_s
 * and memmove_s share one argument check and differ only in whether overlapping ranges are
 * refused. The string copies measure the source with strnlen capped at the bound, and once the
 * destination is known usable they clear its first byte on every failure. snprintf_s wraps
 * vsnprintf under the same bound rules.
 */
#include "securec/securec.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool Overlaps(const void *a, size_t aLen, const void *b, size_t bLen) {
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    // The ranges are half-open: [100, 110) and [105, 115) overlap, while [100, 105) and [105, 110)
    // do not, because 105 < 105 fails.
    return pa < pb + bLen && pb < pa + aLen;
}

bool BadBound(size_t destMax) {
    return destMax == 0 || destMax > SECUREC_MEM_MAX_LEN;
}

// The argument checks memcpy_s and memmove_s share: true when they decide the answer
// (`ret`: an error, or EOK for an empty copy), false when the copy goes ahead.
bool CopyArgsEnd(errno_t &ret, const void *dest, size_t destMax, const void *src, size_t count) {
    if (dest == nullptr || BadBound(destMax)) {
        ret = SECUREC_EINVAL;
    } else if (count > destMax) {
        ret = SECUREC_ERANGE;
    } else if (count == 0) {
        ret = EOK;
    } else if (src == nullptr) {
        ret = SECUREC_EINVAL;
    } else {
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
    errno_t ret = EOK;
    if (CopyArgsEnd(ret, dest, destMax, src, count)) {
        return ret;
    }
    if (Overlaps(dest, count, src, count)) {
        return SECUREC_EOVERLAP;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count) {
    errno_t ret = EOK;
    if (CopyArgsEnd(ret, dest, destMax, src, count)) {
        return ret;
    }
    std::memmove(dest, src, count);
    return EOK;
}

errno_t memset_s(void *dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr || BadBound(destMax)) {
        return SECUREC_EINVAL;
    }
    if (count > destMax) {
        return SECUREC_ERANGE;
    }
    std::memset(dest, c, count);
    return EOK;
}

errno_t strcpy_s(char *strDest, size_t destMax, const char *strSrc) {
    if (strDest == nullptr || BadBound(destMax)) {
        return SECUREC_EINVAL;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return SECUREC_EINVAL;
    }
    // strnlen reads at most destMax bytes, so an unterminated source is never read beyond that.
    // len equal to destMax means the text and its 0 cannot fit, as with destMax 4 and "abcd".
    size_t len = strnlen(strSrc, destMax);
    if (len >= destMax) {
        strDest[0] = '\0';
        return SECUREC_ERANGE;
    }
    if (Overlaps(strDest, len + 1, strSrc, len + 1)) {
        strDest[0] = '\0';
        return SECUREC_EOVERLAP;
    }
    std::memcpy(strDest, strSrc, len + 1);
    return EOK;
}

errno_t strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count) {
    if (strDest == nullptr || BadBound(destMax)) {
        return SECUREC_EINVAL;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return SECUREC_EINVAL;
    }
    // When count is below destMax, len is at most count and always fits, so the text is cut to
    // count characters: destMax 8, count 3 and "hello" give "hel". Otherwise a text of destMax or
    // more characters fails.
    size_t len = strnlen(strSrc, count < destMax ? count : destMax);
    if (len >= destMax) {
        strDest[0] = '\0';
        return SECUREC_ERANGE;
    }
    // The destination span includes the terminator but the source span does not, since only len
    // source bytes are read.
    if (Overlaps(strDest, len + 1, strSrc, len)) {
        strDest[0] = '\0';
        return SECUREC_EOVERLAP;
    }
    std::memcpy(strDest, strSrc, len);
    strDest[len] = '\0';
    return EOK;
}

static int FormatBounded(char *strDest, size_t destMax, size_t count, const char *format,
                         va_list argList) {
    if (strDest == nullptr || format == nullptr || BadBound(destMax)) {
        return -1;
    }
    if (count >= destMax) {
        strDest[0] = '\0';
        return -1;
    }
    // vsnprintf gets count + 1 bytes, which stays within destMax, and answers the full length the
    // text would have had.
    int n = std::vsnprintf(strDest, count + 1, format, argList);
    if (n < 0) {
        strDest[0] = '\0';
        return -1;
    }
    // For example, with count 5 and a 7-character text, n is 7 > 5, so the call answers -1 and
    // leaves the first 5 characters in strDest.
    if (static_cast<size_t>(n) > count) {
        return -1;  // cut: strDest holds the first count characters, terminated
    }
    return n;
}

int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = FormatBounded(strDest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
