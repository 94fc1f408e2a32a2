// One core of the insert-only hash table: an open-addressing array of cells.
//
// A key's home cell is its hash AND the mask; the default hash mixes every bit of the
// key into the low ones, so that keys alike in their low bits (shifted ids, strides,
// table ids in the low bits) spread over the core like random keys.  The keys of one home form a
// chain threaded through byte-sized links (head link in the home cell, next link in each chain
// cell); a new key of a chain takes the first empty cell within a window of at most 128 cells
// behind the chain's last cell.  When that window is full, the key goes into an ordered overflow
// map of its home cell, or, when the core already carries its allowance of maps, the core answers
// "full" and the table migrates it into a core of twice the size.  The empty key (-1) marks empty
// cells and lives in a side slot.
//
// Not thread-safe: one thread owns a core and the value pointers it hands out.
#ifndef PELK_ES_LUME_HASH_CORE_H
#define PELK_ES_LUME_HASH_CORE_H

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/pelk_log.h"
#include "log/wlog.h"

namespace Lume {

// The table's own failure lines go straight to the log library: error level on module
// 0x1003D, no level check, no demotion.
constexpr int LUME_LOG_MODULE = 65597;

#define LUME_LOG(func, fmt, ...)                                                          \
    WlogRecord(::Lume::LUME_LOG_MODULE, WLOG_ERROR, "[%s:%d]tid:%d,%s(%d) : " fmt "\r\n", \
               ::pelk::PelkBaseName(__BASE_FILE__), __LINE__,                             \
               static_cast<int>(::pelk::PelkLogTid()), (func), __LINE__, ##__VA_ARGS__)

// Every bit of `key` spread over every bit of the result (a bijection of 64 bits).
constexpr uint64_t MixKey(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    key ^= key >> 33;
    return key;
}

// Key vocabulary: the empty key and the hash of a key (the core masks it to the home).
template <typename K>
struct KeyTraits {
    static constexpr K EmptyKey() { return static_cast<K>(-1); }
    static constexpr uint64_t Home(const K &key) { return MixKey(static_cast<uint64_t>(key)); }
};

// Value vocabulary: the value of a fresh or cleared cell.
template <typename V>
struct ValueTraits {
    static constexpr V Zero() { return V{}; }
};

// Where a table allocates.  A fault policy may refuse any of them; the default never does.
enum class AllocSite : uint8_t {
    CORE,          // a core object
    CELLS,         // a core's cell array
    ENTRY_LIST,    // a core's list of occupied cells
    BITMAP,        // a core's overflow-map bitmap
    OVERFLOW_MAP,  // a new overflow map of a home cell
    OVERFLOW_KEY,  // a new key in an existing overflow map
};

struct NoAllocFaults {
    static constexpr bool Refuse(AllocSite) { return false; }
};

// Throws std::bad_alloc when the policy refuses the allocation at `site`.
template <typename Faults>
inline void CheckAlloc(AllocSite site) {
    if (Faults::Refuse(site)) {
        throw std::bad_alloc();
    }
}

// pow2(x): the smallest power of two >= x; pow2(0) = 0.
inline uint64_t Pow2(uint64_t x) {
    x -= 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    x |= x >> 32;
    return x + 1;
}

// Cells for about n keys: pow2(n / 3 x 4).  A count whose need exceeds every
// buildable core answers a capacity the core refuses.
inline uint64_t CapacityForKeys(uint64_t n) {
    constexpr uint64_t LIMIT = uint64_t{1} << 60;
    const uint64_t third = n / 3;
    if (third > LIMIT / 4) {
        return LIMIT;
    }
    return Pow2(third * 4);
}

constexpr uint64_t MAX_CORE_CAPACITY = (uint64_t{1} << 60) - 1;
constexpr uint64_t MAX_PROBE = 128;
constexpr uint64_t CLEAR_PREFETCH_DISTANCE = 16;
constexpr float OVERFLOW_ALLOWANCE_FACTOR = 0.00075F;

struct FreeArray {
    void operator()(void *items) const { std::free(items); }
};

// Uninitialised room for n items.  Arrays of 2 MiB and more sit on huge pages where the
// system offers them: the table touches random cells, and with 4 KiB pages most of those
// would miss the TLB (and a first touch costs a fault per 4 KiB).  Throws std::bad_alloc.
template <typename T>
T *AllocArray(uint64_t n) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    if (n > SIZE_MAX / sizeof(T) - HUGE_PAGE) {
        throw std::bad_alloc();
    }
    const size_t bytes = n * sizeof(T);
    const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    const size_t rounded = (bytes + align - 1) / align * align;
    void *mem = std::aligned_alloc(align, rounded);
    if (mem == nullptr) {
        throw std::bad_alloc();
    }
    if (align == HUGE_PAGE) {
        (void)madvise(mem, rounded, MADV_HUGEPAGE);  // a hint: small pages without it
    }
    return static_cast<T *>(mem);
}

template <typename K, typename V, typename KT, typename VT, typename Faults>
class UnsafeHashCoreMigration;
template <typename K, typename V, typename KT, typename VT, typename Faults>
class UnsafeHashtable;

template <typename K, typename V, typename KT = KeyTraits<K>, typename VT = ValueTraits<V>,
          typename Faults = NoAllocFaults>
class UnsafeHashCore {
public:
    using OverflowMap = std::map<K, V>;
    static constexpr uint8_t MAP_FLAG = 0x80;

