// Load-time registration of the callbacks the core library calls, and the two small
// callbacks: the group is-initialised test and the destroy-one-device teardown.
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_load_time.h"
#include "common/pelk_log.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/rimo_api.h"

using namespace pelk;

// Installs the four group callbacks in the order create, is-initialised, destroy-group,
// destroy-one-device, then the one-sided service factory; both installer results are discarded.
void CallBackInit() {
    (void)RimoGroupCallbackFuncInstall(RimoCreateGroupImplHeterog, RimoCallBackGroupIsInitHeterog,
                                       RimoDestroyGroupImplHeterog, RimoDestroyOneDeviceHeterog);
    (void)PelkOneSidedServiceCallbackInstall(PelkBuildOneSidedService);
}

bool RimoCallBackGroupIsInitHeterog(RimoInfoTag &ctx) {
    return ctx.pCommBase != nullptr;
}

// The function-try-block turns any exception into PelkCaughtAtBoundary's result so none escapes to
// the caller. Both paths release pCommBase; only an initialised context with a live communicator
// first unsets its group topology info, keyed by that communicator's identifier.
PelkResult RimoDestroyOneDeviceHeterog(RimoInfoTag &ctx) try {
    if (ctx.isRimoInit) {
        if (ctx.pCommBase != nullptr) {
            (void)RimoUnSetGroupTopoInfo(ctx.pCommBase->GetIdentifier());
        }
        ctx.pCommBase.reset();
        return PELK_OK;
    }
    ctx.pCommBase.reset();
    PELK_INFO("[Destroy][Result]rimoInfo.isRimoInit is false.");
    PELK_INFO("Entry-RimoDestroy:void skip");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
