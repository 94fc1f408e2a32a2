// The device road of the embedding-service job (support/es_job.h): device-rank workers
// reach the servers through their device NICs over emulated RoCE, and push updates as
// well as look up rows.
//
// A server keeps a table whose rows start as f(key).  In every step each worker pushes
// one batch of update rows (RimoCollRemoteUpdate) and then looks up another batch
// (RimoCollRemoteLookup).  A server takes the update of every worker at once, summed by
// key (TavsCollRecvUpdateRequest), adds the sums to its table and answers
// (TavsIsendUpdateResponse); then it answers each worker's lookup in turn
// (TavsCollRecvLookupRequest, TavsIsendLookupResponse).  A worker's update returns when
// every server has applied the step's updates of all workers, so each worker can keep
// the same reference: a key's row is f(key) plus its weight (the sum of w + 1 over every
// update of the key by worker w so far) times a factor of the key.  Every looked-up row
// must equal the reference exactly.
#ifndef PELK_SUPPORT_ES_JOB_DEVICE_H
#define PELK_SUPPORT_ES_JOB_DEVICE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "es_job_common.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace es_job {

// Batch numbers: step s updates batch 2s and looks up batch 2s + 1.
inline int UpdateBatch(int s) {
    return 2 * s;
}
inline int LookupBatch(int s) {
    return 2 * s + 1;
}

// Every batch must reach every server: a server takes one request of every worker per
// operation.  A batch that misses a server gives a slot of a server with several keys to
// the first key of the missing server above the key space.  Needs the worker's key
// partition.
inline bool ReachEveryServer(const Config &c, std::vector<uint64_t> &keys,
                             std::vector<int32_t> &servers) {
    servers.resize(keys.size());
    if (orlaGetBatchPsIds(keys.data(), servers.data(), keys.size()) != PELK_OK) {
        return false;
    }
    std::vector<uint64_t> count(static_cast<size_t>(c.servers), 0);
    for (const int32_t s : servers) {
        if (s < 0 || s >= c.servers) {
            return false;
        }
        ++count[static_cast<size_t>(s)];
    }
    size_t slot = keys.size();
    for (int s = 0; s < c.servers; ++s) {
        if (count[static_cast<size_t>(s)] != 0) {
            continue;
        }
        uint64_t key = KeySpace(c);
        int32_t at = -1;
        while (key < KeyBound(c) &&
               (orlaGetBatchPsIds(&key, &at, 1) != PELK_OK || at != static_cast<int32_t>(s))) {
            ++key;
        }
        while (slot > 0 && count[static_cast<size_t>(servers[slot - 1])] < 2) {
            --slot;
        }
        if (key == KeyBound(c) || slot == 0) {
            return false;
        }
        --slot;
        --count[static_cast<size_t>(servers[slot])];
        ++count[static_cast<size_t>(s)];
        keys[slot] = key;
        servers[slot] = s;
    }
    return true;
}

// ---- Worker. ----

