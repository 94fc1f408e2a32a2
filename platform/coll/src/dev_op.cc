/*
 * Shared machinery for the device collectives: helpers that size and split element ranges, a
 * chunked rank-order reduction (DevCombine, with wrappers whose peer parts lie in scratch slots or
 * in header rows), and DevRun, which carries one operation's header round and its request
 * bookkeeping. A run's calls go in order: Begin shapes the headers and picks the road, Agree fills
 * this rank's header and Exchange sends, receives and judges every header, Ready and Go trade
 * ready words when Judge set large_, then PostRecv and PostSend take request slots and WaitRecv or
 * WaitAll wait for them. Refused calls travel as verdicts: Tell queues one in DevState::unsent and
 * sends it, and Drops pairs the entries a peer sends with the verdicts recorded in
 * DevState::untaken. All of a channel's runs share DevState (hdrIn, hdrOut, scratch, unsent,
 * untaken, recvExpect).
 */
#include "dev_op.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "coll/reduce.h"

namespace pelk {
namespace coll {
namespace {

// FNV-1a of the operation's tag.
uint64_t TagHash(const std::string &tag) {
    // The hash fills H_TAG, so ranks compare their tags as one word: each byte is XORed in, then
    // the value is multiplied by the FNV prime.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : tag) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

// Used by Judge: a send header agrees only with a receive header, and a receive header only with a
// send header.
bool Complementary(uint64_t a, uint64_t b) {
    return (a == DEV_SEND && b == DEV_RECEIVE) || (a == DEV_RECEIVE && b == DEV_SEND);
}

}  // namespace

uint64_t DevTypeSize(PelkDataType type) {
    return PelkDataTypeSize(type);
}

// __builtin_mul_overflow stores the wrapped product and returns true on overflow, so the negation
// answers true only when `out` holds the exact product; Judge treats an overflowing count x size
// as large.
bool DevMul(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Ranks below `extra` take one more element each. For example, count 10 over size 4 gives base 2
// and extra 2: ranks 0 and 1 get 3 elements, ranks 2 and 3 get 2, and the first elements are 0, 3,
// 6 and 8. That is base x r plus one for each earlier rank that took an extra element. `size` must
// be nonzero.
void DevSplit(uint64_t count, uint32_t size, uint32_t r, uint64_t &first, uint64_t &num) {
    const uint64_t base = count / size;
    const uint64_t extra = count % size;
    num = base + (r < extra ? 1 : 0);
    first = base * r + std::min<uint64_t>(r, extra);
}

// `assign` resizes both vectors and zeroes them; the shares then cover [0, count) in rank order,
// with no gap and no overlap.
void DevSplitAll(uint64_t count, uint32_t size, std::vector<uint64_t> &first,
                 std::vector<uint64_t> &num) {
    first.assign(size, 0);
    num.assign(size, 0);
    for (uint32_t r = 0; r < size; ++r) {
        DevSplit(count, size, r, first[r], num[r]);
    }
}

// For example, rank 2 of 4 gives {0, 1, 3}.
std::vector<uint32_t> DevOthers(uint32_t rank, uint32_t size) {
    std::vector<uint32_t> out;
    out.reserve(size);
    for (uint32_t r = 0; r < size; ++r) {
        if (r != rank) {
            out.push_back(r);
        }
    }
    return out;
}

// No parts, or a count of 0, writes nothing. A single part is copied with memmove, because that
// part may be `out` itself or may overlap it. With two or more parts, the first Reduce of each
// chunk reads parts[0] and parts[1] into the accumulator, and every later part is then folded into
// the accumulator. parts[0] is read before the accumulator is written, which is why only the first
// part may share memory with `out`.
PelkResult DevCombine(const std::vector<const void *> &parts, void *out, uint64_t count,
                      PelkDataType type, PelkReduceOp op) {
    if (parts.empty() || count == 0) {
        return PELK_OK;
    }
    if (parts.size() == 1) {
        if (parts[0] != out) {
            std::memmove(out, parts[0], count * DevTypeSize(type));
        }
        return PELK_OK;
    }
    // Chunk by chunk, every part into the chunk while it is still in the cache: one pass
    // over memory instead of one per part.  Each element still combines in rank order.
    const uint64_t esize = DevTypeSize(type);
    // Elements per chunk: for example, 64 KiB over 4-byte elements is 16384. The max with 1 keeps
    // the step nonzero for an element larger than a chunk.
    const uint64_t step = std::max<uint64_t>(1, DEV_COMBINE_CHUNK / esize);
    for (uint64_t at = 0; at < count; at += step) {
        // The last chunk is short: for example, count 40000 with step 16384 runs chunks of 16384,
        // 16384 and 7232.
        const uint64_t num = std::min(step, count - at);
        const uint64_t off = at * esize;
        char *acc = static_cast<char *>(out) + off;
        PELK_COLL_RET(Reduce(op, type, static_cast<const char *>(parts[0]) + off,
                             static_cast<const char *>(parts[1]) + off, acc, num));
        for (size_t i = 2; i < parts.size(); ++i) {
            PELK_COLL_RET(
                Reduce(op, type, acc, static_cast<const char *>(parts[i]) + off, acc, num));
        }
    }
    return PELK_OK;
}

// Peers' buffers sit in scratch at r x bytes, and this rank's own slot holds no peer data. In
// place, with me != 0, writing dst would destroy this rank's part before the fold reaches step
// `me`, so the result is built in the rank's own slot and copied back. Rank 0's part is read by
// the first Reduce of each chunk, so rank 0 writes dst directly. The bytes != 0 guard skips the
// copy for an empty buffer.
PelkResult DevCombineSlots(DevState &state, uint32_t n, uint32_t me, const char *src, char *dst,
                           uint64_t count, PelkDataType type, PelkReduceOp op) {
    const uint64_t bytes = count * DevTypeSize(type);
    std::vector<const void *> parts(n);
    for (uint32_t r = 0; r < n; ++r) {
        parts[r] = r == me ? src : state.scratch.data() + bytes * r;
    }
    // In place, the result must not overwrite this rank's part before its turn.
    char *acc = (dst == src && me != 0) ? state.scratch.data() + bytes * me : dst;
    PELK_COLL_RET(DevCombine(parts, acc, count, type, op));
    if (acc != dst && bytes != 0) {
        std::memcpy(dst, acc, bytes);
    }
    return PELK_OK;
}

// The peer parts are the header rows that rode in with the headers. The scratch is used only as
// one result buffer, grown to `bytes` when the combine is in place with me != 0; it is never
// shrunk.
PelkResult DevCombineInline(const DevRun &run, DevState &state, const char *src, char *dst,
                            uint64_t count, PelkDataType type, PelkReduceOp op) {
    const uint32_t n = run.Size();
    const uint32_t me = run.Rank();
    const uint64_t bytes = count * DevTypeSize(type);
    std::vector<const void *> parts(n);
    for (uint32_t r = 0; r < n; ++r) {
        parts[r] = r == me ? src : run.InlineFrom(r);
    }
    // In place, the result must not overwrite this rank's part before its turn.
    char *acc = dst;
    if (dst == src && me != 0) {
        if (state.scratch.size() < bytes) {
            state.scratch.resize(bytes);
        }
        acc = state.scratch.data();
    }
    PELK_COLL_RET(DevCombine(parts, acc, count, type, op));
    if (acc != dst && bytes != 0) {
        std::memcpy(dst, acc, bytes);
    }
    return PELK_OK;
}

// tag_ is a reference, so the tag must outlive the run. recvExpect_ binds to the channel's vector,
// so the expectations PostRecv records live in DevState.
DevRun::DevRun(CollOp &op, DevState &state, const std::string &tag, std::vector<uint32_t> peers)
    : op_(op), state_(state), tag_(tag), peers_(std::move(peers)), recvExpect_(state.recvExpect) {}

// Sizes every request vector before anything is posted: one header slot per rank, and 2n + 2 data
// slots each way. hdrWords_ is H_FIXED plus the two per-rank block arrays, and stride_ adds
// DEV_INLINE_BYTES / 8 words for riding bytes. For example, n = 4 gives 12 + 8 = 20 header words
// and a stride of 20 + 256 = 276 words. hdrOut gets at least one stride; the per-peer Agree grows
// it further.
void DevRun::Shape() {
    TagRes &res = op_.Res();
    const uint32_t n = Size();
    // Every slot exists before a request is listed, so no listed request moves.
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.recv, 2 * static_cast<size_t>(n) + 2);
    EnsureSize(res.send, 2 * static_cast<size_t>(n) + 2);
    recvExpect_.assign(res.recv.size(), 0);
    hdrWords_ = H_FIXED + 2 * static_cast<size_t>(n);
    stride_ = hdrWords_ + DEV_INLINE_BYTES / 8;
    state_.hdrIn.resize(stride_ * n);
    EnsureSize(state_.hdrOut, stride_);
    line_ = DevLineRoad(op_, peers_.size());
    viaLines_ = line_ && DevLinesMade(res, n, Rank());
}

PelkResult DevRun::Begin() {
    // The header receives are posted as the header goes out (Messages): a rank that
    // refuses its own arguments takes no peer's header.
    Shape();
    return PELK_OK;
}

// Row r of hdrIn starts at stride_ x r, and its riding bytes follow the hdrWords_ header words.
const char *DevRun::InlineFrom(uint32_t r) const {
    return reinterpret_cast<const char *>(&state_.hdrIn[stride_ * r + hdrWords_]);
}

// This rank's own row is never filled by a message, so it reports no riding bytes.
uint64_t DevRun::InlineBytesFrom(uint32_t r) const {
    return r == Rank() ? 0 : state_.hdrIn[stride_ * r + H_INLINE];
}

// Slots are handed out in posting order. Passing the 2n + 2 slots that Shape made is PELK_E_INNER.
// The exact size is kept so that WaitRecv and WaitAll can demand it.
PelkResult DevRun::PostRecv(uint32_t peer, void *buf, uint64_t bytes, size_t &slot) {
    TagRes &res = op_.Res();
    if (recvUsed_ >= res.recv.size()) {
        return PELK_E_INNER;
    }
    slot = recvUsed_++;
    recvExpect_[slot] = bytes;
    return RecvOn(*res.links[peer], buf, bytes, res.recv[slot]);
}

// Sends take slots the same way but keep no expectation: WaitAll waits for them with ANY_BYTES.
PelkResult DevRun::PostSend(uint32_t peer, const void *buf, uint64_t bytes) {
    TagRes &res = op_.Res();
    if (sendUsed_ >= res.send.size()) {
        return PELK_E_INNER;
    }
    return SendOn(*res.links[peer], buf, bytes, res.send[sendUsed_++]);
}

// Every header word is zeroed first, so unused array words compare equal across the ranks. Status
// is stored as its 32-bit pattern, and Judge treats any nonzero value as a refusal. With `blocks`,
// the arrays are padded to n (this modifies `mine`) and H_NARR = 2n marks them; without `blocks`,
// H_NARR stays 0 and Judge skips the block check.
void DevRun::FillHeader(DevHeader &mine, uint64_t *h) const {
    const uint32_t n = Size();
    std::fill(h, h + hdrWords_, 0);
    h[H_MAGIC] = DEV_MAGIC;
    h[H_KIND] = mine.kind;
    h[H_TAG] = TagHash(tag_);
    h[H_COUNT] = mine.count;
    h[H_TYPE] = mine.type;
    h[H_OP] = mine.op;
    h[H_ROOT] = mine.root;
    h[H_STATUS] = static_cast<uint64_t>(static_cast<uint32_t>(mine.status));
    h[H_SAME] = mine.same;
    h[H_BLOCK] = mine.block;
    if (mine.blocks) {
        mine.sendBytes.resize(n, 0);
        mine.recvBytes.resize(n, 0);
        h[H_NARR] = 2 * static_cast<uint64_t>(n);
        std::copy(mine.sendBytes.begin(), mine.sendBytes.end(), h + H_FIXED);
        std::copy(mine.recvBytes.begin(), mine.recvBytes.end(), h + H_FIXED + n);
    }
}

// One header copy at the front of hdrOut carries the same bytes to every peer. Oversized data is
// rejected before anything is posted.
PelkResult DevRun::Agree(DevHeader &mine, const void *data, uint64_t dataBytes) {
    if (dataBytes > DEV_INLINE_BYTES) {
        return PELK_E_INNER;
    }
    uint64_t *h = state_.hdrOut.data();
    FillHeader(mine, h);
    h[H_INLINE] = dataBytes;
    if (dataBytes != 0) {
        std::memcpy(&h[hdrWords_], data, dataBytes);
    }
    return Exchange(mine, nullptr);
}

// Layout example: with n = 4 and only peer 2 getting bytes, the front copy carries none and peer
// 2's copy sits at 3 x stride_. PostHeaders sends each peer that gets bytes its own copy, and
// every other peer the front one.
PelkResult DevRun::Agree(DevHeader &mine, const std::vector<DevInline> &data) {
    const uint32_t n = Size();
    if (data.size() != n) {
        return PELK_E_INNER;
    }
    // The header alone at the front, then a copy with its bytes for each peer that gets
    // some (at (p + 1) x stride_).
    EnsureSize(state_.hdrOut, stride_ * (static_cast<size_t>(n) + 1));
    uint64_t *base = state_.hdrOut.data();
    FillHeader(mine, base);
    base[H_INLINE] = 0;
    for (uint32_t p : peers_) {
        if (data[p].bytes > DEV_INLINE_BYTES) {
            return PELK_E_INNER;
        }
        if (data[p].bytes != 0) {
            uint64_t *h = base + stride_ * (static_cast<size_t>(p) + 1);
            std::copy(base, base + hdrWords_, h);
            h[H_INLINE] = data[p].bytes;
            std::memcpy(&h[hdrWords_], data[p].buf, data[p].bytes);
        }
    }
    return Exchange(mine, &data);
}

// A refusal of this rank's own arguments skips the wait only on the collective channel; a p2p
// channel runs the full round, because verdicts never travel there. Queued verdicts go out before
// the header, so a peer reads them in the order they were made. On a failed verdict, the operation
// number is given back only when a peer sent a verdict, since that peer never ran the operation.
// Otherwise op_.Check decides.
PelkResult DevRun::Exchange(DevHeader &mine, const std::vector<DevInline> *perPeer) {
    if (mine.status != PELK_OK && !op_.Res().p2p) {
        // This rank's own checks refused the call: a verdict, as for a call refused
        // before it came here, and no wait for anyone.
        PELK_COLL_RET(Tell(mine.kind, mine.status));
        op_.SetAgreed();
        return mine.status;
    }
    if (!viaLines_ && !op_.Res().p2p) {
        PELK_COLL_RET(SendUnsent());  // before this rank's header (the line road: its record)
    }
    PELK_COLL_RET(viaLines_ ? ExchangeLines(perPeer) : Messages(perPeer, true, peers_));
    const PelkResult verdict = Judge(mine);
    if (verdict == PELK_OK && line_ && !viaLines_) {
        // Every rank ran this operation and agreed: each makes its area now.
        PELK_COLL_RET(MakeLines());
    }
    if (verdict != PELK_OK) {
        // An operation that failed on a peer's verdict is one the peer did not run.
        bool told = false;
        for (uint32_t p : peers_) {
            told = told || state_.hdrIn[stride_ * p + H_MAGIC] == DEV_VERDICT;
        }
        if (!told) {
            // Headers that disagree may be what a peer left behind when it gave an
            // operation up (its link time-out): then the channel is out of step, as the
            // peer's notice says, and this operation fails as the peer's did.
            PELK_COLL_RET(op_.Check());
        }
        if (told) {
            op_.GiveBackNumber();
        }
        op_.SetAgreed();
    }
    return verdict;
}

// Without an untaken list for p (this rank has recorded no verdict for it), a verdict is dropped
// only when it names another kind or tag. A matching verdict stays, and Judge answers it as a
// refusal. With a list, a header that matches a recorded verdict drops it and everything older.
// For example, from [A, B, C], a header of B's kind and tag leaves [C]. A header with no match
// empties the list, because p has read past all of them.
bool DevRun::Drops(uint32_t p, const uint64_t *h) {
    if (op_.Res().p2p) {
        return false;  // verdicts go on the collective channel only
    }
    const uint64_t *own = state_.hdrOut.data();
    if (p >= state_.untaken.size()) {
        return h[H_MAGIC] == DEV_VERDICT && (h[H_KIND] != own[H_KIND] || h[H_TAG] != own[H_TAG]);
    }
    std::vector<DevRefusal> &told = state_.untaken[p];
    if (h[H_MAGIC] == DEV_VERDICT) {
        // A verdict on a call that this rank refused too: both were that call's, and p
        // takes this rank's the same way when it reads it.
        for (size_t j = 0; j < told.size(); ++j) {
            if (told[j].kind == h[H_KIND] && told[j].tag == h[H_TAG]) {
                told.erase(told.begin() + static_cast<std::ptrdiff_t>(j));
                return true;
            }
        }
        return h[H_KIND] != own[H_KIND] || h[H_TAG] != own[H_TAG];
    }
    if (h[H_MAGIC] != DEV_MAGIC) {
        return false;
    }
    // p read this rank's verdicts in order before this header and paired its call with
    // the first one of its kind and tag, if any.
    for (size_t j = 0; j < told.size(); ++j) {
        if (told[j].kind == h[H_KIND] && told[j].tag == h[H_TAG]) {
            told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(j) + 1);
            return true;
        }
    }
    told.clear();
    return false;
}

// The verdict joins the end of the queue, so any older unsent verdicts go out before it.
PelkResult DevRun::Tell(DevKind kind, PelkResult code) {
    state_.unsent.push_back(DevRefusal{kind, TagHash(tag_), code});
    return TellUnsent();
}

// Shape runs here because this path can come without Begin (DevRefuse, DevTellUnsent), and
// SendVerdicts needs hdrWords_.
PelkResult DevRun::TellUnsent() {
    // No rank runs a refused call as an operation, whoever is told of it.
    op_.GiveBackNumber();
    Shape();
    // Before the line road's areas are made, its header rounds go in header messages.
    return viaLines_ ? PublishUnsent() : SendUnsent();
}

// H_INLINE stays 0, which matches the header-sized message SendHeaderToPeers sends, so the size
// check in Messages accepts a verdict.
void DevRun::VerdictWords(const DevRefusal &v, uint64_t *h, size_t words) const {
    std::fill(h, h + words, 0);
    h[H_MAGIC] = DEV_VERDICT;
    h[H_KIND] = v.kind;
    h[H_TAG] = v.tag;
    h[H_STATUS] = static_cast<uint64_t>(static_cast<uint32_t>(v.code));
    h[H_BLOCK] = DEV_WHOLE;
}

// Each verdict is recorded per peer, indexed by rank, so Drops can later pair it with what that
// peer sends.
void DevRun::Told(const DevRefusal &v) {
    EnsureSize(state_.untaken, Size());
    for (uint32_t p : peers_) {
        state_.untaken[p].push_back(v);
    }
}

// The queue is emptied, and each verdict is recorded as told, before any message goes out.
PelkResult DevRun::SendUnsent() {
    if (state_.unsent.empty()) {
        return PELK_OK;
    }
    std::vector<DevRefusal> unsent;
    unsent.swap(state_.unsent);
    for (const DevRefusal &v : unsent) {
        Told(v);
    }
    return SendVerdicts(unsent);
}

// One header-sized message per verdict, oldest first, reusing one buffer of hdrWords_ words.
PelkResult DevRun::SendVerdicts(const std::vector<DevRefusal> &verdicts) {
    std::vector<uint64_t> h(hdrWords_);
    for (const DevRefusal &v : verdicts) {
        VerdictWords(v, h.data(), h.size());
        PELK_COLL_RET(SendHeaderToPeers(h.data()));
    }
    return PELK_OK;
}

// The waits are cleared first, so WaitListed waits for exactly these sends.
PelkResult DevRun::SendHeaderToPeers(const uint64_t *h) {
    TagRes &res = op_.Res();
    op_.ClearWaits();
    for (uint32_t p : peers_) {
        PELK_COLL_RET(SendOn(*res.links[p], h, hdrWords_ * 8, res.ctsSend[p]));
        op_.Wait(res.ctsSend[p], ANY_BYTES);
    }
    return op_.WaitListed();
}

// Each receive is posted before this rank's headers leave, and it is sized to a full stride, so
// any peer header with riding bytes fits. The size check is an example: with 20 header words, a
// 224-byte message passes only if its H_INLINE is 64. A peer whose entry Drops rejects gets a
// fresh receive, and the loop repeats on those peers alone until no entry is dropped.
PelkResult DevRun::Messages(const std::vector<DevInline> *perPeer, bool send,
                            const std::vector<uint32_t> &from) {
    TagRes &res = op_.Res();
    // Every header receive takes a message with data riding along, whatever this rank's
    // own operation is, so that ranks that disagree still stay in step (the line road
    // posted its receives as the records said).
    for (uint32_t p : from) {
        if (viaLines_) {
            break;
        }
        PELK_COLL_RET(
            RecvOn(*res.links[p], &state_.hdrIn[stride_ * p], stride_ * 8, res.ctsRecv[p]));
    }
    op_.ClearWaits();
    if (send) {
        PELK_COLL_RET(PostHeaders(perPeer));
    }
    for (uint32_t p : from) {
        op_.Wait(res.ctsRecv[p], ANY_BYTES);
    }
    PELK_COLL_RET(op_.WaitListed());
    // The peers whose entry was dropped are read again (the line road dropped its entries
    // as it took the records).
    const std::vector<uint32_t> *wave = &from;
    std::vector<uint32_t> again;
    std::vector<uint32_t> next;
    for (;;) {
        next.clear();
        for (uint32_t p : *wave) {
            // A header, and exactly the bytes it says ride with it.
            const uint64_t got = res.ctsRecv[p].bytes;
            if (got < hdrWords_ * 8 ||
                got - hdrWords_ * 8 != state_.hdrIn[stride_ * p + H_INLINE]) {
                PLAT_ERROR(
                    "[Coll][Dev]tag[%s] rank[%u] sent a header of %llu bytes: the ranks "
                    "disagree on the size",
                    tag_.c_str(), p, static_cast<unsigned long long>(got));
                return PELK_E_BAD_PARAM;
            }
            if (viaLines_ || !Drops(p, &state_.hdrIn[stride_ * p])) {
                continue;
            }
            PELK_COLL_RET(
                RecvOn(*res.links[p], &state_.hdrIn[stride_ * p], stride_ * 8, res.ctsRecv[p]));
            next.push_back(p);
        }
        if (next.empty()) {
            return PELK_OK;
        }
        again.swap(next);
        wave = &again;
        op_.ClearWaits();
        for (uint32_t p : again) {
            op_.Wait(res.ctsRecv[p], ANY_BYTES);
        }
        PELK_COLL_RET(op_.WaitListed());
    }
}

// Message length is the header plus the chosen copy's H_INLINE. The sends are only listed here;
// Messages waits for them together with the receives.
PelkResult DevRun::PostHeaders(const std::vector<DevInline> *perPeer) {
    TagRes &res = op_.Res();
    for (uint32_t p : peers_) {
        const bool rides = perPeer != nullptr && (*perPeer)[p].bytes != 0;
        const uint64_t *h = &state_.hdrOut[rides ? stride_ * (static_cast<size_t>(p) + 1) : 0];
        PELK_COLL_RET(SendOn(*res.links[p], h, hdrWords_ * 8 + h[H_INLINE], res.ctsSend[p]));
        op_.Wait(res.ctsSend[p], ANY_BYTES);
    }
    return PELK_OK;
}

// Runs only when Judge set large_. The ready words land in ctsIn through the ctsRecv slots, whose
// header receives have completed.
PelkResult DevRun::Ready() {
    if (!large_) {
        return PELK_OK;
    }
    TagRes &res = op_.Res();
    EnsureSize(res.ctsIn, Size());
    EnsureSize(res.ctsOut, Size());
    for (uint32_t p : peers_) {
        PELK_COLL_RET(RecvOn(*res.links[p], &res.ctsIn[p], sizeof(CtsWord), res.ctsRecv[p]));
    }
    return PELK_OK;
}

// Each peer gets a CtsWord that carries the operation's sequence. Receives must be exactly one
// CtsWord, and each peer's word is checked only after all the waits end.
PelkResult DevRun::Go() {
    if (!large_) {
        return PELK_OK;
    }
    TagRes &res = op_.Res();
    op_.ClearWaits();
    for (uint32_t p : peers_) {
        res.ctsOut[p] = CtsWord{CTS_MAGIC, 0, op_.Seq()};
        PELK_COLL_RET(SendOn(*res.links[p], &res.ctsOut[p], sizeof(CtsWord), res.ctsSend[p]));
        op_.Wait(res.ctsSend[p], ANY_BYTES);
        op_.Wait(res.ctsRecv[p], sizeof(CtsWord));
    }
    PELK_COLL_RET(op_.WaitListed());
    for (uint32_t p : peers_) {
        PELK_COLL_RET(op_.CheckCts(res.ctsIn[p]));
    }
    return PELK_OK;
}

// Judge makes its passes in order. Any entry that is neither this engine's header nor a peer's
// verdict is PELK_E_INNER. A refusal wins over a disagreement and answers this rank's own status,
// else PELK_E_BAD_PARAM. Then come the fields that mine.same selects, then the large_ decision,
// then the block matrix.
PelkResult DevRun::Judge(const DevHeader &mine) {
    const uint32_t n = Size();
    const uint32_t me = Rank();
    // The peers in order, then this rank (the first refusal found is the one answered).
    const size_t count = peers_.size() + 1;
    auto rankAt = [&](size_t i) { return i < peers_.size() ? peers_[i] : me; };
    auto hdr = [&](uint32_t r) -> const uint64_t * {
        return r == me ? state_.hdrOut.data() : &state_.hdrIn[stride_ * r];
    };
    const uint64_t *own = hdr(me);
    PelkResult refused = PELK_OK;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t r = rankAt(i);
        const uint64_t *h = hdr(r);
        const bool verdict = r != me && h[H_MAGIC] == DEV_VERDICT;
        if (h[H_MAGIC] != DEV_MAGIC && !verdict) {
            PLAT_ERROR("[Coll][Dev]tag[%s] rank[%u] sent no header of this engine", tag_.c_str(),
                       r);
            return PELK_E_INNER;
        }
        if ((h[H_STATUS] != 0 || verdict) && refused == PELK_OK) {
            // A verdict that carries status 0 still counts as a refusal, with PELK_E_BAD_PARAM.
            refused = h[H_STATUS] != 0 ? static_cast<PelkResult>(h[H_STATUS]) : PELK_E_BAD_PARAM;
            PLAT_ERROR("[Coll][Dev]tag[%s] rank[%u] refused its arguments (%d)", tag_.c_str(), r,
                       refused);
        }
    }
    if (refused != PELK_OK) {
        return mine.status != PELK_OK ? mine.status : PELK_E_BAD_PARAM;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t r = rankAt(i);
        const uint64_t *h = hdr(r);
        // For send and receive, this rank's own header passes, and each peer's must be the
        // opposite kind; every other kind must match exactly.
        const bool kindOk = (own[H_KIND] == DEV_SEND || own[H_KIND] == DEV_RECEIVE)
                                ? (r == me || Complementary(own[H_KIND], h[H_KIND]))
                                : h[H_KIND] == own[H_KIND];
        const bool same = kindOk && h[H_TAG] == own[H_TAG] && h[H_SAME] == own[H_SAME] &&
                          h[H_NARR] == own[H_NARR] &&
                          (!(mine.same & SAME_INLINE) || h[H_INLINE] == own[H_INLINE]) &&
                          (!(mine.same & SAME_COUNT) || h[H_COUNT] == own[H_COUNT]) &&
                          (!(mine.same & SAME_TYPE) || h[H_TYPE] == own[H_TYPE]) &&
                          (!(mine.same & SAME_OP) || h[H_OP] == own[H_OP]) &&
                          (!(mine.same & SAME_ROOT) || h[H_ROOT] == own[H_ROOT]);
        if (!same) {
            PLAT_ERROR(
                "[Coll][Dev]tag[%s] rank[%u] runs kind[%llu] count[%llu] type[%llu] op[%llu] "
                "root[%llu], rank[%u] kind[%llu] count[%llu] type[%llu] op[%llu] root[%llu] "
                "(or another tag): the ranks disagree",
                tag_.c_str(), r, static_cast<unsigned long long>(h[H_KIND]),
                static_cast<unsigned long long>(h[H_COUNT]),
                static_cast<unsigned long long>(h[H_TYPE]),
                static_cast<unsigned long long>(h[H_OP]),
                static_cast<unsigned long long>(h[H_ROOT]), me,
                static_cast<unsigned long long>(own[H_KIND]),
                static_cast<unsigned long long>(own[H_COUNT]),
                static_cast<unsigned long long>(own[H_TYPE]),
                static_cast<unsigned long long>(own[H_OP]),
                static_cast<unsigned long long>(own[H_ROOT]));
            return PELK_E_BAD_PARAM;
        }
    }
    // Every rank sees the same headers, so every rank takes the same road.
    const uint64_t eager = op_.Spec().tuning.eagerMax;
    large_ = false;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t r = rankAt(i);
        const uint64_t *h = hdr(r);
        uint64_t bytes = h[H_BLOCK];
        large_ = large_ ||
                 (bytes == DEV_WHOLE &&
                  !DevMul(h[H_COUNT], DevTypeSize(static_cast<PelkDataType>(h[H_TYPE])), bytes)) ||
                 bytes > eager;
        // The bound of 2n keeps a peer's larger H_NARR from reading past its header row.
        for (uint64_t i = 0; i < h[H_NARR] && i < 2ULL * n; ++i) {
            large_ = large_ || h[H_FIXED + i] > eager;
        }
    }
    if (own[H_NARR] == 0) {
        return PELK_OK;
    }
    // Rank a's send to b (word H_FIXED + b of a's header) must equal b's receive from a (word
    // H_FIXED + n + a of b's header), for every pair including a == b. For example, a sends 64 to
    // b, so b must expect 64 from a.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = rankAt(i);
        for (size_t j = 0; j < count; ++j) {
            const uint32_t b = rankAt(j);
            const uint64_t sent = hdr(a)[H_FIXED + b];
            const uint64_t expected = hdr(b)[H_FIXED + n + a];
            if (sent != expected) {
                PLAT_ERROR(
                    "[Coll][Dev]tag[%s] rank[%u] sends %llu bytes to rank[%u], which expects "
                    "%llu: the ranks disagree on the blocks",
                    tag_.c_str(), a, static_cast<unsigned long long>(sent), b,
                    static_cast<unsigned long long>(expected));
                return PELK_E_BAD_PARAM;
            }
        }
    }
    return PELK_OK;
}

