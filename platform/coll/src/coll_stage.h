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
// A message small enough for one line slot goes through a second ring of the area, of
// line slots: the words that publish the message hold its bytes too, so a reader takes a
// small broadcast out of the cache lines it polls, and a writer runs up to a ring of line
// slots ahead.  Line slots are numbered, published and released like chunk slots (the
// released counter of a reader holds both counts, in one line).  A writer whose operation
// ends with the publishing marks the line so, and its readers do not wait for doneSeq.
//
// A reader that waited in vain for a while sleeps on the area's wake word (a futex in
// the shared memory); a writer that publishes while some reader went to sleep since the
// last wake bumps the word and wakes them all, once (a reader that is woken but not yet
// running costs the writer no further calls).  The sleeper reads the word, announces
// itself (`wanted`) and looks at the area a last time; the writer takes the announcement
// after its stores, both with sequentially consistent operations, so one of them always
// sees the other, and a wake that took the announcement before the sleep began has moved
// the word on (the sleep ends at once): no wake-up is lost.  A sleep lasts a millisecond
// at most (`stageSleepUs`), so a break, a peer's abort and the time-out end it.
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
#include <cstddef>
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

// Shape limits of the staging and the gather areas: the page their sizes and offsets
// round to, the most slots of a ring, the largest slot, the most ranks, and the shortest
// chunk worth a slot of its own.
constexpr uint64_t PAGE = 4096;
constexpr uint32_t MAX_SLOTS = 64;
constexpr uint64_t MAX_SLOT_BYTES = 16ULL << 20;
constexpr uint32_t MAX_RANKS = 4096;
constexpr uint64_t MIN_CHUNK = 16ULL << 10;

// `v` rounded up to a multiple of `to`.
inline uint64_t RoundUp(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

constexpr uint32_t STAGE_MAGIC = 0x4754534bU;                 // "KSTG"
constexpr uint64_t STAGE_AREA_MAGIC = 0x3130656761747350ULL;  // "Pstage01": an area's header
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
    std::atomic<uint32_t> lines;    // line slots
    // In a line of their own: written by sleeping readers, read by the writer.
    alignas(64) std::atomic<uint32_t> wake;  // the futex word the readers sleep on
    std::atomic<uint32_t> wanted;            // 1: some reader went to sleep since the last wake
};
struct alignas(64) StageCounter {
    std::atomic<uint64_t> released;   // chunks this reader is done with
    std::atomic<uint64_t> linesDone;  // line slots this reader is done with
};
// A line slot: the publishing words, then the bytes of a message of up to BYTES.
constexpr uint64_t STAGE_LINE_SIZE = 256;
struct alignas(64) StageLine {
    std::atomic<uint64_t> stamp;  // l + 1 once message l is in the line slot
    std::atomic<uint64_t> gen;
    std::atomic<uint64_t> seq;
    std::atomic<uint32_t> len;
    std::atomic<uint32_t> ended;  // 1: the writer's operation ended well with this message
    static constexpr uint64_t HEAD = 32;
    static constexpr uint64_t BYTES = STAGE_LINE_SIZE - HEAD;
    char data[BYTES];
};
static_assert(sizeof(StageLine) == STAGE_LINE_SIZE, "a line slot is four cache lines");
static_assert(offsetof(StageLine, data) == StageLine::HEAD, "the bytes follow the words");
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
    uint32_t lines = 0;
    uint64_t countersAt = 0;
    uint64_t slotsAt = 0;
    uint64_t linesAt = 0;
    uint64_t dataAt = 0;
    uint64_t total = 0;
    // False when the values lie outside what an area may be.
    bool Make(uint32_t ranksIn, uint32_t slotsIn, uint64_t slotBytesIn, uint32_t linesIn);
    // Whether a broadcast of `bytes` goes through the line slots.
    bool InLine(uint64_t bytes) const { return lines != 0 && bytes <= StageLine::BYTES; }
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
    StageLine &Line(uint64_t l) const {
        return reinterpret_cast<StageLine *>(base + shape.linesAt)[l % shape.lines];
    }
};

