// The implementation object of the embedding-service communicator.  It adds no virtual
// operation to PelkImplBase; the embedding service's own operations build on it.
#ifndef PELK_ES_PELK_IMPL_RPC_H
#define PELK_ES_PELK_IMPL_RPC_H

#include "comm/pelk_impl_base.h"

namespace pelk {

class PELK_API PelkImplRpc : public PelkImplBase {
public:
    PelkImplRpc() = default;
    ~PelkImplRpc() override = default;
};

}  // namespace pelk

#endif