PelkResult DevRun::WaitRecv(const std::vector<size_t> &slots) {
    TagRes &res = op_.Res();
    op_.ClearWaits();
    for (size_t s : slots) {
        op_.Wait(res.recv[s], recvExpect_[s]);
    }
    return op_.WaitListed();
}

PelkResult DevRun::WaitAll() {
    TagRes &res = op_.Res();
    op_.ClearWaits();
    for (size_t s = 0; s < recvUsed_; ++s) {
        op_.Wait(res.recv[s], recvExpect_[s]);
    }
    for (size_t s = 0; s < sendUsed_; ++s) {
        op_.Wait(res.send[s], ANY_BYTES);
    }
    return op_.WaitListed();
}

// A code of PELK_OK becomes PELK_E_BAD_PARAM, so a verdict never reads as success. A failure of
// the operation itself wins over the verdict.
PelkResult DevRefuse(const DevChannel &ch, const std::string &tag, DevKind kind, PelkResult code) {
    const PelkResult verdict = code == PELK_OK ? PELK_E_BAD_PARAM : code;
    const PelkResult ret = DevRunOp(ch, "Refuse", [&](CollOp &cop) -> PelkResult {
        DevRun run(cop, ch.state, tag, DevOthers(cop.Spec().rank, cop.Spec().size));
        return run.Tell(kind, verdict);
    });
    return ret == PELK_OK ? verdict : ret;
}

