// A server's answer to a collective lookup request in the process tests: the rows go out
// through the lookup algorithm and the executor, and the call waits until they are sent.
#ifndef PELK_TESTS_ES_LOOKUP_ANSWER_H
#define PELK_TESTS_ES_LOOKUP_ANSWER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "es/alg_coll_remote_lookup.h"
#include "es/op_remote_lookup_executor.h"

namespace lookup_test {

// 0 once the rows are sent (an empty answer completes at once), 12 when the answer could
// not be queued, 13 when its send did not complete.
inline int AnswerRows(pelk::OpRemoteLookUpExecutor &exec, pelk::AlgCollRemoteLookUp &alg,
                      pelk::EsOperator &op, std::vector<float> &rows, uint64_t valueCount) {
    using P = pelk::EmbeddingServiceParam;
    pelk::PelkRequestInfo *response = nullptr;
    P &p = op.param_;
    p.opType = P::OP_SET_LOOKUP_RESPONSE;
    p.values = rows.data();
    p.valueCount = valueCount;
    p.valueType = PELK_DATA_TYPE_FLOAT32;
    p.requestSlot = &response;
    if (alg.Process(&op) != PELK_OK || exec.ExecuteOp(&op) != PELK_OK) {
        return 12;
    }
    if (response == nullptr) {
        return 0;
    }
    pelk::EsOperator wait;
    wait.param_.opType = P::OP_WAIT_SOME;
    auto w = std::make_unique<pelk::WaitSomeTask>();
    int32_t done = 0;
    int32_t index = -1;
    pelk::PelkStatus st;
    w->requestCount = 1;
    w->requests = &response;
    w->completedCount = &done;
    w->completedIndices = &index;
    w->statuses = &st;
    wait.taskQueue.push_back(std::move(w));
    return exec.ExecuteOp(&wait) == PELK_OK && done == 1 ? 0 : 13;
}

}  // namespace lookup_test

#endif
