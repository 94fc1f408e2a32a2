// The library's one load-time constructor.  It runs on the loading thread before
// dlopen (or program start) returns, so before any exported function can be called.
//
// The name tables, the element-size table and the named texts are constant data fixed
// when the library is built: they are complete before this runs and need no step here.
#include "api/pelk_load_time.h"

#include "gvx/status_factory.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "kernels/host_kernels.h"

namespace {

// The platform's registration objects live from load to unload; the platform readies its
// per-device network managers and its RDMA-adapter loader behind them.
pelk::NetworkManager::InitTool g_networkManagerInit;
pelk::DlRaFunction::Init g_dlraInit;

__attribute__((constructor)) void PelkLibraryLoad() {
    CallBackInit();
    // The device-kernel library's host kernels ("KytoCsInit" among them) are launched by
    // name; a refused registration fails their launches, which report it.
    (void)pelk_kernels::RegisterHostKernels();
    gvx::StatusFactory::Instance()->RegisterErrorNo(PELK_GE_ERRNO_SUCCESS, "success");
    gvx::StatusFactory::Instance()->RegisterErrorNo(PELK_GE_ERRNO_FAILED, "failed");
}

}  // namespace
