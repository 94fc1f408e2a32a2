// The lookup algorithm of workers and parameter servers: one object per lookup tag.
//
// Operator types and the records they append:
//   0, 1   collective lookup: one device-pipeline record (kind 8) per chunk of at most
//          the chunk limit (0x7fffffff keys unless the constructor is given a lower
//          one); a split lookup ends with the join of the chunks (22) and the wait for
//          the last key send (23)
//   3      asynchronous lookup: one host-pipeline record (kind 7)
//   4      server, host road: a receive (1) of one request from any worker of the tag,
//          into `keys` (keyNum keys at most)
//   5      worker: one receive (1) per server of psValueBytes, back to back in `values`
//   6      server, host road: a copy into the worker's value block (17), the response (2)
//   7      wait-some (4);  16  service cancel;  17 to 23  device-cache lookup steps
#ifndef PELK_ES_ALG_REMOTE_LOOKUP_H
#define PELK_ES_ALG_REMOTE_LOOKUP_H

#include "es/alg_base.h"

namespace pelk {

class AlgRemoteLookUp : public AlgEmbeddingService {
public:
    // chunkKeys: the most keys one collective chunk carries; 0 or more than CHUNK_KEYS
    // reads as CHUNK_KEYS.
    explicit AlgRemoteLookUp(uint64_t chunkKeys = CHUNK_KEYS);
    ~AlgRemoteLookUp() override;

    PelkResult Process(void *op) override;

    virtual PelkResult AlgRemoteLookup(EsOperator *op);
    virtual PelkResult AlgCollRemoteLookup(EsOperator *op);
    virtual PelkResult AlgCollRemoteLookupPaired(EsOperator *op);
    virtual PelkResult AlgGetLookupRequest(EsOperator *op);
    virtual PelkResult AlgWaitLookupData(EsOperator *op);
    virtual PelkResult AlgSetLookupResponse(EsOperator *op);
    virtual PelkResult AlgWaitSome(EsOperator *op);
    virtual PelkResult AlgKeysDuplicates(EsOperator *op);
    virtual PelkResult AlgSendKeys(EsOperator *op);
    virtual PelkResult AlgRecvValues(EsOperator *op);
    virtual PelkResult AlgRecoverValue(EsOperator *op);
    virtual PelkResult AlgResetUniqueHandle(EsOperator *op);
    virtual PelkResult AlgWaitSendKeyFinish(EsOperator *op);
    PelkResult AlgResetUniqueTask(EsOperator *op);

    // Fills a lookup-batch record for the collective lookup (kind 8, transfer sizes,
    // key counter from the request's flags).
    void AlgCollRemoteLookupParaAssign(const EsOperator *op, PartitionMapTask &task) const;

    // Keys one collective chunk carries at most, by default.
    static constexpr uint64_t CHUNK_KEYS = 0x7fffffffULL;
    uint64_t ChunkKeys() const { return chunkKeys_; }

protected:
    // The batch copy of the request into a lookup-batch record.
    static void FillBatch(const EmbeddingServiceParam &param, PartitionMapTask &task);
    // Appends one record of kind `type` (by the batch copy when `copy`).
    static PelkResult AppendBatch(EsOperator *op, OpTaskType type, bool copy);

private:
    uint64_t chunkKeys_;
    StepTable funcTable_;
};

}  // namespace pelk

#endif
