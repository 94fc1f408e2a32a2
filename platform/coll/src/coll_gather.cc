// Gather: every rank sends its block to the root at once; the root receives them in
// parallel straight into its output.
#include <cstring>

#include "coll_op.h"

namespace pelk {
namespace coll {

PelkResult GatherRun(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    const bool rendezvous = op.Rendezvous(bytes);
    EnsureSize(res.recv, n);
    EnsureSize(res.send, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    op.ClearWaits();
    if (spec.rank == root) {
        char *const base = static_cast<char *>(out);
        for (uint32_t r = 0; r < n; ++r) {
            if (r == root) {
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
        char *const own = base + static_cast<uint64_t>(root) * bytes;
        if (own != in) {
            std::memmove(own, in, bytes);
        }
        return op.WaitListed();
    }
    Binding &link = *res.links[root];
    if (rendezvous) {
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
