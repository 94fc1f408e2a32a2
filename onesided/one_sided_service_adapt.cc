// The one-sided service factory handed to the core library at load.
#include "common/pelk_log.h"
#include "pelk/pelk_one_sided.h"

PelkResult PelkBuildOneSidedService(std::unique_ptr<pelk::IPelkOneSidedService> &service,
                                    std::unique_ptr<pelk::PelkSocketManager> &socketManager,
                                    std::unique_ptr<pelk::NotifyPool> &notifyPool) {
    (void)service;
    (void)socketManager;
    (void)notifyPool;
    PELK_ERROR("[BuildOneSidedService]the one-sided memory service is not available");
    return PELK_E_UNSUPPORTED;
}
