// Algorithms of the embedding service: they turn one request into task records.
//
// The communicator keeps one algorithm object per tag (and one per collective lookup
// request a parameter server takes) and runs Process on it; Process picks the step of
// the request's operator type from the class's step table and the step appends task
// records to the request's queue, in the order the tag's executor must run them.  A step
// never runs an executor, never waits and never rolls the queue back: on a failure the
// records appended before stay queued.
//
// Threads: the step table and the signal word are written only by the constructor;
// steps write only into their request.  An object takes no lock.
#ifndef PELK_ES_ALG_BASE_H
#define PELK_ES_ALG_BASE_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "es/es_utils.h"
#include "es/op_task.h"
#include "infra/device_mem.h"
#include "pelk/pelk_result.h"

namespace pelk {

class AlgBase {
public:
    AlgBase() = default;
    virtual ~AlgBase() = default;
    AlgBase(const AlgBase &) = delete;
    AlgBase &operator=(const AlgBase &) = delete;

    // Appends the tasks of the request `op` (an EsOperator): 0; PELK_E_PTR for a null
    // request; PELK_E_BAD_PARAM for an operator type outside the class's table (nothing
    // appended); otherwise the step's result.
    virtual PelkResult Process(void *op) = 0;
};

class AlgEmbeddingService : public AlgBase {
public:
    using Step = std::function<PelkResult(EsOperator *)>;
    using StepTable = std::map<EmbeddingServiceParam::OperatorType, Step>;

    // Sends every worker of the tag the 4-byte cancel word 0xFFFFFFFF (blocking sends),
    // placed first in the worker's value transfer block where it has one.
    PelkResult AlgServiceCancel(EsOperator *op);

    // One copy record per rank of `ranks` with a block in `mems` (the signal into that
    // block), then one blocking signal send of 4 int8 per rank, from the block or from
    // `signal` itself.
    PelkResult PushSendSignalTask(const uint32_t *signal, const std::vector<uint32_t> &ranks,
                                  const std::map<uint32_t, DeviceMem> &mems, EsOperator *op,
                                  OpTaskType taskType);
    // One send of 1 int8 per rank of `ranks`, without the signal flag, from the rank's
    // first block in `mems` or from `defaultBuf`, to the rank's response address of the
    // request's rdmaResponseAddrs.  A rank without a response address: PELK_E_INNER.
    PelkResult SendNoSignalTask(const std::vector<uint32_t> &ranks,
                                const std::map<uint32_t, std::list<DeviceMem>> &mems,
                                EsOperator *op, OpTaskType taskType, void *defaultBuf);

    // The signal word a service cancel sends.
    const uint32_t &SendSignal() const { return sendSignal_; }

protected:
    AlgEmbeddingService() = default;
    // The dispatch of Process over `table`.
    static PelkResult Dispatch(const StepTable &table, void *op);
    // Appends a wait-some record carrying the request's wait-some fields.
    static PelkResult AppendWaitSome(EsOperator *op);

private:
    const uint32_t sendSignal_ = 0xFFFFFFFFu;
};

// The byte size of a value data type, or PELK_E_BAD_PARAM with the out-of-range line for
// a type of 255 or more and for one without a size.
PelkResult EsValueTypeSize(PelkDataType type, uint32_t &size);

}  // namespace pelk

#endif
