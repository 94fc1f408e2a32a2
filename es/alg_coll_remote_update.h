// The collective update algorithm: one object per update tag, on both sides.
//
// A worker's update (operator types 11 and 12) appends nothing: its device pipeline
// does the work.  A parameter server owns the tag's key and value transfer memories,
// into which every worker's keys and values land back to back, and turns a received
// update request (13) into a key probe and a value probe, one key and one value receive
// per worker, a wait for every receive and the reduce-sum; the answer (14) is one 1-byte
// send per worker.
//
// Sizes: the request's keyNum keys and valueCount values are the room of the caller's
// buffers, which take the update summed by key.  What the workers send before the sum
// may be more (workers that share keys each send them): the transfer memories grow to
// what the probes counted before the first worker's data lands, up to the caller's room
// for each worker.
//
// Threads: AllocTransferMemAndRegMrForPs and the receive step are called between
// requests of the tag by one thread at a time (the communicator's road).
#ifndef PELK_ES_ALG_COLL_REMOTE_UPDATE_H
#define PELK_ES_ALG_COLL_REMOTE_UPDATE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "es/alg_base.h"

namespace pelk {

class AlgCollRemoteUpdate : public AlgEmbeddingService {
public:
    AlgCollRemoteUpdate();
    ~AlgCollRemoteUpdate() override;

    PelkResult Process(void *op) override;

    // Makes the transfer memories hold the request's keys (keyNum of keyType) and values
    // (valueCount of valueType): allocated by the first request and grown, zeroed, by a
    // later larger one.  0; PELK_E_BAD_PARAM for a type without a size; PELK_E_PTR when
    // the memory cannot be had (what existed stays).
    PelkResult AllocTransferMemAndRegMrForPs(const EsOperator *op);

    PelkResult AlgRemoteUpdate(EsOperator *op);
    PelkResult AlgRecvUpdateRequest(EsOperator *op);
    PelkResult AlgIsendUpdateResponse(EsOperator *op);
    PelkResult AlgWaitSome(EsOperator *op);
    PelkResult AlgUpdate(EsOperator *op);

    uint64_t KeyTransferBytes() const { return keyTransferBytes_; }
    uint64_t ValueTransferBytes() const { return valueTransferBytes_; }

    // The key and value transfer memories (4096-aligned; null until allocated).
    void *keyTransferMem = nullptr;
    void *valueTransferMem = nullptr;

private:
    // Allocates `bytes` (zeroed) behind `begin`, with `aligned` its first 4096-aligned byte.
    // Grows one transfer memory to `bytes` when it is absent or smaller; `name` labels
    // the log line ("key" or "value").
    static PelkResult GrowTransferMem(const char *name, uint64_t bytes,
                                      std::unique_ptr<uint8_t[]> &begin, void *&mem,
                                      uint64_t &usable);
    static PelkResult AllocAligned(uint64_t bytes, std::unique_ptr<uint8_t[]> &begin,
                                   void *&aligned);

    // One side's transfer memory as the receives see it: it grows, before the first
    // worker's data is placed, to what the probes of the request counted.
    class Landing : public UpdateLanding {
    public:
        Landing(const char *name, std::unique_ptr<uint8_t[]> &begin, void *&mem, uint64_t &usable)
            : name_(name), begin_(begin), mem_(mem), usable_(usable) {}
        PelkResult Reserve(uint64_t bytes, void *&base, uint64_t &size) override;

    private:
        const char *name_;
        std::unique_ptr<uint8_t[]> &begin_;
        void *&mem_;
        uint64_t &usable_;
    };

    StepTable funcTable_;
    std::atomic<bool> transferMemAllocated_{false};
    std::unique_ptr<uint8_t[]> keyTransferBeginMem_;
    std::unique_ptr<uint8_t[]> valueTransferBeginMem_;
    uint64_t keyTransferBytes_ = 0;    // usable bytes at keyTransferMem
    uint64_t valueTransferBytes_ = 0;  // usable bytes at valueTransferMem
    Landing keyLanding_{"key", keyTransferBeginMem_, keyTransferMem, keyTransferBytes_};
    Landing valueLanding_{"value", valueTransferBeginMem_, valueTransferMem, valueTransferBytes_};
};

}  // namespace pelk

#endif
