// Staging areas of the broadcasts inside one server.
//
// The rank that has the data on a server (the root, or the rank that receives it for its
// server) copies it chunk by chunk into a staging area of its own shared arena; the
// server's other ranks map that area once per tag and copy every chunk out as soon as it
// is published, in parallel.  Every byte is copied once by the writer and once by each
// reader, and no link carries it.
//
// An area is a ring of slots.  Chunk g (counted from the area's making) goes into slot
// g % slots; the writer publishes it by the slot's stamp (g + 1) and reuses the slot only
// once every reader's released counter passed g.  Each reader writes only its own
// counter; the writer writes everything else.  The writer's operation ends once its last
// chunk is published (the readers no longer need its buffer): a writer runs at most a
// ring of chunks ahead of its slowest reader.  A reader checks every chunk it takes
// against what it expects (operation, offset, length, total) and the stamp again after
// its copy, so a writer that went away, or that moves another size, fails the operation
// instead of corrupting the reader's buffer.  A reader ends its operation once the writer
// ended its own well (doneSeq), so that a broadcast that failed at the writer (a rank
// further along the chain died) fails at its readers too.
//
// The first broadcast of a tag from a writer gives the tag an area: every reader sends
// HELLO (its process id, and whether it maps the writer's arena already), the writer
// grants the processes that do not its arena and answers OFFER (where the area is, its
// shape and generation, or "use the link"), the reader maps and checks it and answers
// MAPPED (or "send it over the link").  Grants end once every reader answered.
//
// Areas and mappings belong to the communicator's pool: a released tag's area goes back
// to the pool (its next tag starts a new generation of it, which readers of the old one
// cannot mistake for theirs), and a peer's arena is mapped once per communicator, so a
// tag prepared before every run costs a few words, not a mapping.  The pool frees its
// areas and unmaps the arenas when the communicator ends.
#ifndef PELK_PLATFORM_COLL_SRC_COLL_STAGE_H
#define PELK_PLATFORM_COLL_SRC_COLL_STAGE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pelk/pelk_result.h"

namespace orla_arena {
struct PeerArena;
}

namespace pelk {
namespace coll {

class CollOp;
struct TagRes;

constexpr uint32_t STAGE_MAGIC = 0x4754534bU;  // "KSTG"
enum StageKind : uint32_t {
    STAGE_HELLO = 1,   // reader -> writer: "map your area for process pid"
    STAGE_OFFER = 2,   // writer -> reader: "the area is at pid/addr, bytes long" (or status 1)
    STAGE_MAPPED = 3,  // reader -> writer: "mapped" (status 0) or "send it instead" (1)
};
constexpr uint32_t STAGE_MAPPED_OK = 0;
constexpr uint32_t STAGE_USE_LINK = 1;

struct StageWord {
    uint32_t magic = 0;
    uint32_t kind = 0;
    uint64_t seq = 0;
    uint64_t pid = 0;
    uint64_t addr = 0;
    uint64_t bytes = 0;  // the whole area
    uint64_t slotBytes = 0;
    uint32_t slots = 0;
    uint32_t status = 0;  // OFFER, MAPPED: STAGE_MAPPED_OK or STAGE_USE_LINK
    uint64_t gen = 0;     // OFFER: the area's generation; HELLO: 1 when already mapped
};

// The shared layout (every field an atomic: two processes use it at once).
struct alignas(64) StageHeader {
    std::atomic<uint64_t> magic;
    std::atomic<uint64_t> slotBytes;
    std::atomic<uint32_t> slots;
    std::atomic<uint32_t> ranks;
    std::atomic<uint64_t> closed;   // set by the writer when its tag lets the area go
    std::atomic<uint64_t> doneSeq;  // the last operation the writer ended well
    std::atomic<uint64_t> gen;      // bumped whenever the area goes to another tag
};
struct alignas(64) StageCounter {
    std::atomic<uint64_t> released;  // chunks this reader is done with
};
struct alignas(64) StageSlot {
    std::atomic<uint64_t> stamp;  // g + 1 once chunk g is in the slot
    std::atomic<uint64_t> gen;    // the area's generation when the chunk was written
    std::atomic<uint64_t> seq;    // the operation of the chunk
    std::atomic<uint64_t> total;  // bytes of the operation
    std::atomic<uint64_t> offset;
    std::atomic<uint64_t> len;
};

// Where the parts of an area lie.
struct StageShape {
    uint32_t ranks = 0;
    uint32_t slots = 0;
    uint64_t slotBytes = 0;
    uint64_t countersAt = 0;
    uint64_t slotsAt = 0;
    uint64_t dataAt = 0;
    uint64_t total = 0;
    // False when the values lie outside what an area may be.
    bool Make(uint32_t ranksIn, uint32_t slotsIn, uint64_t slotBytesIn);
};

// A view of an area (the writer's own memory, or a reader's mapping of it).
struct StageMem {
    StageShape shape;
    char *base = nullptr;
    StageHeader *Header() const { return reinterpret_cast<StageHeader *>(base); }
    StageCounter &Counter(uint32_t r) const {
        return reinterpret_cast<StageCounter *>(base + shape.countersAt)[r];
    }
    StageSlot &Slot(uint64_t g) const {
        return reinterpret_cast<StageSlot *>(base + shape.slotsAt)[g % shape.slots];
    }
    char *Data(uint64_t g) const {
        return base + shape.dataAt + (g % shape.slots) * shape.slotBytes;
    }
};

class StagePool;

// This rank's area as the writer of a tag.  Owned by the tag's resources; goes back to
// its pool when they let it go.
struct StageArea {
    StageArea() = default;
    ~StageArea();
    StageArea(const StageArea &) = delete;
    StageArea &operator=(const StageArea &) = delete;

