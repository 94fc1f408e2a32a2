// All-reduce.  Small buffers in one round: every rank sends its whole buffer to every
// rank and combines them all in rank order; the smallest ride with the header, so the
// operation is one exchange of messages.  Large ones as a reduce-scatter (rank r
// combines block r) and an all-gather of the combined blocks, whose receives are posted
// up front with the others; ready words go first only when a block (not the buffer) is
// above the eager size.
#include <algorithm>
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {
namespace {

// Bytes of one piece of a block: small enough that the pieces of every peer stay in the
// cache until they are combined, large enough that a piece's messages cost little.
constexpr uint64_t PIECE_BYTES = 1ULL << 20;

// A block of `num` elements cut into pieces of `step` elements (the last one shorter).
struct Pieces {
    uint64_t step = 1;
    uint64_t num = 0;
    uint64_t Count() const { return (num + step - 1) / step; }
    uint64_t First(uint64_t c) const { return c * step; }
    uint64_t Len(uint64_t c) const { return std::min(step, num - c * step); }
};

PelkResult LargeAllReduce(DevRun &run, DevState &state, DevHeader &hdr, const char *src, char *dst,
                          uint64_t count, PelkDataType type, PelkReduceOp op) {
    const uint32_t n = run.Size();
    const uint32_t me = run.Rank();
    const uint64_t esize = DevTypeSize(type);
    std::vector<uint64_t> first, num;
    DevSplitAll(count, n, first, num);
    std::vector<Pieces> blocks(n);
    size_t others = 0;  // pieces of the blocks of the other ranks
    for (uint32_t r = 0; r < n; ++r) {
        blocks[r].step = std::max<uint64_t>(1, PIECE_BYTES / esize);
        blocks[r].num = num[r];
        others += r == me ? 0 : blocks[r].Count();
    }
    const Pieces &own = blocks[me];
    const size_t mine = own.Count();
    // Receives: every peer's copy of each piece of this rank's block, and each other
    // block's pieces from their rank; the sends mirror them.
    PELK_COLL_RET(run.Reserve((n - 1) * mine + others, (n - 1) * mine + others));
    // Rank 0's share is the largest block either step moves.
    hdr.block = num[0] * esize;
    PELK_COLL_RET(run.Agree(hdr));
    if (state.scratch.size() < num[me] * esize * n) {
        state.scratch.resize(num[me] * esize * n);
    }
    auto slot = [&](uint32_t r) { return state.scratch.data() + r * num[me] * esize; };
    PELK_COLL_RET(run.Ready());
    // By piece, then by rank (this rank's own entry unused).
    std::vector<size_t> reqs(mine * n);
    for (uint64_t c = 0; c < mine; ++c) {
        for (uint32_t r = 0; r < n; ++r) {
            if (r != me) {
                PELK_COLL_RET(run.PostRecv(r, slot(r) + own.First(c) * esize, own.Len(c) * esize,
                                           reqs[c * n + r]));
            }
        }
    }
    for (uint32_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; r != me && c < blocks[r].Count(); ++c) {
            size_t unused = 0;
            PELK_COLL_RET(run.PostRecv(r, dst + (first[r] + blocks[r].First(c)) * esize,
                                       blocks[r].Len(c) * esize, unused));
        }
    }
    PELK_COLL_RET(run.Go());
    // Piece by piece to every peer at once, so that each rank's first pieces come first.
    uint64_t most = 0;
    for (uint32_t r = 0; r < n; ++r) {
        most = std::max<uint64_t>(most, r == me ? 0 : blocks[r].Count());
    }
    for (uint64_t c = 0; c < most; ++c) {
        for (uint32_t k = 1; k < n; ++k) {
            const uint32_t r = (me + k) % n;
            if (c < blocks[r].Count()) {
                PELK_COLL_RET(run.PostSend(r, src + (first[r] + blocks[r].First(c)) * esize,
                                           blocks[r].Len(c) * esize));
            }
        }
    }
    char *out = dst + first[me] * esize;
    const char *in = src + first[me] * esize;
    std::vector<const void *> parts(n);
    std::vector<size_t> wait;
    for (uint64_t c = 0; c < mine; ++c) {
        const uint64_t off = own.First(c) * esize;
        const uint64_t len = own.Len(c);
        wait.clear();
        for (uint32_t r = 0; r < n; ++r) {
            parts[r] = r == me ? in + off : slot(r) + off;
            if (r != me) {
                wait.push_back(reqs[c * n + r]);
            }
        }
        PELK_COLL_RET(run.WaitRecv(wait));
        // In place, a result that lands on a part other than the first would overwrite it
        // before its turn: it is built in this rank's scratch slot first.
        char *acc = (in == out && me != 0) ? slot(me) + off : out + off;
        PELK_COLL_RET(DevCombine(parts, acc, len, type, op));
        if (acc != out + off) {
            std::memcpy(out + off, acc, len * esize);
        }
        for (uint32_t k = 1; k < n; ++k) {
            PELK_COLL_RET(run.PostSend((me + k) % n, out + off, len * esize));
        }
    }
    return run.WaitAll();
}

}  // namespace

PelkResult DevAllReduce(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                        uint64_t count, PelkDataType type, PelkReduceOp op) {
    return DevRunOp(ch, "AllReduce", [&](CollOp &cop) -> PelkResult {
        const uint32_t n = cop.Spec().size;
        const uint32_t me = cop.Spec().rank;
        const uint64_t esize = DevTypeSize(type);
        const char *src = static_cast<const char *>(in);
        char *dst = static_cast<char *>(out);
        DevRun run(cop, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        DevHeader hdr;
        hdr.kind = DEV_ALLREDUCE;
        hdr.same = SAME_COUNT | SAME_TYPE | SAME_OP | SAME_INLINE;
        hdr.count = count;
        hdr.type = type;
        hdr.op = op;
        uint64_t bytes = 0;
        if (!ReduceSupported(op, type) || !DevMul(count, esize, bytes)) {
            hdr.status = PELK_E_BAD_PARAM;
        } else if (count != 0 && (in == nullptr || out == nullptr)) {
            hdr.status = PELK_E_PTR;
        }
        if (hdr.status == PELK_OK && bytes != 0 && bytes <= DEV_INLINE_BYTES && n > 1) {
            // With the header.
            PELK_COLL_RET(run.Agree(hdr, src, bytes));
            return DevCombineInline(run, ch.state, src, dst, count, type, op);
        }
        if (hdr.status != PELK_OK || bytes <= DEV_SMALL_BYTES || n == 1) {
            // One round.
            PELK_COLL_RET(run.Agree(hdr));
            if (bytes == 0) {
                return PELK_OK;
            }
            if (ch.state.scratch.size() < bytes * n) {
                ch.state.scratch.resize(bytes * n);
            }
            PELK_COLL_RET(run.Ready());
            for (uint32_t r = 0; r < n; ++r) {
                if (r != me) {
                    size_t slot = 0;
                    PELK_COLL_RET(
                        run.PostRecv(r, ch.state.scratch.data() + bytes * r, bytes, slot));
                }
            }
            PELK_COLL_RET(run.Go());
            for (uint32_t k = 1; k < n; ++k) {
                PELK_COLL_RET(run.PostSend((me + k) % n, src, bytes));
            }
            PELK_COLL_RET(run.WaitAll());
            PELK_COLL_RET(DevCombineSlots(ch.state, n, me, src, dst, count, type, op));
            return PELK_OK;
        }
        return LargeAllReduce(run, ch.state, hdr, src, dst, count, type, op);
    });
}

}  // namespace coll
}  // namespace pelk
