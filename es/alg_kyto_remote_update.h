// The device-cache update algorithm, exported for the library of the family that keeps
// an embedding cache on the device: it creates the object, drives it with the operator
// types 9, 15 and 24 to 28 and drains the queue with an executor of its choice.  Each
// step appends one task, except the wait step, which appends one receive per server of
// the request's psValueBytes, back to back in `values` in rank order.
#ifndef PELK_ES_ALG_KYTO_REMOTE_UPDATE_H
#define PELK_ES_ALG_KYTO_REMOTE_UPDATE_H

#include "es/alg_base.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PELK_API AlgKytoRemoteUpdate : public AlgEmbeddingService {
public:
    AlgKytoRemoteUpdate();
    ~AlgKytoRemoteUpdate() override;

    PelkResult Process(void *op) override;

    PelkResult AlgUpdate(EsOperator *op);
    PelkResult AlgWaitUpdate(EsOperator *op);
    PelkResult AlgUpdateReduceSum(EsOperator *op);
    PelkResult AlgUpdateKeyReduce(EsOperator *op);
    PelkResult AlgUpdateSendRequest(EsOperator *op);
    PelkResult AlgUpdateRecvResponse(EsOperator *op);
    PelkResult AlgUpdateResetUniqueHandle(EsOperator *op);

private:
    StepTable funcTable_;
};

}  // namespace pelk

#endif
