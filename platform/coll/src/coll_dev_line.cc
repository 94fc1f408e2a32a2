// The header round through line slots, for channels whose ranks all sit on one server.
//
// Every rank publishes one record per operation in a line slot of its own staging area
// (coll_stage.h), and reads every peer's record out of the peer's area: a header and,
// when they fit, the bytes that ride with it for every peer.  A small operation is then
// one exchange of cache lines, polled by the callers themselves, and no message crosses
// a link.  A header that does not fit (blocks for many ranks, a larger block, or a
// different block for each peer) goes as before, in header messages over the links; its
// record then only says so, and its readers post the receives of those messages.  Every
// operation publishes exactly one record of a line's size on every rank, whatever it
// carries, so the line slots of the ranks stay in step through disagreeing operations:
// the judgement of the headers is the link road's, on the same words.  A rank that
// refuses a call publishes its verdict as a record of its own, which the readers drop or
// pair as they would a verdict message (coll/dev_coll.h).
//
// No record waits for a reader.  Every record leaves a line slot free (LINE_RESERVE);
// one that would not opens a run instead: the run record takes the free slot, and the
// rank's entries that follow (its verdicts, and the headers of its operations) go on
// the links as header messages, at once, until an operation of the rank finds room in
// its line slots again, ends the run with a message of its own and publishes its
// record.  A reader that reads a run record takes the peer's entries off its link, in
// order, until that end.  So a verdict reaches its readers while the refusing rank does
// anything else (waits on the host, say), however many records its readers left
// unread: they leave them unread when they do not run operations (a run of refusals on
// every rank), or when they run ahead of a peer by many records (operations that failed
// on a third rank's verdicts, which the peer reads only at its next operation).  A
// rank's wait in the header round takes whatever records its peers' line slots hold into
// a list of its own (DevState::ahead), which frees the writers' slots early.
//
// The road's areas are made once an operation that every rank ran has agreed on its
// headers, which went in header messages, as on the link road (the verdicts of refusals
// before it went so too): then each writer publishes one record in rank order (the
// writer hears from every reader while the readers wait for it), so that no two writers
// wait for each other's readers.  A wait for a peer's record polls briefly, then sleeps
// on the area's wake word; it ends with the peer's broken connection, a peer's abort or
// the link time-out, as the stage reads do.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "dev_op.h"

namespace pelk {
namespace coll {
namespace {

constexpr uint64_t LINE_BYTES = StageLine::BYTES;
constexpr size_t LINE_WORDS = LINE_BYTES / 8;
static_assert(LINE_WORDS > H_FIXED, "a line slot holds a header");
// A wait for a peer's record polls (and yields) this long before it sleeps on the
// area's wake word, as a wait for a header message polls before it sleeps: the ranks of
// a collective reach it at about the same time.  Below the operation's own yield phase,
// which every record taken starts again (a record is progress), so that the polls never
// turn into the operation's sleeps.
constexpr uint32_t LINE_SPIN_US = 500;
// The record's inline word when the header follows in header messages.
constexpr uint64_t LINE_MESSAGES = ~0ULL;
// ... when the record holds a block of the low bits' size for each peer it marks.
constexpr uint64_t LINE_PER_PEER = 1ULL << 62;
// ... of a header that a peer's run carried on its link: the header and its bytes are in
// hdrIn already.
constexpr uint64_t LINE_TAKEN = LINE_MESSAGES - 1;
// Every record but a run's own leaves this many line slots free, so that a run can be
// opened at any time without waiting for a reader.
constexpr uint32_t LINE_RESERVE = 1;
// Words of a record taken ahead (DevState::ahead): its operation number, then the record.
constexpr size_t AHEAD_WORDS = LINE_WORDS + 1;

}  // namespace

bool DevLineRoad(CollOp &op, size_t peers) {
    const CommSpec &spec = op.Spec();
    if (op.Res().p2p || spec.size < 2 || peers + 1 != spec.size ||
        spec.tuning.stageLines < LINE_RESERVE + 1) {
        return false;
    }
    const uint32_t server = ServerOf(spec, 0);
    for (uint32_t r = 1; r < spec.size; ++r) {
        if (ServerOf(spec, r) != server) {
            return false;
        }
    }
    return true;
}

bool DevLinesMade(const TagRes &res, uint32_t n, uint32_t me) {
    if (res.stageOwn == nullptr || res.stageViews.size() < n) {
        return false;
    }
    for (uint32_t p = 0; p < n; ++p) {
        if (p != me && res.stageViews[p] == nullptr) {
            return false;
        }
    }
    return true;
}

PelkResult DevRun::MakeLines() {
    // The record is this rank's header (nothing reads more than its magic word).
    uint64_t rec[LINE_WORDS] = {};
    std::copy(state_.hdrOut.data(), state_.hdrOut.data() + H_FIXED, rec);
    uint64_t in[LINE_WORDS];
    for (uint32_t w = 0; w < Size(); ++w) {
        if (w == Rank()) {
            PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
            continue;
        }
        PELK_COLL_RET(StageRead(op_, in, LINE_BYTES, w, LINE_SPIN_US));
        if (in[H_MAGIC] != DEV_MAGIC) {
            PLAT_ERROR("[Coll][Dev]tag[%s] rank[%u] made its area with no header", tag_.c_str(), w);
            return PELK_E_INNER;
        }
    }
    return PELK_OK;
}

bool DevRun::LineRoom() {
    return StageLineFree(op_.Res(), LINE_RESERVE + 1);
}

PelkResult DevRun::PublishUnsent() {
    std::vector<DevRefusal> &unsent = state_.unsent;
    uint64_t rec[LINE_WORDS];
    while (!unsent.empty() && !state_.runOpen) {
        if (!LineRoom()) {
            PELK_COLL_RET(OpenRun());
            break;
        }
        VerdictWords(unsent.front(), rec, LINE_WORDS);
        PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
        Told(unsent.front());
        unsent.erase(unsent.begin());
    }
    return SendUnsent();  // the run's, on the links
}

PelkResult DevRun::OpenRun() {
    uint64_t rec[LINE_WORDS] = {};
    rec[H_MAGIC] = DEV_VERDICT_RUN;
    rec[H_BLOCK] = DEV_WHOLE;
    PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));  // the reserved slot
    state_.runOpen = true;
    return PELK_OK;
}

