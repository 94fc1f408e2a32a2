// The link engine's one-sided operations: this side's writes and reads of the peer's
// registered memory, and the reader's side of them -- the peer's writes and read
// requests, and the answers to this side's own.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net/link_engine.h"
#include "net/link_engine_internal.h"
#include "net/net_hooks.h"

namespace pelk {
namespace fabric {

using namespace engine;  // NOLINT: the engine's own constants

// ------------------------------------------------------------------ one-sided
PelkResult LinkEngine::AcquireCredit(uint64_t epoch) {
    // Waits until fewer than qpDepth_ operations are outstanding, giving up with PELK_E_NET once
    // the link has failed or the deadline passes, and with PELK_E_RETRY if an abort moved the
    // epoch away from the one the caller read.
    const Deadline deadline = OpDeadline();
    std::unique_lock<std::mutex> lock(mu_);
    while (outstanding_ >= qpDepth_) {
        if (failedAll_) {
            return PELK_E_NET;
        }
        if (abortEpoch_.load() != epoch) {
            return PELK_E_RETRY;
        }
        if (deadline.Expired()) {
            return PELK_E_NET;
        }
        // Waiting in SLICE steps lets an abort or an expired deadline be noticed even when no
        // ReleaseCredit wakes the waiter.
        doneCv_.wait_for(lock, SLICE);
    }
    // Each successful return holds one credit, which must be given back by ReleaseCredit or, with
    // mu_ already held, by decrementing outstanding_ directly.
    ++outstanding_;
    return PELK_OK;
}

// Never takes outstanding_ below zero, and wakes every thread waiting on doneCv_.
void LinkEngine::ReleaseCredit() {
    std::lock_guard<std::mutex> lock(mu_);
    if (outstanding_ > 0) {
        --outstanding_;
    }
    doneCv_.notify_all();
}

PelkResult LinkEngine::PostOneSided(bool isRead, char *local, uint64_t remoteAddr, uint32_t rkey,
                                    uint64_t size, LinkRequest &req) {
    if (!cfg_.rdma) {
        return PELK_E_UNSUPPORTED;
    }
    if (local == nullptr) {
        return PELK_E_PTR;
    }
    // Rejecting a request that is still PENDING keeps one LinkRequest from being tied to two
    // operations at once.
    if (size == 0 || req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    if (!started_.load() || broken_.load()) {
        return PELK_E_NET;
    }
    // The epoch is read before waiting for credit and stamped on every job, so an abort during the
    // wait or after posting can be told apart from this operation.
    const uint64_t epoch = abortEpoch_.load();
    const PelkResult ret = AcquireCredit(epoch);
    if (ret != PELK_OK) {
        return ret;
    }
    auto *o = new OneSided();
    o->token = nextId_.fetch_add(1);
    o->isRead = isRead;
    o->local = local;
    o->size = size;
    o->req = &req;
    const size_t nStreams = streams_.size();
    uint64_t slice = size;
    // Only large transfers are striped, with slices rounded up to STRIPE_ALIGN. For 10 MiB over 3
    // streams: ceil(10485760/3) = 3495254, rounded up to 3497984, giving 3 parts, the last one
    // 3489792 bytes.
    if (nStreams > 1 && size >= cfg_.stripeMin) {
        slice = (size + nStreams - 1) / nStreams;
        slice = (slice + STRIPE_ALIGN - 1) / STRIPE_ALIGN * STRIPE_ALIGN;
    }
    // Since slice is at least ceil(size/nStreams), parts never exceeds nStreams, and it is 1 when
    // nothing is striped.
    const uint32_t parts = static_cast<uint32_t>((size + slice - 1) / slice);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // failedAll_ is checked again under mu_ because it may have been set after AcquireCredit
        // returned. The credit is given back by hand since mu_ is already held.
        if (failedAll_) {
            delete o;
            --outstanding_;
            return PELK_E_NET;
        }
        BeginReq(req, o);
        req.status_.bytes = size;
        o->slice = slice;
        o->parts = parts;
        // acksLeft counts the peer's answers. jobsLeft counts writer completions, and only writes
        // need it because only they send the caller's bytes.
        o->acksLeft = parts;
        o->jobsLeft = isRead ? 0 : parts;
        oneSided_[o->token] = o;
    }
    const auto deadline = OpDeadline().At();
    for (uint32_t i = 0; i < parts; ++i) {
        // i is 32-bit but slice is 64-bit, so the offset is computed in 64 bits.
        const uint64_t off = i * slice;
        const uint64_t len = std::min(slice, size - off);
        TxJob j;
        j.fh = MakeFrame(isRead ? FRAME_READ_REQ : FRAME_WRITE);
        j.fh.id = o->token;
        j.fh.size = len;
        j.fh.arg0 = remoteAddr + off;
        j.fh.arg1 = rkey;
        // arg2 carries the part's offset, which the peer echoes back so ClaimAnswer can tell which
        // part an answer belongs to.
        j.fh.arg2 = off;
        if (!isRead) {
            j.payload = local + off;
            j.len = len;
            j.oneSided = o->token;
        }
        j.epoch = epoch;
        j.deadline = deadline;
        // Parts are dealt round-robin over the streams.
        Enqueue(i % nStreams, std::move(j));
    }
    return PELK_OK;
}

PelkResult LinkEngine::WriteRemote(const void *local, uint64_t remoteAddr, uint32_t rkey,
                                   uint64_t size, LinkRequest &req) {
    // The const is cast away only to share PostOneSided. On a write the buffer is used solely as
    // the outgoing payload.
    return PostOneSided(false, const_cast<char *>(static_cast<const char *>(local)), remoteAddr,
                        rkey, size, req);
}

PelkResult LinkEngine::ReadRemote(void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                                  LinkRequest &req) {
    return PostOneSided(true, static_cast<char *>(local), remoteAddr, rkey, size, req);
}

// ------------------------------------------------------------------ one-sided frames
bool LinkEngine::OnWrite(Stream &s, size_t idx, const FrameHeader &fh) {
    // The pin is empty when RDMA is off or when no registered range covers arg0..arg0+size under
    // the key. While it is held, the range stays registered as the bytes land.
    MrRegistry::Pin pin;
    if (cfg_.rdma) {
        pin = MrRegistry::Instance().Check(fh.arg0, fh.size, static_cast<uint32_t>(fh.arg1), this);
    }
    uint64_t status = REMOTE_OK;
    if (pin) {
        // The payload is read straight from the stream into the target memory. A read failure ends
        // the stream and sends no ack.
        if (fh.size > 0 && !ReadExact(s, reinterpret_cast<void *>(static_cast<uintptr_t>(fh.arg0)),
                                      static_cast<size_t>(fh.size))) {
            return false;
        }
    } else {
        status = REMOTE_REFUSED;
        PLAT_WARNING(
            "[Fabric][Rdma]link[%s] remote write of %llu bytes at 0x%llx refused: no registered "
            "range "
            "with that key",
            cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size),
            static_cast<unsigned long long>(fh.arg0));
        // Refused bytes are still consumed so that the next frame header starts at the right
        // place.
        if (!SkipBytes(s, fh.size)) {
            return false;
        }
    }
    // The pin is dropped before the ack is queued, so the range is not held while the ack waits
    // for a writer.
    pin = MrRegistry::Pin();
    TxJob ack;
    ack.fh = MakeFrame(FRAME_WRITE_ACK);
    ack.fh.id = fh.id;
    ack.fh.arg0 = status;
    ack.fh.arg2 = fh.arg2;  // which part of the write this answers
    // id, offset and size are echoed back. The requester's ClaimAnswer checks the size against the
    // part length, even for a refusal.
    ack.fh.size = fh.size;
    ack.epoch = abortEpoch_.load();
    ack.deadline = OpDeadline().At();
    Enqueue(idx, std::move(ack));
    return true;
}

bool LinkEngine::OnReadReq(size_t idx, const FrameHeader &fh) {
    MrRegistry::Pin pin;
    if (cfg_.rdma) {
        pin = MrRegistry::Instance().Check(fh.arg0, fh.size, static_cast<uint32_t>(fh.arg1), this);
    }
    TxJob resp;
    resp.fh = MakeFrame(FRAME_READ_RESP);
    resp.fh.id = fh.id;
    resp.fh.arg2 = fh.arg2;
    if (pin) {
        resp.fh.arg0 = REMOTE_OK;
        resp.fh.size = fh.size;
        resp.payload = reinterpret_cast<const char *>(static_cast<uintptr_t>(fh.arg0));
        resp.len = fh.size;
        // Moving the pin into the job keeps the range registered for as long as the job holds its
        // payload pointer.
        resp.pin = std::move(pin);
    } else {
        resp.fh.arg0 = REMOTE_REFUSED;
        // A refused read answer carries no bytes, which is exactly what ClaimAnswer expects when
        // arg0 is not REMOTE_OK.
        resp.fh.size = 0;
        PLAT_WARNING(
            "[Fabric][Rdma]link[%s] remote read of %llu bytes at 0x%llx refused: no registered "
            "range "
            "with that key",
            cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size),
            static_cast<unsigned long long>(fh.arg0));
    }
    resp.epoch = abortEpoch_.load();
    resp.deadline = OpDeadline().At();
    Enqueue(idx, std::move(resp));
    return true;
}

