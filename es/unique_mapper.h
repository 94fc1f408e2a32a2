// The shards of the key de-duplication state (es/unique_mappers_mgr.h): a UniqueMapper
// is one shard's filter and distinct-key count; a ConcurrentUniqueMapper keeps the shards
// of one parameter server and the server's two key tables, one for plain keys and one for
// keys with an occurrence count.
#ifndef PELK_ES_UNIQUE_MAPPER_H
#define PELK_ES_UNIQUE_MAPPER_H

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "common/pelk_log.h"
#include "es/auto_buffer.h"
#include "es/key_index_table.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_result.h"

namespace pelk {

template <typename KeyType, typename ValueType>
class ConUniqueMappersMgr;

// One shard: the keys of one server that its filter lets through.
template <typename KeyType, typename ValueType>
class UniqueMapper {
public:
    // What ConUniqueMappersMgr::Cfg takes for one batch.
    struct ConUniqueMappersInfo {
        uint32_t conMapperNum = 0;                       // servers
        uint32_t parallelNum = 0;                        // shards in use per server
        uint32_t maxParallelNum = 0;                     // shards kept per server
        Buffer<KeyType> srcData;                         // the input keys
        Buffer<KeyType> uniqueData;                      // where the unique keys go
        PsBufferInfo *preSlicingOffsetAndNum = nullptr;  // one {offset, count} per server
        int32_t *psIds = nullptr;                        // server id of every input key
        uint64_t mapReserveNum = 0;                      // keys expected per shard
        uint8_t mapperFlag = 0;
        uint8_t enableKeyCounter = 0;  // the shards count each key's occurrences
    };

    // (position, key) -> true when the key at that position is not this shard's.
    using Filter = std::function<bool(uint32_t, KeyType)>;

    // Configures the shard for a batch.  1: a null key array (the former configuration
    // is kept).
    PelkResult CfgInfo(const Buffer<KeyType> &srcData, const Buffer<KeyType> &uniqueData,
                       const Filter &filter, const ConUniqueMappersInfo &info) {
        if (srcData.eles == nullptr || uniqueData.eles == nullptr) {
            PELK_ERROR("[%s]srcData.eles or uniqueData.eles is nullptr", __func__);
            return PELK_E_BAD_PARAM;
        }
        PELK_DEBUG(
            "[%s]srcData.count is [%u], uniqueData.count is [%u], mapReserveNum[%llu], "
            "enableKeyCounter[%d]",
            __func__, srcData.count, uniqueData.count,
            static_cast<unsigned long long>(info.mapReserveNum), info.enableKeyCounter);
        filter_ = filter;
        uniqueStart_ = uniqueData.count;
        enableKeyCounter_ = info.enableKeyCounter;
        return PELK_OK;
    }

    // First slot of the server's slice in the unique array.
    uint32_t UniqueStart() const { return uniqueStart_; }
    // True when the filter keeps the key at `position` away from this shard (also when
    // the shard was never configured).
    bool Excludes(uint32_t position, KeyType key) const {
        return !filter_ || filter_(position, key);
    }
    bool EnableKeyCounter() const { return enableKeyCounter_ != 0; }
    // Distinct keys of the shard in the last pass.
    uint64_t EntryCount() const { return entryCount_; }

private:
    friend class ConUniqueMappersMgr<KeyType, ValueType>;

    uint32_t uniqueStart_ = 0;
    Filter filter_;
    uint8_t enableKeyCounter_ = 0;
    uint64_t entryCount_ = 0;
};

// The shards of one server.
template <typename KeyType, typename ValueType>
class ConcurrentUniqueMapper {
public:
    using Mapper = UniqueMapper<KeyType, ValueType>;
    using Info = typename Mapper::ConUniqueMappersInfo;
    // position -> true when the key at that position belongs to another server.
    using ServerFilter = std::function<bool(uint32_t)>;

    using Table = KeyIndexTable<KeyType, ValueType>;

    // Keeps maxParallelNum shards and configures the first parallelNum of them; shard i
    // sees the server's keys whose unsigned value modulo parallelNum is i.  Reserves the
    // mode's table for parallelNum x mapReserveNum keys.  1 when parallelNum is 0 (or
    // above maxParallelNum) or a shard refuses; 4: the table could not grow.
    PelkResult Cfg(uint32_t parallelNum, const Buffer<KeyType> &srcData,
                   const Buffer<KeyType> &uniqueData, const ServerFilter &serverFilter,
                   const Info &info) {
        if (parallelNum == 0) {
            PELK_ERROR("[%s]parallelNum is 0", __func__);
            return PELK_E_BAD_PARAM;
        }
        if (parallelNum > info.maxParallelNum) {
            PELK_ERROR("[%s]parallelNum[%u] > maxParallelNum[%u]", __func__, parallelNum,
                       info.maxParallelNum);
            return PELK_E_BAD_PARAM;
        }
        parallelNum_ = parallelNum;
        serverFilter_ = serverFilter;
        mappers_.resize(info.maxParallelNum);
        mapperCounts_.resize(info.maxParallelNum, 0);
        for (uint32_t i = 0; i < parallelNum; ++i) {
            const auto shardFilter = [serverFilter, parallelNum, i](uint32_t position,
                                                                    KeyType key) {
                return serverFilter(position) || static_cast<uint64_t>(key) % parallelNum != i;
            };
            const PelkResult ret = mappers_[i].CfgInfo(srcData, uniqueData, shardFilter, info);
            if (ret != PELK_OK) {
                return ret;
            }
        }
        const uint64_t keys = info.mapReserveNum > UINT64_MAX / parallelNum
                                  ? UINT64_MAX
                                  : info.mapReserveNum * parallelNum;
        if (info.enableKeyCounter != 0) {
            if (counterUnsafeTable_.Reserve(keys) != 0) {
                PELK_ERROR("[%s]counterUnsafeTable_ Reserve failed ret", __func__);
                return PELK_E_INNER;
            }
        } else if (unsafeTable_.Reserve(keys) != 0) {
            PELK_ERROR("[%s]unsafeTable_ Reserve failed ret", __func__);
            return PELK_E_INNER;
        }
        return PELK_OK;
    }

    const std::vector<Mapper> &Mappers() const { return mappers_; }
    // Distinct keys each shard entered in the last pass.
    const std::vector<uint32_t> &MapperCounts() const { return mapperCounts_; }
    uint32_t ParallelNum() const { return parallelNum_; }
    uint32_t UniquedCount() const { return uniquedCount_; }
    void SetUniquedCount(uint32_t count) { uniquedCount_ = count; }
    // True when the key at `position` belongs to another server (or none is configured).
    bool ExcludesPosition(uint32_t position) const {
        return !serverFilter_ || serverFilter_(position);
    }

private:
    friend class ConUniqueMappersMgr<KeyType, ValueType>;

    std::vector<Mapper> mappers_;
    std::vector<uint32_t> mapperCounts_;
    uint32_t uniquedCount_ = 0;
    uint32_t parallelNum_ = 0;
    ServerFilter serverFilter_;
    Table unsafeTable_;
    Table counterUnsafeTable_;
};

}  // namespace pelk

#endif
