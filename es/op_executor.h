// Executor of one operation tag of the embedding service: the communicator core only
// owns executors and deletes them through the virtual destructor.
#ifndef PELK_ES_OP_EXECUTOR_H
#define PELK_ES_OP_EXECUTOR_H

namespace pelk {

class OpExecutor {
public:
    OpExecutor() = default;
    virtual ~OpExecutor() = default;
    OpExecutor(const OpExecutor &) = delete;
    OpExecutor &operator=(const OpExecutor &) = delete;
};

}  // namespace pelk

#endif
