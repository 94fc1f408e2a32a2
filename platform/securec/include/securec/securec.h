// Bounded memory and string functions.
//
// Every function checks its destination bound before it writes.  Contract common to
// all of them:
//   - success answers EOK (0) and writes exactly what the call describes;
//   - a null destination or source, a zero or oversized destination bound, or a
//     count that does not fit the destination answers a non-zero code and writes
//     nothing into the destination beyond, for the string functions, a terminating
//     0 at its first byte (when the destination itself is usable);
//   - the caller owns every buffer; nothing is allocated.
// snprintf_s follows the formatter convention instead: the number of characters
// written, or -1 when the call fails or the text had to be cut.
#ifndef PELK_PLATFORM_SECUREC_SECUREC_H
#define PELK_PLATFORM_SECUREC_SECUREC_H

#include <cstddef>

#ifndef PELK_ERRNO_T_DEFINED
#define PELK_ERRNO_T_DEFINED
typedef int errno_t;
#endif

#ifndef EOK
#define EOK 0
#endif

// Failure codes of the bounded functions.
constexpr errno_t SECUREC_EINVAL = 22;    // null pointer or unusable destination bound
constexpr errno_t SECUREC_ERANGE = 34;    // count larger than the destination
constexpr errno_t SECUREC_EOVERLAP = 54;  // source and destination overlap (memcpy_s, strcpy_s)

// Largest destination bound the functions accept (a larger one is a caller error).
constexpr size_t SECUREC_MEM_MAX_LEN = 0x7fffffffUL;

extern "C" {

// Copies count bytes; the ranges must not overlap.
errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count);

// Copies count bytes; the ranges may overlap.
errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count);

// Sets count bytes to c.
errno_t memset_s(void *dest, size_t destMax, int c, size_t count);

// Copies the text with its terminating 0; fails when strlen(src) >= destMax.
errno_t strcpy_s(char *strDest, size_t destMax, const char *strSrc);

// Copies at most count characters of the text and terminates it; fails when the
// copied part and its terminating 0 do not fit in destMax.
errno_t strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count);

// Formats at most count characters (and a terminating 0) into strDest, which holds
// destMax bytes.  Answers the number of characters written; -1 on a null pointer, a
// zero bound, count >= destMax, a formatting error, or a text longer than count (the
// cut text is then left in strDest, terminated).
int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // extern "C"

#endif