// Wakes the readers asleep on the area's wake word, if one went to sleep since the last
// wake: call after the stores that publish something (seq_cst, as the sleepers'
// announcement is).
void StageWakeReaders(StageHeader &h);
// Sleeps on the area's wake word while it still reads `seen`, for `maxUs` at most (the
// reader read `seen`, then set `wanted` and looked at the area a last time).
void StageSleep(StageHeader &h, uint32_t seen, int64_t maxUs);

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
    uint64_t linesPublished = 0;   // line slots published since the tag took the area
    uint64_t linesDoneMin = 0;     // every staged reader is done with this many, at least
    void EndGrants();
};

// A writer's area as one of its readers sees it.  Owned by the tag's resources.
struct StageView {
    std::shared_ptr<StagePool> pool;  // holds the mapping `mem` lies in
    StageMem mem;
    uint64_t gen = 0;
    bool linked = false;  // the writer sends the bytes over the link
    uint64_t consumed = 0;
    uint64_t linesConsumed = 0;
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
    void GiveBack(void *block, const StageShape &shape, uint64_t published, uint64_t linesPublished,
                  std::vector<uint32_t> readers);
    // The process of a communicator rank, as its offer named it; and whether this process
    // maps that process's arena already.
    void NoteRank(uint32_t rank, pid_t pid);
    bool MapsRank(uint32_t rank);
    // `owner`'s arena, mapped on first use (bounded by `timeoutMs`).
    PelkResult Map(pid_t owner, uint32_t timeoutMs, orla_arena::PeerArena *&out);
    // `owner`'s arena when this pool maps it already (null otherwise).
    orla_arena::PeerArena *Mapped(pid_t owner);

private:
    std::mutex mutex_;
    struct Idle {
        void *block = nullptr;
        uint64_t published = 0;
        uint64_t linesPublished = 0;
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
    // `endsWithFeed`: nothing of the writer's operation can fail once its last byte is
    // published (readers of a line slot then need not wait for Finish).
    PelkResult Start(CollOp &op, const void *buf, uint64_t bytes,
                     const std::vector<uint32_t> &readers, bool endsWithFeed);
    // Publishes what the first `avail` bytes of the buffer and the free slots allow.
    // `done` once every chunk was published (and the link carried the bytes to the
    // readers that do not map the area).
    PelkResult Advance(CollOp &op, uint64_t avail, bool &done, bool &progress);
    // Publishes the first `bytes` of the buffer, pausing while no slot is free.
    PelkResult FeedAll(CollOp &op, uint64_t bytes);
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
    bool inLine_ = false;  // the message goes through a line slot
    bool ended_ = false;   // ... marked as the end of the writer's operation
    uint32_t polls_ = 0;   // waits for a free slot
    // Publishes the message in a line slot once one is free.
    PelkResult AdvanceLine(CollOp &op, uint64_t avail, bool &progress);
};

// A writer whose operation is the one message: publishes `bytes` of `buf` for `readers`
// and returns once it is out (a message of a line slot: once it is in the slot).
PelkResult StagePublish(CollOp &op, const void *buf, uint64_t bytes,
                        const std::vector<uint32_t> &readers);

// Whether StagePublish of `count` messages of a line slot would go out now, without
// waiting for a reader to be done with an earlier one (false before the tag's first
// staged operation of this writer, which makes the area with its readers).
bool StageLineFree(TagRes &res, uint32_t count = 1);

// One staged broadcast's reader side: copies every chunk out of `writer`'s area into
// `buf` (or receives it over the link).  Blocks until done, failed or broken off.  A
// message of a line slot is polled for `lineSpinUs` at least before the wait sleeps.
PelkResult StageRead(CollOp &op, void *buf, uint64_t bytes, uint32_t writer,
                     uint32_t lineSpinUs = 0);
// The next message of a line slot of `writer`'s area, of exactly `bytes`, if it is there
// now (`got`), into `buf`, with the operation number it was published under (`seq`);
// waits for nothing.  `got` stays false while this rank has no mapping of the area (it
// is made by the tag's first staged operation, or the writer uses the link), and for a
// message whose writer's operation did not end with it.
PelkResult StageTakeLine(CollOp &op, void *buf, uint64_t bytes, uint32_t writer, uint64_t &seq,
                         bool &got);

}  // namespace coll
}  // namespace pelk

#endif
