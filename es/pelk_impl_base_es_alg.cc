// The members of the implementation object that make embedding-service algorithms: the
// per-tag factory and the parameter server's update transfer memory.  They live with the
// algorithm classes; the map they fill is the communicator base's.
#include <exception>
#include <memory>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "es/alg_coll_remote_update.h"
#include "es/alg_remote_lookup.h"

namespace pelk {

template <typename T>
AlgBase *PelkImplBase::GenerateEmbAlg(uint32_t tag) {
    // Built before the lock is taken, also when the tag has its algorithm already.
    std::unique_ptr<AlgBase> alg(new T());
    return InsertEmbAlgIfAbsent(static_cast<int32_t>(tag), std::move(alg));
}

template AlgBase *PelkImplBase::GenerateEmbAlg<AlgRemoteLookUp>(uint32_t tag);
template AlgBase *PelkImplBase::GenerateEmbAlg<AlgCollRemoteUpdate>(uint32_t tag);

PelkResult PelkImplBase::RegEsPsTransferMem(const PelkOperator<EmbeddingServiceParam> *request) {
    PELK_CHK_PTR(request);
    AlgBase *alg = nullptr;
    try {
        std::unique_ptr<AlgBase> made(new AlgCollRemoteUpdate());
        alg = InsertEmbAlgIfAbsent(request->param_.tag, std::move(made));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_PTR;
    }
    AlgCollRemoteUpdate *algUpdate = dynamic_cast<AlgCollRemoteUpdate *>(alg);
    PELK_CHK_PTR(algUpdate);
    PELK_CHK(algUpdate->AllocTransferMemAndRegMrForPs(request));
    return PELK_OK;
}

}  // namespace pelk
