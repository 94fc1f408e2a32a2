// Staging areas of the broadcasts inside one server: making, mapping and freeing them,
// and the writer's and the readers' sides of one staged broadcast.
#include "coll_stage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "coll_hooks.h"
#include "coll_op.h"
#include "runtime/orla_arena.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace pelk {
namespace coll {
namespace {

constexpr uint32_t MAX_LINES = 4096;

// Broadcasts of at least this many bytes land in the readers' buffers with streaming
// stores: the buffers are larger than the caches, and reading their old lines in before
// writing them (as plain stores do) costs a third of the memory traffic.
constexpr uint64_t STREAM_MIN = 8ULL << 20;

void CopyStreaming(char *dst, const char *src, uint64_t len) {
#if defined(__SSE2__)
    const uint64_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
    if (len < head + 64) {
        std::memcpy(dst, src, len);
        return;
    }
    std::memcpy(dst, src, head);
    dst += head;
    src += head;
    len -= head;
    const uint64_t body = len & ~uint64_t{63};
    for (uint64_t i = 0; i < body; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 48), d);
    }
    _mm_sfence();
    std::memcpy(dst + body, src + body, len - body);
#else
    std::memcpy(dst, src, len);
#endif
}

StageWord MakeStageWord(const CollOp &op, StageKind kind) {
    return MakeOpWord<StageWord>(op, STAGE_MAGIC, kind);
}

PelkResult CheckStageWord(const CollOp &op, const StageWord &w, StageKind kind) {
    return CheckOpWord(op, "Stage", w, STAGE_MAGIC, kind);
}

// A wait looks at its peer's connection once every this many polls (the look takes the
// connection's lock).
constexpr uint32_t PEER_CHECK_EVERY = 64;

// The writer's first staged operation of the tag: hears every reader, makes the area
// and offers it, and learns which readers mapped it.
PelkResult MakeArea(CollOp &op, const std::vector<uint32_t> &readers,
                    std::shared_ptr<StageArea> &out) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    op.ClearWaits();
    for (uint32_t r : readers) {
        PELK_COLL_RET(RecvOn(*res.links[r], &res.stageIn[r], sizeof(StageWord), res.stageRecv[r]));
        op.Wait(res.stageRecv[r], sizeof(StageWord));
    }
    PELK_COLL_RET(op.WaitListed());
    for (uint32_t r : readers) {
        PELK_COLL_RET(CheckStageWord(op, res.stageIn[r], STAGE_HELLO));
    }
    auto area = std::make_shared<StageArea>();
    area->pool = res.stagePool;
    StageShape shape;
    // A point-to-point tag stages only messages of a line slot: one page of a chunk slot
    // is all the rest of its area (the shape's least).
    const bool linesOnly = res.p2p;
    if (shape.Make(spec.size, linesOnly ? 1 : spec.tuning.stageSlots,
                   linesOnly ? PAGE : spec.tuning.stageSlotBytes, spec.tuning.stageLines)) {
        area->block = area->pool->TakeBlock(shape, area->gen);
    }
    if (area->block != nullptr) {
        area->mem.shape = shape;
        area->mem.base = static_cast<char *>(area->block);
    } else {
        PLAT_INFO("[Coll][Stage]tag[%s] no staging area of %llu bytes: the links carry the data",
                  op.Tag().c_str(), static_cast<unsigned long long>(shape.total));
    }
    op.ClearWaits();
    std::vector<bool> offered(spec.size, false);
    for (uint32_t r : readers) {
        StageWord &w = res.stageOut[r];
        w = MakeStageWord(op, STAGE_OFFER);
        const auto pid = static_cast<pid_t>(res.stageIn[r].pid);
        bool can = area->block != nullptr;
        const bool mapsUs = res.stageIn[r].gen != 0;  // the reader maps this arena already
        if (can && pid != getpid() && !mapsUs) {
            can = orla_arena::ArenaGrant(pid) == PELK_OK;
            if (can) {
                area->grants.push_back(pid);
            } else {
                PLAT_INFO("[Coll][Stage]tag[%s] rank %u (process %d) cannot be granted the area",
                          op.Tag().c_str(), r, static_cast<int>(pid));
            }
        }
        offered[r] = can;
        if (can) {
            w.addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(area->block));
            w.bytes = shape.total;
            w.slotBytes = shape.slotBytes;
            w.slots = shape.slots;
            w.gen = area->gen;
            w.status = STAGE_MAPPED_OK;
        } else {
            w.status = STAGE_USE_LINK;
        }
        PELK_COLL_RET(RecvOn(*res.links[r], &res.stageIn[r], sizeof(StageWord), res.stageRecv[r]));
        op.Wait(res.stageRecv[r], sizeof(StageWord));
        PELK_COLL_RET(SendOn(*res.links[r], &w, sizeof(StageWord), res.stageSend[r]));
        op.Wait(res.stageSend[r], ANY_BYTES);
    }
    const PelkResult ret = op.WaitListed();
    area->EndGrants();  // a reader maps while it holds the offer, before it answers
    PELK_COLL_RET(ret);
    for (uint32_t r : readers) {
        PELK_COLL_RET(CheckStageWord(op, res.stageIn[r], STAGE_MAPPED));
        if (offered[r] && res.stageIn[r].status == STAGE_MAPPED_OK) {
            area->staged.push_back(r);
        } else {
            area->linked.push_back(r);
        }
    }
    out = std::move(area);
    return PELK_OK;
}