    // Key and value first, links after them: a 64-bit key with a 32-bit value fills
    // 16 bytes.  The overflow map of a home cell is kept beside the cells
    // (m_overflowMaps), marked by MAP_FLAG and the bitmap bit.
    struct HashCell {
        K key = KT::EmptyKey();
        V value = VT::Zero();
        uint8_t flags = 0;
        uint8_t headLink = 0;
        uint8_t nextLink = 0;
    };

    // Builds a core of `capacity` cells (a power of two).  Throws std::bad_alloc when
    // it cannot allocate or the capacity is above 2^60 - 1.
    explicit UnsafeHashCore(uint64_t capacity)
        : m_maxProbe(MAX_PROBE), m_capacity(capacity), m_mask(capacity - 1) {
        try {
            if (capacity == 0 || capacity > MAX_CORE_CAPACITY) {
                throw std::bad_alloc();
            }
            CheckAlloc<Faults>(AllocSite::ENTRY_LIST);
            m_entries.items.reset(AllocArray<uint64_t>(capacity));
            CheckAlloc<Faults>(AllocSite::BITMAP);
            m_mapBitmap.assign((capacity + 63) / 64, 0);
            CheckAlloc<Faults>(AllocSite::CELLS);
            m_cells.reset(NewCells(capacity));
        } catch (const std::bad_alloc &e) {
            LUME_LOG("UnsafeHashCore", "make_unique failed, exception caught:%s", e.what());
            throw;
        }
    }
    UnsafeHashCore(const UnsafeHashCore &) = delete;
    UnsafeHashCore &operator=(const UnsafeHashCore &) = delete;

    // Finds or inserts `key`.  0: found, 1: inserted (value as the cell holds it),
    // 2: the core is full (nothing changed), -1: an overflow map could not be allocated.
    // `value` points at the key's value until the core is cleared or freed.
    __attribute__((always_inline)) int InsertOrFindProcess(const K &key, V *&value,
                                                           UnsafeHashCore *&core) {
        core = this;
        if (key != m_emptyKey) {
            const uint64_t home = KT::Home(key) & m_mask;
            HashCell &homeCell = m_cells[home];
            if (homeCell.key == key) {
                value = &homeCell.value;
                return 0;
            }
            if (homeCell.key == m_emptyKey) {
                Occupy(homeCell, home, key);
                value = &homeCell.value;
                return 1;
            }
        }
        return InsertOrFindAway(key, value);
    }

