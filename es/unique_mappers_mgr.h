// Key de-duplication state of the device-cache executors.
//
// One ConUniqueMappersMgr per executor keeps one ConcurrentUniqueMapper per parameter
// server; each keeps a fixed number of UniqueMapper shards (es/unique_mapper.h).  A
// shard sees the keys of its server whose value (unsigned) modulo the server's shard
// count equals the shard's index.  Per batch the executor runs Cfg, DropDuplicates (the
// de-duplication pass), FetchUniquedCounts and, at the end, ClearData.  The pass is one
// sweep in key order over each server's key table (es/key_index_table.h); the shards
// only count the server's distinct keys, so the shard rule decides no order and no
// speed.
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
#include "es/key_index_table.h"
#include "es/lume_hash_core.h"
#include "es/unique_mapper.h"
#include "pelk/pelk_result.h"

namespace pelk {

template <typename KeyType, typename ValueType>
class ConUniqueMappersMgr {
public:
    using Mapper = UniqueMapper<KeyType, ValueType>;
    using ConMapper = ConcurrentUniqueMapper<KeyType, ValueType>;
    using Info = typename Mapper::ConUniqueMappersInfo;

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
    // Every server's table is emptied first, so the tables then hold this batch's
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
        PelkResult ret = PELK_OK;
        if (enableKeyCounter_ != 0) {
            ret = conMapperNum_ > 1 ? Sweep<true, true>(mappingMatrix)
                                    : Sweep<true, false>(mappingMatrix);
        } else {
            ret = conMapperNum_ > 1 ? Sweep<false, true>(mappingMatrix)
                                    : Sweep<false, false>(mappingMatrix);
        }
        CountShards();
        return ret;
    }

    const std::vector<ConMapper> &ConMappers() const { return conMappers_; }
    std::vector<ConMapper> &ConMappers() { return conMappers_; }
    uint32_t ConMapperNum() const { return conMapperNum_; }
    uint32_t ParallelNum() const { return parallelNum_; }
    uint8_t MapperFlag() const { return mapperFlag_; }
    uint8_t EnableKeyCounter() const { return enableKeyCounter_; }

private:
    using Table = typename ConMapper::Table;
    using Cell = typename Table::Cell;
    // Keys whose cells are being loaded ahead of their turn.
    static constexpr uint32_t AHEAD = 32;
    static constexpr uint32_t RING = 64;  // a power of two above AHEAD
    // Active cells (8 MiB of them) from which a table counts as far larger than the caches.
    static constexpr uint64_t FAR_CELLS = uint64_t{1} << 19;

    // One server's table as the sweep uses it.
    struct Lane {
        Cell *cells = nullptr;
        uint64_t mask = 0;
        uint32_t shift = 63;  // a mixed key's home: its top bits
        uint64_t next = 0;    // the server's next unique slot
        uint64_t start = 0;   // its first unique slot
        uint64_t growAt = 0;  // the slot at which the table must grow first
        uint32_t epoch = 0;
    };

    Table &TableOf(uint32_t server) {
        ConMapper &con = conMappers_[server];
        return enableKeyCounter_ != 0 ? con.counterUnsafeTable_ : con.unsafeTable_;
    }

    void LoadLane(uint32_t server) {
        Table &table = TableOf(server);
        Lane &lane = lanes_[server];
        lane.cells = table.Cells();
        lane.mask = table.Mask();
        lane.shift = table.Shift();
        lane.epoch = table.Epoch();
        lane.growAt = lane.start + table.GrowAt();
    }

    // Empties every server's table and lays out the sweep's lanes.
    void PrepareSweep() {
        lanes_.assign(conMapperNum_, Lane());
        for (uint32_t n = 0; n < conMapperNum_; ++n) {
            ConMapper &con = conMappers_[n];
            for (Mapper &shard : con.mappers_) {
                shard.entryCount_ = 0;
            }
            con.mapperCounts_.assign(con.mappers_.size(), 0);
            TableOf(n).Clear();
            lanes_[n].start = con.mappers_.at(0).UniqueStart();
            lanes_[n].next = lanes_[n].start;
            LoadLane(n);
        }
    }

    // The server's table holds half its active cells: double it.  3 when it cannot.
    PelkResult GrowLane(uint32_t server, uint64_t stride) {
        Lane &lane = lanes_[server];
        if (TableOf(server).Grow(uniqueData_.eles + stride * lane.start, stride, lane.start,
                                 lane.next - lane.start) != 0) {
            PELK_ERROR("[%s]the key table of server[%u] cannot grow beyond [%llu] keys", __func__,
                       server, static_cast<unsigned long long>(lane.next - lane.start));
            return PELK_E_NO_MEMORY;
        }
        LoadLane(server);
        return PELK_OK;
    }

