// Result codes and the export macro shared by every part of the library.
#ifndef PELK_INCLUDE_PELK_RESULT_H
#define PELK_INCLUDE_PELK_RESULT_H

#include <cstdint>

#define PELK_API __attribute__((visibility("default")))

typedef int32_t PelkResult;

enum : PelkResult {
    PELK_OK = 0,
    PELK_E_BAD_PARAM = 1,
    PELK_E_PTR = 2,
    PELK_E_NO_MEMORY = 3,
    PELK_E_INNER = 4,
    PELK_E_UNSUPPORTED = 5,
    PELK_E_MISSING = 6,
    PELK_E_NOT_READY = 7,
    PELK_E_SYS_FUNC = 8,
    PELK_E_LINK_SETUP = 9,
    PELK_E_DEVICE_RUNTIME = 15,
    PELK_E_NET = 19,
    PELK_E_RETRY = 20,
};

// Error numbers printed as "errNo[0x%016llx]".
constexpr unsigned long long PELK_ERRNO_LIB_BASE = 0x05000000ULL;     // library layers, checks
constexpr unsigned long long PELK_ERRNO_PUBLIC_BASE = 0x05010000ULL;  // public-layer failures

inline constexpr unsigned long long PelkLibErrNo(PelkResult r) {
    return PELK_ERRNO_LIB_BASE | static_cast<unsigned long long>(static_cast<uint32_t>(r));
}
inline constexpr unsigned long long PelkPublicErrNo(PelkResult r) {
    return PELK_ERRNO_PUBLIC_BASE | static_cast<unsigned long long>(static_cast<uint32_t>(r));
}

#endif
