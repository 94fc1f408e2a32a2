// Pool of pre-built objects of one type, handed out by Alloc and taken back by Free
// without a lock on the fast path.
//
// The pool owns every object it builds for its whole life: a caller returns what it took
// and never deletes it.  Objects wait in a ring of slots (`ringQueue_`, with a state per
// slot in `status_`); `head_` and `tail_` name the next slot to take from and to return
// into; the allocation semaphore counts the objects ready in the ring and the return
// semaphore the objects out of it, so takers and returners never overtake each other.
// A slot cycles full (2), being taken (3), empty (0), being filled (1), full.
//
// In front of the ring every thread meets a small cache of returned objects (one of
// POOL_SHARD_NUM shards, chosen per thread): a pair of Alloc and Free on one thread then
// touches only its shard.  Cached objects are home: Alloc takes them (its own shard's
// first, any other's before it doubles the pool) and FreeCount counts them.
//
// Every object carries an out-state: Alloc marks it out, Free takes it home.  A Free of
// an object that is not out (a second return) or not the pool's is refused with
// "Free limited!" and changes nothing.
//
// Init builds the pool once, under the init mutex; a failed Init releases what it built
// and leaves the counters as they were, so a later Init starts again.  When every object
// is out and no return is in progress, Alloc doubles the pool under the expansion mutex:
// the expansion holds every token of the return semaphore while it replaces the arrays,
// so no return can start meanwhile.  A failed expansion answers null and keeps every
// object.  While returns are in progress and nothing is ready, Alloc waits for them at
// most POOL_ALLOC_WAIT_MS and then answers null.
//
// The pool object is 208 bytes in the layout the transports share (checked below); the
// block table, out-states and caches live in one side record reached through a header
// in front of the `recordQueue_` array.  Init and ResourseClear must not run while
// objects are out or calls are in flight; everything else may run on any thread.
#ifndef PELK_PLATFORM_INFRA_LOCKLESS_RING_MEMORY_ALLOCATE_H
#define PELK_PLATFORM_INFRA_LOCKLESS_RING_MEMORY_ALLOCATE_H

#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "log/plat_log.h"
#include "pelk/pelk_es_records.h"

