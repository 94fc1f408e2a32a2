// Key de-duplication state of the device-cache executors.
//
// One ConUniqueMappersMgr per executor keeps one ConcurrentUniqueMapper per parameter
// server; each keeps a fixed number of UniqueMapper shards (es/unique_mapper.h).  A
// shard sees the keys of its server whose value (unsigned) modulo the server's shard
// count equals the shard's index.  Per batch the executor runs Cfg, DropDuplicates (the
// de-duplication pass), FetchUniquedCounts and, at the end, ClearData.
//
// No locks: the mappers belong to one executor and are used by its one caller thread.
#ifndef PELK_ES_UNIQUE_MAPPERS_MGR_H
#define PELK_ES_UNIQUE_MAPPERS_MGR_H

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/pelk_log.h"
#include "es/auto_buffer.h"
#include "es/unique_mapper.h"
#include "pelk/pelk_result.h"

namespace pelk {

template <typename KeyType, typename ValueType>
class ConUniqueMappersMgr {
public:
    using Mapper = UniqueMapper<KeyType, ValueType>;
    using ConMapper = ConcurrentUniqueMapper<KeyType, ValueType>;
    using Info = typename Mapper::ConUniqueMappersInfo;
    using KeyInfo = typename Mapper::KeyInfo;

    // Configures every server's shards for a batch: server n's unique keys start at the
    // offset of preSlicingOffsetAndNum[n]; with several servers it takes the positions
    // whose psIds entry is n, with one server every position.  1: no servers, no shards,
    // no slice array, or several servers without server ids; 6: an exception (a list
    // that cannot grow, a table that cannot be created); otherwise a shard's failure.
    PelkResult Cfg(const Info &info) {
        if (info.conMapperNum == 0 || info.parallelNum == 0 ||
            info.preSlicingOffsetAndNum == nullptr) {
            PELK_ERROR(
                "[%s]conMapperNum[%u] or parallelNum[%u] is 0, preSlicingOffsetAndNum is "
                "nullptr",
                __func__, info.conMapperNum, info.parallelNum);
            return PELK_E_BAD_PARAM;
        }
        if (info.conMapperNum > 1 && info.psIds == nullptr) {
            PELK_ERROR("[%s]psIds is nullptr with conMapperNum[%u]", __func__, info.conMapperNum);
            return PELK_E_BAD_PARAM;
        }
        configured_ = false;
        try {
            parallelNum_ = info.parallelNum;
            conMapperNum_ = info.conMapperNum;
            conMappers_.resize(info.conMapperNum);
            mapperFlag_ = info.mapperFlag;
            enableKeyCounter_ = info.enableKeyCounter;
            for (uint32_t n = 0; n < info.conMapperNum; ++n) {
                Buffer<KeyType> uniqueView = info.uniqueData;
                uniqueView.count = static_cast<uint32_t>(info.preSlicingOffsetAndNum[n].offset);
                typename ConMapper::ServerFilter serverFilter = [](uint32_t) { return false; };
                if (info.conMapperNum > 1) {
                    const int32_t *psIds = info.psIds;
                    serverFilter = [psIds, n](uint32_t position) {
                        return psIds[position] != static_cast<int32_t>(n);
                    };
                }
                PELK_CHK(conMappers_.at(n).Cfg(parallelNum_, info.srcData, uniqueView, serverFilter,
                                               info));
            }
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", "Cfg", e.what());
            return PELK_E_MISSING;
        }
        srcData_ = info.srcData;
        uniqueData_ = info.uniqueData;
        psIds_ = info.psIds;
        configured_ = true;
        return PELK_OK;
    }

    // Ends a batch: empties every server's per-shard counts.  6 on a range failure.
    PelkResult ClearData() {
        try {
            for (uint32_t n = 0; n < conMapperNum_; ++n) {
                conMappers_.at(n).mapperCounts_.clear();
            }
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", "ClearData", e.what());
            return PELK_E_MISSING;
        }
        return PELK_OK;
    }

