// Test controls of the profiler bookkeeping, the profiling manager, the memory-attribute
// print, the all-to-all checks and the consistency checker's bound.
#ifndef PELK_PLATFORM_CORE_TESTING_PROFILER_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_PROFILER_TESTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace core_testing {

// Arms `site` ("ProfilerBase::AddTag", "ProfilerBase::DelGroupRankInfo",
// "ProfilingManager::CallVemoReportHostApi", "PrintMemoryAttr",
// "RimoCheckAlltoAllVExternalMem", "RimoCheckAlltoAllVCExternalMem", ...): after `skip`
// calls pass, `times` calls (-1: every call) answer `code`.  False for an unknown site.
bool ArmProfilerFault(const std::string &site, PelkResult code, int times = 1, int skip = 0);
// Disarms every fault, forgets every record and report, zeroes the call counts.
void ResetProfiler();
// Calls of a site since the last reset.
uint64_t ProfilerCalls(const std::string &site);

struct ProfilerCounts {
    size_t tags = 0;
    size_t streams = 0;
    size_t opData = 0;
    size_t groupRanks = 0;
    size_t Total() const { return tags + streams + opData + groupRanks; }
};
ProfilerCounts ProfilerRecordCounts();

struct TagRecordView {
    std::string group;
    uint32_t workflowMode = 0;
    bool isSendRecv = false;
};
struct OpDataView {
    uint64_t count = 0;
    const void *src = nullptr;
    const void *dst = nullptr;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint32_t rootId = 0;
    std::string group;
    PelkReduceOp reduceOp = PELK_REDUCE_OP_RESERVED;
};
struct GroupRankView {
    uint32_t rankSize = 0;
    uint32_t rankId = 0;
    bool isSendRecv = false;
    uint32_t remoteRankId = 0;
};
struct StreamView {
    std::string tag;
    uint32_t planeId = 0;
    TagAlgType algType;
};
bool GetTagRecord(const std::string &tag, TagRecordView &out);
bool GetOpDataRecord(const std::string &tag, OpDataView &out);
bool GetGroupRankRecord(const std::string &group, GroupRankView &out);
bool GetStreamRecord(int32_t streamId, StreamView &out);

struct HostApiReportView {
    PelkCMDType cmdType = PELK_CMD_INVALID;
    uint64_t beginTime = 0;
    uint64_t count = 0;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    TagAlgType algType;
    uint64_t groupHashId = 0;
    uint32_t flag = 0;
};
// Reports made since the last reset, and the newest ones kept (oldest first).
uint64_t HostApiReportCount();
std::vector<HostApiReportView> HostApiReports();

// Arms the embedding-service reports of one task kind (task reports and additional
// information alike): after `skip` reports pass, `times` reports (-1: every one) answer
// `code` and keep nothing.  ResetProfiler disarms it.
void ArmEsReportFault(pelk::ProfTaskType kind, PelkResult code, int times = 1, int skip = 0);

struct EsTaskReportView {
    pelk::ProfTaskType kind = pelk::TASK_PELK_INFO;
    uint64_t beginTime = 0;
    uint64_t endTime = 0;
    bool flag = false;
};
struct EsAdditionInfoView {
    pelk::ProfTaskType kind = pelk::TASK_PELK_INFO;
    bool update = false;  // an update step's, else a lookup step's
    uint32_t tag = 0;
    uint64_t keys = 0;
    uint64_t values = 0;
    uint32_t keyNum = 0;
};
// Reports kept since the last reset, oldest first (the newest 256 of each kind).
std::vector<EsTaskReportView> EsTaskReports();
std::vector<EsAdditionInfoView> EsAdditionInfos();

}  // namespace core_testing

#endif