PelkResult DevRun::EndRun() {
    // The run's end: a message of a header's size with the run's magic word.
    std::vector<uint64_t> h(hdrWords_, 0);
    h[H_MAGIC] = DEV_VERDICT_RUN;
    h[H_BLOCK] = DEV_WHOLE;
    PELK_COLL_RET(SendHeaderToPeers(h.data()));
    state_.runOpen = false;
    return PELK_OK;
}

PelkResult DevRun::DrainLines(bool &progress) {
    EnsureSize(state_.ahead, Size());
    uint64_t rec[AHEAD_WORDS];
    for (uint32_t q : peers_) {
        for (bool got = q != reading_; got;) {
            PELK_COLL_RET(StageTakeLine(op_, rec + 1, LINE_BYTES, q, rec[0], got));
            if (got) {
                state_.ahead[q].insert(state_.ahead[q].end(), rec, rec + AHEAD_WORDS);
                progress = true;
            }
        }
    }
    return PELK_OK;
}

PelkResult DevRun::NextLine(uint32_t p, uint64_t *in) {
    TagRes &res = op_.Res();
    EnsureSize(state_.runFrom, Size());
    EnsureSize(state_.ahead, Size());
    EnsureSize(state_.aheadAt, Size());
    for (;;) {
        if (state_.runFrom[p] != 0) {
            uint64_t *h = &state_.hdrIn[stride_ * p];
            op_.ClearWaits();
            PELK_COLL_RET(RecvOn(*res.links[p], h, stride_ * 8, res.ctsRecv[p]));
            op_.Wait(res.ctsRecv[p], ANY_BYTES);
            PELK_COLL_RET(op_.WaitListed());
            // A verdict, the run's end, or a header with exactly the bytes it says ride
            // with it.
            const uint64_t got = res.ctsRecv[p].bytes;
            const bool header = h[H_MAGIC] == DEV_MAGIC && got >= hdrWords_ * 8 &&
                                got - hdrWords_ * 8 == h[H_INLINE];
            if (!header && (got != hdrWords_ * 8 ||
                            (h[H_MAGIC] != DEV_VERDICT && h[H_MAGIC] != DEV_VERDICT_RUN))) {
                PLAT_ERROR(
                    "[Coll][Dev]tag[%s] rank[%u] sent no entry of its run (%llu bytes): the "
                    "ranks are out of step",
                    tag_.c_str(), p, static_cast<unsigned long long>(got));
                return PELK_E_INNER;
            }
            if (h[H_MAGIC] == DEV_VERDICT_RUN) {
                state_.runFrom[p] = 0;  // the run ended: the line slots again
                continue;
            }
            std::fill(in, in + LINE_WORDS, 0);
            std::copy(h, h + H_FIXED, in);
            if (header) {
                in[H_INLINE] = LINE_TAKEN;
            }
            return PELK_OK;
        }
        std::vector<uint64_t> &ahead = state_.ahead[p];
        size_t &at = state_.aheadAt[p];
        if (at < ahead.size()) {
            const uint64_t *r = &ahead[at];
            if (r[0] != op_.Seq()) {
                PLAT_ERROR(
                    "[Coll][Dev]tag[%s] rank[%u] published a record in operation %llu, this "
                    "rank reads it in operation %llu: the ranks are out of step",
                    tag_.c_str(), p, static_cast<unsigned long long>(r[0]),
                    static_cast<unsigned long long>(op_.Seq()));
                return PELK_E_BAD_PARAM;
            }
            std::copy(r + 1, r + AHEAD_WORDS, in);
            at += AHEAD_WORDS;
            if (at == ahead.size() || at > ahead.size() / 2) {
                // The words taken go, so that the list stays as long as what is ahead.
                ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(at));
                at = 0;
            }
        } else {
            reading_ = p;
            const PelkResult ret = StageRead(op_, in, LINE_BYTES, p, LINE_SPIN_US);
            reading_ = ~0U;
            PELK_COLL_RET(ret);
        }
        if (in[H_MAGIC] != DEV_VERDICT_RUN) {
            return PELK_OK;
        }
        state_.runFrom[p] = 1;  // p's next entries are on its link
    }
}