    // Gives the home cell `home` a new overflow map holding `key`.  1, or -1 when the
    // map cannot be allocated.
    int LinearAndMap(const K &key, uint64_t home, V *&value) {
        OverflowMap *map = NewOverflowMap(home);
        if (map == nullptr) {
            PELK_ERROR("[%s]Memory application failed.", "LinearAndMap");
            return -1;
        }
        try {
            CheckAlloc<Faults>(AllocSite::OVERFLOW_KEY);
            value = &map->emplace(key, VT::Zero()).first->second;
        } catch (const std::bad_alloc &) {
            DropOverflowMap(home);
            PELK_ERROR("[%s]Memory application failed.", "LinearAndMap");
            return -1;
        }
        ++m_size;
        return 1;
    }

    // The key's value, or null when the key is not in this core.
    const V *Find(const K &key) const {
        if (key == m_emptyKey) {
            return m_hasEmptyKey ? &m_emptyKeyValue : nullptr;
        }
        const HashCell *const cells = m_cells.get();
        const uint64_t home = KT::Home(key) & m_mask;
        const HashCell &homeCell = cells[home];
        if (homeCell.key == key) {
            return &homeCell.value;
        }
        uint64_t pos = home;
        uint8_t link = homeCell.headLink;
        while (link != 0) {
            pos += link;
            const HashCell &cell = cells[pos & m_mask];
            if (cell.key == key) {
                return &cell.value;
            }
            link = cell.nextLink;
        }
        if ((homeCell.flags & MAP_FLAG) == 0) {
            return nullptr;
        }
        const OverflowMap &map = m_overflowMaps.find(home)->second;
        const auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }

    // Empties the core in place: only the cells that held keys are touched.  The count
    // of overflow maps made in this core is kept.
    void Clear() {
        HashCell *const cells = m_cells.get();
        const uint64_t *const entries = m_entries.begin();
        for (uint64_t i = 0; i < m_entries.count; ++i) {
            // The cells lie anywhere in the core: start loading a later one now.
            if (i + CLEAR_PREFETCH_DISTANCE < m_entries.count) {
                __builtin_prefetch(&cells[entries[i + CLEAR_PREFETCH_DISTANCE]], 1);
            }
            const uint64_t index = entries[i];
            if ((cells[index].flags & MAP_FLAG) != 0) {
                m_mapBitmap[index / 64] &= ~(uint64_t{1} << (index % 64));
            }
            cells[index] = HashCell();
        }
        m_overflowMaps.clear();
        m_entries.clear();
        m_hasEmptyKey = false;
        m_size = 0;
        m_emptyKeyValue = VT::Zero();
    }

    uint64_t Size() const { return m_size; }
    uint64_t Capacity() const { return m_capacity; }
    uint64_t OverflowMapNum() const { return m_overflowMapNum; }

    // Starts loading the home cell of `key`, for a caller that knows its next keys.
    void Prefetch(const K &key) const { __builtin_prefetch(&m_cells[KT::Home(key) & m_mask]); }

private:
    friend class UnsafeHashCoreMigration<K, V, KT, VT, Faults>;
    friend class UnsafeHashtable<K, V, KT, VT, Faults>;

    // InsertOrFindProcess for the empty key and for keys whose home cell holds another
    // key: the side slot, the home's chain, its overflow map, then the probe window.
    __attribute__((noinline)) int InsertOrFindAway(const K &key, V *&value) {
        if (key == m_emptyKey) {
            value = &m_emptyKeyValue;
            if (m_hasEmptyKey) {
                return 0;
            }
            m_hasEmptyKey = true;
            ++m_size;
            return 1;
        }
        HashCell *const cells = m_cells.get();
        const uint64_t home = KT::Home(key) & m_mask;
        HashCell &homeCell = cells[home];
        uint64_t pos = home;
        uint8_t *link = &homeCell.headLink;
        while (*link != 0) {
            pos += *link;
            HashCell &cell = cells[pos & m_mask];
            if (cell.key == key) {
                value = &cell.value;
                return 0;
            }
            link = &cell.nextLink;
        }
        if ((homeCell.flags & MAP_FLAG) != 0) {
            return FindOrAddToMap(key, home, value);
        }
        const uint64_t window = std::min(m_maxProbe, m_mask);
        for (uint64_t p = pos + 1; p <= pos + window; ++p) {
            HashCell &cell = cells[p & m_mask];
            if (cell.key == m_emptyKey) {
                *link = static_cast<uint8_t>(p - pos);
                Occupy(cell, p & m_mask, key);
                value = &cell.value;
                return 1;
            }
        }
        if (m_overflowMapNum + 1 > OverflowAllowance()) {
            return 2;
        }
        return LinearAndMap(key, home, value);
    }

