// Gather: up to the area size, ranks of the root's server copy their blocks into the
// root's gather area and the root copies them out as they arrive (coll_gather_area.h);
// above it, from the write size on, they write their blocks straight into the root's
// output (coll_gather_write.cc);
// from the direct size on, they offer their blocks and the root copies each one straight
// out of its rank's buffer; every other rank sends its block to the root at once, and the
// root receives them in parallel straight into its output.
#include <cstring>

#include "coll_gather_area.h"
#include "coll_op.h"

namespace pelk {
namespace coll {

PelkResult GatherLinkSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    Binding &link = *res.links[root];
    op.ClearWaits();
    if (op.Rendezvous(bytes)) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[root], sizeof(CtsWord), res.ctsRecv[root]));
        op.Wait(res.ctsRecv[root], sizeof(CtsWord));
        PELK_COLL_RET(op.WaitListed());
        PELK_COLL_RET(op.CheckCts(res.ctsIn[root]));
        op.ClearWaits();
    }
    PELK_COLL_RET(SendOn(link, in, bytes, res.send[root]));
    op.Wait(res.send[root], ANY_BYTES);
    return op.WaitListed();
}

PelkResult GatherRun(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    const bool direct = spec.tuning.directMin != 0 && bytes >= spec.tuning.directMin;
    if (!direct && GatherByArea(op, bytes, root)) {
        if (spec.rank == root) {
            return GatherAreaRoot(op, in, out, bytes, root);
        }
        if (ServerOf(spec, spec.rank) == ServerOf(spec, root)) {
            return GatherAreaSend(op, in, bytes, root);
        }
    }
    if (!direct && GatherByWrite(op, bytes, root)) {
        if (spec.rank == root) {
            return GatherWriteRoot(op, in, out, bytes, root);
        }
        if (ServerOf(spec, spec.rank) == ServerOf(spec, root)) {
            return GatherWriteSend(op, in, bytes, root);
        }
    }
    const bool rendezvous = op.Rendezvous(bytes);
    EnsureSize(res.recv, n);
    EnsureSize(res.send, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    EnsureSize(res.dirIn, n);
    EnsureSize(res.dirOut, n + 1);
    op.ClearWaits();
    if (spec.rank == root) {
        char *const base = static_cast<char *>(out);
        // Ranks of this server offer their blocks; the others send them over the link.
        for (uint32_t r = 0; r < n; ++r) {
            if (r != root && DirectWithRoot(spec, r, root, bytes)) {
                PELK_COLL_RET(
                    RecvOn(*res.links[r], &res.dirIn[r], sizeof(DirectWord), res.recv[r]));
                op.Wait(res.recv[r], sizeof(DirectWord));
            }
        }
        PELK_COLL_RET(op.WaitListed());
        op.ClearWaits();
        for (uint32_t r = 0; r < n; ++r) {
            if (r == root || DirectWithRoot(spec, r, root, bytes)) {
                continue;
            }
            PELK_COLL_RET(RecvOn(*res.links[r], base + r * bytes, bytes, res.recv[r]));
            op.Wait(res.recv[r], bytes);
            if (rendezvous) {
                res.ctsOut[r] = CtsWord{CTS_MAGIC, 0, op.Seq()};
                PELK_COLL_RET(
                    SendOn(*res.links[r], &res.ctsOut[r], sizeof(CtsWord), res.ctsSend[r]));
                op.Wait(res.ctsSend[r], ANY_BYTES);
            }
        }
        // One block after the other out of its rank's buffer; each rank hears at once
        // that its block was copied, and answers that it held the block until then.
        for (uint32_t r = 0; r < n; ++r) {
            if (r == root || !DirectWithRoot(spec, r, root, bytes)) {
                continue;
            }
            Binding &link = *res.links[r];
            const DirectWord offer = res.dirIn[r];
            PELK_COLL_RET(CheckDirectWord(op, offer, DIRECT_OFFER));
            if (offer.bytes != bytes) {
                PLAT_ERROR("[Coll][Gather]tag[%s] rank %u moves %llu bytes, the root %llu",
                           op.Tag().c_str(), r, static_cast<unsigned long long>(offer.bytes),
                           static_cast<unsigned long long>(bytes));
                return PELK_E_BAD_PARAM;
            }
            const PelkResult ret = CopyOut(offer, base + r * bytes, bytes);
            if (ret != PELK_OK && ret != PELK_E_UNSUPPORTED) {
                return ret;
            }
            res.dirOut[r] = MakeDirectWord(op, DIRECT_DONE);
            if (ret == PELK_E_UNSUPPORTED) {
                res.dirOut[r].status = DIRECT_SEND_IT;
                PELK_COLL_RET(RecvOn(link, base + r * bytes, bytes, res.ctsRecv[r]));
                op.Wait(res.ctsRecv[r], bytes);
            }
            PELK_COLL_RET(RecvOn(link, &res.dirIn[r], sizeof(DirectWord), res.recv[r]));
            op.Wait(res.recv[r], sizeof(DirectWord));
            PELK_COLL_RET(SendOn(link, &res.dirOut[r], sizeof(DirectWord), res.send[r]));
            op.Wait(res.send[r], ANY_BYTES);
        }
        char *const own = base + static_cast<uint64_t>(root) * bytes;
        if (own != in) {
            std::memmove(own, in, bytes);
        }
        PELK_COLL_RET(op.WaitListed());
        for (uint32_t r = 0; r < n; ++r) {
            if (r != root && DirectWithRoot(spec, r, root, bytes)) {
                PELK_COLL_RET(CheckDirectWord(op, res.dirIn[r], DIRECT_RELEASE));
            }
        }
        return PELK_OK;
    }
    Binding &link = *res.links[root];
    if (DirectWithRoot(spec, spec.rank, root, bytes)) {
        res.dirOut[root] = MakeDirectWord(op, DIRECT_OFFER);
        res.dirOut[root].addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(in));
        res.dirOut[root].bytes = bytes;
        PELK_COLL_RET(RecvOn(link, &res.dirIn[root], sizeof(DirectWord), res.recv[root]));
        op.Wait(res.recv[root], sizeof(DirectWord));
        PELK_COLL_RET(SendOn(link, &res.dirOut[root], sizeof(DirectWord), res.send[root]));
        op.Wait(res.send[root], ANY_BYTES);
        PELK_COLL_RET(op.WaitListed());
        PELK_COLL_RET(CheckDirectWord(op, res.dirIn[root], DIRECT_DONE));
        op.ClearWaits();
        if (res.dirIn[root].status == DIRECT_SEND_IT) {
            PELK_COLL_RET(SendOn(link, in, bytes, res.ctsSend[root]));
            op.Wait(res.ctsSend[root], ANY_BYTES);
            PELK_COLL_RET(op.WaitListed());
            op.ClearWaits();
        }
        res.dirOut[n] = MakeDirectWord(op, DIRECT_RELEASE);
        PELK_COLL_RET(SendOn(link, &res.dirOut[n], sizeof(DirectWord), res.send[root]));
        op.Wait(res.send[root], ANY_BYTES);
        return op.WaitListed();
    }
    return GatherLinkSend(op, in, bytes, root);
}

PelkResult CollComm::Gather(const std::string &tag, const void *in, void *out, uint64_t bytes,
                            uint32_t root) {
    return RunOp(
        "Gather", tag,
        [&](const TagRes &) {
            if (root >= spec_.size || (bytes != 0 && in == nullptr) ||
                (bytes != 0 && spec_.rank == root && out == nullptr)) {
                PLAT_ERROR("[Coll][Gather]tag[%s] root[%u] of %u ranks, in[%p], out[%p]",
                           tag.c_str(), root, spec_.size, in, out);
                return PELK_E_BAD_PARAM;
            }
            return PELK_OK;
        },
        bytes == 0, [&](CollOp &op) { return GatherRun(op, in, out, bytes, root); });
}

}  // namespace coll
}  // namespace pelk