    // The de-duplication pass of the configured batch, one sweep over the input keys.
    // Every shard's tables are emptied first, so the tables then hold this batch's
    // distinct keys only.  Server s's distinct keys go to the unique array from its
    // start slot on, in order of first occurrence (8-byte keys, or 16-byte {key,
    // occurrences} entries in counter mode), and mappingMatrix[p] receives the slot of
    // the key at position p (-1 when no server takes it: a server id out of range).
    // 2: null matrix; 1: not configured, more keys than the key array holds, or a slot
    // beyond the unique array; 5: a slot above INT32_MAX; 3: a table out of memory.
    PelkResult DropDuplicates(ValueType *mappingMatrix) {
        PELK_CHK_PTR(mappingMatrix);
        if (!configured_) {
            PELK_ERROR("[%s]the mappers are not configured", __func__);
            return PELK_E_BAD_PARAM;
        }
        if (srcData_.count > srcData_.capacity) {
            PELK_ERROR("[%s]srcData.count[%u] > srcData.capacity[%u]", __func__, srcData_.count,
                       srcData_.capacity);
            return PELK_E_BAD_PARAM;
        }
        try {
            PrepareSweep();
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
            return PELK_E_MISSING;
        }
        const PelkResult ret =
            enableKeyCounter_ != 0 ? Sweep<true>(mappingMatrix) : Sweep<false>(mappingMatrix);
        for (ConMapper &con : conMappers_) {
            for (size_t i = 0; i < con.mappers_.size(); ++i) {
                con.mapperCounts_[i] = static_cast<uint32_t>(con.mappers_[i].EntryCount());
            }
        }
        return ret;
    }

    const std::vector<ConMapper> &ConMappers() const { return conMappers_; }
    std::vector<ConMapper> &ConMappers() { return conMappers_; }
    uint32_t ConMapperNum() const { return conMapperNum_; }
    uint32_t ParallelNum() const { return parallelNum_; }
    uint8_t MapperFlag() const { return mapperFlag_; }
    uint8_t EnableKeyCounter() const { return enableKeyCounter_; }

private:
    using KeyTable = typename Mapper::KeyTable;
    using CounterTable = typename Mapper::CounterTable;
    static constexpr uint32_t PREFETCH_DISTANCE = 32;

    // Empties every kept shard's tables and lays out the sweep's table per (server,
    // shard) and next slot per server.
    void PrepareSweep() {
        keyTables_.assign(static_cast<size_t>(conMapperNum_) * parallelNum_, nullptr);
        counterTables_.assign(keyTables_.size(), nullptr);
        nextSlot_.assign(conMapperNum_, 0);
        for (uint32_t n = 0; n < conMapperNum_; ++n) {
            ConMapper &con = conMappers_[n];
            for (size_t i = 0; i < con.mappers_.size(); ++i) {
                Mapper &shard = con.mappers_[i];
                shard.unsafeTable_->Clear();
                shard.counterUnsafeTable_->Clear();
                if (i < parallelNum_) {
                    keyTables_[n * parallelNum_ + i] = shard.unsafeTable_.get();
                    counterTables_[n * parallelNum_ + i] = shard.counterUnsafeTable_.get();
                }
            }
            con.mapperCounts_.assign(con.mappers_.size(), 0);
            nextSlot_[n] = con.mappers_.at(0).UniqueStart();
        }
    }

    template <bool COUNTER>
    PelkResult Sweep(ValueType *mappingMatrix) {
        using Table = std::conditional_t<COUNTER, CounterTable, KeyTable>;
        using Value = std::conditional_t<COUNTER, KeyInfo, ValueType>;
        Table *const *tables = nullptr;
        if constexpr (COUNTER) {
            tables = counterTables_.data();
        } else {
            tables = keyTables_.data();
        }
        const KeyType *const keys = srcData_.eles;
        KeyType *const unique = uniqueData_.eles;
        const uint32_t servers = conMapperNum_;
        const uint32_t shards = parallelNum_;
        // The table of the key at position p, or null when no server takes it.
        const auto tableOf = [&](uint32_t p) -> Table * {
            uint32_t server = 0;
            if (servers > 1) {
                const int32_t id = psIds_[p];
                if (id < 0 || static_cast<uint32_t>(id) >= servers) {
                    return nullptr;
                }
                server = static_cast<uint32_t>(id);
            }
            const uint32_t shard =
                shards == 1 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(keys[p]) % shards);
            return tables[server * shards + shard];
        };
        const uint32_t count = srcData_.count;
        for (uint32_t p = 0; p < count; ++p) {
            // Keys arrive in no useful order: start loading a later key's cell now.
            if (p + PREFETCH_DISTANCE < count) {
                Table *ahead = tableOf(p + PREFETCH_DISTANCE);
                if (ahead != nullptr) {
                    ahead->Prefetch(keys[p + PREFETCH_DISTANCE]);
                }
            }
            const KeyType key = keys[p];
            Table *table = tableOf(p);
            if (table == nullptr) {
                mappingMatrix[p] = -1;
                continue;
            }
            Value *value = nullptr;
            const int ret = table->InsertOrFind(key, value);
            if (ret == 0) {
                if constexpr (COUNTER) {
                    ++value->count;
                    unique[2 * static_cast<uint64_t>(value->slot) + 1] = value->count;
                    mappingMatrix[p] = value->slot;
                } else {
                    mappingMatrix[p] = *value;
                }
                continue;
            }
            if (ret != 1) {
                PELK_ERROR("[%s]InsertOrFind of the key at position[%u] failed, ret[%d]", __func__,
                           p, ret);
                return PELK_E_NO_MEMORY;
            }
            const uint32_t server = servers > 1 ? static_cast<uint32_t>(psIds_[p]) : 0;
            const uint64_t slot = nextSlot_[server]++;
            const PelkResult slotRet = CheckSlot(slot, server);
            if (slotRet != PELK_OK) {
                return slotRet;
            }
            const ValueType index = static_cast<ValueType>(slot);
            if constexpr (COUNTER) {
                *value = KeyInfo{index, 1};
                unique[2 * slot] = key;
                unique[2 * slot + 1] = 1;
            } else {
                *value = index;
                unique[slot] = key;
            }
            mappingMatrix[p] = index;
        }
        return PELK_OK;
    }

