// A collective lookup split into chunks in the process tests: the lookup algorithm, given a
// lowered chunk limit, makes the chunk records, the join and the wait for the last key
// send; the worker's executor runs them on the caller's stream and three sub-streams, with
// 3 x chunks + 2 chunk notifies, as the communicator's workspace hands them out.
#ifndef PELK_TESTS_ES_SPLIT_LOOKUP_H
#define PELK_TESTS_ES_SPLIT_LOOKUP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "es/alg_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/local_notify.h"
#include "runtime/orla_runtime.h"

namespace lookup_test {

// The tag's transfer buffers: keys (with room for the key counter and the row indices),
// rows and the envelope rows, back to back from `keys`.
struct TransferBuffers {
    void *keys = nullptr;
    void *values = nullptr;
    void *envelopes = nullptr;
    uint64_t envelopeBytes = 0;
    uint64_t workspaceBytes = 0;
};

// One split lookup: `keys` (with `counts` the key counter is on), rows of `dim` floats.
struct SplitRequest {
    int32_t tag = 0;
    uint32_t *tableId = nullptr;
    uint64_t chunkKeys = 0;  // the chunk limit
    uint32_t dim = 0;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> counts;
};

class SubStreams {
public:
    explicit SubStreams(uint64_t chunks) {
        for (void *&s : streams_) {
            ok_ = ok_ && orlaStreamCreate(&s, 0) == PELK_OK;
        }
        for (uint64_t i = 0; i < 3 * chunks + 2; ++i) {
            notifies_.push_back(std::make_unique<pelk::LocalNotify>());
        }
    }
    ~SubStreams() {
        for (void *s : streams_) {
            if (s != nullptr) {
                (void)orlaStreamDestroy(s);
            }
        }
    }
    SubStreams(const SubStreams &) = delete;
    SubStreams &operator=(const SubStreams &) = delete;

    bool Ok() const { return ok_; }
    std::vector<void *> Streams() const { return {streams_[0], streams_[1], streams_[2]}; }
    std::vector<void *> Notifies() const {
        std::vector<void *> out;
        for (const auto &n : notifies_) {
            out.push_back(n.get());
        }
        return out;
    }

private:
    bool ok_ = true;
    void *streams_[3] = {};
    std::vector<std::unique_ptr<pelk::LocalNotify>> notifies_;
};

inline uint64_t ChunksOf(const SplitRequest &r) {
    return r.keys.empty() ? 0 : (r.keys.size() + r.chunkKeys - 1) / r.chunkKeys;
}

// Runs the lookup into `out` (the request's rows, and whatever follows them untouched) and
// waits for the caller's stream: its result, or 100 + the executor's when the work could
// not be queued.
inline PelkResult RunSplitLookup(pelk::OpRemoteLookUpExecutor &exec, const SplitRequest &r,
                                 const TransferBuffers &b, void *stream, std::vector<float> &out) {
    using P = pelk::EmbeddingServiceParam;
    SubStreams subs(ChunksOf(r));
    if (!subs.Ok()) {
        return 99;
    }
    pelk::AlgRemoteLookUp alg(r.chunkKeys);
    pelk::EsOperator op;
    P &p = op.param_;
    p.opType = P::OP_COLL_REMOTE_LOOKUP;
    p.tag = r.tag;
    p.keys = const_cast<uint64_t *>(r.keys.data());
    p.keyNum = r.keys.size();
    p.values = out.data();
    p.valueItemSize = r.dim * static_cast<uint32_t>(sizeof(float));
    p.tableIdAddr = r.tableId;
    p.stream = stream;
    p.keyTransferMem = b.keys;
    p.valueTransferMem = b.values;
    p.rdmaEnveInfosTransferMem = b.envelopes;
    p.rdmaEnveInfosTransferMemSize = b.envelopeBytes;
    p.workerspaceMemSize = b.workspaceBytes;
    p.subStreams = subs.Streams();
    p.subNotifies = subs.Notifies();
    if (!r.counts.empty()) {
        p.flags = 1;
        p.keyCount = const_cast<uint64_t *>(r.counts.data());
    }
    PelkResult ret = alg.Process(&op);
    if (ret == PELK_OK) {
        ret = exec.ExecuteOp(&op);
    }
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? 100 + ret : synced;
}

}  // namespace lookup_test

#endif
