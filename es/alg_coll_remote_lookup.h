// The parameter server's half of one collective lookup request: one object per request.
//
// Receive (operator type 4): one receive of the keys of one worker, chosen by the tag's
// round robin starting at this server's id, or of any worker in wait-any mode.  The
// executor writes the request's shape into the task's outputs, in this order: the
// status record, the key offset (keys), the actual key count, the worker's rank (the
// rank of the link the keys came on), its response address and its response key.
// Response (operator type 6): when the worker exposes two transfer blocks, a copy of
// the rows into its value block at this server's slice, then the response send.
#ifndef PELK_ES_ALG_COLL_REMOTE_LOOKUP_H
#define PELK_ES_ALG_COLL_REMOTE_LOOKUP_H

#include <cstdint>

#include "es/alg_remote_lookup.h"

namespace pelk {

class AlgCollRemoteLookUp : public AlgRemoteLookUp {
public:
    AlgCollRemoteLookUp();
    ~AlgCollRemoteLookUp() override;

    PelkResult Process(void *op) override;
    PelkResult AlgGetLookupRequest(EsOperator *op) override;
    PelkResult AlgSetLookupResponse(EsOperator *op) override;

    uint64_t KeyOffset() const { return keyOffset_; }
    uint64_t ActualKeyCount() const { return actualKeyCount_; }

private:
    StepTable funcTable_;
    uint64_t keyOffset_ = 0;       // written by the executor on receipt
    uint64_t actualKeyCount_ = 0;  // written by the executor on receipt
};

}  // namespace pelk

#endif
