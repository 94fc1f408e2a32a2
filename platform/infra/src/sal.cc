/*
 * Small Linux helpers: a sleep with reduced timer slack, thread and process ids, wall-clock
 * microseconds, whitespace trimming and element sizes per data type.
 */
#include "infra/sal.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

void SaluSleep(uint32_t usec) {
    // Zero microseconds only yields the processor and leaves timer slack as it was.
    if (usec == 0) {
        std::this_thread::yield();
        return;
    }
    // The default timer slack (50 us) stretches every short sleep of a polling loop; a
    // thread that polls through SaluSleep keeps a slack of 1 us from its first sleep on.
    thread_local bool slackLowered = false;
    if (!slackLowered) {
        (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        slackLowered = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

uint32_t SalGetTid() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

int32_t SalGetPid() {
    return static_cast<int32_t>(getpid());
}

int32_t SalGetBareTgid() {
    return static_cast<int32_t>(getpid());
}

long long SalGetSysTime() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string SalTrim(const std::string &text) {
    static const char *const kBlanks = " \t\r\n\v\f";
    size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(kBlanks);
    // For "  ab \n", begin is 2 and end is 3, giving substr(2, 2) = "ab"; an empty or all-blank
    // string returns empty.
    return text.substr(begin, end - begin + 1);
}

PelkResult SalGetDataTypeSize(PelkDataType dataType, uint32_t &size) {
    static const uint32_t kSizes[] = {1, 2, 4, 2, 4, 8, 8, 1, 2, 4, 8, 2, 16};
    // A negative value, or one past the 13-entry table, answers PELK_E_BAD_PARAM and leaves size
    // unchanged.
    if (dataType < 0 || static_cast<size_t>(dataType) >= sizeof(kSizes) / sizeof(kSizes[0])) {
        return PELK_E_BAD_PARAM;
    }
    size = kSizes[dataType];
    return PELK_OK;
}
