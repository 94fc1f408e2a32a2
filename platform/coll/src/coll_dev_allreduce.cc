// All-reduce.  Small buffers in one round: every rank sends its whole buffer to every
// rank and combines them all in rank order; the smallest ride with the header, so the
// operation is one exchange of messages.  Large ones as a reduce-scatter (rank r
// combines block r) and an all-gather of the combined blocks, whose receives are posted
// up front with the others; ready words go first only when a block (not the buffer) is
// above the eager size.
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {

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
        std::vector<uint64_t> first, num;
        DevSplitAll(count, n, first, num);
        DevRsStep step(run, ch.state, type, op, first, num);
        // Rank 0's share is the largest block either step moves.
        hdr.block = num[0] * esize;
        PELK_COLL_RET(run.Agree(hdr));
        PELK_COLL_RET(run.Ready());
        PELK_COLL_RET(step.Post());
        for (uint32_t r = 0; r < n; ++r) {
            size_t slot = 0;
            if (r != me && num[r] != 0) {
                PELK_COLL_RET(run.PostRecv(r, dst + first[r] * esize, num[r] * esize, slot));
            }
        }
        PELK_COLL_RET(run.Go());
        PELK_COLL_RET(step.Send(src));
        char *mine = dst + first[me] * esize;
        PELK_COLL_RET(step.Combine(src, mine));
        for (uint32_t k = 1; k < n; ++k) {
            if (num[me] != 0) {
                PELK_COLL_RET(run.PostSend((me + k) % n, mine, num[me] * esize));
            }
        }
        return run.WaitAll();
    });
}

}  // namespace coll
}  // namespace pelk
