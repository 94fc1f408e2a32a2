/*
 * Keeps, for each device logic id, one record of a collective operation's parameters under its tag
 * for later lookup. The four RecordOpPara overloads fill the shared fields through CommonRecord,
 * add the fields of their form and hand the record to Store. Store may answer an injected fault;
 * otherwise it stamps a sequence number and keeps the record count at MAX_RECORDS by forgetting
 * the oldest. DelOpPara, GetOpPara, RecordCount and Clear work on the same map under the checker's
 * mutex.
 */
#include "core/rank_consistency_checker.h"

#include <memory>

#include "core_faults.h"
#include "log/plat_log.h"

namespace pelk {
namespace {

// The fields every form of record carries.
RankConsistentcyRecord CommonRecord(RankConsistentcyRecord::Form form, PelkCMDType cmdType,
                                    const std::string &tag, uint64_t count, PelkDataType dataType,
                                    const char *group, uint32_t rankTableCrc) {
    RankConsistentcyRecord r;
    r.form = form;
    r.cmdType = cmdType;
    r.tag = tag;
    r.count = count;
    r.dataType = dataType;
    // A null group is stored as an empty string.
    r.group = group == nullptr ? "" : group;
    r.rankTableCrc = rankTableCrc;
    return r;
}

}  // namespace

// One checker per deviceLogicId, created on first request. The map is local to this function and
// nothing erases from it, so a returned reference stays valid for the life of the process.
RankConsistentcyChecker &RankConsistentcyChecker::GetInstance(int32_t deviceLogicId) {
    static std::mutex *instancesMutex = new std::mutex();
    // Never destroyed: records may be made and removed while the process exits.
    static auto *instances = new std::map<int32_t, std::unique_ptr<RankConsistentcyChecker>>();
    std::lock_guard<std::mutex> lock(*instancesMutex);
    // operator[] inserts an empty slot for a new id, and the slot is filled below under the same
    // lock, so two threads asking for one new id get the same checker.
    std::unique_ptr<RankConsistentcyChecker> &slot = (*instances)[deviceLogicId];
    if (!slot) {
        slot.reset(new RankConsistentcyChecker());
    }
    return *slot;
}

PelkResult RankConsistentcyChecker::Store(RankConsistentcyRecord &&record) {
    // All four RecordOpPara forms share this fault name, so an armed fault is used by the first
    // record of any form.
    const PelkResult fault = core_internal::TakeCoreFault("RecordOpPara");
    if (fault != PELK_OK) {
        PLAT_ERROR("[RankConsistentcyChecker][RecordOpPara]tag[%s] record failed, ret[%d]",
                   record.tag.c_str(), fault);
        return fault;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Storing a tag again replaces its record with a new seq. Its earlier order_ entry then no
    // longer matches and is skipped later.
    record.seq = ++nextSeq_;
    order_.emplace_back(record.seq, record.tag);
    // The key is copied before the record is moved into the map, so the insertion never reads a
    // moved-from tag.
    std::string key = record.tag;
    records_[key] = std::move(record);
    // The oldest live record goes while there are too many; entries of records removed
    // since are dropped on the way.
    while (!order_.empty()) {
        // Example with MAX_RECORDS at 2: storing a, b, c gives order_ (1,a)(2,b)(3,c) and three
        // records. (1,a) is live, so a is erased and popped; (2,b) is live with two records left,
        // so the loop stops.
        auto it = records_.find(order_.front().second);
        const bool live = it != records_.end() && it->second.seq == order_.front().first;
        if (live) {
            if (records_.size() <= MAX_RECORDS) {
                break;
            }
            records_.erase(it);
        }
        order_.pop_front();
    }
    // Entries of removed records behind a live one: compacted now and then.
    if (order_.size() > 2 * MAX_RECORDS) {
        std::deque<std::pair<uint64_t, std::string>> kept;
        for (auto &e : order_) {
            auto it = records_.find(e.second);
            if (it != records_.end() && it->second.seq == e.first) {
                kept.push_back(std::move(e));
            }
        }
        order_.swap(kept);
    }
    return PELK_OK;
}

PelkResult RankConsistentcyChecker::RecordOpPara(PelkCMDType cmdType, const std::string &tag,
                                                 uint64_t count, PelkDataType dataType,
                                                 uint32_t root, uint64_t inCCLbufferSize,
                                                 uint64_t outCCLbufferSize, const char *group,
                                                 uint32_t rankTableCrc) {
    RankConsistentcyRecord r = CommonRecord(RankConsistentcyRecord::ROOTED, cmdType, tag, count,
                                            dataType, group, rankTableCrc);
    r.root = root;
    r.inCCLbufferSize = inCCLbufferSize;
    r.outCCLbufferSize = outCCLbufferSize;
    return Store(std::move(r));
}

PelkResult RankConsistentcyChecker::RecordOpPara(PelkCMDType cmdType, const std::string &tag,
                                                 uint64_t count, PelkDataType dataType,
                                                 uint32_t root, uint64_t inCCLbufferSize,
                                                 const char *group, uint32_t rankTableCrc) {
    // The one-size form leaves outCCLbufferSize at its default.
    RankConsistentcyRecord r = CommonRecord(RankConsistentcyRecord::ROOTED_ONE_SIZE, cmdType, tag,
                                            count, dataType, group, rankTableCrc);
    r.root = root;
    r.inCCLbufferSize = inCCLbufferSize;
    return Store(std::move(r));
}

PelkResult RankConsistentcyChecker::RecordOpPara(PelkCMDType cmdType, const std::string &tag,
                                                 uint64_t count, PelkDataType dataType,
                                                 uint32_t peerRank, uint32_t srTag,
                                                 uint32_t selfRank, uint64_t inCCLbufferSize,
                                                 uint64_t outCCLbufferSize, const char *group,
                                                 uint32_t rankTableCrc) {
    RankConsistentcyRecord r = CommonRecord(RankConsistentcyRecord::POINT_TO_POINT, cmdType, tag,
                                            count, dataType, group, rankTableCrc);
    // The point-to-point form keeps the peer rank in root, and it is the only form that sets srTag
    // and selfRank.
    r.root = peerRank;
    r.srTag = srTag;
    r.selfRank = selfRank;
    r.inCCLbufferSize = inCCLbufferSize;
    r.outCCLbufferSize = outCCLbufferSize;
    return Store(std::move(r));
}

PelkResult RankConsistentcyChecker::RecordOpPara(PelkCMDType cmdType, const std::string &tag,
                                                 uint64_t count, PelkDataType dataType,
                                                 uint64_t inCCLbufferSize,
                                                 uint64_t outCCLbufferSize, const char *group,
                                                 uint32_t rankTableCrc) {
    // The plain form sets no root.
    RankConsistentcyRecord r = CommonRecord(RankConsistentcyRecord::PLAIN, cmdType, tag, count,
                                            dataType, group, rankTableCrc);
    r.inCCLbufferSize = inCCLbufferSize;
    r.outCCLbufferSize = outCCLbufferSize;
    return Store(std::move(r));
}

PelkResult RankConsistentcyChecker::DelOpPara(const std::string &tag) {
    const PelkResult fault = core_internal::TakeCoreFault("DelOpPara");
    if (fault != PELK_OK) {
        PLAT_ERROR("[RankConsistentcyChecker][DelOpPara]tag[%s] delete failed, ret[%d]",
                   tag.c_str(), fault);
        return fault;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing a tag that is not there still answers OK. The tag's order_ entry is dropped once it
    // reaches the front or a compaction runs.
    records_.erase(tag);
    return PELK_OK;
}

// Copies the record into out. On a miss it answers false and leaves out untouched.
bool RankConsistentcyChecker::GetOpPara(const std::string &tag, RankConsistentcyRecord &out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(tag);
    if (it == records_.end()) {
        return false;
    }
    out = it->second;
    return true;
}

size_t RankConsistentcyChecker::RecordCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void RankConsistentcyChecker::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // nextSeq_ keeps counting after a clear, so seqs stay unique across clears.
    records_.clear();
    order_.clear();
}

}  // namespace pelk
