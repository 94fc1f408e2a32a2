// Gather areas: making, mapping and freeing them, and the root's and the senders' sides
// of one gather through them.
#include "coll_gather_area.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "coll_op.h"
#include "runtime/orla_arena.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace pelk {
namespace coll {
namespace {

// Cap on the ring data of one area, ranks × slots × slotBytes, which is 1 GiB.
constexpr uint64_t MAX_AREA_BYTES = 1ULL << 30;
constexpr uint64_t AREA_MAGIC = 0x3130726874616750ULL;  // "Pgathr01"
// Status values carried in a StageWord: MAPPED_OK means the area is usable, and USE_LINK means the
// link carries the blocks.
constexpr uint32_t MAPPED_OK = 0;
constexpr uint32_t USE_LINK = 1;

StageWord MakeGatherWord(const CollOp &op, GatherKind kind) {
    return MakeOpWord<StageWord>(op, GATHER_MAGIC, kind);
}

PelkResult CheckGatherWord(const CollOp &op, const StageWord &w, GatherKind kind) {
    return CheckOpWord(op, "Gather", w, GATHER_MAGIC, kind);
}

// Creates both pools on first use and sizes every per-rank array to n. Both sides call it first,
// so later indexing by rank stays in range.
void EnsureGatherReqs(TagRes &res, uint32_t n) {
    if (res.stagePool == nullptr) {
        res.stagePool = std::make_shared<StagePool>();
    }
    if (res.gatherPool == nullptr) {
        res.gatherPool = std::make_shared<GatherPool>();
    }
    EnsureSize(res.recv, n);
    EnsureSize(res.send, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    EnsureSize(res.stageIn, n);
    EnsureSize(res.stageOut, n);
    EnsureSize(res.stageRecv, n);
    EnsureSize(res.stageSend, n);
    EnsureSize(res.gatherViews, n);
}

// The root's first gather of the tag through the area: makes the area, whose senders
// are the other ranks of its server.
PelkResult MakeArea(CollOp &op, std::shared_ptr<GatherArea> &out) {
    // Every rank starts as GATHER_NOT_A_SENDER; only the other ranks of the root's server become
    // GATHER_FIRST. If the shape is invalid or no block can be taken, block stays null and Offer
    // later answers each sender with USE_LINK.
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t home = ServerOf(spec, spec.rank);
    auto area = std::make_shared<GatherArea>();
    area->pool = res.gatherPool;
    area->phase.assign(spec.size, GATHER_NOT_A_SENDER);
    area->consumed.assign(spec.size, 0);
    area->grants.assign(spec.size, 0);
    GatherShape shape;
    if (shape.Make(spec.size, spec.tuning.gatherSlots, spec.tuning.gatherSlotBytes)) {
        area->block = area->pool->TakeBlock(shape, area->gen);
    }
    if (area->block != nullptr) {
        area->mem.shape = shape;
        area->mem.base = static_cast<char *>(area->block);
    } else {
        PLAT_INFO("[Coll][Gather]tag[%s] no gather area of %llu bytes: the links carry the data",
                  op.Tag().c_str(), static_cast<unsigned long long>(shape.total));
    }
    for (uint32_t r = 0; r < spec.size; ++r) {
        if (r != spec.rank && ServerOf(spec, r) == home) {
            area->phase[r] = GATHER_FIRST;
        }
    }
    out = std::move(area);
    return PELK_OK;
}

// Sender r's HELLO arrived: grants it the arena, offers the area (or the link) and waits
// for its answer.
PelkResult Offer(CollOp &op, GatherArea &area, uint32_t r) {
    // Builds the OFFER in stageOut[r], which has to stay untouched until the send completes;
    // GatherAreaRoot tests stageSend[r] before leaving GATHER_WAIT_MAPPED.
    TagRes &res = op.Res();
    PELK_COLL_RET(CheckGatherWord(op, res.stageIn[r], GATHER_HELLO));
    StageWord &w = res.stageOut[r];
    w = MakeGatherWord(op, GATHER_OFFER);
    const auto pid = static_cast<pid_t>(res.stageIn[r].pid);
    bool can = area.block != nullptr;
    // The sender sets gen to 1 in its HELLO when its stage pool already maps the root's process,
    // so no new grant is needed.
    const bool mapsUs = res.stageIn[r].gen != 0;  // the sender maps this arena already
    // A grant is needed only for a valid pid of another process; a sender in this same process
    // reads the block directly.
    if (can && pid > 0 && pid != getpid() && !mapsUs) {
        can = orla_arena::ArenaGrant(pid) == PELK_OK;
        if (can) {
            // The pid is remembered so that EndGrant can revoke the grant once the sender answers
            // MAPPED, or the destructor can revoke it.
            area.grants[r] = pid;
        } else {
            PLAT_INFO("[Coll][Gather]tag[%s] rank %u (process %d) cannot be granted the area",
                      op.Tag().c_str(), r, static_cast<int>(pid));
        }
    }
    if (can) {
        w.addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(area.block));
        w.bytes = area.mem.shape.total;
        w.slotBytes = area.mem.shape.slotBytes;
        w.slots = area.mem.shape.slots;
        w.gen = area.gen;
        w.status = MAPPED_OK;
    } else {
        w.status = USE_LINK;
    }
    // The receive for the MAPPED answer is posted before the OFFER is sent, so the answer always
    // finds it.
    PELK_COLL_RET(RecvOn(*res.links[r], &res.stageIn[r], sizeof(StageWord), res.stageRecv[r]));
    PELK_COLL_RET(SendOn(*res.links[r], &w, sizeof(StageWord), res.stageSend[r]));
    area.phase[r] = GATHER_WAIT_MAPPED;
    return PELK_OK;
}

// Maps the area an offer names and checks it.  0, or the reason the link has to carry
// the blocks instead.
PelkResult AttachView(CollOp &op, const StageWord &offer, GatherView &view) {
    // Rebuilds the shape from the offered slots and slotBytes, and requires its total to equal
    // offer.bytes. It then resolves the root's address in this process and checks the header's
    // magic, shape and generation against the offer.
    const CommSpec &spec = op.Spec();
    GatherShape shape;
    if (!shape.Make(spec.size, offer.slots, offer.slotBytes) || shape.total != offer.bytes) {
        PLAT_ERROR("[Coll][Gather]tag[%s] offered area of %llu bytes, %u slots of %llu is no area",
                   op.Tag().c_str(), static_cast<unsigned long long>(offer.bytes), offer.slots,
                   static_cast<unsigned long long>(offer.slotBytes));
        return PELK_E_BAD_PARAM;
    }
    void *local = nullptr;
    const PelkResult ret = ResolveOfferedArea(op, offer, shape.total, *view.maps, "Gather", local);
    if (ret != PELK_OK) {
        return ret;
    }
    view.mem.shape = shape;
    view.mem.base = static_cast<char *>(local);
    if (!HeaderMatchesOffer(*view.mem.Header(), AREA_MAGIC, shape, offer.gen)) {
        PLAT_ERROR("[Coll][Gather]tag[%s] the offered area is not what the offer says",
                   op.Tag().c_str());
        // A failed check leaves no base pointing into the mapping.
        view.mem = GatherMem();
        return PELK_E_BAD_PARAM;
    }
    view.gen = offer.gen;
    // Pre-faulting happens only for another process's area. The range is widened to whole pages,
    // start rounded down and end rounded up, and a madvise failure only means the pages fault in
    // later.
    if (offer.pid != static_cast<uint64_t>(getpid())) {
        // Map this rank's slots for writing now, not chunk by chunk during the first
        // gather.
        const uint32_t me = spec.rank;
        const auto start = reinterpret_cast<uintptr_t>(view.mem.Data(me, 0)) / PAGE * PAGE;
        const uintptr_t end = RoundUp(
            reinterpret_cast<uintptr_t>(view.mem.Data(me, 0)) + shape.slots * shape.slotBytes,
            PAGE);
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
    }
    return PELK_OK;
}

// The sender's second gather of the tag to `root`: the handshake that maps the area.
PelkResult MapView(CollOp &op, uint32_t root, GatherView &view) {
    TagRes &res = op.Res();
    Binding &link = *res.links[root];
    res.stageOut[root] = MakeGatherWord(op, GATHER_HELLO);
    res.stageOut[root].gen = res.stagePool->MapsRank(root) ? 1 : 0;
    op.ClearWaits();
    PELK_COLL_RET(RecvOn(link, &res.stageIn[root], sizeof(StageWord), res.stageRecv[root]));
    op.Wait(res.stageRecv[root], sizeof(StageWord));
    PELK_COLL_RET(SendOn(link, &res.stageOut[root], sizeof(StageWord), res.stageSend[root]));
    op.Wait(res.stageSend[root], ANY_BYTES);
    PELK_COLL_RET(op.WaitListed());
    PELK_COLL_RET(CheckGatherWord(op, res.stageIn[root], GATHER_OFFER));
    const StageWord offer = res.stageIn[root];
    // Records the root's pid so that the next HELLO can report, through gen, that this rank
    // already maps it.
    res.stagePool->NoteRank(root, static_cast<pid_t>(offer.pid));
    // The view is linked if the root offered USE_LINK or the mapping failed. MAPPED is sent either
    // way, so the root always leaves GATHER_WAIT_MAPPED, and its status tells the root whether to
    // post a link receive.
    view.linked = offer.status != MAPPED_OK || AttachView(op, offer, view) != PELK_OK;
    // Clearing fresh runs the handshake once per view; later gathers go straight to the ring or
    // the link.
    view.fresh = false;
    res.stageOut[root] = MakeGatherWord(op, GATHER_MAPPED);
    res.stageOut[root].status = view.linked ? USE_LINK : MAPPED_OK;
    op.ClearWaits();
    PELK_COLL_RET(SendOn(link, &res.stageOut[root], sizeof(StageWord), res.stageSend[root]));
    op.Wait(res.stageSend[root], ANY_BYTES);
    return op.WaitListed();
}

// Takes chunk g of rank r out of the area into `dst` when it is there.  `taken` says
// whether it was.
PelkResult TakeChunk(CollOp &op, GatherArea &area, uint32_t r, uint64_t g, char *dst,
                     uint64_t bytes, uint64_t off, uint64_t len, bool &taken) {
    // The sender writes the data and fields first and stores stamp g+1 last with release; the
    // acquire load here pairs with it. A lower stamp means the chunk is not written yet, so taken
    // stays false after a liveness check. A higher stamp means the sender is a full ring ahead of
    // the root.
    const GatherMem &m = area.mem;
    GatherSlot &s = m.Slot(r, g);
    const uint64_t stamp = s.stamp.load(std::memory_order_acquire);
    taken = false;
    if (stamp != g + 1) {
        if (stamp > g + 1) {
            PLAT_ERROR("[Coll][Gather]tag[%s] rank %u's ring went out of step (chunk %llu)",
                       op.Tag().c_str(), r, static_cast<unsigned long long>(g));
            return PELK_E_INNER;
        }
        return CheckPeer(op, r, "Gather");
    }
    if (s.gen.load(std::memory_order_relaxed) != area.gen) {
        PLAT_ERROR("[Coll][Gather]tag[%s] rank %u wrote for another tag", op.Tag().c_str(), r);
        return PELK_E_NET;
    }
    if (s.seq.load(std::memory_order_relaxed) != op.Seq() ||
        s.total.load(std::memory_order_relaxed) != bytes ||
        s.offset.load(std::memory_order_relaxed) != off ||
        s.len.load(std::memory_order_relaxed) != len) {
        PLAT_ERROR(
            "[Coll][Gather]tag[%s] rank %u moves %llu bytes in operation %llu, the root %llu in "
            "operation %llu",
            op.Tag().c_str(), r,
            static_cast<unsigned long long>(s.total.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(s.seq.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(op.Seq()));
        return PELK_E_BAD_PARAM;
    }
    // After the copy, stamp and gen are read again; a change means the slot was rewritten during
    // the memcpy.
    std::memcpy(dst, m.Data(r, g), len);
    if (s.stamp.load(std::memory_order_acquire) != g + 1 ||
        s.gen.load(std::memory_order_relaxed) != area.gen) {
        PLAT_ERROR("[Coll][Gather]tag[%s] rank %u's ring changed under the copy", op.Tag().c_str(),
                   r);
        return PELK_E_INNER;
    }
    // released = g+1 lets the sender reuse the slot of chunk g; GatherAreaSend waits for released
    // ≥ g − slots + 1.
    m.Counter(r).released.store(g + 1, std::memory_order_release);
    taken = true;
    return PELK_OK;
}

}  // namespace

// Layout: header, one counter per rank, ranks × slots slot headers, then page-aligned data. For
// example, 4 ranks with 2 slots of 65536 bytes give 8 rings and 524288 data bytes after dataAt.
bool GatherShape::Make(uint32_t ranksIn, uint32_t slotsIn, uint64_t slotBytesIn) {
    if (ranksIn == 0 || ranksIn > MAX_RANKS || slotsIn == 0 || slotsIn > MAX_SLOTS ||
        slotBytesIn == 0 || slotBytesIn > MAX_SLOT_BYTES || slotBytesIn % PAGE != 0) {
        return false;
    }
    const uint64_t rings = static_cast<uint64_t>(ranksIn) * slotsIn;
    if (rings * slotBytesIn > MAX_AREA_BYTES) {
        return false;
    }
    ranks = ranksIn;
    slots = slotsIn;
    slotBytes = slotBytesIn;
    countersAt = sizeof(GatherHeader);
    slotsAt = countersAt + static_cast<uint64_t>(ranks) * sizeof(GatherCounter);
    dataAt = RoundUp(slotsAt + rings * sizeof(GatherSlot), PAGE);
    total = dataAt + rings * slotBytes;
    return true;
}

// For example, with 4 slots and 1048576 bytes, c = RoundUp(262144, PAGE) = 262144 for 4096-byte
// pages, then it is raised to MIN_CHUNK and capped at slotBytes.
uint64_t GatherChunk(const GatherShape &shape, uint64_t bytes) {
    // A block fills the ring in about `slots` chunks, so that the root copies the first
    // while the sender writes the next; chunks shorter than MIN_CHUNK cost more in
    // publishing than they gain in overlap.
    if (bytes <= MIN_CHUNK) {
        // The result is never 0, because callers divide bytes by the chunk.
        return std::max<uint64_t>(bytes, 1);
    }
    uint64_t c = RoundUp((bytes + shape.slots - 1) / shape.slots, PAGE);
    c = std::max(c, MIN_CHUNK);
    return std::min(c, shape.slotBytes);
}

// grants[r] is cleared after the revoke, so a second call, or the destructor after an earlier
// EndGrant, revokes nothing.
void GatherArea::EndGrant(uint32_t r) {
    if (r < grants.size() && grants[r] != 0) {
        (void)orla_arena::ArenaRevoke(grants[r]);
        grants[r] = 0;
    }
}

// Setting closed lets a sender waiting in GatherAreaSend for a released slot fail instead of
// waiting forever. The block goes back to the pool for a later area of the same total size.
GatherArea::~GatherArea() {
    for (uint32_t r = 0; r < grants.size(); ++r) {
        EndGrant(r);
    }
    if (block != nullptr) {
        mem.Header()->closed.store(1, std::memory_order_release);
        pool->GiveBack(block, mem.shape);
    }
}

// Frees the idle blocks and idle claim words still held when the pool goes away.
GatherPool::~GatherPool() {
    for (auto &sized : idle_) {
        for (void *block : sized.second) {
            (void)orla_arena::ArenaShareFree(block);
        }
    }
    for (auto &sized : idleClaims_) {
        for (WriteClaim *words : sized.second) {
            (void)orla_arena::ArenaShareFree(words);
        }
    }
}

// Reuses an idle block of the same total size under the lock, or allocates one. It then bumps the
// generation stored in the block, resets counters and stamps, writes the shape, and publishes the
// magic last. A reused block thus always gets a generation its old senders do not hold.
void *GatherPool::TakeBlock(const GatherShape &shape, uint64_t &gen) {
    void *block = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = idle_.find(shape.total);
        if (it != idle_.end() && !it->second.empty()) {
            block = it->second.back();
            it->second.pop_back();
        }
    }
    if (block == nullptr) {
        block = orla_arena::ArenaShareAlloc(shape.total);  // zeroed
        if (block == nullptr) {
            return nullptr;
        }
    }
    GatherMem m;
    m.shape = shape;
    m.base = static_cast<char *>(block);
    GatherHeader *h = m.Header();
    // No sender of the new tag looks at the area before the offer; a sender of the old
    // tag that still does meets another generation and gives up.
    gen = h->gen.load(std::memory_order_relaxed) + 1;
    h->gen.store(gen, std::memory_order_release);
    for (uint32_t r = 0; r < shape.ranks; ++r) {
        m.Counter(r).released.store(0, std::memory_order_relaxed);
        for (uint32_t i = 0; i < shape.slots; ++i) {
            m.Slot(r, i).stamp.store(0, std::memory_order_relaxed);
        }
    }
    h->slotBytes.store(shape.slotBytes, std::memory_order_relaxed);
    h->slots.store(shape.slots, std::memory_order_relaxed);
    h->ranks.store(shape.ranks, std::memory_order_relaxed);
    h->closed.store(0, std::memory_order_relaxed);
    // The magic is stored last with release, so a reader that sees it also sees the shape and the
    // reset.
    h->magic.store(AREA_MAGIC, std::memory_order_release);
    return block;
}

// Blocks are keyed by total size and keep their header generation for the next TakeBlock.
void GatherPool::GiveBack(void *block, const GatherShape &shape) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[shape.total].push_back(block);
}

// A root with no same-server sender gets false. For example, with gatherAreaTotalMax 1048576 and 3
// senders, bytes may be at most 349525.
bool GatherByArea(const CollOp &op, uint64_t bytes, uint32_t root) {
    const CommSpec &spec = op.Spec();
    const CollTuning &t = spec.tuning;
    if (t.gatherAreaMax == 0 || bytes > t.gatherAreaMax || bytes == 0) {
        return false;
    }
    const uint32_t home = ServerOf(spec, root);
    uint64_t senders = 0;
    for (uint32_t r = 0; r < spec.size; ++r) {
        if (r != root && ServerOf(spec, r) == home) {
            ++senders;
        }
    }
    // Every rank decides alike: the sizes and the communicator's layout are the same.
    return senders == 1 || (senders > 1 && bytes <= t.gatherAreaTotalMax / senders);
}

namespace {

// Posts the receive of rank r's block over its link, and its clear-to-send when the
// operation waits for one.
PelkResult PostLinkBlock(CollOp &op, char *dst, uint64_t bytes, uint32_t r, bool rendezvous,
                         std::vector<std::pair<WireReq *, uint64_t>> &links) {
    // Each posted request is added to links with the byte count its test expects. The
    // clear-to-send goes out only after the receive is posted, so the sender's block finds a
    // receive.
    TagRes &res = op.Res();
    PELK_COLL_RET(RecvOn(*res.links[r], dst, bytes, res.recv[r]));
    links.emplace_back(&res.recv[r], bytes);
    if (rendezvous) {
        res.ctsOut[r] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(*res.links[r], &res.ctsOut[r], sizeof(CtsWord), res.ctsSend[r]));
        links.emplace_back(&res.ctsSend[r], ANY_BYTES);
    }
    return PELK_OK;
}

}  // namespace