bool LinkEngine::ClaimAnswer(OneSided *o, bool isRead, const FrameHeader &fh) {
    // mu_ held by the caller.  An answer names one part of an operation of its own kind
    // by the part's offset, comes once, and carries the part's length (a read answer
    // carries those bytes, none when refused).  It is marked answered before its bytes
    // are read: the operation completes only after every part was read.
    const uint64_t off = fh.arg2;
    // A zero slice forces idx to parts so the check below fails instead of dividing by zero.
    const uint64_t idx = o->slice == 0 ? o->parts : off / o->slice;
    // Example: with slice 3497984 and 3 parts, offset 3497984 gives part 1. Offset 100 gives part
    // 0, but 0 != 100, so it is rejected. A second answer for a part finds its bit already set.
    if (o->isRead != isRead || idx >= o->parts || off != idx * o->slice ||
        (o->answered & (1u << idx)) != 0) {
        return false;
    }
    const uint64_t partLen = std::min(o->slice, o->size - off);
    if (fh.size != (isRead && fh.arg0 != REMOTE_OK ? 0 : partLen)) {
        return false;
    }
    o->answered |= 1u << idx;
    return true;
}

bool LinkEngine::OnWriteAck(const FrameHeader &fh) {
    bool unasked = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = oneSided_.find(fh.id);
        // An answer whose id is unknown is not treated as garbled. OneSidedPart then finds no
        // operation and ignores it.
        unasked = it != oneSided_.end() && !ClaimAnswer(it->second, false, fh);
    }
    if (unasked) {
        return Garbled("an answer to a write it was not asked for");
    }
    // A refused part records PELK_E_NET, yet it still counts toward completion.
    OneSidedPart(fh.id, true, fh.arg0 == REMOTE_OK ? PELK_OK : PELK_E_NET);
    return true;
}

