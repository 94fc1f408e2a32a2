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
// A writer's area is made on the channel's first operation of this road, in rank order
// (the writer hears from every reader while the readers wait for it), so that no two
// writers wait for each other's readers.  A wait for a peer's record polls briefly, then
// sleeps on the area's wake word; it ends with the peer's broken connection, a peer's
// abort or the link time-out, as the stage reads do.
#include <algorithm>
#include <cstring>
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

}  // namespace

bool DevLineRoad(CollOp &op, size_t peers) {
    const CommSpec &spec = op.Spec();
    if (op.Res().p2p || spec.size < 2 || peers + 1 != spec.size || spec.tuning.stageLines == 0) {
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

PelkResult DevRun::PublishUnsent(bool onlyFree) {
    if (state_.unsent.empty()) {
        return PELK_OK;
    }
    std::vector<DevRefusal> unsent;
    unsent.swap(state_.unsent);
    uint64_t rec[LINE_WORDS];
    for (const DevRefusal &v : unsent) {
        if (!RoomForVerdict()) {
            continue;
        }
        if (onlyFree && !StageLineFree(op_.Res())) {
            PLAT_WARNING(
                "[Coll][Dev]tag[%s] the line slots are not free: the refusal goes to nobody",
                tag_.c_str());
            continue;
        }
        VerdictWords(v, rec, LINE_WORDS);
        PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
        Told(v);
    }
    return PELK_OK;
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

    // The first operation of the road makes the areas, one writer after the other.
    const bool first = !DevLinesMade(res, n, me);
    std::vector<uint32_t> from;
    uint64_t in[LINE_WORDS];
    // This rank's record, a message of a line slot that every peer reads.
    auto publish = [&]() -> PelkResult {
        // This rank's verdicts that wait go before its record (the first of them makes
        // its area on the road's first operation).
        PELK_COLL_RET(PublishUnsent(false));
        PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
        return op_.Pause(true);
    };
    // Peer p's next record into `in`: `kept` false when it belongs to no operation of
    // this rank's (see Refusals in coll/dev_coll.h).
    auto next = [&](uint32_t p, uint32_t &drops, bool &kept) -> PelkResult {
        PELK_COLL_RET(StageRead(op_, in, LINE_BYTES, p, LINE_SPIN_US));
        PELK_COLL_RET(op_.Pause(true));
        kept = !Drops(p, in);
        return kept ? PELK_OK : Dropped(p, drops);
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
    auto take = [&](uint32_t p, uint32_t drops) -> PelkResult {
        for (bool kept = false;;) {
            PELK_COLL_RET(next(p, drops, kept));
            if (kept) {
                return keep(p);
            }
            PELK_COLL_RET(letGo(p, in[H_INLINE] == LINE_MESSAGES));
        }
    };
    // While the areas are made, one record of each peer: a peer's record that is dropped
    // is read past once every area is made, since the next one may be that of the peer's
    // next operation, which comes only after this one (and a header message taken now
    // could be words of the making).  The pairs: peer, dropped header in a message.
    std::vector<std::pair<uint32_t, bool>> later;
    for (uint32_t w = 0; w < n && first; ++w) {
        if (w == me) {
            PELK_COLL_RET(publish());
            continue;
        }
        uint32_t drops = 0;
        bool kept = false;
        PELK_COLL_RET(next(w, drops, kept));
        if (kept) {
            PELK_COLL_RET(keep(w));
        } else {
            later.emplace_back(w, in[H_INLINE] == LINE_MESSAGES);
        }
    }
    for (const auto &l : later) {
        PELK_COLL_RET(letGo(l.first, l.second));
        PELK_COLL_RET(take(l.first, 1));
    }
    if (!first) {
        PELK_COLL_RET(publish());
        for (uint32_t p : peers_) {
            PELK_COLL_RET(take(p, 0));
        }
    }
    if (!messages && from.empty()) {
        return PELK_OK;
    }
    // The header messages' receives only now: a receive posted earlier would take the
    // words of the staging areas' making that come before them on the same link.
    for (uint32_t p : from) {
        PELK_COLL_RET(
            RecvOn(*res.links[p], &state_.hdrIn[stride_ * p], stride_ * 8, res.ctsRecv[p]));
    }
    return Messages(perPeer, messages, from);
}

}  // namespace coll
}  // namespace pelk
