// Platform library: the profiler's bookkeeping of running collectives, the profiling
// manager's host-API reports and the memory-attribute print.
//
// ProfilerBase keeps four kinds of records, each keyed: tag records and op-data records
// by operation tag, stream records by stream id, group-rank records by group name (or
// communicator identifier).  An Add of a key that is held already counts one more holder
// and keeps the newest values; a Del lets go of one holder and forgets the record when
// none is left; a Del of a key not held is no error.  Records of failed operations are
// never removed, so each kind keeps at most MAX_RECORDS keys: a new key beyond that
// forgets the key added least recently.  Every call answers 0, or the code
// a test armed for it (core_testing/profiler_testing.h), and then changes nothing.
// Thread-safe; each kind has its own lock.
#ifndef PELK_PLATFORM_CORE_PROFILER_H
#define PELK_PLATFORM_CORE_PROFILER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

class ProfilerBase {
public:
    static constexpr size_t MAX_RECORDS = 4096;

    static PelkResult AddTag(const std::string &tag, const std::string &group,
                             uint32_t workflowMode, bool isSendRecv);
    static PelkResult DelTag(const std::string &tag);
    static PelkResult AddStream(int32_t streamId, const std::string &tag, uint32_t planeId,
                                const TagAlgType &algType);
    static PelkResult DelStream(int32_t streamId);
    static PelkResult AddOpData(const std::string &tag, uint64_t count, const void *src,
                                const void *dst, PelkDataType dataType, uint32_t rootId,
                                const std::string &group, PelkReduceOp reduceOp);
    static PelkResult DelOpData(const std::string &tag);
    static PelkResult AddGroupRankInfo(const std::string &group, uint32_t rankSize, uint32_t rankId,
                                       bool isSendRecv, uint32_t remoteRankId);
    static PelkResult DelGroupRankInfo(const std::string &group);
};

// The process's profiling manager: keeps the host-API reports, the embedding service's
// task reports and its additional-information reports (the newest 256 of each) and their
// numbers.  Thread-safe.
class ProfilingManager {
public:
    static ProfilingManager &Instance();
    // One report of a host call: command, begin cycles, count, data type, algorithm
    // type, the communicator's hash id and a flag (0).  0, or the armed code (nothing kept).
    PelkResult CallVemoReportHostApi(PelkCMDType cmdType, uint64_t beginTime, uint64_t count,
                                     PelkDataType dataType, const TagAlgType &algType,
                                     uint64_t groupHashId, uint32_t flag);

    // One task report of an embedding-service step of `kind`, from beginTime (cycles of
    // orlaVemoSysCycleTime) to now; `flag` is kept.  0, or the code armed for the kind
    // (nothing kept).
    PelkResult CallEsVemoReportTaskApi(bool flag, uint64_t beginTime, ProfTaskType kind);

    // The additional information of a lookup or update step of `kind`, made before the
    // step.  0, or the code armed for the kind (nothing kept).
    PelkResult CallVemoReportAdditionInfoForEsLookup(const EsLoopUpPara &para, ProfTaskType kind);
    PelkResult CallVemoReportAdditionInfoForEsUpdate(const EsUpdatePara &para, ProfTaskType kind);

private:
    ProfilingManager() = default;
};

// Logs the attributes of the memory at `ptr` (debug level: host memory, the address).
// 0, or the armed code.
PelkResult PrintMemoryAttr(const void *ptr);

}  // namespace pelk

#endif
