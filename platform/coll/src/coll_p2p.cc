// Point-to-point: one message from a sender to its receiver on a tag linked with that
// one peer.
#include <vector>

#include "coll_op.h"
#include "coll_stage.h"

namespace pelk {
namespace coll {
namespace {

// The checks a send and a receive share: the tag links exactly `peer`.
PelkResult CheckP2P(const char *what, const TagRes &res, const std::string &tag, const void *buf,
                    uint64_t bytes, uint32_t peer) {
    if (!res.p2p || res.p2pPeer != peer || (buf == nullptr && bytes != 0)) {
        PLAT_ERROR("[Coll][%s]tag[%s] links rank[%u], not rank[%u]; buf[%p]", what, tag.c_str(),
                   res.p2pPeer, peer, buf);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Whether a message of `bytes` to or from `peer` goes through a line slot of the sender's
// staging area: small enough for one, the peer on this rank's server, and the staging of
// small broadcasts on.  Both ends answer alike for the same size.
bool InLineWith(const CollOp &op, uint64_t bytes, uint32_t peer) {
    const CommSpec &spec = op.Spec();
    const CollTuning &t = spec.tuning;
    return bytes != 0 && t.stageMin != 0 && t.stageLines != 0 && bytes <= t.stageSmallMax &&
           bytes <= StageLine::BYTES && ServerOf(spec, peer) == ServerOf(spec, spec.rank);
}

}  // namespace

PelkResult SendRun(CollOp &op, const void *buf, uint64_t bytes, uint32_t peer) {
    if (InLineWith(op, bytes, peer)) {
        return StagePublish(op, buf, bytes, std::vector<uint32_t>{peer});
    }
    TagRes &res = op.Res();
    Binding &link = *res.links[peer];
    EnsureSize(res.send, 1);
    EnsureSize(res.ctsRecv, 1);
    EnsureSize(res.ctsIn, 1);
    op.ClearWaits();
    if (op.Rendezvous(bytes)) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[0], sizeof(CtsWord), res.ctsRecv[0]));
        op.Wait(res.ctsRecv[0], sizeof(CtsWord));
        PELK_COLL_RET(op.WaitListed());
        PELK_COLL_RET(op.CheckCts(res.ctsIn[0]));
        op.ClearWaits();
    }
    PELK_COLL_RET(SendOn(link, buf, bytes, res.send[0]));
    op.Wait(res.send[0], ANY_BYTES);
    return op.WaitListed();
}

PelkResult RecvRun(CollOp &op, void *buf, uint64_t bytes, uint32_t peer) {
    if (InLineWith(op, bytes, peer)) {
        return StageRead(op, buf, bytes, peer);
    }
    TagRes &res = op.Res();
    Binding &link = *res.links[peer];
    EnsureSize(res.recv, 1);
    EnsureSize(res.ctsSend, 1);
    EnsureSize(res.ctsOut, 1);
    op.ClearWaits();
    PELK_COLL_RET(RecvOn(link, buf, bytes, res.recv[0]));
    op.Wait(res.recv[0], bytes);
    if (op.Rendezvous(bytes)) {
        res.ctsOut[0] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(link, &res.ctsOut[0], sizeof(CtsWord), res.ctsSend[0]));
        op.Wait(res.ctsSend[0], ANY_BYTES);
    }
    return op.WaitListed();
}

PelkResult CollComm::Send(const std::string &tag, const void *buf, uint64_t bytes, uint32_t peer) {
    return RunOp(
        "Send", tag,
        [&](const TagRes &res) { return CheckP2P("Send", res, tag, buf, bytes, peer); }, bytes == 0,
        [&](CollOp &op) { return SendRun(op, buf, bytes, peer); });
}

PelkResult CollComm::Receive(const std::string &tag, void *buf, uint64_t bytes, uint32_t peer) {
    return RunOp(
        "Receive", tag,
        [&](const TagRes &res) { return CheckP2P("Receive", res, tag, buf, bytes, peer); },
        bytes == 0, [&](CollOp &op) { return RecvRun(op, buf, bytes, peer); });
}

}  // namespace coll
}  // namespace pelk
