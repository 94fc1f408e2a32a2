// System helpers of the platform library.
#ifndef PELK_PLATFORM_INFRA_SAL_H
#define PELK_PLATFORM_INFRA_SAL_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

// Pauses the calling thread for usec microseconds (0: yields).  The first sleep of a
// thread lowers the thread's timer slack to 1 us, so short polling sleeps stay short.
void SaluSleep(uint32_t usec);

// The calling thread's kernel thread id.
uint32_t SalGetTid();

// The process id.
int32_t SalGetPid();

// The process id as the kernel's thread-group id (the same number as SalGetPid here).
int32_t SalGetBareTgid();

// Wall-clock time in microseconds since the epoch.
long long SalGetSysTime();

// The text without its leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string SalTrim(const std::string &text);

// Byte size of one element of a data type: 1, 2, 4, 2, 4, 8, 8, 1, 2, 4, 8, 2, 16 for
// the types 0 to 12.  Any other type answers PELK_E_BAD_PARAM (1) and leaves size.
PelkResult SalGetDataTypeSize(PelkDataType dataType, uint32_t &size);

#endif
