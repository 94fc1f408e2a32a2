// Gather areas: the gathers inside one server.
//
// The root of a gather owns, per tag, an area in its shared arena with a ring of slots
// for every rank of the communicator.  The root's server's other ranks map that area once
// per tag and copy their blocks into their own ring chunk by chunk, all at once; the root
// copies every chunk it finds published straight into its output and hands the slot back.
// No link carries the bytes, and a sender that finds a free slot never waits for the
// root: it returns once its last chunk is published.
//
// Chunk g of rank r (counted from the area's making) goes into r's slot g % slots; the
// sender publishes it by the slot's stamp (g + 1) and reuses the slot only once the
// root's released counter of r passed g.  A sender writes only its own slots; the root
// writes only the counters and the header.  The root checks every chunk it takes against
// what it expects (operation, offset, length, total) and the stamp again after its copy,
// so a sender that moves another size, or that went away, fails the operation instead
// of corrupting the output.  A sender stops waiting for a slot once the root released
// the area (closed, or a new generation of it).
//
// The first gather of a tag to a root goes over the links and gives the tag the area;
// the second brings the handshake: every sender of the root's server sends HELLO (its
// process id, and whether it maps the root's arena already), the root grants the
// processes that do not its arena and answers OFFER (where the area is, its shape and
// generation, or "use the link"), the sender maps and checks it and answers MAPPED (or
// "send it over the link"), and the root ends its grant.  The root answers each sender
// as its HELLO comes.  So a sender waits for nobody in its first gather of a tag (a
// small block goes at once, as over the links), and for the root only in its second.
//
// Areas go back to the communicator's gather pool when their tag is released (the next
// tag to take one starts a new generation of it); peers' arenas are mapped through the
// communicator's staging pool, once per communicator and peer.
#ifndef PELK_PLATFORM_COLL_SRC_COLL_GATHER_AREA_H
#define PELK_PLATFORM_COLL_SRC_COLL_GATHER_AREA_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {
namespace coll {

class CollOp;
class StagePool;

constexpr uint32_t GATHER_MAGIC = 0x5254474bU;  // "KGTR"
enum GatherKind : uint32_t {
    GATHER_HELLO = 1,   // sender -> root: "give process pid your area"
    GATHER_OFFER = 2,   // root -> sender: "the area is at pid/addr, bytes long" (or status 1)
    GATHER_MAPPED = 3,  // sender -> root: "mapped" (status 0) or "send it instead" (1)
};

// The shared layout (every field an atomic: two processes use it at once).
struct alignas(64) GatherHeader {
    std::atomic<uint64_t> magic;
    std::atomic<uint64_t> slotBytes;
    std::atomic<uint32_t> slots;
    std::atomic<uint32_t> ranks;
    std::atomic<uint64_t> closed;  // set by the root when its tag lets the area go
    std::atomic<uint64_t> gen;     // bumped whenever the area goes to another tag
};
struct alignas(64) GatherCounter {
    std::atomic<uint64_t> released;  // chunks of the rank the root is done with
};
struct alignas(64) GatherSlot {
    std::atomic<uint64_t> stamp;  // g + 1 once chunk g is in the slot
    std::atomic<uint64_t> gen;    // the area's generation when the chunk was written
    std::atomic<uint64_t> seq;    // the operation of the chunk
    std::atomic<uint64_t> total;  // bytes of the operation
    std::atomic<uint64_t> offset;
    std::atomic<uint64_t> len;
};

// Where the parts of an area lie.
struct GatherShape {
    uint32_t ranks = 0;
    uint32_t slots = 0;  // per rank
    uint64_t slotBytes = 0;
    uint64_t countersAt = 0;
    uint64_t slotsAt = 0;
    uint64_t dataAt = 0;
    uint64_t total = 0;
    // False when the values lie outside what an area may be.
    bool Make(uint32_t ranksIn, uint32_t slotsIn, uint64_t slotBytesIn);
};

// A view of an area (the root's own memory, or a sender's mapping of it).
struct GatherMem {
    GatherShape shape;
    char *base = nullptr;
    GatherHeader *Header() const { return reinterpret_cast<GatherHeader *>(base); }
    GatherCounter &Counter(uint32_t r) const {
        return reinterpret_cast<GatherCounter *>(base + shape.countersAt)[r];
    }
    GatherSlot &Slot(uint32_t r, uint64_t g) const {
        return reinterpret_cast<GatherSlot *>(
            base + shape.slotsAt)[static_cast<uint64_t>(r) * shape.slots + g % shape.slots];
    }
    char *Data(uint32_t r, uint64_t g) const {
        return base + shape.dataAt +
               (static_cast<uint64_t>(r) * shape.slots + g % shape.slots) * shape.slotBytes;
    }
};

class GatherPool;

// The claim words of a root's gathers by write (coll_gather_write.cc), one per rank, each
// in a line of its own of the root's shared arena.  The root opens rank r's word with a
// ticket of its own before it names r a range; r writes only once it turned the word from
// open to taken, and marks it done after its write.  A root that gives the gather up
// revokes every word still open and waits for the taken ones to be done (bounded by the
// link time-out), so that no write lands in its output after it returned.
struct alignas(64) WriteClaim {
    std::atomic<uint64_t> word;
};
enum ClaimState : uint64_t {
    CLAIM_OPEN = 0,
    CLAIM_TAKEN = 1,
    CLAIM_DONE = 2,
    CLAIM_REVOKED = 3,
};
inline uint64_t ClaimWord(uint64_t ticket, ClaimState state) {
    return ticket << 2 | state;
}

// A tag's claim words as a root.  Owned by the tag's resources; the words go back to the
// pool when they let them go.
struct WriteClaims {
    WriteClaims() = default;
    ~WriteClaims();
    WriteClaims(const WriteClaims &) = delete;
    WriteClaims &operator=(const WriteClaims &) = delete;

