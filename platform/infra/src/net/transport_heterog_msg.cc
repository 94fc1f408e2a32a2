// The embedding service's message API of every link, on top of the link's tagged
// messages: the envelope rides as the message's user header, the payload as its body.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "infra/net/transport_heterog.h"
#include "log/plat_log.h"
#include "net/link_core.h"
#include "net/net_hooks.h"
#include "net/transport_msg_state.h"
#include "net/transport_signals.h"

namespace pelk {
namespace fabric {
namespace {

// Capacity of the pool a MsgState creates for itself when no shared pool slot is filled.
constexpr uint64_t OWN_POOL_CAPACITY = 1024;

// A shared pool is used when the slot exists and holds one; otherwise the state's own pool is
// created once. Because of nothrow, a failed allocation leaves own empty and returns null, and the
// next call tries again.
template <typename T>
LocklessRingMemoryAllocate<T> *ChoosePool(EsPoolSlot<T> *slot, EsPoolSlot<T> &own) {
    if (slot != nullptr && *slot != nullptr) {
        return slot->get();
    }
    if (own == nullptr) {
        own.reset(new (std::nothrow) LocklessRingMemoryAllocate<T>(OWN_POOL_CAPACITY));
    }
    return own.get();
}

// Bytes of count elements of type; false when the type has no size while count is not
// 0, or the product leaves the bound of one message.
bool PayloadBytes(uint64_t count, PelkDataType type, uint64_t &bytes) {
    const uint64_t size = PelkDataTypeSize(type);
    if (count == 0) {
        bytes = 0;
        return true;
    }
    // The check divides instead of multiplying, so count * size cannot overflow. Example: size 8
    // and count 3 give 24 bytes. A count of 0 passes even for a type without a size.
    if (size == 0 || count > LINK_MESSAGE_MAX / size) {
        return false;
    }
    bytes = count * size;
    return true;
}

// Clamps the 64-bit element count to the 32-bit status field; for example, 2^32 + 5 becomes
// UINT32_MAX.
uint32_t StatusCount(uint64_t count) {
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

}  // namespace

// Caches the chosen pool. Callers hold mu. A null result is not cached, so the choice is retried
// on the next call.
LocklessRingMemoryAllocate<PelkMessageInfoDef> *MsgState::MsgPool() {
    if (msgPool == nullptr) {
        msgPool = ChoosePool(msgSlot, ownMsgPool);
    }
    return msgPool;
}

LocklessRingMemoryAllocate<PelkRequestInfo> *MsgState::ReqPool() {
    if (reqPool == nullptr) {
        reqPool = ChoosePool(reqSlot, ownReqPool);
    }
    return reqPool;
}

}  // namespace fabric

using fabric::MsgOp;
using fabric::MsgState;

namespace {

// The words the message API writes into its records.
constexpr uint32_t MSG_STATE_PROBED = 1;
constexpr uint32_t MSG_STATE_RECEIVING = 2;
constexpr uint32_t REQ_TYPE_SEND_WORD = 0;
constexpr uint32_t REQ_TYPE_RECV_WORD = 1;

}  // namespace

// The area set here is the one FillKeyOffset measures send buffers against.
void TransportHeterog::SetKeyTransferArea(uint64_t base, uint64_t size) {
    std::lock_guard<std::mutex> lock(msg_->mu);
    msg_->keyBase = base;
    msg_->keySize = size;
}

namespace {

// Takes a request record and a side record; both null on failure.
PelkResult TakeRequest(MsgState &st, PelkRequestInfo *&req, MsgOp *&op) {
    // The request record and the side record are both taken under mu. ops owns every MsgOp, and
    // freeOps lists the reusable ones; it grows by one op when empty. If that growth throws, the
    // request record goes back to the pool.
    std::lock_guard<std::mutex> lock(st.mu);
    auto *pool = st.ReqPool();
    req = pool == nullptr ? nullptr : pool->Alloc();
    if (req == nullptr) {
        PLAT_ERROR("[TransportHeterog]no request record can be taken");
        return PELK_E_NO_MEMORY;
    }
    if (st.freeOps.empty()) {
        try {
            st.ops.push_back(std::make_unique<MsgOp>());
        } catch (const std::exception &) {
            pool->Free(req);
            req = nullptr;
            return PELK_E_NO_MEMORY;
        }
        st.freeOps.push_back(st.ops.back().get());
    }
    op = st.freeOps.back();
    st.freeOps.pop_back();
    // Every side field is reset, so a reused op carries nothing over from its previous request.
    op->posted = false;
    op->doneResult = PELK_OK;
    op->msg = nullptr;
    op->status = PelkStatus();
    op->elemSize = 0;
    op->notifyAfter = false;
    op->isRecv = false;
    op->postedAt = std::chrono::steady_clock::now();
    *req = PelkRequestInfo();
    return PELK_OK;
}

// Gives a request (and its message) back; st.mu held.  The side record is reused only
// when its link operation is over.
void GiveBackLocked(MsgState &st, PelkRequestInfo *req, MsgOp *op, bool opOver) {
    // The message record's state is cleared before the record goes back to its pool. With opOver
    // false, the op stays owned by ops but never returns to freeOps, because the link may still
    // write into op->req.
    st.requests.erase(req);
    if (op->msg != nullptr) {
        op->msg->recvState = 0;
        st.MsgPool()->Free(op->msg);
        op->msg = nullptr;
    }
    req->inFlight = 0;
    st.ReqPool()->Free(req);
    if (opOver) {
        st.freeOps.push_back(op);
    }
}

// A request becomes visible to Test and ReleaseRequest only here, after its link operation was
// posted.
void Publish(MsgState &st, PelkRequestInfo *req, MsgOp *op) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.requests[req] = op;
}

// For a request that was never published: nothing is erased from requests, and the op is reusable
// at once.
void Abandon(MsgState &st, PelkRequestInfo *req, MsgOp *op) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.ReqPool()->Free(req);
    st.freeOps.push_back(op);
}

// A request record for a send of `env` on `link`, with what every send road records.
PelkResult TakeSendRequest(MsgState &st, TransportHeterog *link, const PelkEnvelopeDef &env,
                           PelkRequestInfo *&req, MsgOp *&op) {
    const PelkResult ret = TakeRequest(st, req, op);
    if (ret != PELK_OK) {
        return ret;
    }
    // Both the request and its status take the envelope's source tag and rank; the caller fills in
    // the count.
    req->tag = env.ends.srcTag;
    req->transportHandle = link;
    req->desc = env.desc;
    req->ends = env.ends;
    req->type = REQ_TYPE_SEND_WORD;
    req->inFlight = 1;
    op->status.srcRank = env.ends.srcRank;
    op->status.tag = env.ends.srcTag;
    return PELK_OK;
}

}  // namespace

