// The arena allocator: first fit over free ranges with coalescing, growing the file in
// pre-faulted steps.  The live table in the file's header mirrors `live` for peers.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "arena_layout.h"
#include "arena_own.h"
#include "log/plat_log.h"

#ifndef MADV_POPULATE_WRITE
// Defined here for system headers that lack it; every madvise call ignores its result, so a kernel
// that rejects this advice only skips the pre-faulting.
#define MADV_POPULATE_WRITE 23
#endif

namespace runtime_internal {

namespace {

// Each allocation size is rounded up to this, and the page-aligned base plus a data area starting
// at 2 MiB keep every split point, and so every returned address, 64-byte aligned.
constexpr uint64_t ALIGN = 64;
// Each growth is at least MIN_STEP, otherwise as large as the current file capped at MAX_STEP, so
// the file roughly doubles until steps reach 1 GiB; the request itself is rounded to STEP_ROUND.
constexpr uint64_t MIN_STEP = 4ULL << 20;
constexpr uint64_t MAX_STEP = 1ULL << 30;
constexpr uint64_t STEP_ROUND = 2ULL << 20;

// Rounds v up to a multiple of a nonzero `to`, e.g. RoundUp(100, 64) = 128 and RoundUp(0, 64) = 0.
uint64_t RoundUp(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

// The ranges in free_ and live_ together tile the data area [ARENA_DATA_OFFSET, fileBytes_): Alloc
// splits a free range, Free returns a live one and merges it with touching free neighbours, and
// GrowLocked appends at the end.
class OwnArena {
public:
    void *Alloc(uint64_t size);
    ArenaFreeResult Free(void *p);
    bool Export(int &fd, uint64_t &base);
    bool Holds(const void *p, uint64_t len) const;

    // Holding mutex_ across fork() means the child never inherits a half-updated map or table; the
    // atfork handlers below call these in pairs.
    void LockForFork() { mutex_.lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }
    void RebuildInChild();

private:
    // Methods ending in Locked expect the caller to hold mutex_.
    bool EnsureLocked();
    bool GrowLocked(uint64_t need);
    void PublishInsertLocked(uint64_t offset, uint64_t size);
    void PublishEraseLocked(uint64_t offset);
    ArenaHeader *Header() const { return reinterpret_cast<ArenaHeader *>(base_); }

    mutable std::mutex mutex_;  // guards every member below
    int fd_ = -1;
    uint8_t *base_ = nullptr;  // ARENA_RESERVE bytes of address space, file mapped over it
    // Only the first fileBytes_ bytes of the reservation are backed by the file, and this value
    // only grows.
    uint64_t fileBytes_ = 0;
    uint64_t everUsed_ = ARENA_DATA_OFFSET;  // bytes below this may hold old data
    std::map<uint64_t, uint64_t> free_;      // offset -> size
    std::map<uint64_t, uint64_t> live_;      // offset -> size
    bool failed_ = false;                    // creation failed once: private memory only
};

OwnArena &Arena() {
    static OwnArena *arena = new OwnArena();  // never freed: allocations outlive statics
    return *arena;
}

// Creates the arena lazily: a sealable memfd, the full reservation mapped over it, then a first
// growth for the header. Each failure sets failed_, so later calls return false at once instead of
// retrying.
bool OwnArena::EnsureLocked() {
    if (base_ != nullptr) {
        return true;
    }
    if (failed_) {
        return false;
    }
    int fd = memfd_create("pelk-arena", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        PLAT_LOG(WLOG_WARNING, "device-memory arena: memfd_create failed (errno %d)", errno);
        failed_ = true;
        return false;
    }
    void *base =
        mmap(nullptr, ARENA_RESERVE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) {
        PLAT_LOG(WLOG_WARNING, "device-memory arena: reserving %llu bytes failed (errno %d)",
                 static_cast<unsigned long long>(ARENA_RESERVE), errno);
        close(fd);
        failed_ = true;
        return false;
    }
    fd_ = fd;
    base_ = static_cast<uint8_t *>(base);
    fileBytes_ = 0;
    // With fileBytes_ 0 and need 2 MiB, GrowLocked picks max(2 MiB, 4 MiB, 0) = 4 MiB; as `from`
    // is 0, nothing enters free_ there, and the lines below make the 2 MiB past the header the
    // first free range.
    if (!GrowLocked(ARENA_HEADER_BYTES)) {
        munmap(base_, ARENA_RESERVE);
        close(fd_);
        fd_ = -1;
        base_ = nullptr;
        failed_ = true;
        return false;
    }
    // The file never shrinks, so a peer's mapping never loses pages under it.
    (void)fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK);
    Header()->magic.store(ARENA_MAGIC, std::memory_order_release);
    free_.clear();
    live_.clear();
    if (fileBytes_ > ARENA_DATA_OFFSET) {
        free_[ARENA_DATA_OFFSET] = fileBytes_ - ARENA_DATA_OFFSET;
    }
    return true;
}

// Extends the file by at least `need` bytes, allocated and mapped now.
bool OwnArena::GrowLocked(uint64_t need) {
    // Example: fileBytes_ 64 MiB and need 1 MiB give max(2 MiB, 4 MiB, 64 MiB) = 64 MiB, so the
    // file doubles; from 1 GiB on, the third term stays at 1 GiB.
    uint64_t step = std::max({RoundUp(need, STEP_ROUND), MIN_STEP, std::min(fileBytes_, MAX_STEP)});
    // Near the end of the reservation the step shrinks to just the rounded request; if even that
    // does not fit, growth fails and Alloc returns null.
    if (fileBytes_ + step > ARENA_RESERVE) {
        step = RoundUp(need, STEP_ROUND);
        if (fileBytes_ + step > ARENA_RESERVE) {
            return false;
        }
    }
    uint64_t from = fileBytes_;
    // ftruncate sets the new size and fallocate allocates the new range's pages up front rather
    // than on first touch.
    if (ftruncate(fd_, static_cast<off_t>(from + step)) != 0 ||
        fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(step)) != 0) {
        PLAT_LOG(WLOG_WARNING, "device-memory arena: growing to %llu bytes failed (errno %d)",
                 static_cast<unsigned long long>(from + step), errno);
        return false;
    }
    (void)madvise(base_ + from, step, MADV_POPULATE_WRITE);  // page tables now, not per touch
    fileBytes_ = from + step;
    // Growth past the header extends free_: merged into the last free range when it ends exactly
    // at the old file end, otherwise added as a new range at `from`.
    if (from >= ARENA_DATA_OFFSET) {
        auto last = free_.empty() ? free_.end() : std::prev(free_.end());
        if (last != free_.end() && last->first + last->second == from) {
            last->second += step;
        } else {
            free_[from] = step;
        }
    }
    return true;
}

// Inserts by shifting larger entries one slot up from the end, as one step of insertion sort. seq
// is odd between the two increments, so a reader overlapping the shift retries. Alloc refuses when
// live_ already holds ARENA_MAX_ENTRIES, so entries[n] stays inside the table.
void OwnArena::PublishInsertLocked(uint64_t offset, uint64_t size) {
    ArenaHeader *h = Header();
    uint64_t n = h->count.load(std::memory_order_relaxed);
    h->seq.fetch_add(1, std::memory_order_acq_rel);
    uint64_t i = n;
    while (i > 0 && h->entries[i - 1].offset.load(std::memory_order_relaxed) > offset) {
        h->entries[i].offset.store(h->entries[i - 1].offset.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
        h->entries[i].size.store(h->entries[i - 1].size.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
        --i;
    }
    h->entries[i].offset.store(offset, std::memory_order_relaxed);
    h->entries[i].size.store(size, std::memory_order_relaxed);
    h->count.store(n + 1, std::memory_order_relaxed);
    h->seq.fetch_add(1, std::memory_order_release);
}

void OwnArena::PublishEraseLocked(uint64_t offset) {
    ArenaHeader *h = Header();
    uint64_t n = h->count.load(std::memory_order_relaxed);
    uint64_t i = 0;
    // The entry is searched for before seq changes, so an offset absent from the table leaves seq
    // and the table untouched.
    while (i < n && h->entries[i].offset.load(std::memory_order_relaxed) != offset) {
        ++i;
    }
    if (i == n) {
        return;
    }
    h->seq.fetch_add(1, std::memory_order_acq_rel);
    // Shifts the later entries down one slot, keeping the table sorted and gap-free.
    for (; i + 1 < n; ++i) {
        h->entries[i].offset.store(h->entries[i + 1].offset.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
        h->entries[i].size.store(h->entries[i + 1].size.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    }
    h->count.store(n - 1, std::memory_order_relaxed);
    h->seq.fetch_add(1, std::memory_order_release);
}

void *OwnArena::Alloc(uint64_t size) {
    // A request of 100 bytes takes 128; rounding happens before the lock is taken.
    uint64_t rounded = RoundUp(size, ALIGN);
    std::lock_guard<std::mutex> lock(mutex_);
    // A full table also refuses, since every live allocation needs a slot; null sends the caller
    // to private memory.
    if (!EnsureLocked() || live_.size() >= ARENA_MAX_ENTRIES) {
        return nullptr;
    }
    // First fit: the lowest-offset free range that is large enough.
    auto it = std::find_if(free_.begin(), free_.end(),
                           [rounded](const auto &r) { return r.second >= rounded; });
    if (it == free_.end()) {
        uint64_t tail = 0;  // a free range at the end grows in place
        if (!free_.empty()) {
            auto last = std::prev(free_.end());
            if (last->first + last->second == fileBytes_) {
                tail = last->second;
            }
        }
        // Only the missing part is requested: with a 1 MiB free tail and 3 MiB wanted, GrowLocked
        // is asked for 2 MiB and appends its step to that tail, so the merged range fits.
        if (!GrowLocked(rounded - tail)) {
            return nullptr;
        }
        // The search runs again because growth either enlarged the tail range or added a new one
        // at the old end.
        it = std::find_if(free_.begin(), free_.end(),
                          [rounded](const auto &r) { return r.second >= rounded; });
        if (it == free_.end()) {
            return nullptr;
        }
    }
    // The front `rounded` bytes become live; any rest stays free at offset + rounded.
    uint64_t offset = it->first;
    uint64_t left = it->second - rounded;
    free_.erase(it);
    if (left > 0) {
        free_[offset + rounded] = left;
    }
    live_[offset] = rounded;
    // Published before returning, so a peer can range-check the address as soon as the owner hands
    // it out.
    PublishInsertLocked(offset, rounded);
    // Memory never handed out before is still the file's zero pages.
    uint64_t dirtyEnd = std::min(offset + rounded, everUsed_);
    // Only the part below everUsed_ needs clearing: offset 2 MiB, rounded 128 and everUsed_ 2 MiB
    // + 64 clear 64 bytes.
    if (dirtyEnd > offset) {
        std::memset(base_ + offset, 0, dirtyEnd - offset);
    }
    // everUsed_ only rises and Free never lowers it, so reused memory is cleared again on each
    // reuse.
    everUsed_ = std::max(everUsed_, offset + rounded);
    return base_ + offset;
}

ArenaFreeResult OwnArena::Free(void *p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto *b = static_cast<uint8_t *>(p);
    // Addresses outside the reservation, or any address before the arena exists, are NOT_ARENA so
    // the caller can release them elsewhere.
    if (base_ == nullptr || b < base_ || b >= base_ + ARENA_RESERVE) {
        return ArenaFreeResult::NOT_ARENA;
    }
    uint64_t offset = static_cast<uint64_t>(b - base_);
    // Only the exact start of a live allocation counts; an inner pointer or a second free of the
    // same pointer frees nothing.
    auto it = live_.find(offset);
    if (it == live_.end()) {
        PLAT_LOG(WLOG_ERROR, "orlaFree: %p starts no allocation of the device-memory arena", p);
        return ArenaFreeResult::NO_ALLOCATION;
    }
    uint64_t size = it->second;
    live_.erase(it);
    PublishEraseLocked(offset);
    // A live offset never appears in free_, so lower_bound finds the first free range after this
    // one; it is absorbed when it starts at offset + size.
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && offset + size == next->first) {
        size += next->second;
        next = free_.erase(next);
    }
    // The range before is extended when it ends exactly at offset; otherwise the possibly merged
    // range is inserted on its own.
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return ArenaFreeResult::FREED;
        }
    }
    free_[offset] = size;
    return ArenaFreeResult::FREED;
}

bool OwnArena::Export(int &fd, uint64_t &base) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor stays owned by the arena; callers pass it on without closing it.
    if (!EnsureLocked()) {
        return false;
    }
    fd = fd_;
    base = reinterpret_cast<uint64_t>(base_);
    return true;
}

bool OwnArena::Holds(const void *p, uint64_t len) const {
    uint8_t *base = nullptr;
    {
        // base_ is read under the mutex because EnsureLocked may set it on another thread; the
        // table is then read lock-free, as peers read it.
        std::lock_guard<std::mutex> lock(mutex_);
        base = base_;
    }
    auto *b = static_cast<const uint8_t *>(p);
    if (base == nullptr || b < base || b >= base + ARENA_RESERVE) {
        return false;
    }
    return ArenaTableHolds(reinterpret_cast<const ArenaHeader *>(base),
                           static_cast<uint64_t>(b - base), len);
}

// A forked child must not share its parent's arena: it gets a file of its own holding
// a copy of the live allocations, mapped at the same addresses.
void OwnArena::RebuildInChild() {
    if (base_ == nullptr) {
        return;
    }
    // Runs in the child with mutex_ still held from LockForFork. The old mapping still shares the
    // parent's file, so it is the copy source; only the header and live ranges are written, and
    // free ranges stay as the new file's zero pages.
    int fd = memfd_create("pelk-arena", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(fileBytes_)) == 0;
    auto copy = [&](uint64_t offset, uint64_t size) {
        uint64_t done = 0;
        while (ok && done < size) {
            ssize_t n =
                pwrite(fd, base_ + offset + done, size - done, static_cast<off_t>(offset + done));
            // pwrite may write less than asked; the loop resumes where it stopped, and a zero or
            // negative result ends it with ok false.
            ok = n > 0;
            done += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    };
    copy(0, ARENA_HEADER_BYTES);
    for (const auto &a : live_) {
        copy(a.first, a.second);
    }
    if (ok) {
        // MAP_FIXED replaces the old mapping in place, so the child's pointers into the arena keep
        // their addresses but now reach its own file.
        ok = fallocate(fd, 0, 0, static_cast<off_t>(fileBytes_)) == 0 &&
             mmap(base_, ARENA_RESERVE, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_NORESERVE | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    if (!ok) {
        // Nothing sane is left to do: the child would write into its parent's memory.
        static const char msg[] = "device-memory arena: the forked child cannot copy it\n";
        (void)!write(2, msg, sizeof(msg) - 1);
        // _exit skips atexit handlers and static destructors in the child.
        _exit(127);
    }
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    // The parent's file is let go only once the new mapping is in place.
    close(fd_);
    fd_ = fd;
    (void)madvise(base_, fileBytes_, MADV_POPULATE_WRITE);
    // everUsed_ now spans the whole file, so every later allocation in the child is cleared
    // explicitly.
    everUsed_ = fileBytes_;
}

// Prepare takes the arena mutex; the parent then releases it, while the child rebuilds under it
// before releasing it.
void ArenaForkPrepare() {
    Arena().LockForFork();
}
void ArenaForkParent() {
    Arena().UnlockAfterFork();
}
void ArenaForkChild() {
    Arena().RebuildInChild();
    Arena().UnlockAfterFork();
}

// Builds the arena object and registers its fork handlers once per process, during static
// initialisation.
const bool g_arenaForkHandlers = [] {
    (void)Arena();
    pthread_atfork(ArenaForkPrepare, ArenaForkParent, ArenaForkChild);
    return true;
}();

}  // namespace

bool ArenaTableHolds(const ArenaHeader *header, uint64_t offset, uint64_t len) {
    // Offsets below ARENA_DATA_OFFSET are the header and hold no allocation; the test offset >
    // ARENA_RESERVE - len avoids overflowing offset + len.
    if (len > ARENA_RESERVE || offset > ARENA_RESERVE - len || offset < ARENA_DATA_OFFSET) {
        return false;
    }
    for (;;) {
        uint64_t s1 = header->seq.load(std::memory_order_acquire);
        // An odd value means the owner is rewriting the table; the reader spins until it is even.
        if ((s1 & 1U) != 0) {
            continue;
        }
        // Acquire loads: the second read of seq cannot move before any of them.
        uint64_t n = std::min(header->count.load(std::memory_order_acquire), ARENA_MAX_ENTRIES);
        // The last entry starting at or below offset.
        uint64_t lo = 0;
        uint64_t hi = n;
        // Afterwards lo counts the entries starting at or below offset. With entries at 2 MiB
        // (size 128) and 2 MiB + 128 (size 64), offset 2 MiB + 100 gives lo 1; len 28 ends exactly
        // at 2 MiB + 128 and holds, len 29 does not.
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (header->entries[mid].offset.load(std::memory_order_acquire) <= offset) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        bool holds = false;
        if (lo > 0) {
            uint64_t start = header->entries[lo - 1].offset.load(std::memory_order_acquire);
            uint64_t size = header->entries[lo - 1].size.load(std::memory_order_acquire);
            holds = offset + len <= start + size && (len > 0 || offset <= start + size);
        }
        // An unchanged seq means no rewrite overlapped the reads, so `holds` came from one
        // consistent table; otherwise the whole read repeats.
        if (header->seq.load(std::memory_order_acquire) == s1) {
            return holds;
        }
    }
}

// These entry points forward to the single process-wide arena.
void *ArenaAlloc(uint64_t size) {
    return Arena().Alloc(size);
}
ArenaFreeResult ArenaFree(void *p) {
    return Arena().Free(p);
}
bool ArenaExport(int &fd, uint64_t &base) {
    return Arena().Export(fd, base);
}
bool ArenaOwnHolds(const void *p, uint64_t len) {
    return Arena().Holds(p, len);
}

}  // namespace runtime_internal