// Maps the area an offer names and checks it.  0, or the reason the link has to carry
// the data instead.
PelkResult AttachView(CollOp &op, const StageWord &offer, StageView &view) {
    const CommSpec &spec = op.Spec();
    StageShape shape;
    // The line slots are not in the offer: every rank has the same tuning, and an area
    // of another shape would not be as long as the offer says.
    if (!shape.Make(spec.size, offer.slots, offer.slotBytes, spec.tuning.stageLines) ||
        shape.total != offer.bytes) {
        PLAT_ERROR("[Coll][Stage]tag[%s] offered area of %llu bytes, %u slots of %llu is no area",
                   op.Tag().c_str(), static_cast<unsigned long long>(offer.bytes), offer.slots,
                   static_cast<unsigned long long>(offer.slotBytes));
        return PELK_E_BAD_PARAM;
    }
    void *local = nullptr;
    const PelkResult ret = ResolveOfferedArea(op, offer, shape.total, *view.pool, "Stage", local);
    if (ret != PELK_OK) {
        return ret;
    }
    view.mem.shape = shape;
    view.mem.base = static_cast<char *>(local);
    if (!HeaderMatchesOffer(*view.mem.Header(), STAGE_AREA_MAGIC, shape, offer.gen) ||
        view.mem.Header()->lines.load(std::memory_order_relaxed) != shape.lines) {
        PLAT_ERROR("[Coll][Stage]tag[%s] the offered area is not what the offer says",
                   op.Tag().c_str());
        view.mem = StageMem();
        return PELK_E_BAD_PARAM;
    }
    view.gen = offer.gen;
    if (offer.pid != static_cast<uint64_t>(getpid())) {
        // Map the area's pages now, not chunk by chunk during the first broadcast (pages
        // a mapping of an earlier tag holds already cost little).
        const uintptr_t start = reinterpret_cast<uintptr_t>(local) / PAGE * PAGE;
        const uintptr_t end = RoundUp(reinterpret_cast<uintptr_t>(local) + shape.total, PAGE);
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_READ);
    }
    return PELK_OK;
}

