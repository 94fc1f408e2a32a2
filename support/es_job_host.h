// The host road of the embedding-service job (support/es_job.h): host-rank workers reach
// the servers over TCP and look up rows on the asynchronous road.  A server binds the
// lookup tag to every worker and answers each request (PelkGetLookupRequest) with the
// rows of its table, where key k's row is f(k) (PelkIsetLookupResponse, PelkWaitSome).
// A worker looks up `steps` batches (RimoRemoteLookup and PelkRemoteLookup in turn) and
// checks every row against f.
#ifndef PELK_SUPPORT_ES_JOB_HOST_H
#define PELK_SUPPORT_ES_JOB_HOST_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "es_job_common.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_runtime.h"

namespace es_job {

inline int HostServer(const Config &c) {
    if (!BindWorkers(c, kLookupTag)) {
        return STEP_BIND;
    }
    std::vector<uint64_t> keys(c.keys);
    std::vector<float> rows(c.keys * c.dim);
    // Every worker lookup sends one request to each server.
    for (int r = 0; r < c.steps * c.workers; ++r) {
        void *handle = nullptr;
        pelk::tagReqStatus status;
        if (PelkGetLookupRequest(keys.data(), static_cast<int32_t>(keys.size()),
                                 PELK_DATA_TYPE_UINT64, kLookupTag, &handle, WorldHandle(),
                                 &status) != PELK_OK ||
            status.actualCount > keys.size()) {
            return STEP_SERVE;
        }
        for (uint64_t i = 0; i < status.actualCount; ++i) {
            float *row = rows.data() + i * c.dim;
            for (uint32_t j = 0; j < c.dim; ++j) {
                row[j] = RowElem(keys[i], j);
            }
        }
        void *sent = nullptr;
        if (PelkIsetLookupResponse(rows.data(), static_cast<uint32_t>(status.actualCount * c.dim),
                                   PELK_DATA_TYPE_FLOAT32, handle, WorldHandle(),
                                   &sent) != PELK_OK ||
            !WaitSent(sent)) {
            return STEP_SERVE;
        }
    }
    return 0;
}

inline int HostWorker(const Config &c, int w, WorkerReport &report) {
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_LOOKUP;
    }
    std::vector<uint64_t> keys(c.keys);
    std::vector<float> out(c.keys * c.dim);
    uint32_t tableId = kTableId;
    int ret = 0;
    double seconds = 0.0;
    for (int s = 0; s < c.steps && ret == 0; ++s) {
        KeysOf(c, w, s, keys);
        RemoteLookupPubParams pub;
        pub.keys = keys.data();
        pub.keyMaxNum = keys.size();
        pub.tableId = &tableId;
        pub.valueItemSize = c.dim * sizeof(float);
        pub.maxValueItem = c.dim;
        pub.value = out.data();
        const auto start = std::chrono::steady_clock::now();
        PelkResult looked = PELK_OK;
        if (s % 2 == 0) {
            int32_t inZeroCopy = 0;
            int32_t outZeroCopy = 0;
            looked = RimoRemoteLookup(kLookupTag, 0, stream, inZeroCopy, outZeroCopy, pub, 0);
        } else {
            looked = PelkRemoteLookup(kLookupTag, 0, stream, pub);
        }
        if (looked != PELK_OK || pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        if (s > 0 || c.steps == 1) {
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        for (uint64_t i = 0; i < c.keys && ret == 0; ++i) {
            for (uint32_t j = 0; j < c.dim; ++j) {
                if (out[i * c.dim + j] != RowElem(keys[i], j)) {
                    ret = STEP_ROWS;
                    break;
                }
            }
        }
    }
    (void)orlaStreamDestroy(stream);
    if (ret == 0) {
        report.lookups.rows = c.keys * static_cast<uint64_t>(c.steps);
        report.lookups.timedRows = c.keys * static_cast<uint64_t>(c.steps == 1 ? 1 : c.steps - 1);
        report.lookups.seconds = seconds;
    }
    return ret;
}

}  // namespace es_job

#endif