inline int DeviceWorker(const Config &c, int w, WorkerBarrier &barrier, WorkerReport &report) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    std::vector<uint64_t> keys;
    std::vector<uint64_t> others;
    std::vector<int32_t> servers;
    // One buffer for the update rows and the looked-up rows; one guard row after them.
    std::vector<float> rows((c.keys + 1) * c.dim);
    std::vector<uint32_t> weight(KeyBound(c), 0);
    const uint32_t keyCount = static_cast<uint32_t>(c.keys);
    const int32_t rowBytes = static_cast<int32_t>(c.dim * sizeof(float));
    const int32_t dim = static_cast<int32_t>(c.dim);
    uint32_t tableId = kTableId;
    int ret = 0;
    for (int s = 0; s < c.steps && ret == 0; ++s) {
        const bool timed = s > 0 || c.steps == 1;
        // The update.
        KeysOf(c, w, UpdateBatch(s), keys);
        if (!ReachEveryServer(c, keys, servers)) {
            ret = STEP_KEYS;
            break;
        }
        for (uint64_t i = 0; i < c.keys; ++i) {
            for (uint32_t j = 0; j < c.dim; ++j) {
                rows[i * c.dim + j] = UpdateElem(w, keys[i], j);
            }
        }
        if (!barrier.Meet(c.workers, c.timeoutSeconds)) {
            ret = STEP_MEET;
            break;
        }
        auto start = std::chrono::steady_clock::now();
        PelkResult done =
            RimoCollRemoteUpdate(kUpdateTag, keys.data(), keyCount, rows.data(), &tableId, 0,
                                 rowBytes, nullptr, stream, dim, keyCount);
        // The stream reads the caller's buffers: it must finish before they change.
        const PelkResult synced = pelkStreamSynchronize(stream);
        if (done != PELK_OK || synced != PELK_OK) {
            ret = STEP_UPDATE;
            break;
        }
        if (timed) {
            report.updates.seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            report.updates.timedRows += c.keys;
        }
        report.updates.rows += c.keys;
        // Every worker's update of this step is in the servers' tables now.
        for (int o = 0; o < c.workers && ret == 0; ++o) {
            KeysOf(c, o, UpdateBatch(s), others);
            if (!ReachEveryServer(c, others, servers)) {
                ret = STEP_KEYS;
                break;
            }
            for (const uint64_t k : others) {
                weight[k] += static_cast<uint32_t>(o + 1);
            }
        }
        if (ret != 0) {
            break;
        }
        // The lookup.
        KeysOf(c, w, LookupBatch(s), keys);
        if (!ReachEveryServer(c, keys, servers)) {
            ret = STEP_KEYS;
            break;
        }
        const float guard = -1.0F;  // no row of the table is negative
        std::fill(rows.begin(), rows.end(), guard);
        if (!barrier.Meet(c.workers, c.timeoutSeconds)) {
            ret = STEP_MEET;
            break;
        }
        start = std::chrono::steady_clock::now();
        done = RimoCollRemoteLookup(kLookupTag, keys.data(), keyCount, rows.data(), &tableId, 0,
                                    rowBytes, nullptr, stream, 0, dim, keyCount);
        if (done != PELK_OK || pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        if (timed) {
            report.lookups.seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            report.lookups.timedRows += c.keys;
        }
        for (uint64_t i = 0; i < c.keys && ret == 0; ++i) {
            for (uint32_t j = 0; j < c.dim; ++j) {
                if (rows[i * c.dim + j] != UpdatedElem(keys[i], j, weight[keys[i]])) {
                    ret = STEP_ROWS;
                    break;
                }
            }
        }
        for (uint32_t j = 0; j < c.dim && ret == 0; ++j) {
            if (rows[c.keys * c.dim + j] != guard) {
                ret = STEP_ROWS;  // a row past the batch was written
            }
        }
        report.lookups.rows += ret == 0 ? c.keys : 0;
    }
    if (ret != 0) {
        barrier.Break();
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

// ---- Server. ----

// The rows of the keys this server has seen, in order of arrival; a key's row starts as
// f(key) when it first arrives.
class Table {
public:
    // The rows' space is reserved for every key of the job (the pages that no key's row
    // touches stay unused), so that no row is moved while the job runs.
    explicit Table(const Config &c) : dim_(c.dim), slot_(KeyBound(c), kNone) {
        rows_.reserve(KeyBound(c) * c.dim);
    }

    // The row of `key`, or null for a key outside the job's range.
    float *Row(uint64_t key) {
        if (key >= slot_.size()) {
            return nullptr;
        }
        if (slot_[key] == kNone) {
            slot_[key] = static_cast<uint32_t>(rows_.size() / dim_);
            for (uint32_t j = 0; j < dim_; ++j) {
                rows_.push_back(RowElem(key, j));
            }
        }
        return rows_.data() + static_cast<uint64_t>(slot_[key]) * dim_;
    }

private:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    uint32_t dim_;
    std::vector<uint32_t> slot_;  // key -> row index
    std::vector<float> rows_;
};

struct ServerBuffers {
    std::vector<uint64_t> keys;
    std::vector<float> values;
};

// Takes one update of every worker, adds the summed rows to the table and answers.
inline int ServeUpdate(const Config &c, Table &table, ServerBuffers &b) {
    void *handle = nullptr;
    pelk::tagUpdateReqStatus status;
    const uint64_t capacity = b.keys.size();
    if (TavsCollRecvUpdateRequest(b.keys.data(), static_cast<int32_t>(capacity),
                                  PELK_DATA_TYPE_UINT64, b.values.data(),
                                  static_cast<int32_t>(b.values.size()), PELK_DATA_TYPE_FLOAT32,
                                  kUpdateTag, &handle, WorldHandle(), &status) != PELK_OK ||
        status.tableId != kTableId || status.actualKeyCount > capacity ||
        status.actualValueCount != static_cast<uint64_t>(status.actualKeyCount) * c.dim) {
        return STEP_SERVE_UPDATE;
    }
    for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
        float *row = table.Row(b.keys[q]);
        if (row == nullptr) {
            return STEP_SERVE_UPDATE;
        }
        const float *sum = b.values.data() + static_cast<uint64_t>(q) * c.dim;
        for (uint32_t j = 0; j < c.dim; ++j) {
            row[j] += sum[j];
        }
    }
    void *sent = nullptr;
    if (TavsIsendUpdateResponse(handle, WorldHandle(), &sent) != PELK_OK || !WaitSent(sent)) {
        return STEP_SERVE_UPDATE;
    }
    return 0;
}

// Takes one worker's lookup request and answers it from the table.
inline int ServeLookup(const Config &c, Table &table, ServerBuffers &b) {
    void *handle = nullptr;
    pelk::tagLookupReqStatus status;
    // A worker's request holds at most its batch.
    const uint32_t capacity = static_cast<uint32_t>(c.keys);
    if (TavsCollRecvLookupRequest(b.keys.data(), capacity, PELK_DATA_TYPE_UINT64, kLookupTag,
                                  &handle, WorldHandle(), &status) != PELK_OK ||
        status.actualCount > capacity || status.tableId != kTableId) {
        return STEP_SERVE;
    }
    for (uint32_t i = 0; i < status.actualCount; ++i) {
        const float *row = table.Row(b.keys[i]);
        if (row == nullptr) {
            return STEP_SERVE;
        }
        std::copy(row, row + c.dim, b.values.begin() + static_cast<long>(i) * c.dim);
    }
    void *sent = nullptr;
    if (TavsIsendLookupResponse(b.values.data(), status.actualCount * c.dim, PELK_DATA_TYPE_FLOAT32,
                                handle, WorldHandle(), &sent) != PELK_OK ||
        !WaitSent(sent)) {
        return STEP_SERVE;
    }
    return 0;
}

// Keys of an update request a server takes: every worker's keys of this server.  The
// partition spreads the keys of a batch evenly over the servers, so a server sizes its
// buffers (and, through them, the library's) for its share and a margin far above the
// spread, not for all keys; a request above it fails the job.
inline uint64_t UpdateCapacity(const Config &c) {
    const uint64_t all = c.keys * static_cast<uint64_t>(c.workers);
    const uint64_t share = all / static_cast<uint64_t>(c.servers);
    return std::min(all, share + share / 8 + 4096);
}

inline int DeviceServer(const Config &c) {
    Table table(c);
    ServerBuffers b;
    b.keys.resize(std::max(UpdateCapacity(c), c.keys));
    b.values.resize(b.keys.size() * c.dim);
    // The workers build a tag's links when they first use it: the update tag first.
    bool lookupBound = false;
    if (!BindWorkers(c, kUpdateTag)) {
        return STEP_BIND;
    }
    for (int s = 0; s < c.steps; ++s) {
        int ret = ServeUpdate(c, table, b);
        if (ret == 0 && !lookupBound) {
            lookupBound = BindWorkers(c, kLookupTag);
            ret = lookupBound ? 0 : static_cast<int>(STEP_BIND);
        }
        for (int w = 0; w < c.workers && ret == 0; ++w) {
            ret = ServeLookup(c, table, b);
        }
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace es_job

#endif