    std::shared_ptr<StagePool> pool;
    void *block = nullptr;  // the arena allocation; null: every reader uses the link
    StageMem mem;
    uint64_t gen = 0;
    std::vector<uint32_t> staged;  // readers that copy out of the area
    std::vector<uint32_t> linked;  // readers the link carries the bytes to
    std::vector<pid_t> grants;     // grants still open
    uint64_t published = 0;        // chunks published since the tag took the area
    uint64_t releasedMin = 0;      // every staged reader released this many chunks, at least
    void EndGrants();
};

// A writer's area as one of its readers sees it.  Owned by the tag's resources.
struct StageView {
    std::shared_ptr<StagePool> pool;  // holds the mapping `mem` lies in
    StageMem mem;
    uint64_t gen = 0;
    bool linked = false;  // the writer sends the bytes over the link
    uint64_t consumed = 0;
};

// The areas and mappings of one communicator.  Any thread may call; one mutex guards it.
class StagePool {
public:
    StagePool() = default;
    ~StagePool();
    StagePool(const StagePool &) = delete;
    StagePool &operator=(const StagePool &) = delete;

    // An idle block of `shape` (reset, its generation bumped), or a new one; null when
    // the arena cannot hold one.  A block whose readers are still copying out of it is
    // not taken.
    void *TakeBlock(const StageShape &shape, uint64_t &gen);
    // `block` is idle once each of `readers` released its first `published` chunks.
    void GiveBack(void *block, const StageShape &shape, uint64_t published,
                  std::vector<uint32_t> readers);
    // The process of a communicator rank, as its offer named it; and whether this process
    // maps that process's arena already.
    void NoteRank(uint32_t rank, pid_t pid);
    bool MapsRank(uint32_t rank);
    // `owner`'s arena, mapped on first use (bounded by `timeoutMs`).
    PelkResult Map(pid_t owner, uint32_t timeoutMs, orla_arena::PeerArena *&out);

private:
    std::mutex mutex_;
    struct Idle {
        void *block = nullptr;
        uint64_t published = 0;
        std::vector<uint32_t> readers;
    };
    std::map<uint64_t, std::vector<Idle>> idle_;     // guarded by mutex_; by total size
    std::map<pid_t, orla_arena::PeerArena *> maps_;  // guarded by mutex_
    std::map<uint32_t, pid_t> rankPid_;              // guarded by mutex_
};

// Chunk size of a staged operation of `bytes` through an area of `shape`.
uint64_t StageChunk(const StageShape &shape, uint64_t bytes);

// One staged broadcast's writer side: feed it bytes as they become available.
// The address here of an area of `total` bytes a peer offered: in this process's own arena
// when the offer is this process's, else in the offering process's arena, mapped through
// `pool` (once per process) and range-checked.  `what` names the area's kind in logs.
PelkResult ResolveOfferedArea(CollOp &op, const StageWord &offer, uint64_t total, StagePool &pool,
                              const char *what, void *&local);

// Whether an area's header is of its kind (`magic`) and says what its offer does.
template <typename Header, typename Shape>
bool HeaderMatchesOffer(const Header &h, uint64_t magic, const Shape &shape, uint64_t gen) {
    return h.magic.load(std::memory_order_acquire) == magic &&
           h.slots.load(std::memory_order_relaxed) == shape.slots &&
           h.slotBytes.load(std::memory_order_relaxed) == shape.slotBytes &&
           h.ranks.load(std::memory_order_relaxed) == shape.ranks &&
           h.gen.load(std::memory_order_relaxed) == gen;
}

class StageWriter {
public:
    // `readers`: the ranks of the writer's server that take part.  Makes the area on the
    // tag's first staged operation of this writer (blocking on the readers' answers).
    PelkResult Start(CollOp &op, const void *buf, uint64_t bytes,
                     const std::vector<uint32_t> &readers);
    // Publishes what the first `avail` bytes of the buffer and the free slots allow.
    // `done` once every chunk was published (and the link carried the bytes to the
    // readers that do not map the area).
    PelkResult Advance(CollOp &op, uint64_t avail, bool &done, bool &progress);
    // After the writer's whole operation ended well: lets the readers end theirs.
    void Finish(const CollOp &op);

private:
    StageArea *area_ = nullptr;
    const char *buf_ = nullptr;
    uint64_t bytes_ = 0;
    uint64_t chunk_ = 1;
    uint64_t chunks_ = 0;
    uint64_t first_ = 0;
    uint64_t next_ = 0;
    bool linkPosted_ = false;
    uint32_t polls_ = 0;  // waits for a free slot
};

// One staged broadcast's reader side: copies every chunk out of `writer`'s area into
// `buf` (or receives it over the link).  Blocks until done, failed or broken off.
PelkResult StageRead(CollOp &op, void *buf, uint64_t bytes, uint32_t writer);

}  // namespace coll
}  // namespace pelk

#endif