// The reader's first staged operation of the tag from `writer`.
PelkResult MapView(CollOp &op, uint32_t writer, std::shared_ptr<StageView> &out) {
    TagRes &res = op.Res();
    Binding &link = *res.links[writer];
    res.stageOut[writer] = MakeStageWord(op, STAGE_HELLO);
    res.stageOut[writer].gen = res.stagePool->MapsRank(writer) ? 1 : 0;
    op.ClearWaits();
    PELK_COLL_RET(RecvOn(link, &res.stageIn[writer], sizeof(StageWord), res.stageRecv[writer]));
    op.Wait(res.stageRecv[writer], sizeof(StageWord));
    PELK_COLL_RET(SendOn(link, &res.stageOut[writer], sizeof(StageWord), res.stageSend[writer]));
    op.Wait(res.stageSend[writer], ANY_BYTES);
    PELK_COLL_RET(op.WaitListed());
    PELK_COLL_RET(CheckStageWord(op, res.stageIn[writer], STAGE_OFFER));
    auto view = std::make_shared<StageView>();
    view->pool = res.stagePool;
    const StageWord offer = res.stageIn[writer];
    res.stagePool->NoteRank(writer, static_cast<pid_t>(offer.pid));
    view->linked = offer.status != STAGE_MAPPED_OK || AttachView(op, offer, *view) != PELK_OK;
    res.stageOut[writer] = MakeStageWord(op, STAGE_MAPPED);
    res.stageOut[writer].status = view->linked ? STAGE_USE_LINK : STAGE_MAPPED_OK;
    op.ClearWaits();
    PELK_COLL_RET(SendOn(link, &res.stageOut[writer], sizeof(StageWord), res.stageSend[writer]));
    op.Wait(res.stageSend[writer], ANY_BYTES);
    PELK_COLL_RET(op.WaitListed());
    out = std::move(view);
    return PELK_OK;
}

void EnsureStageReqs(TagRes &res, uint32_t n) {
    if (res.stagePool == nullptr) {
        res.stagePool = std::make_shared<StagePool>();
    }
    EnsureSize(res.stageIn, n);
    EnsureSize(res.stageOut, n);
    EnsureSize(res.stageRecv, n);
    EnsureSize(res.stageSend, n);
    EnsureSize(res.stageViews, n);
}

}  // namespace

bool StageShape::Make(uint32_t ranksIn, uint32_t slotsIn, uint64_t slotBytesIn, uint32_t linesIn) {
    if (ranksIn == 0 || ranksIn > MAX_RANKS || slotsIn == 0 || slotsIn > MAX_SLOTS ||
        slotBytesIn == 0 || slotBytesIn > MAX_SLOT_BYTES || slotBytesIn % PAGE != 0 ||
        linesIn > MAX_LINES) {
        return false;
    }
    ranks = ranksIn;
    slots = slotsIn;
    slotBytes = slotBytesIn;
    lines = linesIn;
    countersAt = sizeof(StageHeader);
    slotsAt = countersAt + static_cast<uint64_t>(ranks) * sizeof(StageCounter);
    linesAt = slotsAt + static_cast<uint64_t>(slots) * sizeof(StageSlot);
    dataAt = RoundUp(linesAt + static_cast<uint64_t>(lines) * sizeof(StageLine), PAGE);
    total = dataAt + static_cast<uint64_t>(slots) * slotBytes;
    return true;
}

uint64_t StageChunk(const StageShape &shape, uint64_t bytes) {
    // Every slot holds a chunk while the readers catch up; chunks shorter than MIN_CHUNK
    // cost more in publishing than they gain in overlap.
    uint64_t c = RoundUp((bytes + shape.slots - 1) / shape.slots, PAGE);
    c = std::max(c, MIN_CHUNK);
    return std::min(c, shape.slotBytes);
}

void StageArea::EndGrants() {
    for (pid_t pid : grants) {
        (void)orla_arena::ArenaRevoke(pid);
    }
    grants.clear();
}

StageArea::~StageArea() {
    EndGrants();
    if (block != nullptr) {
        mem.Header()->closed.store(1, std::memory_order_release);
        pool->GiveBack(block, mem.shape, published, linesPublished, std::move(staged));
    }
}

PelkResult StageWriter::Start(CollOp &op, const void *buf, uint64_t bytes,
                              const std::vector<uint32_t> &readers, bool endsWithFeed) {
    TagRes &res = op.Res();
    EnsureStageReqs(res, op.Spec().size);
    if (res.stageOwn == nullptr) {
        PELK_COLL_RET(MakeArea(op, readers, res.stageOwn));
    }
    area_ = res.stageOwn.get();
    buf_ = static_cast<const char *>(buf);
    bytes_ = bytes;
    const bool staged = area_->block != nullptr && !area_->staged.empty();
    inLine_ = staged && area_->mem.shape.InLine(bytes);
    ended_ = inLine_ && endsWithFeed && area_->linked.empty();
    chunk_ = staged && !inLine_ ? StageChunk(area_->mem.shape, bytes) : 1;
    chunks_ = staged && !inLine_ ? (bytes + chunk_ - 1) / chunk_ : 0;
    first_ = area_->published;
    area_->published += chunks_;
    next_ = 0;
    if (inLine_) {
        first_ = area_->linesPublished++;
        chunks_ = 1;
    }
    linkPosted_ = area_->linked.empty();
    return PELK_OK;
}