void LinkEngine::OneSidedPart(uint64_t token, bool isAck, PelkResult err) {
    OneSided *done = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = oneSided_.find(token);
        if (it == oneSided_.end()) {
            return;
        }
        OneSided *o = it->second;
        // Only the first error is kept. Later failures leave firstError_ unchanged.
        if (err != PELK_OK) {
            int32_t expected = PELK_OK;
            (void)o->req->firstError_.compare_exchange_strong(expected, err);
        }
        uint32_t &left = isAck ? o->acksLeft : o->jobsLeft;
        if (left > 0) {
            --left;
        }
        // A remote write completes once the peer answered every frame and every frame
        // left this process (until then the writer may still read the caller's memory).
        if (o->acksLeft == 0 && o->jobsLeft == 0) {
            oneSided_.erase(it);
            o->req->op_ = nullptr;  // waiters look at op_ under mu_
            done = o;
        }
    }
    if (done != nullptr) {
        // The request's status is built from the first error, and it reports the full size only
        // when every part succeeded.
        LinkStatus st = done->req->status_;
        st.error = done->req->firstError_.load();
        st.bytes = st.error == PELK_OK ? done->size : 0;
        LinkRequest *req = done->req;
        delete done;
        // Credit is returned outside the locked block because ReleaseCredit takes mu_ itself. It
        // is returned before FinishReq so the next operation can post.
        ReleaseCredit();
        FinishReq(req, st);
    }
}

bool LinkEngine::OnReadResp(Stream &s, const FrameHeader &fh) {
    OneSided *o = nullptr;
    bool unasked = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = oneSided_.find(fh.id);
        if (it != oneSided_.end()) {
            o = it->second;
            unasked = !ClaimAnswer(o, true, fh);
        }
    }
    if (unasked) {
        return Garbled("an answer to a read it was not asked for");
    }
    if (o == nullptr) {
        // No matching operation, so the bytes are skipped to keep the stream aligned.
        return SkipBytes(s, fh.size);
    }
    // The destination offset was validated by ClaimAnswer, and the part was marked answered first,
    // so a duplicate answer cannot write the same range.
    if (fh.size > 0 && !ReadExact(s, o->local + fh.arg2, static_cast<size_t>(fh.size))) {
        return false;
    }
    OneSidedPart(fh.id, true, fh.arg0 == REMOTE_OK ? PELK_OK : PELK_E_NET);
    return true;
}

}  // namespace fabric
}  // namespace pelk