// The envelope travels as the message's user header (sizeof(env) bytes) and the payload as its
// body. If the link post fails, both records are given back and request is left unchanged.
PelkResult TransportHeterog::PostEnvelope(const PelkEnvelopeDef &env, const void *payload,
                                          uint64_t bytes, PelkRequestInfo *&request) {
    PelkRequestInfo *req = nullptr;
    MsgOp *op = nullptr;
    PelkResult ret = TakeSendRequest(*msg_, this, env, req, op);
    if (ret != PELK_OK) {
        return ret;
    }
    op->status.count = fabric::StatusCount(env.desc.count);
    op->posted = true;
    ret = Isend(env.ends.srcTag, payload, bytes, op->req, &env, sizeof(env));
    if (ret != PELK_OK) {
        Abandon(*msg_, req, op);
        return ret;
    }
    Publish(*msg_, req, op);
    request = req;
    return PELK_OK;
}

// No link operation is posted, so posted stays false and Test reports result as this request's
// outcome without touching the link.
PelkResult TransportHeterog::PostDone(const PelkEnvelopeDef &env, PelkResult result,
                                      PelkRequestInfo *&request) {
    PelkRequestInfo *req = nullptr;
    MsgOp *op = nullptr;
    const PelkResult ret = TakeSendRequest(*msg_, this, env, req, op);
    if (ret != PELK_OK) {
        return ret;
    }
    op->doneResult = result;
    Publish(*msg_, req, op);
    request = req;
    return PELK_OK;
}

