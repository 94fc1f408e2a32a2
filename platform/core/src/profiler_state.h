// The state behind ProfilerBase, ProfilingManager, PrintMemoryAttr and the all-to-all
// checks, shared with the test controls.
#ifndef PELK_PLATFORM_CORE_SRC_PROFILER_STATE_H
#define PELK_PLATFORM_CORE_SRC_PROFILER_STATE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/profiler.h"

namespace pelk {
namespace prof_internal {

enum Site : int {
    ADD_TAG,
    DEL_TAG,
    ADD_STREAM,
    DEL_STREAM,
    ADD_OP_DATA,
    DEL_OP_DATA,
    ADD_GROUP_RANK,
    DEL_GROUP_RANK,
    HOST_API_REPORT,
    PRINT_MEMORY_ATTR,
    CHECK_ALLTOALLV_MEM,
    CHECK_ALLTOALLVC_MEM,
    SITE_COUNT,
};

// Name of a site as the test controls give it ("ProfilerBase::AddTag", ...); null for
// an unknown index.
const char *SiteName(int site);

struct Fault {
    PelkResult code = PELK_OK;
    int32_t skip = 0;   // calls that pass before the fault hits
    int32_t times = 0;  // calls it hits (< 0: every call)
};

struct TagRecord {
    std::string group;
    uint32_t workflowMode = 0;
    bool isSendRecv = false;
};
struct StreamRecord {
    std::string tag;
    uint32_t planeId = 0;
    TagAlgType algType;
};
struct OpDataRecord {
    uint64_t count = 0;
    const void *src = nullptr;
    const void *dst = nullptr;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint32_t rootId = 0;
    std::string group;
    PelkReduceOp reduceOp = PELK_REDUCE_OP_RESERVED;
};
struct GroupRankRecord {
    uint32_t rankSize = 0;
    uint32_t rankId = 0;
    bool isSendRecv = false;
    uint32_t remoteRankId = 0;
};
struct HostApiReport {
    PelkCMDType cmdType = PELK_CMD_INVALID;
    uint64_t beginTime = 0;
    uint64_t count = 0;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    TagAlgType algType;
    uint64_t groupHashId = 0;
    uint32_t flag = 0;
};

struct EsTaskReport {
    ProfTaskType kind = TASK_PELK_INFO;
    uint64_t beginTime = 0;
    uint64_t endTime = 0;
    bool flag = false;
};
struct EsAdditionInfo {
    ProfTaskType kind = TASK_PELK_INFO;
    bool update = false;  // an update step's, else a lookup step's
    uint32_t tag = 0;
    uint64_t keys = 0;
    uint64_t values = 0;
    uint32_t keyNum = 0;
};

template <typename Rec>
struct Held {
    Rec rec;
    uint32_t holders = 0;
    uint64_t seq = 0;  // when the key was last added
};

// Records of one kind.  A failed collective never removes its records, so a table holds
// at most ProfilerBase::MAX_RECORDS keys: adding a new key beyond that forgets the key
// added least recently.
template <typename Key, typename Rec>
struct Table {
    std::mutex mutex;
    std::unordered_map<Key, Held<Rec>> map;  // guarded by mutex
    // (seq, key) in the order of adding; entries of keys removed or added again since
    // are skipped when the oldest is forgotten.  Guarded by mutex.
    std::deque<std::pair<uint64_t, Key>> order;
    uint64_t nextSeq = 0;  // guarded by mutex
};

struct State {
    std::atomic<bool> armed{false};  // a fault is armed somewhere: take the slow path
    std::mutex faultMutex;
    Fault faults[SITE_COUNT];  // guarded by faultMutex
    std::atomic<uint64_t> calls[SITE_COUNT] = {};
    Table<std::string, TagRecord> tags;
    Table<int32_t, StreamRecord> streams;
    Table<std::string, OpDataRecord> opData;
    Table<std::string, GroupRankRecord> groupRanks;
    std::mutex reportMutex;
    std::deque<HostApiReport> reports;            // guarded by reportMutex; the newest REPORTS_KEPT
    uint64_t reportCount = 0;                     // guarded by reportMutex
    std::deque<EsTaskReport> esReports;           // guarded by reportMutex; the newest kept
    uint64_t esReportCount = 0;                   // guarded by reportMutex
    std::deque<EsAdditionInfo> esInfos;           // guarded by reportMutex; the newest kept
    uint64_t esInfoCount = 0;                     // guarded by reportMutex
    std::unordered_map<int32_t, Fault> esFaults;  // guarded by faultMutex: by task kind
};

constexpr size_t REPORTS_KEPT = 256;

State &GetState();
// Counts the call and answers the code armed for the site, or 0.
PelkResult TakeFault(Site site);
// One use of an armed fault: its code, or 0 when it does not hit (caller holds faultMutex).
PelkResult ConsumeFault(Fault &f);
// Answers the code armed for the embedding-service reports of `kind`, or 0.
PelkResult TakeEsFault(ProfTaskType kind);

}  // namespace prof_internal
}  // namespace pelk

#endif
