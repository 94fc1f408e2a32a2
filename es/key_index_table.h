// The de-duplication table of one parameter server's keys: key -> slot in the unique
// array, open addressing with linear probing on the mixed key.  A key's home is the top
// bits of its mixed value: callers commonly pick a key's server from the low bits of a
// mix of the key (the mix modulo the server count), and homes taken from those bits
// would crowd each server's keys into a fraction of the cells.
//
// Cells are 16 bytes {key, slot, epoch} in one flat array of a power-of-two size; a cell
// is taken when its epoch is the table's.  Emptying the table for a new batch bumps the
// epoch and touches no cell, so every key value (the -1 key too) is an ordinary key.  The
// array is allocated once for the reserved key count and kept between batches; only its
// active part (the smallest power of two that keeps the load at 3/8 for the keys seen so
// far) is probed, so a batch with few distinct keys stays in cache.  Linear probes near
// load 1/2 ran into each other's runs often enough to cost up to a tenth of the pass.
// The sweep (es/unique_mappers_mgr.h) probes the cells itself; it grows the table
// through Grow, which re-enters the keys from the unique array, where their slots are.
//
// Not thread-safe: one executor's caller thread owns a table.
#ifndef PELK_ES_KEY_INDEX_TABLE_H
#define PELK_ES_KEY_INDEX_TABLE_H

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "es/lume_hash_core.h"

namespace pelk {

template <typename KeyType, typename ValueType>
class KeyIndexTable {
public:
    struct Cell {
        KeyType key;
        ValueType slot;
        uint32_t epoch;
    };

    // The active part a fresh table starts with.
    static constexpr uint64_t MIN_ACTIVE = 1024;
    // Above this many keys the cell count would not fit a size_t.
    static constexpr uint64_t MAX_KEYS = uint64_t{1} << 56;

    KeyIndexTable() = default;
    KeyIndexTable(const KeyIndexTable &) = delete;
    KeyIndexTable &operator=(const KeyIndexTable &) = delete;
    KeyIndexTable(KeyIndexTable &&other) noexcept { *this = std::move(other); }
    KeyIndexTable &operator=(KeyIndexTable &&other) noexcept {
        if (this != &other) {
            Free();
            cells_ = other.cells_;
            mappedBytes_ = other.mappedBytes_;
            allocated_ = other.allocated_;
            active_ = other.active_;
            epoch_ = other.epoch_;
            other.cells_ = nullptr;
            other.mappedBytes_ = 0;
            other.allocated_ = 0;
            other.active_ = 0;
            other.epoch_ = 1;
        }
        return *this;
    }
    ~KeyIndexTable() { Free(); }

    // Room for `keys` keys at load 3/8 without a new allocation.  0, or -1 when the
    // cells cannot be allocated (the table keeps its former cells and keys).
    int Reserve(uint64_t keys) {
        if (keys > MAX_KEYS) {
            return -1;
        }
        const uint64_t cells =
            Lume::Pow2(keys < GrowAt(MIN_ACTIVE) ? MIN_ACTIVE : (8 * keys + 2) / 3);
        return cells <= allocated_ ? 0 : Reallocate(cells);
    }

    // Empties the table for a new batch.
    void Clear() { NextEpoch(); }

    // Doubles the active part and enters again the `count` keys of the unique array
    // from `unique` on (one key every `stride` words) with their slots first..first+count-1.
    // 0, or -1 when the cells cannot be allocated (the table is then empty).
    int Grow(const KeyType *unique, uint64_t stride, uint64_t first, uint64_t count) {
        const uint64_t want = active_ * 2;
        if (want > allocated_) {
            if (Reallocate(want) != 0) {
                NextEpoch();
                return -1;
            }
        } else {
            NextEpoch();
        }
        active_ = want;
        const uint64_t mask = active_ - 1;
        const uint32_t shift = Shift();
        for (uint64_t j = 0; j < count; ++j) {
            const KeyType key = unique[j * stride];
            uint64_t i = Lume::MixKey(static_cast<uint64_t>(key)) >> shift;
            while (cells_[i].epoch == epoch_ && cells_[i].key != key) {
                i = (i + 1) & mask;
            }
            cells_[i] = Cell{key, static_cast<ValueType>(first + j), epoch_};
        }
        return 0;
    }

    Cell *Cells() const { return cells_; }
    uint64_t Mask() const { return active_ - 1; }
    // A key's home cell is its mixed value shifted right by this much (the active part
    // holds at least two cells).
    uint32_t Shift() const { return static_cast<uint32_t>(__builtin_clzll(active_)) + 1; }
    uint32_t Epoch() const { return epoch_; }
    // Keys the active part holds before it must grow.
    uint64_t GrowAt() const { return GrowAt(active_); }
    uint64_t Allocated() const { return allocated_; }

private:
    // Keys `cells` cells (a power of two, 8 or more) hold before the table grows.
    static constexpr uint64_t GrowAt(uint64_t cells) { return cells / 8 * 3; }

    void NextEpoch() {
        if (++epoch_ == 0) {
            // Old epochs come round again: forget them all once.
            std::memset(static_cast<void *>(cells_), 0, allocated_ * sizeof(Cell));
            epoch_ = 1;
        }
    }

    // Fresh zeroed cells (mapped pages: untouched cells cost no memory).
    int Reallocate(uint64_t cells) {
        constexpr size_t HUGE_PAGE = size_t{2} << 20;
        const size_t bytes = static_cast<size_t>(cells) * sizeof(Cell);
        const size_t mapped = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
        void *mem =
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            return -1;
        }
        // Keep a 2 MiB aligned run so that the cells sit on huge pages where offered.
        const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
        const uintptr_t aligned = (base + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        const size_t keep = mapped - HUGE_PAGE;
        if (aligned > base) {
            (void)munmap(mem, aligned - base);
        }
        const uintptr_t end = aligned + keep;
        if (base + mapped > end) {
            (void)munmap(reinterpret_cast<void *>(end), base + mapped - end);
        }
        (void)madvise(reinterpret_cast<void *>(aligned), keep, MADV_HUGEPAGE);
        Free();
        cells_ = reinterpret_cast<Cell *>(aligned);
        mappedBytes_ = keep;
        allocated_ = cells;
        if (active_ == 0 || active_ > allocated_) {
            active_ = allocated_ < MIN_ACTIVE ? allocated_ : MIN_ACTIVE;
        }
        epoch_ = 1;
        return 0;
    }

    void Free() {
        if (cells_ != nullptr) {
            (void)munmap(static_cast<void *>(cells_), mappedBytes_);
            cells_ = nullptr;
        }
        allocated_ = 0;
    }

    Cell *cells_ = nullptr;
    size_t mappedBytes_ = 0;
    uint64_t allocated_ = 0;
    uint64_t active_ = 0;
    uint32_t epoch_ = 1;
};

}  // namespace pelk

#endif