// Zero bytes may come with a null buffer; any non-zero payload needs a buffer.
PelkResult TransportHeterog::CheckPayload(const PelkTransferDesc &desc, uint64_t &bytes) {
    if (!fabric::PayloadBytes(desc.count, desc.dataType, bytes) ||
        (bytes != 0 && desc.buffer == 0)) {
        PLAT_ERROR("[TransportHeterog]count[%" PRIu64 "] of data type[%d] at buffer[%#" PRIx64
                   "] cannot be sent",
                   desc.count, static_cast<int>(desc.dataType), desc.buffer);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// The offset is set only when [buf, buf + bytes) lies inside [keyBase, keyBase + keySize].
// Subtractions are ordered so nothing wraps. Example: base 0x1000, size 0x100, buf 0x1040, bytes
// 0x40 give 0x40 <= 0x100 and 0x40 <= 0xC0, so reserved2 = 0x40. Otherwise reserved2 keeps its
// default.
void TransportHeterog::FillKeyOffset(PelkEnvelopeDef &env, uint64_t bytes) {
    const uint64_t buf = env.desc.buffer;
    std::lock_guard<std::mutex> lock(msg_->mu);
    if (msg_->keySize != 0 && buf >= msg_->keyBase && buf - msg_->keyBase <= msg_->keySize &&
        bytes <= msg_->keySize - (buf - msg_->keyBase)) {
        env.reserved2 = buf - msg_->keyBase;
    }
}

PelkResult TransportHeterog::Isend(const PelkTransferDesc &desc, const PelkEndPoints &ends,
                                   PelkRequestInfo *&request) {
    uint64_t bytes = 0;
    PelkResult ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    PelkEnvelopeDef env;
    env.desc = desc;
    env.ends = ends;
    FillKeyOffset(env, bytes);
    return PostEnvelope(env, reinterpret_cast<const void *>(static_cast<uintptr_t>(desc.buffer)),
                        bytes, request);
}

namespace {

// Reads the engine pointer with acquire ordering. With no engine it returns PELK_E_NET; otherwise
// the record goes on the link's own tag with no user header.
PelkResult PostLinkRecord(fabric::LinkCore &core, const void *rec, uint32_t len, LinkRequest &req) {
    fabric::LinkEngine *e = core.enginePtr.load(std::memory_order_acquire);
    if (e == nullptr) {
        return PELK_E_NET;
    }
    return e->Isend(LINK_OWN_TAG, rec, len, nullptr, 0, req);
}

}  // namespace

// A zero-byte write is only a notify. Otherwise notifyAfter makes Test post the notify once the
// write completes, so the notify always follows the written bytes.
PelkResult TransportHeterog::PostNotifiedWrite(const PelkEnvelopeDef &env, const void *local,
                                               uint64_t remoteAddr, uint32_t rkey, uint64_t bytes,
                                               PelkRequestInfo *&request) {
    if (bytes == 0) {
        return PostPeerNotify(env, request);
    }
    PelkRequestInfo *req = nullptr;
    MsgOp *op = nullptr;
    PelkResult ret = TakeSendRequest(*msg_, this, env, req, op);
    if (ret != PELK_OK) {
        return ret;
    }
    op->status.count = fabric::StatusCount(env.desc.count);
    op->posted = true;
    op->notifyAfter = true;
    ret = Write(local, remoteAddr, rkey, bytes, op->req);
    if (ret != PELK_OK) {
        Abandon(*msg_, req, op);
        return ret;
    }
    Publish(*msg_, req, op);
    request = req;
    return PELK_OK;
}

PelkResult TransportHeterog::PostPeerNotify(const PelkEnvelopeDef &env, PelkRequestInfo *&request) {
    PelkRequestInfo *req = nullptr;
    MsgOp *op = nullptr;
    PelkResult ret = TakeSendRequest(*msg_, this, env, req, op);
    if (ret != PELK_OK) {
        return ret;
    }
    op->posted = true;
    fabric::LinkRecordHead rec;
    rec.kind = fabric::LINK_RECORD_NOTIFY;
    fabric::LinkEngine *e = nullptr;
    {
        // If a build is in progress, this waits for buildDone before reading the engine, so a
        // notify is not refused just because the link is still building.
        std::unique_lock<std::mutex> lock(core_->mu);
        if (core_->state == LINK_STATE_BUILDING) {
            core_->cv.wait(lock, [&] { return core_->buildDone; });
        }
        e = core_->engine.get();
    }
    ret = e == nullptr ? PELK_E_NET : PostLinkRecord(*core_, &rec, sizeof(rec), op->req);
    if (ret != PELK_OK) {
        Abandon(*msg_, req, op);
        return ret;
    }
    Publish(*msg_, req, op);
    request = req;
    return PELK_OK;
}

// Blocking send of the envelope alone, with no request record; a non-zero count is refused.
PelkResult TransportHeterog::IsendRecord(const PelkTransferDesc &desc, const PelkEndPoints &ends) {
    if (desc.count != 0) {
        PLAT_ERROR("[TransportHeterog][IsendRecord]a record carries no payload, count[%" PRIu64 "]",
                   desc.count);
        return PELK_E_BAD_PARAM;
    }
    PelkEnvelopeDef env;
    env.desc = desc;
    env.ends = ends;
    return Send(ends.srcTag, nullptr, 0, &env, sizeof(env));
}

namespace {

// Why a peer's envelope cannot be taken, or null when it can.
const char *EnvelopeFault(const LinkMessage &m, const PelkEnvelopeDef &env, uint32_t localRank,
                          uint32_t remoteRank, uint64_t keySize, bool inPlace) {
    // Headers of any other length are refused, so the clamped copy in Improbe never leaves part of
    // env unfilled.
    if (m.HeaderLen() != sizeof(PelkEnvelopeDef)) {
        return "truncated envelope";
    }
    const int64_t type = static_cast<int64_t>(env.desc.dataType);
    // Types at or past the reserved value, or without a size, are refused. The one exception is
    // the reserved type with count 0, which is a header-only record.
    if (type >= static_cast<int64_t>(PELK_DATA_TYPE_RESERVED) ||
        PelkDataTypeSize(env.desc.dataType) == 0) {
        if (!(type == static_cast<int64_t>(PELK_DATA_TYPE_RESERVED) && env.desc.count == 0)) {
            return "data type without a size";
        }
    }
    uint64_t bytes = 0;
    if (!fabric::PayloadBytes(env.desc.count, env.desc.dataType, bytes) ||
        (inPlace ? m.Size() != 0 : bytes != m.Size())) {
        return "count does not match the payload";
    }
    // LINK_NO_RANK on either side skips that rank check.
    if (remoteRank != LINK_NO_RANK && env.ends.srcRank != remoteRank) {
        return "source is not the link's peer";
    }
    if (localRank != LINK_NO_RANK && env.ends.dstRank != localRank) {
        return "destination is not this rank";
    }
    // offset + bytes must end within keySize, and offset 0 always passes. Example: keySize 0x100,
    // offset 0xF0, bytes 0x20 gives 0x20 > 0x10, which is a fault.
    if (env.reserved2 > keySize || bytes > keySize - env.reserved2) {
        if (env.reserved2 != 0) {
            return "key offset past the transfer area";
        }
    }
    return nullptr;
}

}  // namespace

PelkResult TransportHeterog::Improbe(const PelkEndPoints &ends, int &flag, PelkMessageInfoDef *&msg,
                                     PelkStatus &status) {
    bool probeFlag = false;
    return Improbe(ends, flag, msg, status, probeFlag);
}

PelkResult TransportHeterog::Improbe(const PelkEndPoints &ends, int &flag, PelkMessageInfoDef *&msg,
                                     PelkStatus &status, bool &probeFlag) {
    flag = 0;
    LinkMessage *m = nullptr;
    int found = 0;
    // With probeFlag set, any tag matches; after a message is taken the flag is reset to false.
    const PelkResult ret = Improbe(probeFlag ? LINK_ANY_TAG : ends.srcTag, found, m);
    if (ret != PELK_OK || found == 0) {
        return ret;
    }
    PelkEnvelopeDef env;
    std::memcpy(&env, m->Header(), std::min<size_t>(m->HeaderLen(), sizeof(env)));
    // A key offset names a place in the sender's key transfer buffer: it must end inside
    // this end's view of it (no view: every offset but 0 is refused).
    uint64_t keySize = 0;
    {
        std::lock_guard<std::mutex> lock(sig_->mu);
        // The key size comes from the first peer view only; with no views it is 0.
        keySize = sig_->peerViews.empty() ? 0 : sig_->peerViews[0].size();
    }
    const bool inPlace = env.state == fabric::ENVELOPE_STATE_IN_PLACE;
    const char *fault = EnvelopeFault(*m, env, LocalRank(), RemoteRank(), keySize, inPlace);
    if (fault == nullptr && inPlace) {
        uint64_t bytes = 0;
        (void)fabric::PayloadBytes(env.desc.count, env.desc.dataType, bytes);
        if (bytes != 0 && InPlaceSource(env, bytes) == nullptr) {
            fault = "payload in place outside the peer's transfer buffers";
        }
    }
    // A faulty message is discarded from the link, and the caller gets PELK_E_BAD_PARAM with flag
    // 0.
    if (fault != nullptr) {
        std::string tag;
        GetLinkTag(tag);
        PLAT_ERROR("[TransportHeterog][Improbe]link[%s] remoteRank[%u]: dropped a message: %s",
                   tag.c_str(), RemoteRank(), fault);
        (void)Discard(m);
        return PELK_E_BAD_PARAM;
    }
    PelkMessageInfoDef *rec = nullptr;
    {
        // The record is registered in probed under the same lock that took it, so Imrecv and
        // Discard can find it.
        std::lock_guard<std::mutex> lock(msg_->mu);
        auto *pool = msg_->MsgPool();
        rec = pool == nullptr ? nullptr : pool->Alloc();
        if (rec != nullptr) {
            msg_->probed[rec] = m;
        }
    }
    if (rec == nullptr) {
        PLAT_ERROR("[TransportHeterog][Improbe]no message record can be taken");
        (void)Discard(m);
        return PELK_E_NO_MEMORY;
    }
    *rec = PelkMessageInfoDef();
    rec->transport = this;
    rec->envelope = env;
    rec->srcBuffer = env.desc.buffer;
    rec->keyOffset = env.reserved2;
    rec->count = env.desc.count;
    rec->dataType = env.desc.dataType;
    rec->tableId = env.desc.tableId;
    rec->globalStep = env.desc.globalStep;
    rec->recvState = MSG_STATE_PROBED;
    status = PelkStatus();
    status.srcRank = env.ends.srcRank;
    status.tag = env.ends.srcTag;
    status.count = fabric::StatusCount(env.desc.count);
    msg = rec;
    flag = 1;
    probeFlag = false;
    return PELK_OK;
}

PelkResult TransportHeterog::Imrecv(const PelkTransferDesc &desc, PelkMessageInfoDef *msg,
                                    PelkRequestInfo *&request) {
    return Imrecv(desc, msg, request, 0, 0);
}

// streamWord is ignored. The message is taken off probed first, so two receives cannot both claim
// it. putBack restores it on every failure up to the link receive.
PelkResult TransportHeterog::Imrecv(const PelkTransferDesc &desc, PelkMessageInfoDef *msg,
                                    PelkRequestInfo *&request, uint32_t streamWord,
                                    uint8_t recvMode) {
    (void)streamWord;
    if (msg == nullptr) {
        return PELK_E_PTR;
    }
    LinkMessage *m = nullptr;
    {
        // Taken off the probed list while the receive starts; put back when it cannot.
        std::lock_guard<std::mutex> lock(msg_->mu);
        auto it = msg_->probed.find(msg);
        if (it != msg_->probed.end()) {
            m = it->second;
            msg_->probed.erase(it);
        }
    }
    if (m == nullptr) {
        PLAT_ERROR("[TransportHeterog][Imrecv]message[%p] is not a probed message of this link",
                   static_cast<void *>(msg));
        return PELK_E_BAD_PARAM;
    }
    auto putBack = [&](PelkResult r) {
        std::lock_guard<std::mutex> lock(msg_->mu);
        msg_->probed[msg] = m;
        return r;
    };
    // A message sent in place has no bytes of its own: its payload is read from the
    // sender's transfer buffer, checked again against this end's mapping of it.
    uint64_t size = m->Size();
    const uint8_t *inPlace = nullptr;
    // An in-place message's size comes from its envelope count, because its link body is empty.
    if (msg->envelope.state == fabric::ENVELOPE_STATE_IN_PLACE && size == 0 &&
        fabric::PayloadBytes(msg->envelope.desc.count, msg->envelope.desc.dataType, size) &&
        size != 0) {
        inPlace = InPlaceSource(msg->envelope, size);
        if (inPlace == nullptr) {
            PLAT_ERROR("[TransportHeterog][Imrecv]message[%p]: its %" PRIu64
                       " bytes in place lie outside the peer's transfer buffers",
                       static_cast<void *>(msg), size);
            return putBack(PELK_E_BAD_PARAM);
        }
    }
    uint64_t capacity = 0;
    // The receiver's capacity must hold the message; the whole capacity is then offered to the
    // link receive.
    if (!fabric::PayloadBytes(desc.count, desc.dataType, capacity) || size > capacity ||
        (size != 0 && desc.dstBuffer == 0)) {
        PLAT_ERROR("[TransportHeterog][Imrecv]message of %" PRIu64
                   " bytes does not fit count[%" PRIu64 "] of data type[%d] at [%#" PRIx64 "]",
                   size, desc.count, static_cast<int>(desc.dataType), desc.dstBuffer);
        return putBack(PELK_E_BAD_PARAM);
    }
    PelkRequestInfo *req = nullptr;
    MsgOp *op = nullptr;
    PelkResult ret = TakeRequest(*msg_, req, op);
    if (ret != PELK_OK) {
        return putBack(ret);
    }
    req->tag = msg->envelope.ends.srcTag;
    req->transportHandle = this;
    req->desc = desc;
    req->ends = msg->envelope.ends;
    req->type = REQ_TYPE_RECV_WORD;
    req->inFlight = 1;
    // recvMode is kept in the request's first transport word.
    req->transportWords[0] = recvMode;
    op->isRecv = true;
    op->status.srcRank = msg->envelope.ends.srcRank;
    op->status.tag = msg->envelope.ends.srcTag;
    op->status.count = fabric::StatusCount(msg->count);
    op->posted = true;
    if (inPlace != nullptr) {
        // The one copy; the empty link message below then completes at once.
        std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(desc.dstBuffer)), inPlace,
                    size);
    }
    // On failure the request records are freed and the message returns to probed, so it can be
    // received or discarded again.
    ret = Imrecv(m, reinterpret_cast<void *>(static_cast<uintptr_t>(desc.dstBuffer)), capacity,
                 op->req);
    if (ret != PELK_OK) {
        Abandon(*msg_, req, op);
        return putBack(ret);
    }
    {
        std::lock_guard<std::mutex> lock(msg_->mu);
        // Linking op->msg ties the message record to the request, so giving the request back also
        // frees the message.
        msg->recvState = MSG_STATE_RECEIVING;
        op->msg = msg;
        msg_->requests[req] = op;
    }
    request = req;
    return PELK_OK;
}

