/*
 * Drives and reads the profiler's shared test state. Faults sit in one table indexed by site and
 * in one map keyed by embedding-service task kind, both under faultMutex. Records sit in four
 * keyed tables, each with its own mutex. Reports sit in lists guarded by reportMutex. Readers copy
 * internal records into plain view structs while holding the matching lock, so callers never hold
 * a reference into the shared state.
 */
#include "core_testing/profiler_testing.h"

#include "profiler_state.h"

namespace core_testing {

using namespace pelk::prof_internal;

namespace {

// Linear search over the fixed site names, matched exactly. Any other text gives -1.
int SiteIndex(const std::string &site) {
    for (int i = 0; i < SITE_COUNT; ++i) {
        if (site == SiteName(i)) {
            return i;
        }
    }
    return -1;
}

// Looks up the key under the table's own lock and copies the record through `fill`. On a miss,
// `out` keeps its earlier contents.
template <typename Key, typename Rec, typename View, typename Fill>
bool Get(Table<Key, Rec> &table, const Key &key, View &out, Fill fill) {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.map.find(key);
    if (it == table.map.end()) {
        return false;
    }
    fill(it->second.rec, out);
    return true;
}

template <typename Key, typename Rec>
size_t Size(Table<Key, Rec> &table) {
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.map.size();
}

// The insertion order is cleared together with the map, so both stay in step.
template <typename Key, typename Rec>
void Clear(Table<Key, Rec> &table) {
    std::lock_guard<std::mutex> lock(table.mutex);
    table.map.clear();
    table.order.clear();
}

}  // namespace

bool ArmProfilerFault(const std::string &site, PelkResult code, int times, int skip) {
    const int i = SiteIndex(site);
    if (i < 0) {
        return false;
    }
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.faultMutex);
    // Replaces any earlier arming of the same site. In the order given here, the first `skip`
    // calls pass, then `times` calls fail.
    s.faults[i] = Fault{code, skip, times};
    // The armed flag is raised only after the fault entry is stored.
    s.armed.store(true, std::memory_order_release);
    return true;
}

void ResetProfiler() {
    State &s = GetState();
    {
        std::lock_guard<std::mutex> lock(s.faultMutex);
        for (auto &f : s.faults) {
            f = Fault{};
        }
        s.armed.store(false, std::memory_order_release);
    }
    // The call counters are atomics, so they are zeroed without a lock.
    for (auto &c : s.calls) {
        c.store(0);
    }
    Clear(s.tags);
    Clear(s.streams);
    Clear(s.opData);
    Clear(s.groupRanks);
    {
        std::lock_guard<std::mutex> lock(s.faultMutex);
        s.esFaults.clear();
    }
    // The kept reports and their counters are cleared under one lock, so a reader never sees a
    // count from before the reset with lists from after it.
    std::lock_guard<std::mutex> lock(s.reportMutex);
    s.reports.clear();
    s.reportCount = 0;
    s.esReports.clear();
    s.esReportCount = 0;
    s.esInfos.clear();
    s.esInfoCount = 0;
}

void ArmEsReportFault(pelk::ProfTaskType kind, PelkResult code, int times, int skip) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.faultMutex);
    // One fault per task kind. Arming a kind again replaces its earlier fault.
    s.esFaults[kind] = Fault{code, skip, times};
    s.armed.store(true, std::memory_order_release);
}

std::vector<EsTaskReportView> EsTaskReports() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    std::vector<EsTaskReportView> out;
    for (const EsTaskReport &r : s.esReports) {
        out.push_back({r.kind, r.beginTime, r.endTime, r.flag});
    }
    return out;
}

std::vector<EsAdditionInfoView> EsAdditionInfos() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    std::vector<EsAdditionInfoView> out;
    for (const EsAdditionInfo &r : s.esInfos) {
        out.push_back({r.kind, r.update, r.tag, r.keys, r.values, r.keyNum});
    }
    return out;
}

uint64_t ProfilerCalls(const std::string &site) {
    const int i = SiteIndex(site);
    // An unknown site reads as 0 calls.
    return i < 0 ? 0 : GetState().calls[i].load();
}

// Each table is locked separately, so the four counts are not one snapshot if records are added
// meanwhile.
ProfilerCounts ProfilerRecordCounts() {
    State &s = GetState();
    ProfilerCounts c;
    c.tags = Size(s.tags);
    c.streams = Size(s.streams);
    c.opData = Size(s.opData);
    c.groupRanks = Size(s.groupRanks);
    return c;
}

bool GetTagRecord(const std::string &tag, TagRecordView &out) {
    return Get(GetState().tags, tag, out, [](const TagRecord &r, TagRecordView &v) {
        v = TagRecordView{r.group, r.workflowMode, r.isSendRecv};
    });
}

bool GetOpDataRecord(const std::string &tag, OpDataView &out) {
    return Get(GetState().opData, tag, out, [](const OpDataRecord &r, OpDataView &v) {
        v = OpDataView{r.count, r.src, r.dst, r.dataType, r.rootId, r.group, r.reduceOp};
    });
}

bool GetGroupRankRecord(const std::string &group, GroupRankView &out) {
    return Get(GetState().groupRanks, group, out, [](const GroupRankRecord &r, GroupRankView &v) {
        v = GroupRankView{r.rankSize, r.rankId, r.isSendRecv, r.remoteRankId};
    });
}

bool GetStreamRecord(int32_t streamId, StreamView &out) {
    return Get(GetState().streams, streamId, out, [](const StreamRecord &r, StreamView &v) {
        v = StreamView{r.tag, r.planeId, r.algType};
    });
}

uint64_t HostApiReportCount() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    // Counts every report since the reset, so it can exceed the number HostApiReports returns.
    return s.reportCount;
}

std::vector<HostApiReportView> HostApiReports() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    std::vector<HostApiReportView> out;
    for (const auto &r : s.reports) {
        out.push_back(HostApiReportView{r.cmdType, r.beginTime, r.count, r.dataType, r.algType,
                                        r.groupHashId, r.flag});
    }
    return out;
}

}  // namespace core_testing
