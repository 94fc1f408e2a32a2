// The insert-only hash table from a 64-bit key to a small value, for per-batch key
// de-duplication: filled with one batch of keys, read through the value pointers it
// hands out, cleared in place and filled again.
//
// Storage is a chain of cores (lume_hash_core.h): normally one; while a full core
// migrates, the next, twice as large core hangs behind it.  A failed migration or
// Reserve leaves the table as it was: the old core keeps every key.
//
// Not thread-safe: one thread owns a table and the value pointers it returns.
#ifndef PELK_ES_LUME_HASHTABLE_H
#define PELK_ES_LUME_HASHTABLE_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "es/lume_hash_core.h"
#include "pelk/pelk_constants.h"

namespace Lume {

// The steps that move a full core's keys into a new core.  The state is the first part
// of the table: the slot of the table's current core and the mask and probe limit of
// the core being filled.
template <typename K, typename V, typename KT, typename VT, typename Faults>
class UnsafeHashCoreMigration {
protected:
    using Core = UnsafeHashCore<K, V, KT, VT, Faults>;

    // Builds a core of twice the old capacity and hangs it behind the current core.
    // 0; -3 when it cannot be allocated; -1 when there is no current core.
    int MakeNewTable(Core *oldCore, Core *&newCore) const {
        std::unique_ptr<Core> built;
        try {
            CheckAlloc<Faults>(AllocSite::CORE);
            built = std::make_unique<Core>(oldCore->m_capacity * 2);
        } catch (const std::bad_alloc &e) {
            LUME_LOG("MakeNewTable", "make_unique failed, exception caught:%s", e.what());
            return -3;
        }
        if (SetNextHashCore(std::move(built)) != 0) {
            LUME_LOG("MakeNewTable", "SetNextHashCore failed!");
            return -1;
        }
        newCore = oldCore->m_nextHashCore.get();
        newCore->m_size = oldCore->m_size;
        return 0;
    }

    // Moves old cell `index` (and the overflow map it owns) into the new core.  0 or -1.
    int RehashInsert(Core *oldCore, Core *newCore, uint64_t index) const {
        const typename Core::HashCell &cell = oldCore->m_cells[index];
        int ret = 0;
        if ((cell.flags & Core::MAP_FLAG) != 0) {
            for (const auto &kv : oldCore->m_overflowMaps.find(index)->second) {
                ret = RehashInsertEntry(newCore, kv.first, kv.second);
                if (ret != 0) {
                    break;
                }
            }
        }
        if (ret == 0) {
            ret = RehashInsertEntry(newCore, cell.key, cell.value);
        }
        if (ret != 0) {
            LUME_LOG("RehashInsert", "RehashInsertEntry failed! src[%llu], dst[%llu]",
                     static_cast<unsigned long long>(oldCore->m_capacity),
                     static_cast<unsigned long long>(newCore->m_capacity));
        }
        return ret;
    }

    // Places a key known not to be in `core`; the core's size does not change.  A moved
    // key never makes the core full: a full window gives its home an overflow map.
    // 0, or -1 when that map cannot be allocated.
    int RehashInsertEntry(Core *core, const K &key, const V &value) const {
        typename Core::HashCell *const cells = core->m_cells.get();
        const uint64_t home = KT::Home(key) & core->m_mask;
        typename Core::HashCell &homeCell = cells[home];
        if (homeCell.key == core->m_emptyKey) {
            homeCell.key = key;
            homeCell.value = value;
            core->m_entries.push_back(home);
            return 0;
        }
        if ((homeCell.flags & Core::MAP_FLAG) != 0) {
            return RehashMapInsert(core->m_overflowMaps.find(home)->second, key, value);
        }
        uint64_t pos = home;
        uint8_t *link = &homeCell.headLink;
        while (*link != 0) {
            pos += *link;
            link = &cells[pos & core->m_mask].nextLink;
        }
        const uint64_t window = std::min(m_migrateMask, m_migrateMaxProbe);
        for (uint64_t p = pos + 1; p <= pos + window; ++p) {
            typename Core::HashCell &cell = cells[p & core->m_mask];
            if (cell.key == core->m_emptyKey) {
                cell.key = key;
                cell.value = value;
                *link = static_cast<uint8_t>(p - pos);
                core->m_entries.push_back(p & core->m_mask);
                return 0;
            }
        }
        typename Core::OverflowMap *map = core->NewOverflowMap(home);
        if (map == nullptr) {
            PELK_ERROR("[%s]Memory application failed.", "RehashMapInsert");
            return -1;
        }
        const int ret = RehashMapInsert(*map, key, value);
        if (ret != 0) {
            core->DropOverflowMap(home);
        }
        return ret;
    }