PelkResult StageWriter::AdvanceLine(CollOp &op, uint64_t avail, bool &progress) {
    const StageMem &m = area_->mem;
    const uint64_t l = first_;
    if (avail < bytes_) {
        return PELK_OK;
    }
    if (l >= m.shape.lines && area_->linesDoneMin < l - m.shape.lines + 1) {
        // The line's previous message, l - lines, must be done with everywhere; the
        // counters are read again only once the last look at them no longer does.
        const uint64_t need = l - m.shape.lines + 1;
        uint64_t least = std::numeric_limits<uint64_t>::max();
        for (uint32_t r : area_->staged) {
            const uint64_t done = m.Counter(r).linesDone.load(std::memory_order_acquire);
            if (done < need && ++polls_ % PEER_CHECK_EVERY == 0) {
                PELK_COLL_RET(CheckPeer(op, r, "Stage"));
            }
            least = std::min(least, done);
        }
        area_->linesDoneMin = least;
        if (least < need) {
            return PELK_OK;
        }
    }
    StageLine &s = m.Line(l);
    std::memcpy(s.data, buf_, bytes_);
    s.gen.store(area_->gen, std::memory_order_relaxed);
    s.seq.store(op.Seq(), std::memory_order_relaxed);
    s.len.store(static_cast<uint32_t>(bytes_), std::memory_order_relaxed);
    s.ended.store(ended_ ? 1 : 0, std::memory_order_relaxed);
    s.stamp.store(l + 1, std::memory_order_seq_cst);
    StageWakeReaders(*m.Header());
    next_ = 1;
    progress = true;
    return PELK_OK;
}

PelkResult StageWriter::Advance(CollOp &op, uint64_t avail, bool &done, bool &progress) {
    TagRes &res = op.Res();
    const StageMem &m = area_->mem;
    done = false;
    bool published = false;
    if (inLine_ && next_ < chunks_) {
        PELK_COLL_RET(AdvanceLine(op, avail, progress));
    }
    while (!inLine_ && next_ < chunks_) {
        const uint64_t off = next_ * chunk_;
        const uint64_t len = std::min(chunk_, bytes_ - off);
        if (off + len > avail) {
            break;
        }
        const uint64_t g = first_ + next_;
        if (g >= m.shape.slots && area_->releasedMin < g - m.shape.slots + 1) {
            // The slot's previous chunk, g - slots, must be done with everywhere.
            const uint64_t need = g - m.shape.slots + 1;
            uint64_t least = std::numeric_limits<uint64_t>::max();
            for (uint32_t r : area_->staged) {
                const uint64_t released = m.Counter(r).released.load(std::memory_order_acquire);
                if (released < need && ++polls_ % PEER_CHECK_EVERY == 0) {
                    PELK_COLL_RET(CheckPeer(op, r, "Stage"));
                }
                least = std::min(least, released);
            }
            area_->releasedMin = least;
            if (least < need) {
                break;
            }
        }
        StageSlot &s = m.Slot(g);
        std::memcpy(m.Data(g), buf_ + off, len);
        s.gen.store(area_->gen, std::memory_order_relaxed);
        s.seq.store(op.Seq(), std::memory_order_relaxed);
        s.total.store(bytes_, std::memory_order_relaxed);
        s.offset.store(off, std::memory_order_relaxed);
        s.len.store(len, std::memory_order_relaxed);
        s.stamp.store(g + 1, std::memory_order_seq_cst);
        ++next_;
        progress = true;
        published = true;
    }
    if (published) {
        StageWakeReaders(*m.Header());
    }
    if (!linkPosted_ && avail >= bytes_) {
        for (uint32_t r : area_->linked) {
            PELK_COLL_RET(SendOn(*res.links[r], buf_, bytes_, res.stageSend[r]));
        }
        linkPosted_ = true;
        progress = true;
    }
    if (next_ < chunks_ || !linkPosted_) {
        return PELK_OK;
    }
    for (uint32_t r : area_->linked) {
        bool sent = false;
        PELK_COLL_RET(op.Test(res.stageSend[r], sent, ANY_BYTES));
        if (!sent) {
            return PELK_OK;
        }
    }
    done = true;
    return PELK_OK;
}

