// The staging areas and peer mappings of one communicator (coll_stage.h).
#include <cstddef>
#include <mutex>
#include <utility>

#include "coll_stage.h"
#include "runtime/orla_arena.h"

namespace pelk {
namespace coll {

StagePool::~StagePool() {
    for (auto &sized : idle_) {
        for (Idle &idle : sized.second) {
            (void)orla_arena::ArenaShareFree(idle.block);
        }
    }
    for (auto &m : maps_) {
        orla_arena::ArenaUnmap(m.second);
    }
}

void *StagePool::TakeBlock(const StageShape &shape, uint64_t &gen) {
    void *block = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = idle_.find(shape.total);
        if (it != idle_.end()) {
            // The last operation of an area's tag may end at its writer before its
            // readers copied the last chunks: such a block stays idle until they did (a
            // reader that died leaves it there until the pool ends).
            auto &blocks = it->second;
            for (size_t i = blocks.size(); i-- > 0 && block == nullptr;) {
                StageMem m;
                m.shape = shape;
                m.base = static_cast<char *>(blocks[i].block);
                bool drained = true;
                for (uint32_t r : blocks[i].readers) {
                    drained = drained && (r >= shape.ranks ||
                                          (m.Counter(r).released.load(std::memory_order_acquire) >=
                                               blocks[i].published &&
                                           m.Counter(r).linesDone.load(std::memory_order_acquire) >=
                                               blocks[i].linesPublished));
                }
                if (drained) {
                    block = blocks[i].block;
                    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }
    if (block == nullptr) {
        block = orla_arena::ArenaShareAlloc(shape.total);  // zeroed
        if (block == nullptr) {
            return nullptr;
        }
    }
    StageMem m;
    m.shape = shape;
    m.base = static_cast<char *>(block);
    StageHeader *h = m.Header();
    // No reader of the new tag looks at the area before the offer; a reader of the old
    // tag that still does meets another generation and gives up.
    gen = h->gen.load(std::memory_order_relaxed) + 1;
    h->gen.store(gen, std::memory_order_relaxed);
    for (uint32_t r = 0; r < shape.ranks; ++r) {
        m.Counter(r).released.store(0, std::memory_order_relaxed);
        m.Counter(r).linesDone.store(0, std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < shape.slots; ++i) {
        m.Slot(i).stamp.store(0, std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < shape.lines; ++i) {
        m.Line(i).stamp.store(0, std::memory_order_relaxed);
    }
    h->slotBytes.store(shape.slotBytes, std::memory_order_relaxed);
    h->slots.store(shape.slots, std::memory_order_relaxed);
    h->ranks.store(shape.ranks, std::memory_order_relaxed);
    h->lines.store(shape.lines, std::memory_order_relaxed);
    h->closed.store(0, std::memory_order_relaxed);
    h->doneSeq.store(0, std::memory_order_relaxed);
    h->magic.store(STAGE_AREA_MAGIC, std::memory_order_release);
    return block;
}

void StagePool::GiveBack(void *block, const StageShape &shape, uint64_t published,
                         uint64_t linesPublished, std::vector<uint32_t> readers) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[shape.total].push_back(Idle{block, published, linesPublished, std::move(readers)});
}

void StagePool::NoteRank(uint32_t rank, pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    rankPid_[rank] = pid;
}

bool StagePool::MapsRank(uint32_t rank) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rankPid_.find(rank);
    return it != rankPid_.end() && maps_.count(it->second) != 0;
}

orla_arena::PeerArena *StagePool::Mapped(pid_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(owner);
    return it == maps_.end() ? nullptr : it->second;
}

PelkResult StagePool::Map(pid_t owner, uint32_t timeoutMs, orla_arena::PeerArena *&out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = maps_.find(owner);
        if (it != maps_.end()) {
            out = it->second;
            return PELK_OK;
        }
    }
    // Mapped outside the lock (the handshake waits for the owner); of two threads that
    // map at once, the first to come back keeps its mapping.
    orla_arena::PeerArena *arena = nullptr;
    const PelkResult ret = orla_arena::ArenaMap(owner, timeoutMs, &arena);
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(owner);
    if (it != maps_.end()) {
        orla_arena::ArenaUnmap(arena);
        out = it->second;
        return PELK_OK;
    }
    maps_[owner] = arena;
    out = arena;
    return PELK_OK;
}

}  // namespace coll
}  // namespace pelk