PelkResult DevRun::ExchangeLines(const std::vector<DevInline> *perPeer) {
    TagRes &res = op_.Res();
    const uint32_t n = Size();
    const uint32_t me = Rank();
    const uint64_t *own = state_.hdrOut.data();
    // The record: the fixed words, the blocks when the header has them, then the bytes:
    // the same for every peer, or a block for each peer that gets one (when they are all
    // of one size), in rank order behind the word that marks those peers.
    uint64_t rec[LINE_WORDS] = {};
    const uint64_t narr = own[H_NARR];
    const uint64_t words = H_FIXED + narr;
    bool messages = words > LINE_WORDS;
    std::copy(own, own + (messages ? H_FIXED : words), rec);
    uint64_t mask = 0;
    uint64_t block = 0;
    uint64_t blocks = 0;
    if (perPeer != nullptr) {
        for (uint32_t p : peers_) {
            const uint64_t b = (*perPeer)[p].bytes;
            if (b != 0) {
                messages = messages || p >= 64 || (block != 0 && b != block);
                mask |= p < 64 ? 1ULL << p : 0;
                block = b;
                ++blocks;
            }
        }
    }
    if (!messages && mask != 0 && (words + 1) * 8 + blocks * block <= LINE_BYTES) {
        rec[H_INLINE] = LINE_PER_PEER | block;
        rec[words] = mask;
        char *at = reinterpret_cast<char *>(rec + words + 1);
        for (uint32_t p : peers_) {
            if (mask >> p & 1) {
                std::memcpy(at, (*perPeer)[p].buf, block);
                at += block;
            }
        }
    } else if (!messages && mask == 0 && words * 8 + own[H_INLINE] <= LINE_BYTES) {
        std::memcpy(rec + words, own + hdrWords_, own[H_INLINE]);
    } else {
        messages = true;
        std::fill(rec + H_FIXED, rec + LINE_WORDS, 0);
        rec[H_NARR] = 0;
        rec[H_INLINE] = LINE_MESSAGES;
    }

    // Every wait of this round that makes no progress takes the peers' records that are
    // there, as the peers' waits take this rank's.
    const std::function<PelkResult(bool &)> drain = [this](bool &progress) {
        return progress ? PELK_OK : DrainLines(progress);
    };
    struct IdleGuard {
        CollOp &op;
        ~IdleGuard() { op.SetIdle(nullptr); }
    } idleGuard{op_};
    op_.SetIdle(&drain);
    std::vector<uint32_t> from;
    uint64_t in[LINE_WORDS];
    // This rank's record, a message of a line slot that every peer reads, behind the end
    // of this rank's run, if one is open.  While every line slot but the reserve is taken
    // (a peer lags by records, say one that waits on the host while this rank fails calls
    // on a third rank's verdicts), a run opens or goes on, and the header goes on the
    // links as a header message.
    auto publish = [&]() -> PelkResult {
        PELK_COLL_RET(PublishUnsent());
        const bool room = LineRoom();
        if (state_.runOpen && room) {
            PELK_COLL_RET(EndRun());
        } else if (!state_.runOpen && !room) {
            PELK_COLL_RET(OpenRun());
        }
        if (!state_.runOpen) {
            PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
            return op_.Pause(true);
        }
        messages = false;
        op_.ClearWaits();
        PELK_COLL_RET(PostHeaders(perPeer));
        return op_.WaitListed();
    };
    // Peer p's next entry into `in`: `kept` false when it belongs to no operation of
    // this rank's (see Refusals in coll/dev_coll.h).
    auto next = [&](uint32_t p, bool &kept) -> PelkResult {
        PELK_COLL_RET(NextLine(p, in));
        PELK_COLL_RET(op_.Pause(true));
        kept = !Drops(p, in);
        return PELK_OK;
    };
    // A dropped header that went on in a message: the message is taken and let go.
    auto letGo = [&](uint32_t p, bool message) -> PelkResult {
        if (!message) {
            return PELK_OK;
        }
        op_.ClearWaits();
        PELK_COLL_RET(
            RecvOn(*res.links[p], &state_.hdrIn[stride_ * p], stride_ * 8, res.ctsRecv[p]));
        op_.Wait(res.ctsRecv[p], ANY_BYTES);
        return op_.WaitListed();
    };
    // The record in `in` as peer p's header of this operation.
    auto keep = [&](uint32_t p) -> PelkResult {
        uint64_t *h = &state_.hdrIn[stride_ * p];
        if (in[H_INLINE] == LINE_TAKEN) {
            return PELK_OK;
        }
        if (in[H_INLINE] == LINE_MESSAGES) {
            from.push_back(p);
            return PELK_OK;
        }
        const uint64_t theirs = in[H_NARR];
        const uint64_t at = (H_FIXED + theirs) * 8;
        uint64_t bytes = in[H_INLINE];
        const char *data = reinterpret_cast<const char *>(in) + at;
        bool ok = theirs <= 2ULL * n && at <= LINE_BYTES;
        if (ok && (bytes & LINE_PER_PEER) != 0) {
            // This rank's block, if the peer marked it.
            const uint64_t block = bytes & ~LINE_PER_PEER;
            const uint64_t mask = at + 8 <= LINE_BYTES ? in[H_FIXED + theirs] : 0;
            const uint64_t before = me < 64 ? __builtin_popcountll(mask & ((1ULL << me) - 1)) : 0;
            ok = at + 8 <= LINE_BYTES && block <= LINE_BYTES &&
                 at + 8 + block * __builtin_popcountll(mask) <= LINE_BYTES;
            bytes = me < 64 && (mask >> me & 1) != 0 ? block : 0;
            data += 8 + before * block;
        } else {
            ok = ok && bytes <= LINE_BYTES - at;
        }
        if (!ok) {
            PLAT_ERROR("[Coll][Dev]tag[%s] rank[%u] published a record of no header", tag_.c_str(),
                       p);
            return PELK_E_INNER;
        }
        std::fill(h, h + hdrWords_, 0);
        std::copy(in, in + H_FIXED + theirs, h);
        h[H_INLINE] = bytes;
        std::memcpy(h + hdrWords_, data, bytes);
        return PELK_OK;
    };
    auto take = [&](uint32_t p) -> PelkResult {
        for (bool kept = false;;) {
            PELK_COLL_RET(next(p, kept));
            if (kept) {
                return keep(p);
            }
            PELK_COLL_RET(letGo(p, in[H_INLINE] == LINE_MESSAGES));
        }
    };
    PELK_COLL_RET(publish());
    for (uint32_t p : peers_) {
        PELK_COLL_RET(take(p));
    }
    if (!messages && from.empty()) {
        return PELK_OK;
    }
    // The header messages' receives only now: a receive posted before the peer's record
    // was read could take an entry of the peer's run, which comes first on the link.
    for (uint32_t p : from) {
        PELK_COLL_RET(
            RecvOn(*res.links[p], &state_.hdrIn[stride_ * p], stride_ * 8, res.ctsRecv[p]));
    }
    return Messages(perPeer, messages, from);
}

}  // namespace coll
}  // namespace pelk