    static_assert(std::is_trivially_destructible<HashCell>::value, "cells are freed as bytes");

    static HashCell *NewCells(uint64_t capacity) {
        HashCell *cells = AllocArray<HashCell>(capacity);
        std::uninitialized_fill_n(cells, capacity, HashCell());
        return cells;
    }

    // Indexes of the occupied cells in placement order, with room for every cell.
    struct EntryList {
        std::unique_ptr<uint64_t[], FreeArray> items;
        uint64_t count = 0;

        void push_back(uint64_t index) { items[count++] = index; }
        const uint64_t *begin() const { return items.get(); }
        const uint64_t *end() const { return items.get() + count; }
        void clear() { count = 0; }
    };

    // Maps a core of this capacity may carry: capacity x 0.00075 in float32, truncated.
    uint64_t OverflowAllowance() const {
        const float allowance = static_cast<float>(m_capacity) * OVERFLOW_ALLOWANCE_FACTOR;
        return allowance >= 4294967295.0F ? UINT32_MAX : static_cast<uint32_t>(allowance);
    }

    void Occupy(HashCell &cell, uint64_t index, const K &key) {
        cell.key = key;
        m_entries.push_back(index);
        ++m_size;
    }

    int FindOrAddToMap(const K &key, uint64_t home, V *&value) {
        OverflowMap &map = m_overflowMaps.find(home)->second;
        const auto it = map.find(key);
        if (it != map.end()) {
            value = &it->second;
            return 0;
        }
        try {
            CheckAlloc<Faults>(AllocSite::OVERFLOW_KEY);
            value = &map.emplace_hint(it, key, VT::Zero())->second;
        } catch (const std::bad_alloc &) {
            PELK_ERROR("[%s]Memory application failed.", "LinearAndMap");
            return -1;
        }
        ++m_size;
        return 1;
    }

    // A new, empty overflow map for the home cell, flagged in the cell and the bitmap;
    // null when it cannot be allocated.
    OverflowMap *NewOverflowMap(uint64_t home) {
        OverflowMap *map = nullptr;
        try {
            CheckAlloc<Faults>(AllocSite::OVERFLOW_MAP);
            map = &m_overflowMaps[home];
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        ++m_overflowMapNum;
        HashCell &cell = m_cells[home];
        cell.flags = static_cast<uint8_t>((cell.flags & 0x0F) | MAP_FLAG);
        m_mapBitmap[home / 64] |= uint64_t{1} << (home % 64);
        return map;
    }

    void DropOverflowMap(uint64_t home) {
        m_overflowMaps.erase(home);
        --m_overflowMapNum;
        m_cells[home].flags = 0;
        m_mapBitmap[home / 64] &= ~(uint64_t{1} << (home % 64));
    }

    uint64_t m_maxProbe;
    uint64_t m_capacity;
    uint64_t m_overflowMapNum = 0;
    uint64_t m_size = 0;
    std::unique_ptr<UnsafeHashCore> m_nextHashCore;
    EntryList m_entries;
    std::vector<uint64_t> m_mapBitmap;                         // bit i: cell i owns an overflow map
    std::unordered_map<uint64_t, OverflowMap> m_overflowMaps;  // by home cell index
    K m_emptyKey = KT::EmptyKey();
    bool m_hasEmptyKey = false;
    V m_emptyKeyValue = VT::Zero();
    std::unique_ptr<HashCell[], FreeArray> m_cells;
    uint64_t m_mask;
};

}  // namespace Lume

#endif