    Core **m_coreSlot = nullptr;
    uint64_t m_migrateMask = 0;
    uint64_t m_migrateMaxProbe = 0;

private:
    int SetNextHashCore(std::unique_ptr<Core> core) const {
        if (m_coreSlot == nullptr || *m_coreSlot == nullptr) {
            LUME_LOG("SetNextHashCore", "m_curHashCore is nullptr");
            return -1;
        }
        (*m_coreSlot)->m_nextHashCore = std::move(core);
        return 0;
    }

    static int RehashMapInsert(typename Core::OverflowMap &map, const K &key, const V &value) {
        try {
            CheckAlloc<Faults>(AllocSite::OVERFLOW_KEY);
            map.emplace(key, value);
        } catch (const std::bad_alloc &) {
            PELK_ERROR("[%s]Memory application failed.", "RehashMapInsert");
            return -1;
        }
        return 0;
    }
};

template <typename K, typename V, typename KT = KeyTraits<K>, typename VT = ValueTraits<V>,
          typename Faults = NoAllocFaults>
class UnsafeHashtable : private UnsafeHashCoreMigration<K, V, KT, VT, Faults> {
    using Migration = UnsafeHashCoreMigration<K, V, KT, VT, Faults>;

public:
    using Core = UnsafeHashCore<K, V, KT, VT, Faults>;

    // A table for about n keys: its first core has pow2(max(n, 8) / 3 x 4) cells.
    // Throws std::bad_alloc when that core cannot be built.
    explicit UnsafeHashtable(const uint64_t &n)
        : m_capacity(CapacityForKeys(std::max<uint64_t>(n, DEFAULT_BUCKETS_NUM))) {
        try {
            CheckAlloc<Faults>(AllocSite::CORE);
            m_firstHashCore = std::make_unique<Core>(m_capacity);
        } catch (const std::bad_alloc &e) {
            LUME_LOG("UnsafeHashtable", "make_unique failed, exception caught:%s", e.what());
            throw;
        }
        m_curHashCore = m_firstHashCore.get();
    }
    UnsafeHashtable(const UnsafeHashtable &) = delete;
    UnsafeHashtable &operator=(const UnsafeHashtable &) = delete;

    // Finds or inserts `key`: 0 found, 1 inserted (its value is the cell's, 0 in a fresh
    // or cleared core), -1 failed, -3 out of memory while migrating.  After a failure the
    // table holds every key it held before.  `value` stays valid until the next insert
    // that migrates, the next Clear or the next Reserve.
    __attribute__((always_inline)) int InsertOrFind(const K &key, V *&value) {
        Core *core = nullptr;
        const int ret = m_curHashCore->InsertOrFindProcess(key, value, core);
        if (ret != 2 && ret != -1) {
            return ret;
        }
        return InsertOrFindSlow(ret, key, value);
    }

    // Starts loading the cell `key` is looked up in first (a hint; changes nothing).
    void Prefetch(const K &key) const { m_curHashCore->Prefetch(key); }

    // The key's value, or null when the table does not hold the key.
    const V *Find(const K &key) const { return m_curHashCore->Find(key); }

    // Grows the table for n keys: when pow2(n / 3 x 4) exceeds the recorded capacity, a
    // core of that size takes every key.  0; -3 when the core cannot be allocated and -1
    // when a key cannot be moved, both with the table unchanged.
    int Reserve(uint64_t n) {
        const uint64_t needed = CapacityForKeys(n);
        if (m_capacity >= needed) {
            return 0;
        }
        std::unique_ptr<Core> core;
        try {
            CheckAlloc<Faults>(AllocSite::CORE);
            core = std::make_unique<Core>(needed);
        } catch (const std::bad_alloc &e) {
            LUME_LOG("Reserve", "make_unique failed, exception caught:%s", e.what());
            return -3;
        }
        this->m_migrateMask = core->m_mask;
        this->m_migrateMaxProbe = core->m_maxProbe;
        Core *first = m_firstHashCore.get();
        core->m_hasEmptyKey = first->m_hasEmptyKey;
        core->m_emptyKeyValue = first->m_emptyKeyValue;
        core->m_size = first->m_size;
        if (ReserveOldEntryToNewTable(first, core.get()) != 0) {
            return -1;
        }
        m_firstHashCore = std::move(core);
        m_curHashCore = m_firstHashCore.get();
        m_capacity = needed;
        return 0;
    }

