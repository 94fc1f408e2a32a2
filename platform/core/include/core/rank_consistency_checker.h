// The operation-consistency checker: one record per operation tag, made before an
// operation runs and removed after it succeeded, so that the parameters of one
// operation can be compared across the ranks that run it.  The checker holds at most
// MAX_RECORDS records: a new tag beyond that drops the oldest record (operations that
// never remove theirs, such as the all-to-all family, cannot make it grow without end).
// Thread-safe.
#ifndef PELK_PLATFORM_CORE_RANK_CONSISTENCY_CHECKER_H
#define PELK_PLATFORM_CORE_RANK_CONSISTENCY_CHECKER_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

struct RankConsistentcyRecord {
    enum Form { ROOTED, ROOTED_ONE_SIZE, POINT_TO_POINT, PLAIN };
    Form form = PLAIN;
    PelkCMDType cmdType = PELK_CMD_INVALID;
    std::string tag;
    uint64_t count = 0;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint32_t root = 0;  // the root, or the peer of a point-to-point record
    uint32_t srTag = 0;
    uint32_t selfRank = 0;
    uint64_t inCCLbufferSize = 0;
    uint64_t outCCLbufferSize = 0;
    std::string group;
    uint32_t rankTableCrc = 0;
    uint64_t seq = 0;  // order of recording (set by the checker)
};

class RankConsistentcyChecker {
public:
    static constexpr size_t MAX_RECORDS = 4096;

    // The checker of a logical device (255: the process's checker).  Never fails; the
    // instance lives until the process ends.
    static RankConsistentcyChecker &GetInstance(int32_t deviceLogicId);

    // Record the parameters of the operation `tag`, replacing an earlier record of the
    // same tag.  0 when recorded; a failure leaves the records as they were.
    // Rooted form (broadcast, reduce, ...).
    PelkResult RecordOpPara(PelkCMDType cmdType, const std::string &tag, uint64_t count,
                            PelkDataType dataType, uint32_t root, uint64_t inCCLbufferSize,
                            uint64_t outCCLbufferSize, const char *group, uint32_t rankTableCrc);
    // Rooted form with one buffer size (gather).
    PelkResult RecordOpPara(PelkCMDType cmdType, const std::string &tag, uint64_t count,
                            PelkDataType dataType, uint32_t root, uint64_t inCCLbufferSize,
                            const char *group, uint32_t rankTableCrc);
    // Point-to-point form (send, receive).
    PelkResult RecordOpPara(PelkCMDType cmdType, const std::string &tag, uint64_t count,
                            PelkDataType dataType, uint32_t peerRank, uint32_t srTag,
                            uint32_t selfRank, uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                            const char *group, uint32_t rankTableCrc);
    // Form without a root (all-to-all family).
    PelkResult RecordOpPara(PelkCMDType cmdType, const std::string &tag, uint64_t count,
                            PelkDataType dataType, uint64_t inCCLbufferSize,
                            uint64_t outCCLbufferSize, const char *group, uint32_t rankTableCrc);
    // Removes the record of `tag`; 0 also when there is none.
    PelkResult DelOpPara(const std::string &tag);

    // A copy of the record of `tag`; false when there is none.
    bool GetOpPara(const std::string &tag, RankConsistentcyRecord &out) const;
    size_t RecordCount() const;
    // Removes every record (tests and teardown).
    void Clear();

private:
    RankConsistentcyChecker() = default;
    PelkResult Store(RankConsistentcyRecord &&record);

    mutable std::mutex mutex_;
    std::map<std::string, RankConsistentcyRecord> records_;  // guarded by mutex_
    // (seq, tag) in the order of recording; entries of removed or replaced records are
    // skipped when the oldest is dropped.  Guarded by mutex_.
    std::deque<std::pair<uint64_t, std::string>> order_;
    uint64_t nextSeq_ = 0;  // guarded by mutex_
};

}  // namespace pelk

#endif
