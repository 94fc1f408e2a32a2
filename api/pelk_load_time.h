// What the library does when it is loaded.
#ifndef PELK_API_PELK_LOAD_TIME_H
#define PELK_API_PELK_LOAD_TIME_H

#include <cstdint>

// Installs the group callbacks and the one-sided service factory into the core library.
// Run once, by the library's load-time constructor; installer results are ignored.
void CallBackInit();

// Error numbers registered into the process's graph-engine registry at load.
constexpr uint32_t PELK_GE_ERRNO_SUCCESS = 0;
constexpr uint32_t PELK_GE_ERRNO_FAILED = 0xFFFFFFFFU;

#endif