PelkResult TransportHeterog::Test(PelkRequestInfo *request, int &flag, PelkStatus &status) {
    flag = 0;
    if (request == nullptr) {
        return PELK_E_PTR;
    }
    MsgOp *op = nullptr;
    {
        std::lock_guard<std::mutex> lock(msg_->mu);
        auto it = msg_->requests.find(request);
        if (it != msg_->requests.end()) {
            op = it->second;
        }
    }
    if (op == nullptr) {
        PLAT_ERROR("[TransportHeterog][Test]request[%p] is not out on this link",
                   static_cast<void *>(request));
        return PELK_E_BAD_PARAM;
    }
    PelkResult result = op->doneResult;
    // A request that was never posted (PostDone) completes on the first Test with doneResult.
    if (op->posted) {
        int done = 0;
        PelkResult ret = Test(op->req, done);
        // Not done yet: with timeOutMs <= 0 it waits forever. Example: timeOutMs 5000, a send
        // posted 6 s ago: the link request is cancelled and PELK_E_NET is reported. A receive
        // whose peer sent bytes 1 s ago keeps waiting.
        if (ret == PELK_OK && done == 0) {
            // A receive waits for the peer: its clock restarts whenever bytes of the peer
            // arrive.  A send's counts from its post.
            auto from = op->postedAt;
            if (op->isRecv) {
                from = std::max(from, PeerLastArrival());
            }
            const auto waited = std::chrono::steady_clock::now() - from;
            if (msg_->timeOutMs <= 0 || waited < std::chrono::milliseconds(msg_->timeOutMs)) {
                return PELK_OK;
            }
            std::string tag;
            GetLinkTag(tag);
            PLAT_ERROR(
                "[TransportHeterog][Test]link[%s] remoteRank[%u]: request[%p] not done within "
                "%lld ms",
                tag.c_str(), RemoteRank(), static_cast<void *>(request),
                static_cast<long long>(msg_->timeOutMs));
            (void)Cancel(op->req);
            ret = PELK_E_NET;
        }
        result = ret != PELK_OK ? ret : op->req.Status().error;
        // The notify reuses op->req and restarts the clock. flag stays 0, so later Tests wait for
        // the notify to finish.
        if (result == PELK_OK && op->notifyAfter) {
            // The peer applied the write: now its completion notify, behind the bytes.
            op->notifyAfter = false;
            op->postedAt = std::chrono::steady_clock::now();
            fabric::LinkRecordHead rec;
            rec.kind = fabric::LINK_RECORD_NOTIFY;
            result = PostLinkRecord(*core_, &rec, sizeof(rec), op->req);
            if (result == PELK_OK) {
                return PELK_OK;
            }
        }
        if (result == PELK_OK && op->isRecv) {
            SignalPeerRecvDone();
        }
    }
    status = op->status;
    status.error = result;
    // The request is looked up again: another Test or ReleaseRequest may have given it back since
    // the first lookup.
    std::lock_guard<std::mutex> lock(msg_->mu);
    if (msg_->requests.count(request) == 0) {
        return PELK_E_BAD_PARAM;  // another thread completed it meanwhile
    }
    PelkResult fault = PELK_OK;
    // The link-test hook may replace only a successful result.
    if (result == PELK_OK && fabric::hooks::TakeLinkTestFault(fault)) {
        result = fault;
        status.error = fault;
    }
    request->status = result;
    GiveBackLocked(*msg_, request, op, true);
    flag = 1;
    return result;
}