    // Empties the current core in place (between batches).
    void Clear() { m_curHashCore->Clear(); }

    // Keys held.
    uint64_t Size() const { return m_curHashCore->Size(); }
    // The capacity asked for by the constructor or the last growing Reserve.
    uint64_t Capacity() const { return m_capacity; }
    // The core that takes inserts.
    const Core &CurrentCore() const { return *m_curHashCore; }

private:
    // A full core migrates, as often as the key's window is still full in the new core;
    // an overflow map that cannot be allocated fails the insert.
    int InsertOrFindSlow(int ret, const K &key, V *&value) {
        while (ret == 2) {
            const int migrated = BeginWholeTableMigration(m_curHashCore);
            if (migrated != 0) {
                if (migrated == -3) {
                    LUME_LOG("InsertOrFind", "no enough mem!");
                    ret = -3;
                } else {
                    LUME_LOG("InsertOrFind", "MigrateHashCore failed!");
                    ret = -1;
                }
                break;
            }
            Core *core = nullptr;
            ret = m_curHashCore->InsertOrFindProcess(key, value, core);
        }
        if (ret == -1 || ret == -3) {
            LUME_LOG("InsertOrFind", "InsertOrFind failed!");
        }
        return ret;
    }

    // Moves every key of the full core `old` into a core of twice its size, which then
    // becomes the only core.  On failure the half-filled core is unhooked and freed.
    int BeginWholeTableMigration(Core *old) {
        this->m_coreSlot = &m_curHashCore;
        Core *next = nullptr;
        int ret = this->MakeNewTable(old, next);
        if (ret != 0) {
            LUME_LOG("BeginWholeTableMigration", "MakeNewTable failed! ret[%d]", ret);
            return ret;
        }
        this->m_migrateMask = next->m_mask;
        this->m_migrateMaxProbe = next->m_maxProbe;
        next->m_hasEmptyKey = old->m_hasEmptyKey;
        next->m_emptyKeyValue = old->m_emptyKeyValue;
        ret = MoveOldEntryToNewTable(old, next);
        if (ret != 0) {
            LUME_LOG("BeginWholeTableMigration", "MoveOldEntryToNewTable failed!, ret[%d]", ret);
            old->m_nextHashCore.reset();
            return ret;
        }
        ret = DeleteOldTable();
        if (ret != 0) {
            LUME_LOG("BeginWholeTableMigration", "DeleteOldTable failed! ret[%d]", ret);
            old->m_nextHashCore.reset();
        }
        return ret;
    }

    int MoveOldEntryToNewTable(Core *old, Core *next) {
        for (uint64_t i = 0; i < old->m_capacity; ++i) {
            if (old->m_cells[i].key == old->m_emptyKey) {
                continue;
            }
            const int ret = this->RehashInsert(old, next, i);
            if (ret != 0) {
                LUME_LOG("MoveOldEntryToNewTable", "RehashInsert failed! ret[%d]", ret);
                return ret;
            }
        }
        return 0;
    }

    int ReserveOldEntryToNewTable(Core *old, Core *next) {
        for (const uint64_t index : old->m_entries) {
            const int ret = this->RehashInsert(old, next, index);
            if (ret != 0) {
                LUME_LOG("ReserveOldEntryToNewTable", "RehashInsert failed! ret[%d]", ret);
                return ret;
            }
        }
        return 0;
    }

    int DeleteOldTable() {
        if (m_curHashCore == nullptr) {
            LUME_LOG("DeleteOldTable", "m_curHashCore is nullptr");
            return -1;
        }
        if (m_firstHashCore == nullptr) {
            LUME_LOG("DeleteOldTable", "m_firstHashCore is nullptr");
            return -1;
        }
        m_curHashCore = m_curHashCore->m_nextHashCore.get();
        m_firstHashCore = std::move(m_firstHashCore->m_nextHashCore);
        return 0;
    }

    Core *m_curHashCore = nullptr;
    std::unique_ptr<Core> m_firstHashCore;
    uint64_t m_capacity;
};

}  // namespace Lume

#endif