    std::shared_ptr<GatherPool> pool;
    WriteClaim *words = nullptr;  // by rank; null: the arena holds none (writers use the link)
    uint32_t ranks = 0;
};

enum GatherPhase : uint8_t {
    GATHER_NOT_A_SENDER = 0,  // the rank is not on the root's server
    GATHER_FIRST = 1,         // the first gather: the block over the link
    GATHER_HELLO_NEXT = 2,    // the next gather brings the handshake
    GATHER_WAIT_HELLO = 3,    // that gather runs: waiting for HELLO
    GATHER_WAIT_MAPPED = 4,   // the offer went out: waiting for the answer
    GATHER_STAGED = 5,        // copies its blocks into the area
    GATHER_LINKED = 6,        // sends its blocks over the link
};

// This rank's area as the root of a tag.  Owned by the tag's resources; goes back to its
// pool when they let it go.
struct GatherArea {
    GatherArea() = default;
    ~GatherArea();
    GatherArea(const GatherArea &) = delete;
    GatherArea &operator=(const GatherArea &) = delete;

    std::shared_ptr<GatherPool> pool;
    void *block = nullptr;  // the arena allocation; null: every sender uses the link
    GatherMem mem;
    uint64_t gen = 0;
    std::vector<uint8_t> phase;      // by rank: where its handshake stands (GatherPhase)
    std::vector<uint64_t> consumed;  // by rank: chunks taken out of its ring
    std::vector<pid_t> grants;       // by rank: the process granted the arena, or 0
    void EndGrant(uint32_t r);
};

// A root's area as one of its senders sees it.  Owned by the tag's resources.
struct GatherView {
    std::shared_ptr<StagePool> maps;  // holds the mapping `mem` lies in
    GatherMem mem;
    uint64_t gen = 0;
    bool fresh = true;    // the next gather brings the handshake
    bool linked = false;  // this rank sends its blocks over the link
    uint64_t published = 0;
};

// The idle areas of one communicator, and what its senders learnt of their roots'
// processes.  Any thread may call; one mutex guards it.
class GatherPool {
public:
    GatherPool() = default;
    ~GatherPool();
    GatherPool(const GatherPool &) = delete;
    GatherPool &operator=(const GatherPool &) = delete;

    // An idle block of `shape` (reset, its generation bumped), or a new one; null when
    // the arena cannot hold one.
    void *TakeBlock(const GatherShape &shape, uint64_t &gen);
    void GiveBack(void *block, const GatherShape &shape);

    // The writes of a sender into its roots' outputs (coll_gather_write.cc).  PinRoot:
    // true when `pid` is the process root rank `rank` named the first time (it is noted
    // then).  WriteRefused: whether the kernel refused a write into process `pid`
    // before; NoteWriteRefused answers true the first time it is told for `pid`.
    bool PinRoot(uint32_t rank, pid_t pid);
    bool WriteRefused(pid_t pid);
    bool NoteWriteRefused(pid_t pid);
    // Claim words for `ranks` ranks (an idle set, or new ones from the arena; null when it
    // cannot hold them), and their return.  Words are only ever reused as claim words.
    WriteClaim *TakeClaims(uint32_t ranks);
    void GiveBackClaims(WriteClaim *words, uint32_t ranks);

private:
    std::mutex mutex_;
    std::map<uint64_t, std::vector<void *>> idle_;              // guarded by mutex_; by total size
    std::map<uint32_t, std::vector<WriteClaim *>> idleClaims_;  // guarded by mutex_; by ranks
    std::map<uint32_t, pid_t> rootPid_;                         // guarded by mutex_; by root rank
    std::vector<pid_t> writeRefused_;                           // guarded by mutex_
};

// Chunk size of a gather of `bytes` per rank through an area of `shape`.
uint64_t GatherChunk(const GatherShape &shape, uint64_t bytes);

// Whether a gather of `bytes` per rank to `root` goes through the root's area for the
// ranks of its server (the tuning allows it and the server holds another rank).  The
// same on every rank.
bool GatherByArea(const CollOp &op, uint64_t bytes, uint32_t root);

// The root's side: the blocks of its server's ranks out of its area, every other block
// over its link, all at once; and its own block.  Blocks until done, failed or broken.
PelkResult GatherAreaRoot(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root);
// A sender of the root's server: its block into its ring of the root's area (or over the
// link when the area could not be mapped).
PelkResult GatherAreaSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root);
// Whether a gather of `bytes` per rank to `root` that does not go through the area has
// the other ranks of the root's server write their blocks straight into the root's
// output.  The same on every rank.
bool GatherByWrite(const CollOp &op, uint64_t bytes, uint32_t root);
// The root's side of such a gather: names every writer of its server the range of its
// block, receives the other blocks over their links, and waits for every block.
// Blocks until done, failed or broken; after a failure it returns only once no writer
// can still write into `out` (each answered, gave up or went away), or the link time-out
// passed.
PelkResult GatherWriteRoot(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root);
// A writer: waits for the root's range, writes its block there (or sends it over the
// link when the kernel refuses) and tells the root.
PelkResult GatherWriteSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root);
// A sender's block to `root` over its link: after the root's clear-to-send when the
// operation waits for one (coll_gather.cc).
PelkResult GatherLinkSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root);

}  // namespace coll
}  // namespace pelk

#endif
