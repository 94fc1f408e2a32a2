// The implementation object of the embedding-service communicator.  It adds no virtual
// operation to PelkImplBase; the embedding service's own operations build on it.
#ifndef PELK_ES_PELK_IMPL_RPC_H
#define PELK_ES_PELK_IMPL_RPC_H

#include "comm/pelk_impl_base.h"
#include "pelk/pelk_es_records.h"

namespace pelk {

class PELK_API PelkImplRpc : public PelkImplBase {
public:
    PelkImplRpc() = default;
    ~PelkImplRpc() override = default;

    // The profiling record of an update step from its kernel block: tag, keys, values and
    // the low 32 bits of the key count, then the block's group name (at most 127 bytes;
    // the caller has zeroed `para.name`).  0, or PELK_E_INNER when the copy fails.
    static PelkResult SetupEsUpdatePara(EsUpdatePara &para, const KytoEmbeddingServiceParam &block);
};

}  // namespace pelk

#endif