// Per sender, the phase runs from GATHER_FIRST to HELLO_NEXT, WAIT_HELLO and WAIT_MAPPED, then to
// STAGED or LINKED. The phase lives in the area, so it carries across gathers of the tag, and each
// gather advances it by the step that matches the sender's GatherAreaSend call.
PelkResult GatherAreaRoot(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    EnsureGatherReqs(res, n);
    if (res.gatherOwn == nullptr) {
        PELK_COLL_RET(MakeArea(op, res.gatherOwn));
    }
    GatherArea &area = *res.gatherOwn;
    char *const base = static_cast<char *>(out);
    // The blocks the links carry: posted first, so that they arrive while the area's
    // are copied.  A sender's first gather goes over the link; its next one brings HELLO.
    const bool rendezvous = op.Rendezvous(bytes);
    std::vector<std::pair<WireReq *, uint64_t>> links;
    uint32_t waiting = 0;  // senders whose handshake or area chunks this gather waits for
    for (uint32_t r = 0; r < n; ++r) {
        if (r == root) {
            continue;
        }
        switch (area.phase[r]) {
            case GATHER_FIRST:
                area.phase[r] = GATHER_HELLO_NEXT;
                PELK_COLL_RET(PostLinkBlock(op, base + r * bytes, bytes, r, rendezvous, links));
                break;
            case GATHER_HELLO_NEXT:
                PELK_COLL_RET(
                    RecvOn(*res.links[r], &res.stageIn[r], sizeof(StageWord), res.stageRecv[r]));
                area.phase[r] = GATHER_WAIT_HELLO;
                ++waiting;
                break;
            case GATHER_STAGED:
                ++waiting;
                break;
            default:  // not a sender of the area, or one the link carries the blocks of
                PELK_COLL_RET(PostLinkBlock(op, base + r * bytes, bytes, r, rendezvous, links));
                break;
        }
    }
    // memmove, because in may overlap the root's own block in out.
    char *const own = base + static_cast<uint64_t>(root) * bytes;
    if (own != in) {
        std::memmove(own, in, bytes);
    }
    // With no block, no sender is ever staged; a chunk of 1 only keeps the division defined.
    const uint64_t chunk = area.block == nullptr ? 1 : GatherChunk(area.mem.shape, bytes);
    const uint64_t k = (bytes + chunk - 1) / chunk;
    // next counts this operation's chunks, while area.consumed is the ring position kept across
    // operations and matches the sender's view->published.
    std::vector<uint64_t> next(n, 0);  // chunks of this operation taken, by rank
    size_t linksDone = 0;
    // The loop runs until every awaited sender has delivered its k chunks or moved to the link,
    // and every link request has completed.
    while (waiting > 0 || linksDone < links.size()) {
        bool progress = false;
        for (uint32_t r = 0; r < n; ++r) {
            bool done = false;
            switch (area.phase[r]) {
                case GATHER_WAIT_HELLO:
                    PELK_COLL_RET(op.Test(res.stageRecv[r], done, sizeof(StageWord)));
                    if (done) {
                        PELK_COLL_RET(Offer(op, area, r));
                        progress = true;
                    }
                    break;
                case GATHER_WAIT_MAPPED:
                    PELK_COLL_RET(op.Test(res.stageRecv[r], done, sizeof(StageWord)));
                    if (done) {
                        // Both the MAPPED receive and the OFFER send must be complete before
                        // stageIn and stageOut are read or reused.
                        PELK_COLL_RET(op.Test(res.stageSend[r], done, ANY_BYTES));
                    }
                    if (done) {
                        // A sender maps while it holds the offer, before it answers.
                        area.EndGrant(r);
                        PELK_COLL_RET(CheckGatherWord(op, res.stageIn[r], GATHER_MAPPED));
                        // A sender is staged only when both sides said MAPPED_OK.
                        const bool staged = res.stageOut[r].status == MAPPED_OK &&
                                            res.stageIn[r].status == MAPPED_OK;
                        area.phase[r] = staged ? GATHER_STAGED : GATHER_LINKED;
                        if (!staged) {
                            // This sender's block is now counted among the links instead of in
                            // waiting.
                            --waiting;
                            PELK_COLL_RET(
                                PostLinkBlock(op, base + r * bytes, bytes, r, rendezvous, links));
                        }
                        progress = true;
                    }
                    break;
                case GATHER_STAGED:
                    // Every chunk of the rank that is there already.
                    while (next[r] < k) {
                        const uint64_t off = next[r] * chunk;
                        const uint64_t len = std::min(chunk, bytes - off);
                        bool taken = false;
                        PELK_COLL_RET(TakeChunk(op, area, r, area.consumed[r],
                                                base + r * bytes + off, bytes, off, len, taken));
                        if (!taken) {
                            break;
                        }
                        ++area.consumed[r];
                        progress = true;
                        if (++next[r] == k) {
                            --waiting;
                        }
                    }
                    break;
                default:
                    break;
            }
        }
        for (auto &l : links) {
            if (l.first == nullptr) {
                continue;
            }
            bool done = false;
            PELK_COLL_RET(op.Test(*l.first, done, l.second));
            if (done) {
                l.first = nullptr;
                ++linksDone;
                progress = true;
            }
        }
        // Pause is told whether this pass moved anything.
        if (waiting > 0 || linksDone < links.size()) {
            PELK_COLL_RET(op.Pause(progress));
        }
    }
    return PELK_OK;
}