// Error lines of the pool: the demoted "ErrToWarn: " form when the log asks for it, and the
// null-pointer line with its error number.
#define PELK_POOL_ERROR(fmt, ...)                                                        \
    do {                                                                                 \
        if (IsErrorToWarn()) {                                                           \
            if (PelkCheckLogLevel(WLOG_WARNING, WLOG_MODULE_RUN)) {                      \
                WlogRecord(WLOG_MODULE_RUN, WLOG_WARNING, "[%s:%d] [%u]ErrToWarn: " fmt, \
                           ::plat_log::BaseName(__FILE__), __LINE__, ::plat_log::Tid(),  \
                           ##__VA_ARGS__);                                               \
            }                                                                            \
        } else {                                                                         \
            PLAT_LOG(WLOG_ERROR, fmt, ##__VA_ARGS__);                                    \
        }                                                                                \
    } while (0)
#define PELK_POOL_NULL_LINE(what)                                                 \
    PELK_POOL_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", \
                    "LocklessRingMemoryAllocate",                                 \
                    static_cast<unsigned long long>(PelkLibErrNo(PELK_E_PTR)), (what))

namespace pelk {

constexpr uint32_t POOL_SHARD_NUM = 16;
constexpr uint32_t POOL_SHARD_SLOTS = 30;
constexpr uint32_t POOL_MAX_BLOCKS = 48;  // one per Init or doubling
constexpr int64_t POOL_ALLOC_WAIT_MS = 2000;

// A mutex in the 48 bytes the layout gives it.
class PoolMutex {
public:
    PoolMutex() { new (room_) std::mutex(); }
    ~PoolMutex() { Get().~mutex(); }
    PoolMutex(const PoolMutex &) = delete;
    PoolMutex &operator=(const PoolMutex &) = delete;
    std::mutex &Get() { return *std::launder(reinterpret_cast<std::mutex *>(room_)); }

private:
    alignas(8) unsigned char room_[48];
};
static_assert(sizeof(std::mutex) <= 48 && alignof(std::mutex) <= 8, "a mutex fits its room");

// The fields of every pool, in their shared layout.
struct LocklessRingPoolFields {
    std::atomic<uint64_t> capacity_{0};
    std::atomic<void **> ringQueue_{nullptr};
    std::atomic<void **> recordQueue_{nullptr};
    std::atomic<int32_t *> status_{nullptr};
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
    sem_t allocSem_;  // objects ready in the ring
    sem_t freeSem_;   // objects out of the ring
    PoolMutex expandMutex_;
    PoolMutex initMutex_;
};
static_assert(sizeof(sem_t) == 32, "a semaphore fills its 32 bytes");
static_assert(offsetof(LocklessRingPoolFields, ringQueue_) == 8, "ring");
static_assert(offsetof(LocklessRingPoolFields, recordQueue_) == 16, "records");
static_assert(offsetof(LocklessRingPoolFields, status_) == 24, "states");
static_assert(offsetof(LocklessRingPoolFields, head_) == 32, "head");
static_assert(offsetof(LocklessRingPoolFields, tail_) == 40, "tail");
static_assert(offsetof(LocklessRingPoolFields, allocSem_) == 48, "allocation semaphore");
static_assert(offsetof(LocklessRingPoolFields, freeSem_) == 80, "return semaphore");
static_assert(offsetof(LocklessRingPoolFields, expandMutex_) == 112, "expansion mutex");
static_assert(offsetof(LocklessRingPoolFields, initMutex_) == 160, "init mutex");
static_assert(sizeof(LocklessRingPoolFields) == 208, "pool object");

// The shard of the calling thread: threads take shards in turn as they first ask.
inline uint32_t PoolShardOfThread() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % POOL_SHARD_NUM;
}

template <typename T>
class LocklessRingMemoryAllocate {
public:
    explicit LocklessRingMemoryAllocate(uint64_t capacity) {
        f_.capacity_.store(capacity, std::memory_order_relaxed);
        (void)sem_init(&f_.allocSem_, 0, 0);
        (void)sem_init(&f_.freeSem_, 0, 0);
    }
    ~LocklessRingMemoryAllocate() {
        ResourseClear();
        (void)sem_destroy(&f_.allocSem_);
        (void)sem_destroy(&f_.freeSem_);
    }
    LocklessRingMemoryAllocate(const LocklessRingMemoryAllocate &) = delete;
    LocklessRingMemoryAllocate &operator=(const LocklessRingMemoryAllocate &) = delete;

    // Builds `capacity` default objects once: 0 (also when already built), 1 for
    // capacity 0 or a semaphore that cannot be set up, 2 when an array or an object
    // cannot be made.  A failure leaves the pool not built and the counters unchanged.
    PelkResult Init() {
        std::lock_guard<std::mutex> lock(f_.initMutex_.Get());
        if (f_.recordQueue_.load(std::memory_order_acquire) != nullptr) {
            return PELK_OK;
        }
        const uint64_t n = f_.capacity_.load(std::memory_order_relaxed);
        if (n == 0) {
            PELK_POOL_ERROR("[LocklessRingMemoryAllocate]Capacity incorrect setting [%u]",
                            static_cast<uint32_t>(n));
            return PELK_E_BAD_PARAM;
        }
        Core *core = new (std::nothrow) Core();
        if (core == nullptr) {
            PELK_POOL_NULL_LINE("recordQueue_");
            return PELK_E_PTR;
        }
        Arrays arrays;
        PelkResult ret = MakeArrays(n, core, arrays);
        if (ret != PELK_OK) {
            delete core;
            return ret;
        }
        Block block;
        ret = MakeBlock(n, block);
        if (ret != PELK_OK) {
            FreeArrays(arrays);
            delete core;
            return ret;
        }
        for (uint64_t i = 0; i < n; ++i) {
            arrays.ring[i] = block.base + i;
            arrays.record[i] = block.base + i;
            arrays.status[i] = SLOT_FULL;
        }
        (void)sem_destroy(&f_.allocSem_);
        (void)sem_destroy(&f_.freeSem_);
        const int allocRet = n > static_cast<uint64_t>(SEM_VALUE_MAX)
                                 ? -1
                                 : sem_init(&f_.allocSem_, 0, static_cast<unsigned>(n));
        const int freeRet = sem_init(&f_.freeSem_, 0, 0);
        if (allocRet != 0 || freeRet != 0) {
            PELK_POOL_ERROR(
                "[LocklessRingMemoryAllocate] sem_init fail! allocRet[%u] freerRet[%u] ",
                static_cast<uint32_t>(allocRet), static_cast<uint32_t>(freeRet));
            (void)sem_init(&f_.allocSem_, 0, 0);
            DestroyBlock(block);
            FreeArrays(arrays);
            delete core;
            return PELK_E_BAD_PARAM;
        }
        core->blocks[0] = block;
        core->blockNum.store(1, std::memory_order_release);
        f_.tail_.fetch_add(n, std::memory_order_relaxed);
        Install(arrays);
        return PELK_OK;
    }

    // A free object; null only when the pool cannot be built or doubled, or when returns
    // in progress do not complete within POOL_ALLOC_WAIT_MS.
    T *Alloc() {
        Core *core = CoreOf();
        if (core == nullptr) {
            if (Init() != PELK_OK) {
                PELK_POOL_ERROR("Init fail.");
                return nullptr;
            }
            core = CoreOf();
        }
        PLAT_DEBUG("LocklessRingMemoryAllocate::Alloc Start!!!");
        T *obj = PopShard(core->shards[PoolShardOfThread()]);
        if (obj == nullptr) {
            obj = TakeFromRing(core);
            if (obj == nullptr) {
                return nullptr;
            }
        }
        std::atomic<uint8_t> *out = OutStateOf(core, obj);
        if (BUILT_ON_FIRST_USE && out->load(std::memory_order_acquire) == OBJ_UNBUILT) {
            new (obj) T();
        }
        out->store(OBJ_OUT, std::memory_order_release);
        return obj;
    }

    // Returns an object taken with Alloc.  An object that is not out or not the pool's is
    // refused ("Free limited!") and the pool stays as it was.
    void Free(T *obj) {
        Core *core = CoreOf();
        std::atomic<uint8_t> *out =
            (core == nullptr || obj == nullptr) ? nullptr : OutStateOf(core, obj);
        uint8_t expected = OBJ_OUT;
        if (out == nullptr ||
            !out->compare_exchange_strong(expected, OBJ_HOME, std::memory_order_acq_rel)) {
            PLAT_WARNING("[LocklessRingMemoryAllocate] Free limited!");
            return;
        }
        if (PushShard(core->shards[PoolShardOfThread()], obj)) {
            return;
        }
        ReturnToRing(obj);
    }

    // Destroys every object and the arrays; the pool may be built again.  Capacity and
    // counters keep their values.
    void ResourseClear() {
        std::lock_guard<std::mutex> lock(f_.initMutex_.Get());
        void **record = f_.recordQueue_.load(std::memory_order_acquire);
        if (record == nullptr) {
            return;
        }
        Core *core = HeaderOf(record)->core;
        const uint32_t blocks = core->blockNum.load(std::memory_order_acquire);
        for (uint32_t b = 0; b < blocks; ++b) {
            DestroyBlock(core->blocks[b]);
        }
        for (void **old : core->retired) {
            FreeRecord(old);
        }
        Arrays arrays{f_.ringQueue_.load(std::memory_order_relaxed), record,
                      f_.status_.load(std::memory_order_relaxed)};
        f_.ringQueue_.store(nullptr, std::memory_order_relaxed);
        f_.status_.store(nullptr, std::memory_order_relaxed);
        f_.recordQueue_.store(nullptr, std::memory_order_release);
        FreeArrays(arrays);
        delete core;
    }

    // Whether `obj` is one of the pool's objects and out.
    bool IsOut(const T *obj) const {
        Core *core = CoreOf();
        std::atomic<uint8_t> *out =
            (core == nullptr || obj == nullptr) ? nullptr : OutStateOf(core, obj);
        return out != nullptr && out->load(std::memory_order_acquire) == OBJ_OUT;
    }

    uint64_t Capacity() const { return f_.capacity_.load(std::memory_order_acquire); }
    bool IsBuilt() const { return f_.recordQueue_.load(std::memory_order_acquire) != nullptr; }
    // Objects home: ready in the ring or waiting in a cache.  A snapshot.
    uint64_t FreeCount() const {
        Core *core = CoreOf();
        if (core == nullptr) {
            return 0;
        }
        int ready = 0;
        (void)sem_getvalue(const_cast<sem_t *>(&f_.allocSem_), &ready);
        uint64_t n = ready > 0 ? static_cast<uint64_t>(ready) : 0;
        for (const Shard &s : core->shards) {
            n += s.n.load(std::memory_order_relaxed);
        }
        return n;
    }

private:
    enum SlotState : int32_t { SLOT_EMPTY = 0, SLOT_FILLING = 1, SLOT_FULL = 2, SLOT_TAKING = 3 };

    // Objects whose construction cannot fail are built when first handed out; others
    // when the block is made, so that a failing construction fails the build.
    static constexpr bool BUILT_ON_FIRST_USE = std::is_nothrow_default_constructible<T>::value;
    // An object's state: not built yet (its memory untouched), out, or home.
    enum ObjState : uint8_t { OBJ_UNBUILT = 0, OBJ_OUT = 1, OBJ_HOME = 2 };

    struct Block {
        T *base = nullptr;
        uint64_t count = 0;
        std::atomic<uint8_t> *outState = nullptr;  // an ObjState per object
    };
    struct alignas(64) Shard {
        std::atomic<uint32_t> busy{0};
        std::atomic<uint32_t> n{0};
        T *items[POOL_SHARD_SLOTS] = {};
    };
    struct Core {
        std::atomic<uint32_t> blockNum{0};
        Block blocks[POOL_MAX_BLOCKS];  // written before blockNum counts them
        Shard shards[POOL_SHARD_NUM];
        std::vector<void **> retired;  // replaced record arrays; guarded by expandMutex_
    };
    // In front of every record array: the side record, stable from Init to ResourseClear.
    struct alignas(16) RecordHeader {
        Core *core = nullptr;
    };
    struct Arrays {
        void **ring = nullptr;
        void **record = nullptr;
        int32_t *status = nullptr;
    };

    static RecordHeader *HeaderOf(void **record) {
        return reinterpret_cast<RecordHeader *>(record) - 1;
    }
    Core *CoreOf() const {
        void **record = f_.recordQueue_.load(std::memory_order_acquire);
        return record == nullptr ? nullptr : HeaderOf(record)->core;
    }

    static void FreeRecord(void **record) {
        ::operator delete(static_cast<void *>(HeaderOf(record)), std::nothrow);
    }
    static void FreeArrays(Arrays &a) {
        delete[] a.ring;
        delete[] a.status;
        if (a.record != nullptr) {
            FreeRecord(a.record);
        }
        a = Arrays{};
    }
    static PelkResult MakeArrays(uint64_t n, Core *core, Arrays &a) {
        a.ring = new (std::nothrow) void *[n]();
        void *room = ::operator new(sizeof(RecordHeader) + n * sizeof(void *), std::nothrow);
        if (room != nullptr) {
            auto *header = new (room) RecordHeader();
            header->core = core;
            a.record = reinterpret_cast<void **>(header + 1);
        }
        a.status = new (std::nothrow) int32_t[n]();
        const char *missing = a.ring == nullptr     ? "ringQueue_"
                              : a.record == nullptr ? "recordQueue_"
                              : a.status == nullptr ? "status_"
                                                    : nullptr;
        if (missing != nullptr) {
            PELK_POOL_NULL_LINE(missing);
            FreeArrays(a);
            return PELK_E_PTR;
        }
        return PELK_OK;
    }
    // Room for n objects in one block.
    static PelkResult MakeBlock(uint64_t n, Block &block) {
        block.base = static_cast<T *>(
            ::operator new(n * sizeof(T), std::align_val_t(alignof(T)), std::nothrow));
        block.outState = new (std::nothrow) std::atomic<uint8_t>[n]();
        if (block.base == nullptr || block.outState == nullptr) {
            PELK_POOL_NULL_LINE("ringQueue_[0]");
            DestroyBlock(block);
            return PELK_E_PTR;
        }
        if constexpr (BUILT_ON_FIRST_USE) {
            // Built in Alloc, the first time each is handed out: a large pool that is
            // never used costs no memory beyond its arrays.
            block.count = n;
            return PELK_OK;
        }
        for (uint64_t i = 0; i < n; ++i) {
            try {
                new (block.base + i) T();
                block.outState[i].store(OBJ_HOME, std::memory_order_relaxed);
            } catch (...) {
                PELK_POOL_ERROR(
                    "[%s]errNo[0x%016llx]ptr [ringQueue_[%llu]] is nullptr, return PELK_E_PTR",
                    "LocklessRingMemoryAllocate", PelkLibErrNo(PELK_E_PTR),
                    static_cast<unsigned long long>(i));
                block.count = i;
                DestroyBlock(block);
                return PELK_E_PTR;
            }
        }
        block.count = n;
        return PELK_OK;
    }
    static void DestroyBlock(Block &block) {
        for (uint64_t i = 0; i < block.count; ++i) {
            if (block.outState[i].load(std::memory_order_acquire) != OBJ_UNBUILT) {
                block.base[i].~T();
            }
        }
        if (block.base != nullptr) {
            ::operator delete(static_cast<void *>(block.base), std::align_val_t(alignof(T)),
                              std::nothrow);
        }
        delete[] block.outState;
        block = Block{};
    }

    void Install(const Arrays &a) {
        f_.ringQueue_.store(a.ring, std::memory_order_relaxed);
        f_.status_.store(a.status, std::memory_order_relaxed);
        f_.recordQueue_.store(a.record, std::memory_order_release);
    }

    // The out-state of `obj`, or null when the pool did not build it.
    static std::atomic<uint8_t> *OutStateOf(Core *core, const T *obj) {
        const uintptr_t p = reinterpret_cast<uintptr_t>(obj);
        const uint32_t blocks = core->blockNum.load(std::memory_order_acquire);
        for (uint32_t b = 0; b < blocks; ++b) {
            const Block &block = core->blocks[b];
            const uintptr_t base = reinterpret_cast<uintptr_t>(block.base);
            if (p >= base && p < base + block.count * sizeof(T)) {
                return (p - base) % sizeof(T) == 0 ? &block.outState[(p - base) / sizeof(T)]
                                                   : nullptr;
            }
        }
        return nullptr;
    }

    static bool LockShard(Shard &s) { return s.busy.exchange(1, std::memory_order_acquire) == 0; }
    static void UnlockShard(Shard &s) { s.busy.store(0, std::memory_order_release); }
    static T *PopShard(Shard &s) {
        if (s.n.load(std::memory_order_relaxed) == 0 || !LockShard(s)) {
            return nullptr;
        }
        T *obj = nullptr;
        const uint32_t n = s.n.load(std::memory_order_relaxed);
        if (n > 0) {
            obj = s.items[n - 1];
            s.n.store(n - 1, std::memory_order_relaxed);
        }
        UnlockShard(s);
        return obj;
    }
    static bool PushShard(Shard &s, T *obj) {
        if (s.n.load(std::memory_order_relaxed) >= POOL_SHARD_SLOTS || !LockShard(s)) {
            return false;
        }
        const uint32_t n = s.n.load(std::memory_order_relaxed);
        const bool pushed = n < POOL_SHARD_SLOTS;
        if (pushed) {
            s.items[n] = obj;
            s.n.store(n + 1, std::memory_order_relaxed);
        }
        UnlockShard(s);
        return pushed;
    }
    static T *StealShard(Core *core) {
        for (Shard &s : core->shards) {
            if (T *obj = PopShard(s)) {
                return obj;
            }
        }
        return nullptr;
    }

    // Takes every token of the return semaphore: true when every object was out and no
    // return had begun (the tokens are then held), else the tokens go back.
    bool TakeAllReturns(uint64_t n) {
        int value = 0;
        if (sem_getvalue(&f_.freeSem_, &value) != 0 || static_cast<uint64_t>(value) != n) {
            return false;
        }
        uint64_t taken = 0;
        while (taken < n && sem_trywait(&f_.freeSem_) == 0) {
            ++taken;
        }
        if (taken == n) {
            return true;
        }
        while (taken-- > 0) {
            (void)sem_post(&f_.freeSem_);
        }
        return false;
    }

    static void Pause(uint32_t &spins) {
        if (++spins % 64 == 0) {
            (void)sched_yield();
        }
    }

    // Advances `counter` until the slot it names moves from state `from` to `to`; a slot
    // another thread holds is passed by ("Alloc fail!" / "Free fail!").  The caller
    // holds a semaphore token, so such a slot exists.
    uint64_t ClaimSlot(std::atomic<uint64_t> &counter, int32_t *status, int32_t from, int32_t to,
                       const char *what) {
        const uint64_t cap = f_.capacity_.load(std::memory_order_acquire);
        for (;;) {
            const uint64_t slot = counter.fetch_add(1, std::memory_order_relaxed) % cap;
            int32_t expected = from;
            if (__atomic_compare_exchange_n(&status[slot], &expected, to, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
                return slot;
            }
            PLAT_WARNING("[LocklessRingMemoryAllocate] %s fail!", what);
        }
    }

    T *TakeFromRing(Core *core) {
        const auto start = std::chrono::steady_clock::now();
        uint32_t spins = 0;
        while (sem_trywait(&f_.allocSem_) != 0) {
            if (T *obj = StealShard(core)) {
                return obj;
            }
            PLAT_INFO("Alloc limited! head_[%u] tail_[%u]",
                      static_cast<uint32_t>(f_.head_.load(std::memory_order_relaxed)),
                      static_cast<uint32_t>(f_.tail_.load(std::memory_order_relaxed)));
            {
                std::lock_guard<std::mutex> lock(f_.expandMutex_.Get());
                const uint64_t n = f_.capacity_.load(std::memory_order_acquire);
                if (TakeAllReturns(n)) {
                    if (CapacityExpansion(core, n) != PELK_OK) {
                        return nullptr;
                    }
                    continue;
                }
            }
            Pause(spins);
            if (std::chrono::steady_clock::now() - start >
                std::chrono::milliseconds(POOL_ALLOC_WAIT_MS)) {
                PELK_POOL_ERROR(
                    "[LocklessRingMemoryAllocate]Alloc gave up: returns in progress did not "
                    "complete, head_[%llu] tail_[%llu]",
                    static_cast<unsigned long long>(f_.head_.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(f_.tail_.load(std::memory_order_relaxed)));
                return nullptr;
            }
        }
        void **ring = f_.ringQueue_.load(std::memory_order_acquire);
        int32_t *status = f_.status_.load(std::memory_order_acquire);
        const uint64_t slot = ClaimSlot(f_.head_, status, SLOT_FULL, SLOT_TAKING, "Alloc");
        T *obj = static_cast<T *>(ring[slot]);
        ring[slot] = nullptr;
        __atomic_store_n(&status[slot], SLOT_EMPTY, __ATOMIC_RELEASE);
        (void)sem_post(&f_.freeSem_);
        return obj;
    }

    void ReturnToRing(T *obj) {
        uint32_t spins = 0;
        // A token exists for every object out; only an expansion holds them for a moment.
        while (sem_trywait(&f_.freeSem_) != 0) {
            Pause(spins);
        }
        void **ring = f_.ringQueue_.load(std::memory_order_acquire);
        int32_t *status = f_.status_.load(std::memory_order_acquire);
        const uint64_t slot = ClaimSlot(f_.tail_, status, SLOT_EMPTY, SLOT_FILLING, "Free");
        ring[slot] = obj;
        __atomic_store_n(&status[slot], SLOT_FULL, __ATOMIC_RELEASE);
        (void)sem_post(&f_.allocSem_);
    }

    // Doubles the pool (n to 2n).  Runs under the expansion mutex holding all n tokens of
    // the return semaphore: every object is out, no take or return is in flight, so every
    // slot is empty.  The n objects out return into slots 0..n-1, the next takes find the
    // n new objects in slots n..2n-1.  On failure (3) nothing changes and the tokens go
    // back.
    PelkResult CapacityExpansion(Core *core, uint64_t n) {
        Arrays arrays;
        Block block;
        const uint32_t blocks = core->blockNum.load(std::memory_order_relaxed);
        PelkResult ret = blocks < POOL_MAX_BLOCKS ? MakeArrays(2 * n, core, arrays) : PELK_E_PTR;
        if (ret == PELK_OK) {
            ret = MakeBlock(n, block);
        }
        if (ret != PELK_OK) {
            FreeArrays(arrays);
            for (uint64_t i = 0; i < n; ++i) {
                (void)sem_post(&f_.freeSem_);
            }
            PELK_POOL_ERROR("[LocklessRingMemoryAllocate]CapacityExpansion from [%llu] failed",
                            static_cast<unsigned long long>(n));
            return PELK_E_NO_MEMORY;
        }
        void **oldRecord = f_.recordQueue_.load(std::memory_order_relaxed);
        Arrays old{f_.ringQueue_.load(std::memory_order_relaxed), nullptr,
                   f_.status_.load(std::memory_order_relaxed)};
        for (uint64_t i = 0; i < n; ++i) {
            arrays.record[i] = oldRecord[i];
            arrays.status[i] = SLOT_EMPTY;
            arrays.record[n + i] = block.base + i;
            arrays.ring[n + i] = block.base + i;
            arrays.status[n + i] = SLOT_FULL;
        }
        core->blocks[blocks] = block;
        core->blockNum.store(blocks + 1, std::memory_order_release);
        core->retired.push_back(oldRecord);  // a reader may still be on its header
        Install(arrays);
        FreeArrays(old);
        f_.head_.store(n, std::memory_order_relaxed);
        f_.tail_.store(2 * n, std::memory_order_relaxed);
        f_.capacity_.store(2 * n, std::memory_order_release);
        for (uint64_t i = 0; i < n; ++i) {
            (void)sem_post(&f_.freeSem_);
            (void)sem_post(&f_.allocSem_);
        }
        return PELK_OK;
    }

    LocklessRingPoolFields f_;
};

static_assert(sizeof(LocklessRingMemoryAllocate<RecvWrInfo>) == 208, "pool object");

}  // namespace pelk

#endif