    // Every shard's distinct keys from the server's unique slots.
    void CountShards() {
        const uint64_t stride = enableKeyCounter_ != 0 ? 2 : 1;
        for (uint32_t n = 0; n < conMapperNum_; ++n) {
            ConMapper &con = conMappers_[n];
            const Lane &lane = lanes_[n];
            if (parallelNum_ == 1) {
                con.mapperCounts_[0] = static_cast<uint32_t>(lane.next - lane.start);
            } else {
                for (uint64_t slot = lane.start; slot < lane.next; ++slot) {
                    const uint64_t key = static_cast<uint64_t>(uniqueData_.eles[stride * slot]);
                    ++con.mapperCounts_[key % parallelNum_];
                }
            }
            for (size_t i = 0; i < con.mappers_.size(); ++i) {
                con.mappers_[i].entryCount_ = con.mapperCounts_[i];
            }
        }
    }

    // One sweep in key order.  Each key's home cell (and in a large table the next one) is
    // loaded AHEAD keys before its turn; the probe writes its cell back whether the key was
    // there or not, and every new key goes to the unique array at the server's next slot,
    // so that a hit and a miss take the same road.
    template <bool COUNTER, bool SEVERAL>
    PelkResult Sweep(ValueType *mappingMatrix) {
        bool far = false;
        for (const Lane &lane : lanes_) {
            far = far || lane.mask >= FAR_CELLS;
        }
        return far ? Sweep<COUNTER, SEVERAL, true>(mappingMatrix)
                   : Sweep<COUNTER, SEVERAL, false>(mappingMatrix);
    }

    // FAR: some table is far larger than the caches as the sweep starts.
    template <bool COUNTER, bool SEVERAL, bool FAR>
    PelkResult Sweep(ValueType *mappingMatrix) {
        constexpr uint64_t STRIDE = COUNTER ? 2 : 1;
        const KeyType *const keys = srcData_.eles;
        KeyType *const unique = uniqueData_.eles;
        const uint32_t servers = conMapperNum_;
        const int32_t *const psIds = psIds_;
        const uint64_t limit = uniqueData_.capacity < static_cast<uint64_t>(INT32_MAX) + 1
                                   ? uniqueData_.capacity
                                   : static_cast<uint64_t>(INT32_MAX) + 1;
        // The mixed keys and (with several servers) the servers of the keys ahead.
        uint64_t homes[RING];
        uint32_t owners[SEVERAL ? RING : 1];
        Lane *const lanes = lanes_.data();
        const auto stage = [&](uint32_t q) {
            const uint64_t home = Lume::MixKey(static_cast<uint64_t>(keys[q]));
            homes[q & (RING - 1)] = home;
            uint32_t server = 0;
            if constexpr (SEVERAL) {
                // A negative id turns into one above every server.
                const auto id = static_cast<uint32_t>(psIds[q]);
                server = id < servers ? id : servers;
                owners[q & (RING - 1)] = server;
                if (server == servers) {
                    return;
                }
            }
            const Lane &lane = lanes[server];
            // And, in a table far larger than the caches, the cell after it: a probe that
            // goes on past a home at the end of its cache line would otherwise wait on
            // memory.  In a smaller table the extra load costs more than it saves.
            const Cell *cell = &lane.cells[home >> lane.shift];
            __builtin_prefetch(cell, 1);
            if constexpr (FAR) {
                __builtin_prefetch(cell + 1, 1);
            }
        };
        const uint32_t count = srcData_.count;
        for (uint32_t q = 0; q < count && q < AHEAD; ++q) {
            stage(q);
        }
        Lane single = lanes[0];
        for (uint32_t p = 0; p < count; ++p) {
            if (p + AHEAD < count) {
                stage(p + AHEAD);
            }
            const uint32_t server = SEVERAL ? owners[p & (RING - 1)] : 0;
            if (SEVERAL && server >= servers) {
                mappingMatrix[p] = -1;
                continue;
            }
            Lane &lane = SEVERAL ? lanes[server] : single;
            if (lane.next >= lane.growAt) {
                if constexpr (!SEVERAL) {
                    lanes_[0] = single;
                }
                PELK_CHK(GrowLane(server, STRIDE));
                if constexpr (!SEVERAL) {
                    single = lanes_[0];
                }
            }
            const KeyType key = keys[p];
            uint64_t i = homes[p & (RING - 1)] >> lane.shift;
            while (lane.cells[i].epoch == lane.epoch && lane.cells[i].key != key) {
                i = (i + 1) & lane.mask;
            }
            Cell &cell = lane.cells[i];
            const bool fresh = cell.epoch != lane.epoch;
            const uint64_t next = lane.next;
            if (__builtin_expect(fresh & (next >= limit), 0)) {
                lanes_[server] = lane;
                return CheckSlot(next, server);
            }
            const ValueType slot = fresh ? static_cast<ValueType>(next) : cell.slot;
            cell = Cell{key, slot, lane.epoch};
            mappingMatrix[p] = slot;
            if constexpr (COUNTER) {
                KeyType *entry = unique + 2 * static_cast<uint64_t>(slot);
                entry[0] = key;
                entry[1] = fresh ? 1 : entry[1] + 1;
            } else if (next < limit) {
                unique[next] = key;
            }
            lane.next = next + (fresh ? 1 : 0);
        }
        if constexpr (!SEVERAL) {
            lanes_[0] = single;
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
    std::vector<Lane> lanes_;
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