    PelkResult CheckSlot(uint64_t slot, uint32_t server) const {
        if (slot >= uniqueData_.capacity) {
            PELK_ERROR("[%s]unique slot[%llu] of server[%u] is beyond the capacity[%u]", __func__,
                       static_cast<unsigned long long>(slot), server, uniqueData_.capacity);
            return PELK_E_BAD_PARAM;
        }
        if (slot > static_cast<uint64_t>(INT32_MAX)) {
            PELK_ERROR("[%s]index[%lld] > INT32_MAX, current does not support", __func__,
                       static_cast<long long>(slot));
            return PELK_E_UNSUPPORTED;
        }
        return PELK_OK;
    }

    std::vector<ConMapper> conMappers_;
    uint32_t conMapperNum_ = 0;
    uint32_t parallelNum_ = 0;
    uint8_t mapperFlag_ = 0;
    uint8_t enableKeyCounter_ = 0;

    // The batch of the last successful Cfg, and the pass's working lists.
    bool configured_ = false;
    Buffer<KeyType> srcData_;
    Buffer<KeyType> uniqueData_;
    const int32_t *psIds_ = nullptr;
    std::vector<KeyTable *> keyTables_;
    std::vector<CounterTable *> counterTables_;
    std::vector<uint64_t> nextSlot_;
};

// Shards per server for a batch of `keys` keys over `psSize` servers when the executor
// keeps `parallelNum` shards: 1 for fewer than 10 keys per server (or no servers), else
// parallelNum / psSize rounded up.
inline uint32_t CalThreadNumEachPs(uint32_t keys, uint32_t psSize, uint32_t parallelNum) {
    if (psSize == 0 || keys / psSize < 10) {
        return 1;
    }
    return static_cast<uint32_t>((static_cast<uint64_t>(parallelNum) + psSize - 1) / psSize);
}

// Each of the first psSize servers' distinct keys: the sum of the entries of its shards
// 0 .. parallelNum - 1, written to the server's uniquedCount and to psBufferInfo[s].count.
// 2: no slice array; 6: a server or shard beyond the manager's lists.
template <typename KeyType, typename ValueType>
PelkResult FetchUniquedCounts(ConUniqueMappersMgr<KeyType, ValueType> &mappersMgr, uint32_t psSize,
                              uint32_t parallelNum, PsBufferInfo *psBufferInfo) {
    if (psSize == 0) {
        return PELK_OK;
    }
    PELK_CHK_PTR(psBufferInfo);
    try {
        for (uint32_t s = 0; s < psSize; ++s) {
            auto &con = mappersMgr.ConMappers().at(s);
            uint32_t count = 0;
            for (uint32_t i = 0; i < parallelNum; ++i) {
                count += static_cast<uint32_t>(con.Mappers().at(i).EntryCount());
            }
            con.SetUniquedCount(count);
            psBufferInfo[s].count = count;
        }
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_MISSING;
    }
    return PELK_OK;
}

}  // namespace pelk

#endif
