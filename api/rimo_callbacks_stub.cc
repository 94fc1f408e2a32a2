// Placeholder group callbacks and one-sided service factory, installed at load until the
// communicator management API and the one-sided memory service provide the real ones
// (which replace this file together with CallBackInit).
#include "common/pelk_load_time.h"
#include "common/pelk_log.h"
#include "core/rimo_context.h"

namespace {

PelkResult StubCreateGroup(const std::string &group, const std::vector<uint32_t> &rankIds) {
    PELK_ERROR("[CreateGroup]group[%s] rankNum[%zu]: group management is not available",
               group.c_str(), rankIds.size());
    return PELK_E_UNSUPPORTED;
}

bool StubGroupIsInit(RimoInfoTag &ctx) {
    return ctx.pCommBase != nullptr;
}

PelkResult StubDestroyGroup(const std::string &group) {
    PELK_ERROR("[DestroyGroup]group[%s]: group management is not available", group.c_str());
    return PELK_E_UNSUPPORTED;
}

PelkResult StubDestroyOneDevice(RimoInfoTag &ctx) {
    ctx.pCommBase.reset();
    return PELK_OK;
}

PelkResult StubBuildOneSidedService(std::unique_ptr<pelk::IPelkOneSidedService> &,
                                    std::unique_ptr<pelk::PelkSocketManager> &,
                                    std::unique_ptr<pelk::NotifyPool> &) {
    PELK_ERROR("[BuildOneSidedService]the one-sided memory service is not available");
    return PELK_E_UNSUPPORTED;
}

}  // namespace

void CallBackInit() {
    (void)RimoGroupCallbackFuncInstall(StubCreateGroup, StubGroupIsInit, StubDestroyGroup,
                                       StubDestroyOneDevice);
    (void)PelkOneSidedServiceCallbackInstall(StubBuildOneSidedService);
}
