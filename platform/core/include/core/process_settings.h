// Core library: process settings that the framework sets at run time through the
// exported setters, and the device-state refresh of the topology queries.
//
// All setters and getters are thread-safe; a value set stays until it is set again.
#ifndef PELK_PLATFORM_CORE_PROCESS_SETTINGS_H
#define PELK_PLATFORM_CORE_PROCESS_SETTINGS_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

// Where an execution time-out comes from.
enum PelkExecTimeoutSet : int32_t {
    PELK_EXEC_TIMEOUT_NOT_SET = 0,
    PELK_EXEC_TIMEOUT_SET_BY_API = 1,
    PELK_EXEC_TIMEOUT_SET_BY_ENV = 2,
};

// Stores the execution time-out given as a decimal text of seconds (0 .. 2147483647),
// read back through GetExternalInputPelkExecTimeoutSet / GetExternalInputPelkExecTimeOut.
// 0; 2 for a null text; 1 for a text that is not such a number (nothing stored).
PelkResult SetPelKExecTimeOut(const char *timeOut, PelkExecTimeoutSet source);
// Where the stored execution time-out came from (PELK_EXEC_TIMEOUT_NOT_SET before).
PelkExecTimeoutSet GetPelkExecTimeOutSource();

// The algorithm configuration text ("" until set).  Always 0.
PelkResult SetPelkAlgoConfig(const std::string &algoConfig);
std::string GetPelkAlgoConfig();

// The deterministic-computation switch (false until set).  Always 0.
PelkResult SetDeterministic(bool deterministic);
bool GetDeterministic();

// Refreshes what the core library knows of this process's device before a topology
// query.  0 when the device state could be refreshed.
PelkResult PelkDeviceRefresh();

}  // namespace pelk

#endif
