/*
 * Keeps the profiler's per-kind records and host-API reports in shared process state, with an
 * injected fault possible at each entry point. Every entry point first calls TakeFault for its
 * site; a nonzero answer is returned at once and state is left unchanged. The Add and Del
 * templates do the table work for all four kinds of record. Each key counts its adds, and a table
 * keeps at most MAX_RECORDS keys by forgetting the key added least recently. Host-API reports go
 * to a queue of the newest REPORTS_KEPT, with a running total.
 */
#include <utility>

#include "core/profiler.h"
#include "log/plat_log.h"
#include "profiler_state.h"

namespace pelk {
namespace prof_internal {
namespace {

// Indexed by Site, so the entries must stay in the enum's order. The array size is SITE_COUNT, so
// an extra entry fails to compile and a missing one reads as null.
const char *const SITE_NAMES[SITE_COUNT] = {
    "ProfilerBase::AddTag",
    "ProfilerBase::DelTag",
    "ProfilerBase::AddStream",
    "ProfilerBase::DelStream",
    "ProfilerBase::AddOpData",
    "ProfilerBase::DelOpData",
    "ProfilerBase::AddGroupRankInfo",
    "ProfilerBase::DelGroupRankInfo",
    "ProfilingManager::CallVemoReportHostApi",
    "PrintMemoryAttr",
    "RimoCheckAlltoAllVExternalMem",
    "RimoCheckAlltoAllVCExternalMem",
};

template <typename Key, typename Rec>
PelkResult Add(Site site, Table<Key, Rec> &table, const Key &key, Rec &&rec) {
    const PelkResult fault = TakeFault(site);
    if (fault != PELK_OK) {
        return fault;
    }
    std::lock_guard<std::mutex> lock(table.mutex);
    // operator[] creates a default Held for a new key. For an existing key the record is replaced
    // and its holders count grows, so removing it takes one Del per Add.
    Held<Rec> &held = table.map[key];
    held.rec = std::move(rec);
    ++held.holders;
    // The new seq makes this key's earlier entry in order stale, because the loop and the
    // compaction below treat an entry as live only while its seq matches the map's.
    held.seq = ++table.nextSeq;
    table.order.emplace_back(held.seq, key);
    // The key added least recently goes while there are too many; entries of keys
    // removed or added again since are dropped on the way.
    while (!table.order.empty()) {
        auto it = table.map.find(table.order.front().second);
        // Example with MAX_RECORDS at 2: adding a, b, a pops the stale (1,a) at once. Adding c
        // then finds (2,b) live with three keys, so b is erased and a and c remain.
        if (it != table.map.end() && it->second.seq == table.order.front().first) {
            if (table.map.size() <= ProfilerBase::MAX_RECORDS) {
                break;
            }
            // The key is forgotten whatever its holders count.
            table.map.erase(it);
        }
        table.order.pop_front();
    }
    // Entries of removed keys behind a live one: compacted now and then.
    if (table.order.size() > 2 * ProfilerBase::MAX_RECORDS) {
        std::deque<std::pair<uint64_t, Key>> kept;
        for (auto &e : table.order) {
            auto it = table.map.find(e.second);
            if (it != table.map.end() && it->second.seq == e.first) {
                kept.push_back(std::move(e));
            }
        }
        table.order.swap(kept);
    }
    return PELK_OK;
}

template <typename Key, typename Rec>
PelkResult Del(Site site, Table<Key, Rec> &table, const Key &key) {
    const PelkResult fault = TakeFault(site);
    if (fault != PELK_OK) {
        return fault;
    }
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.map.find(key);
    // A missing key still answers OK. The record leaves only when its last holder deletes it, and
    // its order entry then turns stale.
    if (it != table.map.end() && --it->second.holders == 0) {
        table.map.erase(it);
    }
    return PELK_OK;
}

}  // namespace

// Answers null for any index outside [0, SITE_COUNT).
const char *SiteName(int site) {
    return site >= 0 && site < SITE_COUNT ? SITE_NAMES[site] : nullptr;
}

State &GetState() {
    static State *s = new State();  // never freed: records may be removed while exiting
    return *s;
}

PelkResult TakeFault(Site site) {
    State &s = GetState();
    // The call is counted before the armed check, so calls are counted even when nothing is armed.
    s.calls[site].fetch_add(1, std::memory_order_relaxed);
    // While nothing is armed, the fault mutex is never taken.
    if (!s.armed.load(std::memory_order_acquire)) {
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(s.faultMutex);
    PelkResult code = ConsumeFault(s.faults[site]);
    if (code != PELK_OK) {
        PLAT_WARNING("[Profiler]%s answers the injected %d", SITE_NAMES[site], code);
    }
    return code;
}

// Example with skip 2 and times 1: calls one and two pass and lower skip, call three returns code
// and drops times to 0, and later calls pass. A negative times is never lowered, so after the
// skips that fault hits every call.
PelkResult ConsumeFault(Fault &f) {
    if (f.times == 0) {
        return PELK_OK;
    }
    if (f.skip > 0) {
        --f.skip;
        return PELK_OK;
    }
    if (f.times > 0) {
        --f.times;
    }
    return f.code;
}

}  // namespace prof_internal

using namespace prof_internal;

PelkResult ProfilerBase::AddTag(const std::string &tag, const std::string &group,
                                uint32_t workflowMode, bool isSendRecv) {
    // Keyed by tag name. A second AddTag for the same tag replaces group, mode and flag and adds a
    // holder.
    return Add(ADD_TAG, GetState().tags, tag, TagRecord{group, workflowMode, isSendRecv});
}

PelkResult ProfilerBase::DelTag(const std::string &tag) {
    return Del(DEL_TAG, GetState().tags, tag);
}

PelkResult ProfilerBase::AddStream(int32_t streamId, const std::string &tag, uint32_t planeId,
                                   const TagAlgType &algType) {
    // Keyed by stream id.
    return Add(ADD_STREAM, GetState().streams, streamId, StreamRecord{tag, planeId, algType});
}

PelkResult ProfilerBase::DelStream(int32_t streamId) {
    return Del(DEL_STREAM, GetState().streams, streamId);
}

PelkResult ProfilerBase::AddOpData(const std::string &tag, uint64_t count, const void *src,
                                   const void *dst, PelkDataType dataType, uint32_t rootId,
                                   const std::string &group, PelkReduceOp reduceOp) {
    return Add(ADD_OP_DATA, GetState().opData, tag,
               OpDataRecord{count, src, dst, dataType, rootId, group, reduceOp});
}

PelkResult ProfilerBase::DelOpData(const std::string &tag) {
    return Del(DEL_OP_DATA, GetState().opData, tag);
}

PelkResult ProfilerBase::AddGroupRankInfo(const std::string &group, uint32_t rankSize,
                                          uint32_t rankId, bool isSendRecv, uint32_t remoteRankId) {
    return Add(ADD_GROUP_RANK, GetState().groupRanks, group,
               GroupRankRecord{rankSize, rankId, isSendRecv, remoteRankId});
}

PelkResult ProfilerBase::DelGroupRankInfo(const std::string &group) {
    return Del(DEL_GROUP_RANK, GetState().groupRanks, group);
}

ProfilingManager &ProfilingManager::Instance() {
    static ProfilingManager *m = new ProfilingManager();  // never freed
    return *m;
}

PelkResult ProfilingManager::CallVemoReportHostApi(PelkCMDType cmdType, uint64_t beginTime,
                                                   uint64_t count, PelkDataType dataType,
                                                   const TagAlgType &algType, uint64_t groupHashId,
                                                   uint32_t flag) {
    const PelkResult fault = TakeFault(HOST_API_REPORT);
    if (fault != PELK_OK) {
        return fault;
    }
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    // The oldest report is dropped to keep the newest REPORTS_KEPT, while reportCount counts every
    // report. After 300 reports the queue holds the last 256 and the count reads 300.
    if (s.reports.size() >= REPORTS_KEPT) {
        s.reports.pop_front();
    }
    s.reports.push_back(
        HostApiReport{cmdType, beginTime, count, dataType, algType, groupHashId, flag});
    ++s.reportCount;
    return PELK_OK;
}

PelkResult PrintMemoryAttr(const void *ptr) {
    const PelkResult fault = TakeFault(PRINT_MEMORY_ATTR);
    if (fault != PELK_OK) {
        return fault;
    }
    // Logs the pointer as host memory without examining it.
    PLAT_DEBUG("[PrintMemoryAttr]ptr[%p] is host memory", ptr);
    return PELK_OK;
}

}  // namespace pelk
