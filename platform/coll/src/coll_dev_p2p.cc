// Send and receive on a channel linked with one peer: both ends exchange headers (the
// receiver's, sent after its receive is posted, lets the sender go), then the data; a
// small message rides with the sender's header.
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {
namespace {

// Validates the peer before any exchange. After that, a bad type, an oversized count or a null
// buffer is not returned at once: it is set in hdr.status, and the header still goes through Agree
// like a good one.
PelkResult RunP2P(const DevChannel &ch, const std::string &tag, bool isSend, void *buf,
                  uint64_t count, PelkDataType type, uint32_t peer) {
    const CommSpec &spec = ch.comm.Spec();
    // With size 4, peer 4 or this rank's own number fails here, before DevRunOp, so no header is
    // exchanged.
    if (peer >= spec.size || peer == spec.rank) {
        PLAT_ERROR("[Coll][%s]tag[%s] peer[%u] is not another rank of the %u",
                   isSend ? "Send" : "Receive", tag.c_str(), peer, spec.size);
        return PELK_E_BAD_PARAM;
    }
    return DevRunOp(ch, isSend ? "Send" : "Receive", [&](CollOp &cop) -> PelkResult {
        DevRun run(cop, ch.state, tag, {peer});
        PELK_COLL_RET(run.Begin());
        DevHeader hdr;
        hdr.kind = isSend ? DEV_SEND : DEV_RECEIVE;
        hdr.same = SAME_COUNT | SAME_TYPE;
        hdr.count = count;
        hdr.type = type;
        uint64_t bytes = 0;
        // A zero type size counts as a bad type, and a byte size DevMul cannot form counts as a
        // bad count. A null buffer is an error only when there are bytes to move.
        if (DevTypeSize(type) == 0 || !DevMul(count, DevTypeSize(type), bytes)) {
            hdr.status = PELK_E_BAD_PARAM;
        } else if (bytes != 0 && buf == nullptr) {
            hdr.status = PELK_E_PTR;
        }
        size_t slot = 0;
        // A small message rides with the sender's header.
        const bool rides = isSend && hdr.status == PELK_OK && bytes <= DEV_INLINE_BYTES;
        PELK_COLL_RET(run.Agree(hdr, buf, rides ? bytes : 0));
        // The receiver copies inline data only when the sender attached some. A byte count that
        // differs from its own is an inner error, not a partial copy.
        if (!isSend && bytes != 0 && run.InlineBytesFrom(peer) != 0) {
            if (run.InlineBytesFrom(peer) != bytes) {
                PLAT_ERROR("[Coll][Receive]tag[%s] the sender sent %llu bytes with its header",
                           tag.c_str(), static_cast<unsigned long long>(run.InlineBytesFrom(peer)));
                return PELK_E_INNER;
            }
            std::memcpy(buf, run.InlineFrom(peer), bytes);
            return PELK_OK;
        }
        if (rides) {
            return PELK_OK;
        }
        // The receive is posted between Ready and Go, and the send only after Go, so a sender's
        // data finds the receive already in place.
        PELK_COLL_RET(run.Ready());
        if (!isSend && bytes != 0) {
            PELK_COLL_RET(run.PostRecv(peer, buf, bytes, slot));
        }
        PELK_COLL_RET(run.Go());
        if (isSend && bytes != 0) {
            PELK_COLL_RET(run.PostSend(peer, buf, bytes));
        }
        return run.WaitAll();
    });
}

}  // namespace

PelkResult DevSend(const DevChannel &ch, const std::string &tag, const void *buf, uint64_t count,
                   PelkDataType type, uint32_t peer) {
    return RunP2P(ch, tag, true, const_cast<void *>(buf), count, type, peer);
}

PelkResult DevReceive(const DevChannel &ch, const std::string &tag, void *buf, uint64_t count,
                      PelkDataType type, uint32_t peer) {
    return RunP2P(ch, tag, false, buf, count, type, peer);
}

}  // namespace coll
}  // namespace pelk
