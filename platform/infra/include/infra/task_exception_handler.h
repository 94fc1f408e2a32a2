// The process's device task-exception handler.  Init registers it, DeInit removes one
// registration (never below none); both answer 0 unless a fault says otherwise.
#ifndef PELK_PLATFORM_INFRA_TASK_EXCEPTION_HANDLER_H
#define PELK_PLATFORM_INFRA_TASK_EXCEPTION_HANDLER_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {

class TaskExceptionHandler {
public:
    static PelkResult Init();
    static PelkResult DeInit();
    // Registrations currently held.
    static uint32_t Registrations();
};

}  // namespace pelk

#endif
