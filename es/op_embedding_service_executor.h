// Base of the two device-cache executors, which another library of the family drives.
#ifndef PELK_ES_OP_EMBEDDING_SERVICE_EXECUTOR_H
#define PELK_ES_OP_EMBEDDING_SERVICE_EXECUTOR_H

#include "es/op_executor.h"

namespace pelk {

class OpEmbeddingServiceExecutor : public OpExecutor {
public:
    OpEmbeddingServiceExecutor() = default;
    ~OpEmbeddingServiceExecutor() override = default;
};

}  // namespace pelk

#endif
