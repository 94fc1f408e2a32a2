// Exported functions of the one-sided memory service.
#ifndef PELK_INCLUDE_PELK_ONE_SIDED_H
#define PELK_INCLUDE_PELK_ONE_SIDED_H

#include <memory>

#include "pelk/pelk_result.h"

namespace pelk {
class IPelkOneSidedService;
class PelkSocketManager;
class NotifyPool;
}  // namespace pelk

// The factory the core library creates a communicator's one-sided service with; installed
// at load.  Until the service exists in this library it answers 5 (PELK_E_UNSUPPORTED)
// and leaves `service` as it was.
PELK_API PelkResult
PelkBuildOneSidedService(std::unique_ptr<pelk::IPelkOneSidedService> &service,
                         std::unique_ptr<pelk::PelkSocketManager> &socketManager,
                         std::unique_ptr<pelk::NotifyPool> &notifyPool);

#endif
