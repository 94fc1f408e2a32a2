/*
 * Registers each of the library's host kernels with the runtime under its kernel name, walking a
 * table of name and entry-point pairs in order. The walk ends at the null-name entry, and the
 * first refusal from the runtime ends it early with that refusal's code.
 */
#include "kernels/host_kernels.h"

#include <cstddef>

#include "cs_init_kernel.h"
#include "es_kernels.h"
#include "kernels/reg_transport.h"
#include "log/plat_log.h"
#include "runtime/orla_kernel.h"

namespace pelk_kernels {
namespace {

// One kernel's runtime name and entry point; the closing entry has both null.
struct KernelEntry {
    const char *name;
    OrlaHostKernel kernel;
};

// The library's kernels, by kernel name.
constexpr KernelEntry kKernels[] = {
    {"KytoCsInit", KytoCsInitKernel},
    {"KytoCollLookupKeysDuplicates", KytoCollLookupKeysDuplicatesKernel},
    {"KytoCollLookupSendKeys", KytoCollLookupSendKeysKernel},
    {"KytoCollLookupResetUniqueHandle", KytoCollLookupResetUniqueHandleKernel},
    {"KytoCollLookupRecvValues", KytoCollLookupRecvValuesKernel},
    {"KytoCollLookupRecoverValue", KytoCollLookupRecoverValueKernel},
    {"KytoCollLookupWaitSendKeyFinish", KytoCollLookupWaitSendKeyFinishKernel},
    {"KytoCollLookupGatherFinish", KytoCollLookupGatherFinishKernel},
    {"KytoChkServiceCancel", KytoChkServiceCancelKernel},
    {"KytoCollRemoteUpdateKeyReduce", KytoCollRemoteUpdateKeyReduceKernel},
    {"KytoCollRemoteUpdateSendRequest", KytoCollRemoteUpdateSendRequestKernel},
    {"KytoCollRemoteUpdateResetUniqueHandle", KytoCollRemoteUpdateResetUniqueHandleKernel},
    {"KytoCollRemoteUpdateRecvResponse", KytoCollRemoteUpdateRecvResponseKernel},
    {"KytoRegTransport", KytoRegTransportKernel},
    {nullptr, nullptr},  // the table ends at the first null name
};

}  // namespace

PelkResult RegisterHostKernels() {
    for (const KernelEntry &entry : kKernels) {
        // Any entry placed after the null name would never be registered.
        if (entry.name == nullptr) {
            break;
        }
        PelkResult ret = orlaRegisterHostKernel(entry.name, entry.kernel);
        if (ret != PELK_OK) {
            PLAT_LOG(WLOG_ERROR, "[RegisterHostKernels]kernel[%s] refused, ret[%d]", entry.name,
                     ret);
            // Kernels after the refused one stay unregistered, and those already registered are
            // not withdrawn by this function.
            return ret;
        }
    }
    // Reached only when every named kernel was accepted.
    return PELK_OK;
}

}  // namespace pelk_kernels
