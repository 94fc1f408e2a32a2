// The device pipeline of the worker's collective update.
#include "common/pelk_log.h"
#include "es/pelk_impl_rpc.h"

namespace pelk {

PelkResult PelkImplRpc::CollRemoteUpdateKernelLaunch(KytoEmbeddingServiceParam &block,
                                                     void *stream) {
    (void)stream;
    // The update kernels are not part of this build yet: nothing is enqueued, and the
    // caller learns that its update did not go out.
    PELK_ERROR("[%s]tag[%d]: the device pipeline of the collective update is not available",
               __func__, block.tag);
    return PELK_E_UNSUPPORTED;
}

}  // namespace pelk
