// Embedding-service request record, as far as the communicator core uses it.
//
// The communicator core touches a request only to register its sub-streams and
// notifies (RegSubStreamAndNotify) and to mark a service cancel; the embedding service
// completes this record with its own fields.
#ifndef PELK_ES_ES_UTILS_H
#define PELK_ES_ES_UTILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_types.h"

namespace pelk {

struct EmbeddingServiceParam {
    enum OperatorType : uint32_t {
        OP_COLL_REMOTE_LOOKUP = 0,
        OP_SERVICE_CANCEL = 16,
    };
    OperatorType opType = OP_COLL_REMOTE_LOOKUP;
    int32_t tag = 0;
    std::string tagText;              // `tag` as decimal text
    uint64_t keyNum = 0;              // number of keys of the request
    void *stream = nullptr;           // the caller's stream
    std::vector<void *> subStreams;   // sub-streams of a request of more than 2^31 - 1 keys
    std::vector<void *> subNotifies;  // notifies of the same pipeline
};

// One embedding-service request.
template <typename Param>
class PelkOperator {
public:
    PelkOperator() = default;
    virtual ~PelkOperator() = default;
    PelkOperator(const PelkOperator &) = delete;
    PelkOperator &operator=(const PelkOperator &) = delete;

    Param param_;
};

// Profiling control handler of the embedding service: (control type, data, length).
int32_t EsCommandHandle(uint32_t type, void *data, uint32_t len);

}  // namespace pelk

#endif