// The verdict is only queued; it leaves with the next SendUnsent or TellUnsent on this state.
PelkResult DevRefuseUnlinked(DevState &state, const std::string &tag, DevKind kind,
                             PelkResult code) {
    const PelkResult verdict = code == PELK_OK ? PELK_E_BAD_PARAM : code;
    state.unsent.push_back(DevRefusal{kind, TagHash(tag), verdict});
    return verdict;
}

// The run adds no verdict of its own, so it sends only what is already queued.
PelkResult DevTellUnsent(const DevChannel &ch) {
    static const std::string none;
    return DevRunOp(ch, "Refuse", [&](CollOp &cop) -> PelkResult {
        DevRun run(cop, ch.state, none, DevOthers(cop.Spec().rank, cop.Spec().size));
        return run.TellUnsent();
    });
}

std::string DevCollChannel(const std::string &id) {
    return "dev/" + id;
}

// min and max give both ranks the same name: ranks 5 and 2 both get ".../p2p/2-5".
std::string DevP2PChannel(const std::string &id, uint32_t rankA, uint32_t rankB) {
    return "dev/" + id + "/p2p/" + std::to_string(std::min(rankA, rankB)) + "-" +
           std::to_string(std::max(rankA, rankB));
}

}  // namespace coll
}  // namespace pelk

namespace pelk {
namespace coll {

// The TagRes callback answers PELK_OK for every resource, so the work lies wholly in `run`.
PelkResult CollComm::RunCustom(const char *what, const std::string &tag,
                               const std::function<PelkResult(CollOp &)> &run) {
    return RunOp(
        what, tag, [](const TagRes &) { return PELK_OK; }, false, run);
}

}  // namespace coll
}  // namespace pelk