void StageWriter::Finish(const CollOp &op) {
    // A line marked as the operation's end told the readers already.
    if (area_ != nullptr && area_->block != nullptr && !ended_) {
        StageHeader &h = *area_->mem.Header();
        h.doneSeq.store(op.Seq(), std::memory_order_seq_cst);
        StageWakeReaders(h);
    }
}

PelkResult ResolveOfferedArea(CollOp &op, const StageWord &offer, uint64_t total, StagePool &pool,
                              const char *what, void *&local) {
    if (offer.pid == static_cast<uint64_t>(getpid())) {
        local = reinterpret_cast<void *>(static_cast<uintptr_t>(offer.addr));
        if (!orla_arena::ArenaHolds(local, total)) {
            PLAT_ERROR("[Coll][%s]tag[%s] offered area lies outside the arena", what,
                       op.Tag().c_str());
            return PELK_E_BAD_PARAM;
        }
        return PELK_OK;
    }
    const int64_t ms = std::min<int64_t>(std::max<int64_t>(op.Spec().linkTimeoutMs, 1),
                                         std::numeric_limits<uint32_t>::max());
    orla_arena::PeerArena *arena = nullptr;
    PelkResult ret = pool.Map(static_cast<pid_t>(offer.pid), static_cast<uint32_t>(ms), arena);
    if (ret == PELK_OK) {
        ret = orla_arena::ArenaTranslate(arena, offer.addr, total, &local);
    }
    if (ret != PELK_OK) {
        PLAT_INFO("[Coll][%s]tag[%s] process %llu's area cannot be mapped, ret[%d]", what,
                  op.Tag().c_str(), static_cast<unsigned long long>(offer.pid), ret);
    }
    return ret;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for a chunk of a large broadcast polls before it sleeps.
constexpr std::chrono::microseconds CHUNK_SPIN(1000);

std::chrono::microseconds SpinOf(const CollOp &op) {
    return std::chrono::microseconds(op.Spec().tuning.stageSpinUs);
}

// Waits until `ready()` (which reads the writer's words with seq_cst loads) holds: polls
// for `spin`, then sleeps on the area's wake word in slices.  `look` runs now and
// then (the writer's connection, the area's generation): 0, or the code to give up with.  A wait is
// bounded by the link time-out and ended by a break or a peer's abort.
template <typename Ready, typename Look>
PelkResult AwaitStage(CollOp &op, StageHeader &h, std::chrono::microseconds spin, Ready ready,
                      Look look) {
    if (ready()) {
        return PELK_OK;
    }
    const auto start = Clock::now();
    uint32_t polls = 0;
    while (spin.count() > 0) {  // no spin: straight to sleep
        if (ready()) {
            return PELK_OK;
        }
        if (++polls % PEER_CHECK_EVERY == 0) {
            PELK_COLL_RET(look());
            if (Clock::now() - start >= spin) {
                break;
            }
        }
        PELK_COLL_RET(op.Pause(false));
    }
    const auto timeout = std::chrono::milliseconds(std::max<int64_t>(op.Spec().linkTimeoutMs, 1));
    for (;;) {
        // The word first: a wake that takes the announcement before the sleep moves the
        // word past `seen`, and the sleep ends at once.
        const uint32_t seen = h.wake.load(std::memory_order_seq_cst);
        h.wanted.store(1, std::memory_order_seq_cst);
        const bool now = ready();
        if (!now) {
            StageSleep(h, seen, std::max<int64_t>(op.Spec().tuning.stageSleepUs, 1));
        }
        if (now || ready()) {
            return op.Pause(true);  // the time-out starts again from here
        }
        PELK_COLL_RET(op.Check());
        PELK_COLL_RET(op.Idle());
        PELK_COLL_RET(look());
        if (Clock::now() - start >= timeout) {
            PLAT_ERROR("[Coll][Stage]tag[%s] no progress for %lld ms", op.Tag().c_str(),
                       static_cast<long long>(op.Spec().linkTimeoutMs));
            return PELK_E_NET;
        }
    }
}

// A look at the writer that finds it gone, or its area let go, may come after the writer
// published what the wait waits for and went on: its operation ended with the publishing,
// and its rank prepared the next one (which releases the tag) or left.  What it published
// stays in the area until this rank released it, so such a look fails the wait only when
// `ready()` (read after it) still says no: the writer let the area go, or left, before
// it published what the wait waits for.
template <typename Ready>
PelkResult LookAtWriterPeer(CollOp &op, uint32_t writer, Ready &ready) {
    const auto &link = op.Res().links[writer];
    if (link != nullptr && link->wire->Broken() && !ready()) {
        PLAT_ERROR("[Coll][Stage]tag[%s] the connection to rank %u broke", op.Tag().c_str(),
                   writer);
        return PELK_E_NET;
    }
    return PELK_OK;
}

// The looks of a reader that waits for `writer`: the area must still be its tag's, the
// writer's connection up (unless what the wait waits for came before they ended), and the
// writer must not have published this operation in the other ring (the ranks disagree on
// the size: one of them takes the line slots).
template <typename Ready>
PelkResult LookAtWriter(CollOp &op, const StageView &view, uint32_t writer, bool inLine,
                        Ready &ready) {
    hooks::Pass(hooks::READER_LOOKS_AT_WRITER);
    const StageMem &m = view.mem;
    if ((m.Header()->closed.load(std::memory_order_acquire) != 0 ||
         m.Header()->gen.load(std::memory_order_acquire) != view.gen) &&
        !ready()) {
        PLAT_ERROR("[Coll][Stage]tag[%s] rank %u released the tag during the operation",
                   op.Tag().c_str(), writer);
        return PELK_E_NET;
    }
    bool crossed = false;
    if (inLine) {
        const StageSlot &s = m.Slot(view.consumed);
        crossed = s.stamp.load(std::memory_order_acquire) == view.consumed + 1 &&
                  s.seq.load(std::memory_order_relaxed) == op.Seq();
    } else if (m.shape.lines != 0) {
        const StageLine &s = m.Line(view.linesConsumed);
        crossed = s.stamp.load(std::memory_order_acquire) == view.linesConsumed + 1 &&
                  s.seq.load(std::memory_order_relaxed) == op.Seq();
    }
    if (crossed) {
        PLAT_ERROR("[Coll][Broadcast]tag[%s] rank %u moves another size in operation %llu",
                   op.Tag().c_str(), writer, static_cast<unsigned long long>(op.Seq()));
        return PELK_E_BAD_PARAM;
    }
    return LookAtWriterPeer(op, writer, ready);
}

// After the last chunk: the writer's whole operation must have ended well.
PelkResult AwaitWriterDone(CollOp &op, const StageView &view, uint32_t writer) {
    StageHeader &h = *view.mem.Header();
    auto ready = [&] { return h.doneSeq.load(std::memory_order_seq_cst) >= op.Seq(); };
    return AwaitStage(op, h, SpinOf(op), ready,
                      [&] { return LookAtWriterPeer(op, writer, ready); });
}

// Copies line `l` of `writer`'s area, published and checked, into `buf` and hands the slot
// back to its writer; fails when the writer reused the slot under the copy.
PelkResult CopyOutLine(CollOp &op, const StageView &view, StageLine &s, uint64_t l, void *buf,
                       uint64_t bytes, uint32_t writer) {
    std::memcpy(buf, s.data, bytes);
    if (s.stamp.load(std::memory_order_acquire) != l + 1 ||
        s.gen.load(std::memory_order_relaxed) != view.gen) {
        PLAT_ERROR("[Coll][Stage]tag[%s] rank %u's area changed under the copy", op.Tag().c_str(),
                   writer);
        return PELK_E_INNER;
    }
    view.mem.Counter(op.Spec().rank).linesDone.store(l + 1, std::memory_order_release);
    return PELK_OK;
}

// A message of a line slot.
PelkResult ReadLine(CollOp &op, StageView &view, void *buf, uint64_t bytes, uint32_t writer,
                    std::chrono::microseconds spin) {
    const StageMem &m = view.mem;
    const uint64_t l = view.linesConsumed;
    StageLine &s = m.Line(l);
    auto ready = [&] { return s.stamp.load(std::memory_order_seq_cst) > l; };
    PELK_COLL_RET(AwaitStage(op, *m.Header(), std::max(SpinOf(op), spin), ready,
                             [&] { return LookAtWriter(op, view, writer, true, ready); }));
    view.linesConsumed = l + 1;
    if (s.stamp.load(std::memory_order_acquire) != l + 1) {
        PLAT_ERROR("[Coll][Stage]tag[%s] rank %u's area went out of step (line %llu)",
                   op.Tag().c_str(), writer, static_cast<unsigned long long>(l));
        return PELK_E_INNER;
    }
    if (s.gen.load(std::memory_order_relaxed) != view.gen) {
        PLAT_ERROR("[Coll][Stage]tag[%s] rank %u gave its area to another tag", op.Tag().c_str(),
                   writer);
        return PELK_E_NET;
    }
    const uint32_t len = s.len.load(std::memory_order_relaxed);
    if (s.seq.load(std::memory_order_relaxed) != op.Seq() || len != bytes) {
        PLAT_ERROR(
            "[Coll][Broadcast]tag[%s] rank %u moves %u bytes in operation %llu, this rank "
            "%llu in operation %llu",
            op.Tag().c_str(), writer, len,
            static_cast<unsigned long long>(s.seq.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(op.Seq()));
        return PELK_E_BAD_PARAM;
    }
    const bool ended = s.ended.load(std::memory_order_relaxed) != 0;
    PELK_COLL_RET(CopyOutLine(op, view, s, l, buf, bytes, writer));
    return ended ? PELK_OK : AwaitWriterDone(op, view, writer);
}

}  // namespace

PelkResult StageWriter::FeedAll(CollOp &op, uint64_t bytes) {
    for (;;) {
        bool done = false;
        bool progress = false;
        PELK_COLL_RET(Advance(op, bytes, done, progress));
        if (done) {
            return PELK_OK;
        }
        PELK_COLL_RET(op.Pause(progress));
    }
}

PelkResult StagePublish(CollOp &op, const void *buf, uint64_t bytes,
                        const std::vector<uint32_t> &readers) {
    StageWriter feed;
    PELK_COLL_RET(feed.Start(op, buf, bytes, readers, true));
    PELK_COLL_RET(feed.FeedAll(op, bytes));
    feed.Finish(op);
    return PELK_OK;
}

bool StageLineFree(TagRes &res, uint32_t count) {
    StageArea *area = res.stageOwn.get();
    if (area == nullptr) {
        return false;
    }
    if (area->block == nullptr || area->staged.empty()) {
        return true;  // the links carry it
    }
    const StageMem &m = area->mem;
    const uint64_t l = area->linesPublished;
    if (m.shape.lines < count) {
        return false;
    }
    if (l + count <= m.shape.lines) {
        return true;
    }
    // The readers' counters are read again only once the last look at them no longer
    // answers (they live in lines the readers write).
    const uint64_t need = l + count - m.shape.lines;
    if (area->linesDoneMin >= need) {
        return true;
    }
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (uint32_t r : area->staged) {
        least = std::min(least, m.Counter(r).linesDone.load(std::memory_order_acquire));
    }
    area->linesDoneMin = least;
    return least >= need;
}

PelkResult StageTakeLine(CollOp &op, void *buf, uint64_t bytes, uint32_t writer, uint64_t &seq,
                         bool &got) {
    got = false;
    TagRes &res = op.Res();
    if (writer >= res.stageViews.size() || res.stageViews[writer] == nullptr ||
        res.stageViews[writer]->linked || !res.stageViews[writer]->mem.shape.InLine(bytes)) {
        return PELK_OK;
    }
    StageView &view = *res.stageViews[writer];
    const StageMem &m = view.mem;
    const uint64_t l = view.linesConsumed;
    StageLine &s = m.Line(l);
    const uint64_t stamp = s.stamp.load(std::memory_order_acquire);
    if (stamp <= l || s.ended.load(std::memory_order_relaxed) == 0) {
        return PELK_OK;  // not there yet, or its reader waits for the writer's end
    }
    if (stamp != l + 1 || s.gen.load(std::memory_order_relaxed) != view.gen ||
        s.len.load(std::memory_order_relaxed) != bytes) {
        PLAT_ERROR("[Coll][Stage]tag[%s] rank %u's area went out of step (line %llu)",
                   op.Tag().c_str(), writer, static_cast<unsigned long long>(l));
        return PELK_E_INNER;
    }
    seq = s.seq.load(std::memory_order_relaxed);
    PELK_COLL_RET(CopyOutLine(op, view, s, l, buf, bytes, writer));
    view.linesConsumed = l + 1;
    got = true;
    return PELK_OK;
}

PelkResult StageRead(CollOp &op, void *buf, uint64_t bytes, uint32_t writer, uint32_t lineSpinUs) {
    TagRes &res = op.Res();
    const uint32_t me = op.Spec().rank;
    EnsureStageReqs(res, op.Spec().size);
    std::shared_ptr<StageView> &view = res.stageViews[writer];
    if (view == nullptr) {
        PELK_COLL_RET(MapView(op, writer, view));
    }
    if (view->linked) {
        op.ClearWaits();
        PELK_COLL_RET(RecvOn(*res.links[writer], buf, bytes, res.stageRecv[writer]));
        op.Wait(res.stageRecv[writer], bytes);
        return op.WaitListed();
    }
    const StageMem &m = view->mem;
    if (m.shape.InLine(bytes)) {
        return ReadLine(op, *view, buf, bytes, writer, std::chrono::microseconds(lineSpinUs));
    }
    const uint64_t chunk = StageChunk(m.shape, bytes);
    const uint64_t k = (bytes + chunk - 1) / chunk;
    const uint64_t first = view->consumed;
    char *const out = static_cast<char *>(buf);
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t g = first + i;
        StageSlot &s = m.Slot(g);
        // The next chunk of a large broadcast is due within the time its writer takes to
        // copy one: polled (and yielded for) as long as a wait on a link is, before a
        // sleep's wake-up adds to every chunk.
        auto ready = [&] { return s.stamp.load(std::memory_order_seq_cst) > g; };
        PELK_COLL_RET(AwaitStage(op, *m.Header(), std::max(SpinOf(op), CHUNK_SPIN), ready,
                                 [&] { return LookAtWriter(op, *view, writer, false, ready); }));
        view->consumed = g + 1;
        if (s.stamp.load(std::memory_order_acquire) != g + 1) {
            PLAT_ERROR("[Coll][Stage]tag[%s] rank %u's area went out of step (chunk %llu)",
                       op.Tag().c_str(), writer, static_cast<unsigned long long>(g));
            return PELK_E_INNER;
        }
        const uint64_t off = i * chunk;
        const uint64_t len = std::min(chunk, bytes - off);
        if (s.gen.load(std::memory_order_relaxed) != view->gen) {
            PLAT_ERROR("[Coll][Stage]tag[%s] rank %u gave its area to another tag",
                       op.Tag().c_str(), writer);
            return PELK_E_NET;
        }
        if (s.seq.load(std::memory_order_relaxed) != op.Seq() ||
            s.total.load(std::memory_order_relaxed) != bytes ||
            s.offset.load(std::memory_order_relaxed) != off ||
            s.len.load(std::memory_order_relaxed) != len) {
            PLAT_ERROR(
                "[Coll][Broadcast]tag[%s] rank %u moves %llu bytes in operation %llu, this rank "
                "%llu in operation %llu",
                op.Tag().c_str(), writer,
                static_cast<unsigned long long>(s.total.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(s.seq.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(op.Seq()));
            return PELK_E_BAD_PARAM;
        }
        if (bytes >= STREAM_MIN) {
            CopyStreaming(out + off, m.Data(g), len);
        } else {
            std::memcpy(out + off, m.Data(g), len);
        }
        if (s.stamp.load(std::memory_order_acquire) != g + 1 ||
            s.gen.load(std::memory_order_relaxed) != view->gen) {
            PLAT_ERROR("[Coll][Stage]tag[%s] rank %u's area changed under the copy",
                       op.Tag().c_str(), writer);
            return PELK_E_INNER;
        }
        m.Counter(me).released.store(g + 1, std::memory_order_release);
        PELK_COLL_RET(op.Pause(true));
    }
    return AwaitWriterDone(op, *view, writer);
}

}  // namespace coll
}  // namespace pelk