// With no engine this returns the clock's epoch, so std::max in the callers keeps the other time.
std::chrono::steady_clock::time_point TransportHeterog::PeerLastArrival() const {
    const fabric::LinkEngine *e = core_->enginePtr.load(std::memory_order_acquire);
    return e != nullptr ? e->LastArrival() : std::chrono::steady_clock::time_point();
}

// Silence is measured from the later of since and the peer's last arrival; a time-out of 0 or less
// never fires.
PelkResult TransportHeterog::CheckPeerProgress(std::chrono::steady_clock::time_point since,
                                               const char *what) const {
    if (msg_->timeOutMs <= 0) {
        return PELK_OK;
    }
    const auto from = std::max(since, PeerLastArrival());
    const auto silent = std::chrono::steady_clock::now() - from;
    if (silent < std::chrono::milliseconds(msg_->timeOutMs)) {
        return PELK_OK;
    }
    std::string tag;
    GetLinkTag(tag);
    PLAT_ERROR(
        "[TransportHeterog][%s]link[%s] remoteRank[%u]: the peer owes an answer and sent "
        "nothing for %lld ms (the link time-out)",
        what == nullptr ? "CheckPeerProgress" : what, tag.c_str(), RemoteRank(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
    return PELK_E_NET;
}

// A request still in flight is cancelled first. If the cancel fails, the op is kept out of freeOps
// because the link may still use op->req.
PelkResult TransportHeterog::ReleaseRequest(PelkRequestInfo *request) {
    if (request == nullptr) {
        return PELK_E_PTR;
    }
    MsgOp *op = nullptr;
    {
        std::lock_guard<std::mutex> lock(msg_->mu);
        auto it = msg_->requests.find(request);
        if (it == msg_->requests.end()) {
            return PELK_E_BAD_PARAM;
        }
        op = it->second;
    }
    bool over = true;
    if (op->posted && !op->req.Done()) {
        over = Cancel(op->req) == PELK_OK;
    }
    std::lock_guard<std::mutex> lock(msg_->mu);
    // Checked again after the cancel: another thread may have completed the request while mu was
    // released.
    if (msg_->requests.count(request) == 0) {
        return PELK_E_BAD_PARAM;
    }
    GiveBackLocked(*msg_, request, op, over);
    return PELK_OK;
}

// The record goes back to its pool under mu; the link message is discarded after the lock is
// released.
PelkResult TransportHeterog::Discard(PelkMessageInfoDef *msg) {
    if (msg == nullptr) {
        return PELK_E_PTR;
    }
    LinkMessage *m = nullptr;
    {
        std::lock_guard<std::mutex> lock(msg_->mu);
        auto it = msg_->probed.find(msg);
        if (it == msg_->probed.end()) {
            return PELK_E_BAD_PARAM;
        }
        m = it->second;
        msg_->probed.erase(it);
        msg->recvState = 0;
        msg_->MsgPool()->Free(msg);
    }
    return Discard(m);
}

// Probed message records are freed, and the map is cleared without discarding their link messages.
// Requests are given back with opOver false, so their side records are never reused.
void TransportHeterog::ReleaseMessageRecords() {
    std::lock_guard<std::mutex> lock(msg_->mu);
    for (auto &p : msg_->probed) {
        p.first->recvState = 0;
        msg_->MsgPool()->Free(p.first);
    }
    msg_->probed.clear();
    while (!msg_->requests.empty()) {
        auto it = msg_->requests.begin();
        GiveBackLocked(*msg_, it->first, it->second, false);
    }
}

PelkResult TransportHeterog::GetLocalNotify(LocalIpcNotify *&notify) {
    std::lock_guard<std::mutex> lock(sig_->mu);
    // The done notify inside sig_ is made under sig_->mu, and a pointer to that member is handed
    // out.
    const PelkResult ret = sig_->MakeNotify(sig_->done);
    if (ret != PELK_OK) {
        return ret;
    }
    notify = &sig_->done;
    return PELK_OK;
}

void TransportHeterog::AddRecvEnvelopNum() {
    msg_->envelopes.fetch_add(1, std::memory_order_relaxed);
}

// The compare-exchange loop stops at 0, so the count never wraps. On failure,
// compare_exchange_weak reloads v.
void TransportHeterog::SubRecvEnvelopNum() {
    uint32_t v = msg_->envelopes.load(std::memory_order_relaxed);
    while (v != 0 && !msg_->envelopes.compare_exchange_weak(v, v - 1)) {
    }
}

uint32_t TransportHeterog::GetRecvEnvelopNum() const {
    return msg_->envelopes.load(std::memory_order_relaxed);
}

uint64_t TransportHeterog::OutstandingRecords() const {
    std::lock_guard<std::mutex> lock(msg_->mu);
    // Counts published requests plus probed messages not yet received or discarded.
    return msg_->requests.size() + msg_->probed.size();
}

}  // namespace pelk
