// Reduce to a root.  Small buffers: every rank sends its buffer to the root (the
// smallest with its header), which combines them in rank order.  Large ones: a reduce-scatter over
// every rank, then each rank sends its combined block to the root.
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {

// Both paths exchange one header first. A bad root, op or type, an overflowing size or a null
// pointer goes into hdr.status rather than a return, so every rank still takes part in Agree.
PelkResult DevReduce(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                     uint64_t count, PelkDataType type, PelkReduceOp op, uint32_t root) {
    return DevRunOp(ch, "Reduce", [&](CollOp &cop) -> PelkResult {
        const uint32_t n = cop.Spec().size;
        const uint32_t me = cop.Spec().rank;
        const uint64_t esize = DevTypeSize(type);
        const char *src = static_cast<const char *>(in);
        char *dst = static_cast<char *>(out);
        DevRun run(cop, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        DevHeader hdr;
        hdr.kind = DEV_REDUCE;
        hdr.same = SAME_COUNT | SAME_TYPE | SAME_OP | SAME_ROOT;
        hdr.count = count;
        hdr.type = type;
        hdr.op = op;
        hdr.root = root;
        uint64_t bytes = 0;
        if (root >= n || !ReduceSupported(op, type) || !DevMul(count, esize, bytes)) {
            PLAT_ERROR("[Coll][Reduce]tag[%s] root[%u] of %u ranks, op[%d] type[%d]", tag.c_str(),
                       root, n, op, type);
            hdr.status = PELK_E_BAD_PARAM;
        } else if (count != 0 && (in == nullptr || (me == root && out == nullptr))) {
            hdr.status = PELK_E_PTR;
        }
        const bool isRoot = me == root;
        // Errors also take this path, so a failing rank never enters the reduce-scatter's
        // exchanges. A single rank takes it too and combines only its own input.
        if (hdr.status != PELK_OK || bytes <= DEV_SMALL_BYTES || n == 1) {
            // The smallest buffers ride with the header to the root.
            std::vector<DevInline> rides(n);
            // Only non-root ranks put their input in the root's entry of rides. A rank whose data
            // rode has nothing left to do after Agree.
            const bool rode = !isRoot && hdr.status == PELK_OK && bytes <= DEV_INLINE_BYTES;
            if (rode) {
                rides[root] = DevInline{src, bytes};
            }
            PELK_COLL_RET(run.Agree(hdr, rides));
            if (bytes == 0 || rode) {
                return PELK_OK;
            }
            // The root takes inline data from rank (me + 1) % n as the sign that the others rode
            // too. It then requires exactly bytes from each rank before combining straight from
            // the headers.
            if (isRoot && n > 1 && run.InlineBytesFrom((me + 1) % n) != 0) {
                for (uint32_t r = 0; r < n; ++r) {
                    if (r != me && run.InlineBytesFrom(r) != bytes) {
                        PLAT_ERROR("[Coll][Reduce]tag[%s] rank[%u] sent %llu bytes with its header",
                                   tag.c_str(), r,
                                   static_cast<unsigned long long>(run.InlineBytesFrom(r)));
                        return PELK_E_INNER;
                    }
                }
                return DevCombineInline(run, ch.state, src, dst, count, type, op);
            }
            PELK_COLL_RET(run.Ready());
            if (isRoot) {
                // Scratch holds one slot of bytes per rank, slot r at bytes * r: with n = 4 and
                // 1000 bytes, rank 2's data lands at offset 2000. The root's own slot gets no
                // receive; src is passed for its part instead.
                if (ch.state.scratch.size() < bytes * n) {
                    ch.state.scratch.resize(bytes * n);
                }
                for (uint32_t r = 0; r < n; ++r) {
                    size_t slot = 0;
                    if (r != me) {
                        PELK_COLL_RET(
                            run.PostRecv(r, ch.state.scratch.data() + bytes * r, bytes, slot));
                    }
                }
            }
            PELK_COLL_RET(run.Go());
            if (!isRoot) {
                if (bytes != 0) {
                    PELK_COLL_RET(run.PostSend(root, src, bytes));
                }
                return run.WaitAll();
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
        if (isRoot) {
            for (uint32_t r = 0; r < n; ++r) {
                size_t slot = 0;
                if (r != me && num[r] != 0) {
                    // The root receives each rank's combined block straight into dst at first[r],
                    // so no separate gather copy follows.
                    PELK_COLL_RET(run.PostRecv(r, dst + first[r] * esize, num[r] * esize, slot));
                }
            }
        }
        PELK_COLL_RET(run.Go());
        PELK_COLL_RET(step.Send(src));
        // The root combines its own block in place in dst. The other ranks combine into their own
        // scratch slot, which Post sized, and forward it only after Combine has finished.
        char *mine = isRoot ? dst + first[me] * esize : step.Slot(me);
        PELK_COLL_RET(step.Combine(src, mine));
        if (!isRoot && num[me] != 0) {
            PELK_COLL_RET(run.PostSend(root, mine, num[me] * esize));
        }
        return run.WaitAll();
    });
}

}  // namespace coll
}  // namespace pelk