// The first gather to a root creates the view and uses the link, matching the root's GATHER_FIRST.
// The second runs the handshake, and from then on chunks go through the ring unless the view is
// linked.
PelkResult GatherAreaSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t me = spec.rank;
    EnsureGatherReqs(res, spec.size);
    std::shared_ptr<GatherView> &view = res.gatherViews[root];
    if (view == nullptr) {
        view = std::make_shared<GatherView>();
        view->maps = res.stagePool;
        return GatherLinkSend(op, in, bytes, root);
    }
    if (view->fresh) {
        PELK_COLL_RET(MapView(op, root, *view));
    }
    if (view->linked) {
        return GatherLinkSend(op, in, bytes, root);
    }
    const GatherMem &m = view->mem;
    const GatherHeader *h = m.Header();
    const uint64_t chunk = GatherChunk(m.shape, bytes);
    const uint64_t k = (bytes + chunk - 1) / chunk;
    const char *const src = static_cast<const char *>(in);
    for (uint64_t i = 0; i < k; ++i) {
        // g continues the ring position across operations, so it matches area.consumed[me] at the
        // root.
        const uint64_t g = view->published + i;
        if (g >= m.shape.slots) {
            // The slot's previous chunk, g - slots, must be out of it.
            const uint64_t need = g - m.shape.slots + 1;
            bool waited = false;
            while (m.Counter(me).released.load(std::memory_order_acquire) < need) {
                // A closed area or a new generation means the root gave up the area, so the slot
                // would never be released.
                if (h->closed.load(std::memory_order_acquire) != 0 ||
                    h->gen.load(std::memory_order_acquire) != view->gen) {
                    PLAT_ERROR(
                        "[Coll][Gather]tag[%s] rank %u released the tag during the operation",
                        op.Tag().c_str(), root);
                    return PELK_E_NET;
                }
                PELK_COLL_RET(CheckPeer(op, root, "Gather"));
                PELK_COLL_RET(op.Pause(false));
                waited = true;
            }
            if (waited) {
                PELK_COLL_RET(op.Pause(true));
            }
        }
        const uint64_t off = i * chunk;
        const uint64_t len = std::min(chunk, bytes - off);
        GatherSlot &s = m.Slot(me, g);
        // The data and fields are written before the release store of stamp, so TakeChunk's
        // acquire load sees them complete.
        std::memcpy(m.Data(me, g), src + off, len);
        s.gen.store(view->gen, std::memory_order_relaxed);
        s.seq.store(op.Seq(), std::memory_order_relaxed);
        s.total.store(bytes, std::memory_order_relaxed);
        s.offset.store(off, std::memory_order_relaxed);
        s.len.store(len, std::memory_order_relaxed);
        s.stamp.store(g + 1, std::memory_order_release);
    }
    view->published += k;
    return PELK_OK;
}

}  // namespace coll
}  // namespace pelk
