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
// pair as they would a verdict message (coll/dev_coll.h), while that leaves the line
// slots room for an operation's records; it never waits for a reader.  Verdicts that
// find no room wait in the channel's state, and the rank's next operation publishes
// them as one run record, with the verdicts themselves following on the link as header
// messages: a reader takes the run's verdicts off the link, in order, where it read the
// record.  A rank can run ahead of a peer by many records (the operations that failed
// on a third rank's verdicts, which the peer reads only at its next operation), so a
// rank's wait in the header round takes whatever records its peers' line slots hold
// into a list of its own (DevState::ahead): a writer that waits for a free slot then
// waits only for a reader that runs no operation yet, never for one that waits itself.
//
// A writer's area is made on the channel's first operation of this road, in rank order
// (the writer hears from every reader while the readers wait for it), so that no two
// writers wait for each other's readers.  A wait for a peer's record polls briefly, then
// sleeps on the area's wake word; it ends with the peer's broken connection, a peer's
// abort or the link time-out, as the stage reads do.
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
// The records an operation publishes at most: a run of this rank's verdicts that waited,
// and its own.  A verdict takes a line slot of its own only while these stay free.
constexpr uint32_t LINE_OP_RECORDS = 2;
// Words of a record taken ahead (DevState::ahead): its operation number, then the record.
constexpr size_t AHEAD_WORDS = LINE_WORDS + 1;

}  // namespace

bool DevLineRoad(CollOp &op, size_t peers) {
    const CommSpec &spec = op.Spec();
    if (op.Res().p2p || spec.size < 2 || peers + 1 != spec.size ||
        spec.tuning.stageLines < LINE_OP_RECORDS) {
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

PelkResult DevRun::PublishUnsent() {
    std::vector<DevRefusal> &unsent = state_.unsent;
    uint64_t rec[LINE_WORDS];
    size_t done = 0;
    PelkResult ret = PELK_OK;
    while (done < unsent.size() && StageLineFree(op_.Res(), LINE_OP_RECORDS + 1)) {
        VerdictWords(unsent[done], rec, LINE_WORDS);
        ret = StagePublish(op_, rec, LINE_BYTES, peers_);
        if (ret != PELK_OK) {
            break;
        }
        Told(unsent[done]);
        ++done;
    }
    unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(done));
    return ret;
}

PelkResult DevRun::PublishRun(std::vector<DevRefusal> &run) {
    run.clear();
    run.swap(state_.unsent);
    if (run.empty()) {
        return PELK_OK;
    }
    uint64_t rec[LINE_WORDS] = {};
    rec[H_MAGIC] = DEV_VERDICT_RUN;
    rec[H_COUNT] = run.size();
    rec[H_BLOCK] = DEV_WHOLE;
    PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
    // The peers read the run where the record stands, before anything this rank sends
    // them after it.
    for (const DevRefusal &v : run) {
        Told(v);
    }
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
    EnsureSize(state_.runLeft, Size());
    EnsureSize(state_.ahead, Size());
    EnsureSize(state_.aheadAt, Size());
    if (state_.runLeft[p] == 0) {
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
        if (in[H_MAGIC] == DEV_VERDICT_RUN) {
            state_.runLeft[p] = in[H_COUNT];
        }
        return PELK_OK;
    }
    --state_.runLeft[p];
    uint64_t *h = &state_.hdrIn[stride_ * p];
    op_.ClearWaits();
    PELK_COLL_RET(RecvOn(*res.links[p], h, stride_ * 8, res.ctsRecv[p]));
    op_.Wait(res.ctsRecv[p], ANY_BYTES);
    PELK_COLL_RET(op_.WaitListed());
    if (res.ctsRecv[p].bytes != hdrWords_ * 8 || h[H_MAGIC] != DEV_VERDICT) {
        PLAT_ERROR(
            "[Coll][Dev]tag[%s] rank[%u] sent no verdict of its run: the ranks are out "
            "of step",
            tag_.c_str(), p);
        return PELK_E_INNER;
    }
    std::fill(in, in + LINE_WORDS, 0);
    std::copy(h, h + H_FIXED, in);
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
    // After the road's first operation, every wait of this round that makes no progress
    // takes the peers' records that are there, as the peers' waits take this rank's.
    const std::function<PelkResult(bool &)> drain = [this](bool &progress) {
        return progress ? PELK_OK : DrainLines(progress);
    };
    struct IdleGuard {
        CollOp &op;
        ~IdleGuard() { op.SetIdle(nullptr); }
    } idleGuard{op_};
    if (!first) {
        op_.SetIdle(&drain);
    }
    std::vector<uint32_t> from;
    uint64_t in[LINE_WORDS];
    // This rank's verdicts that wait, as a run record before this rank's own (the run's
    // record makes the area on the road's first operation, and its verdicts go out on
    // the links once every area is made).
    std::vector<DevRefusal> run;
    // This rank's record, a message of a line slot that every peer reads.
    auto publish = [&]() -> PelkResult {
        PELK_COLL_RET(PublishRun(run));
        if (!first) {
            PELK_COLL_RET(SendVerdicts(run));
        }
        PELK_COLL_RET(StagePublish(op_, rec, LINE_BYTES, peers_));
        return op_.Pause(true);
    };
    // Peer p's next entry into `in`: `kept` false when it belongs to no operation of
    // this rank's (see Refusals in coll/dev_coll.h), or is the record of a run.
    auto next = [&](uint32_t p, bool &kept) -> PelkResult {
        PELK_COLL_RET(NextLine(p, in));
        PELK_COLL_RET(op_.Pause(true));
        kept = in[H_MAGIC] != DEV_VERDICT_RUN && !Drops(p, in);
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
        bool kept = false;
        PELK_COLL_RET(next(w, kept));
        if (kept) {
            PELK_COLL_RET(keep(w));
        } else {
            later.emplace_back(w, in[H_INLINE] == LINE_MESSAGES);
        }
    }
    if (first) {
        PELK_COLL_RET(SendVerdicts(run));
    }
    for (const auto &l : later) {
        PELK_COLL_RET(letGo(l.first, l.second));
        PELK_COLL_RET(take(l.first));
    }
    if (!first) {
        PELK_COLL_RET(publish());
        for (uint32_t p : peers_) {
            PELK_COLL_RET(take(p));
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
