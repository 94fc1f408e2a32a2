// The link engine: the reader threads and the frames they handle.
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

// ------------------------------------------------------------------ receiving side
bool LinkEngine::ReadExact(Stream &s, void *dst, size_t len) {
    char *d = static_cast<char *>(dst);
    while (len > 0) {
        if (s.rxEnd > s.rxBegin) {
            const size_t n = std::min(len, s.rxEnd - s.rxBegin);
            std::memcpy(d, s.rx.get() + s.rxBegin, n);
            s.rxBegin += n;
            d += n;
            len -= n;
            continue;
        }
        if (len >= DIRECT_READ_MIN) {
            const ssize_t r = s.bs->ReadSome(d, len);
            if (r <= 0) {
                s.eof = r == 0;
                return false;
            }
            MarkArrival();
            d += r;
            len -= static_cast<size_t>(r);
            continue;
        }
        const ssize_t r = s.bs->ReadSome(s.rx.get(), RX_BUF_BYTES);
        if (r <= 0) {
            s.eof = r == 0;
            return false;
        }
        MarkArrival();
        s.rxBegin = 0;
        s.rxEnd = static_cast<size_t>(r);
    }
    return true;
}

bool LinkEngine::SkipBytes(Stream &s, uint64_t len) {
    char sink[4096];
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, sizeof(sink)));
        if (!ReadExact(s, sink, n)) {
            return false;
        }
        len -= n;
    }
    return true;
}

bool LinkEngine::ReadPayload(Stream &s, RxMsg *m, uint64_t offset, uint64_t len) {
    uint64_t done = 0;
    // A test may hold the reader half way through a large message (the slice holding
    // the middle byte stops there).
    const uint64_t size0 = m->size;
    const bool hold =
        hooks::HasHalfReadHook(size0) && offset <= size0 / 2 && size0 / 2 < offset + len;
    // From here on the slice's bytes went straight into the receive that took the message
    // while it arrived (len: none did).
    uint64_t directFrom = len;
    while (done < len) {
        uint64_t chunk = std::min(len - done, COPY_CHUNK);
        if (hold && offset + done < size0 / 2) {
            chunk = std::min(chunk, size0 / 2 - offset - done);
        } else if (hold && offset + done == size0 / 2) {
            hooks::RunHalfReadHook(size0);
        }
        m->copying.fetch_add(1);
        if (m->redirect.load() || m->dest == nullptr) {
            m->copying.fetch_sub(1);
            if (!SkipBytes(s, chunk)) {
                return false;
            }
        } else {
            char *to = m->dest;
            if (m->landed.load(std::memory_order_acquire)) {
                to = m->recvBuf;
                directFrom = std::min(directFrom, done);
            }
            const bool ok = ReadExact(s, to + offset + done, static_cast<size_t>(chunk));
            m->copying.fetch_sub(1);
            if (!ok) {
                return false;
            }
        }
        done += chunk;
    }
    if (directFrom < len) {
        std::lock_guard<std::mutex> lock(mu_);
        m->direct.emplace_back(offset + directFrom, len - directFrom);
    }
    // Read the size before counting: once the last slice is counted another reader may
    // complete and free the message.
    const uint64_t size = m->size;
    if (m->received.fetch_add(len) + len == size) {
        CompleteMsg(m);
    }
    return true;
}

void LinkEngine::Revoke() {
    BreakLink("memory a remote access was using was deregistered");
}

bool LinkEngine::Garbled(const char *what) {
    // Always an error, also when it comes while the link closes.
    PLAT_ERROR("[Fabric][Link]link[%s] localRank[%u] remoteRank[%u] broken: the peer sent %s",
               cfg_.tag.c_str(), cfg_.localRank, cfg_.remoteRank, what);
    // Nothing more from that peer is trusted: every connection under the link ends, and
    // with them the other links they carry.
    for (auto &s : streams_) {
        s->bs->Condemn();
    }
    BreakLink(nullptr);
    return false;
}

bool LinkEngine::OnMsg(Stream &s, const FrameHeader &fh) {
    // Everything the header names is checked before it is used: its size bounds the
    // staging buffer, its stripe count the slices that may follow.
    const bool byRef = (fh.flags & FRAME_FLAG_BY_REF) != 0;
    const bool inArena = byRef && (fh.flags & FRAME_FLAG_ARENA) != 0;
    const bool striped = !byRef && (fh.flags & FRAME_FLAG_INLINE) == 0;
    if (byRef && ((refPeer_ == 0 && !inArena) || fh.size == 0)) {
        return Garbled("a message by reference on a link that does not read its peer");
    }
    if (fh.hdrLen > LINK_HEADER_MAX) {
        return Garbled("a message header longer than a link carries");
    }
    if (fh.size > LINK_MESSAGE_MAX) {
        return Garbled("a message larger than a link carries");
    }
    if (striped && fh.size > 0 && (fh.stripes == 0 || fh.stripes > streams_.size())) {
        return Garbled("a message striped over more streams than the link has");
    }
    if (fh.tag == CTRL_TAG) {
        if (fh.size != 0 || (fh.flags & FRAME_FLAG_INLINE) == 0) {
            return Garbled("a link record with a payload");
        }
        uint8_t hdr[LINK_HEADER_MAX];
        if (fh.hdrLen > 0 && !ReadExact(s, hdr, fh.hdrLen)) {
            return false;
        }
        if (cfg_.onControl) {
            cfg_.onControl(hdr, fh.hdrLen);
        }
        return true;
    }
    if (!byRef && !striped && TakeSmall(s, fh)) {
        return true;
    }
    auto *m = new RxMsg();
    m->pub = new LinkMessage();
    m->pub->tag_ = fh.tag;
    m->pub->size_ = fh.size;
    m->pub->headerLen_ = fh.hdrLen;
    if (fh.hdrLen > 0 && !ReadExact(s, m->pub->header_, fh.hdrLen)) {
        delete m->pub;
        delete m;
        return false;
    }
    m->id = fh.id;
    m->tag = fh.tag;
    m->size = fh.size;
    m->striped = striped;
    m->stripes = fh.stripes;
    m->refAddr = byRef ? fh.arg0 : 0;
    m->inArena = inArena;
    bool needStaging = false;
    bool probeable = false;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (fh.size > 0 && inflight_.count(fh.id) != 0) {
            lock.unlock();
            delete m->pub;
            delete m;
            return Garbled("a message id that is still in use");
        }
        auto it = std::find_if(posted_.begin(), posted_.end(), [&](const PostedRecv *p) {
            return p->tag == LINK_ANY_TAG || p->tag == fh.tag;
        });
        const bool matched = it != posted_.end();
        if (matched) {
            PostedRecv *p = *it;
            posted_.erase(it);
            p->msg = m;
            m->posted = p;
            if (fh.size > p->cap) {
                // The receive is answered as too small; the bytes are read past.
                m->error = PELK_E_BAD_PARAM;
                PLAT_WARNING(
                    "[Fabric][Link]link[%s] message of %llu bytes does not fit the receive of %llu "
                    "bytes",
                    cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size),
                    static_cast<unsigned long long>(p->cap));
            } else {
                m->dest = p->buf;
            }
        } else if (fh.size > 0) {
            m->staging = GetStaging(fh.size);
            needStaging = m->staging.mem == nullptr;
            m->dest = m->staging.mem.get();
        }
        if (!matched) {
            unexpected_.push_back(m);
        }
        if (fh.size > 0) {
            // Every message with a payload is in flight until complete (the failure path
            // finds it there); the readers of the other streams look up striped ones once
            // it is ready.
            m->ready = !needStaging;
            inflight_[m->id] = m;
        }
        probeable = !matched;
    }
    if (probeable) {
        NotifyArrival();
    }
    if (needStaging) {
        // Outside the lock: the message is already queued in arrival order, and no
        // reader writes its payload before dest is set.
        char *mem = nullptr;
        try {
            mem = new char[fh.size];
        } catch (const std::bad_alloc &) {
            PLAT_ERROR("[Fabric][Link]link[%s] cannot stage a message of %llu bytes",
                       cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size));
            BreakLink("out of memory for a message");
            return false;
        }
        std::lock_guard<std::mutex> lock(mu_);
        m->staging.mem.reset(mem);
        m->staging.cap = fh.size;
        m->dest = mem;
        m->ready = true;
    }
    if (fh.size == 0) {
        CompleteMsg(m);
        return true;
    }
    if (byRef) {
        // Copied now, straight into the receive when it was posted first (the one copy),
        // else into staging so that the sender's buffer is free as on the ring.
        if (m->dest != nullptr) {
            bool resend = false;
            const PelkResult ret = CopyByRef(m, m->dest, resend);
            if (resend) {
                return true;  // its bytes follow as DATA
            }
            if (ret != PELK_OK) {
                std::lock_guard<std::mutex> lock(mu_);
                m->error = ret;
            }
        } else {
            AnswerRef(m->id, REMOTE_OK);  // the receive was too small: dropped unread
        }
        CompleteMsg(m);
        return true;
    }
    if (m->striped) {
        std::lock_guard<std::mutex> lock(mu_);
        doneCv_.notify_all();
        return true;
    }
    return ReadPayload(s, m, 0, fh.size);
}

bool LinkEngine::TakeSmall(Stream &s, const FrameHeader &fh) {
    const size_t inRx = s.rxEnd - s.rxBegin;
    if (fh.size > SMALL_MSG_MAX || inRx < fh.hdrLen + fh.size || hooks::HasHalfReadHook(fh.size)) {
        return false;
    }
    LinkRequest *fin = nullptr;
    LinkStatus st;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // An id still in use, an unexpected message or one too big for its receive: the
        // general path deals with them.
        if (fh.size > 0 && !inflight_.empty() && inflight_.count(fh.id) != 0) {
            return false;
        }
        auto it = std::find_if(posted_.begin(), posted_.end(), [&](const PostedRecv *p) {
            return p->tag == LINK_ANY_TAG || p->tag == fh.tag;
        });
        if (it == posted_.end() || fh.size > (*it)->cap) {
            return false;
        }
        PostedRecv *p = *it;
        posted_.erase(it);
        // Under the lock: a cancel of the receive waits until its bytes are in.  The
        // user header goes nowhere, as for every posted receive.
        s.rxBegin += fh.hdrLen;
        if (fh.size > 0) {
            std::memcpy(p->buf, s.rx.get() + s.rxBegin, static_cast<size_t>(fh.size));
            s.rxBegin += static_cast<size_t>(fh.size);
        }
        fin = p->req;
        fin->op_ = nullptr;
        st.peerRank = cfg_.remoteRank;
        st.tag = fh.tag;
        st.bytes = fh.size;
        PutPosted(p);
    }
    FinishReq(fin, st);
    return true;
}

bool LinkEngine::OnData(Stream &s, const FrameHeader &fh) {
    // The slice's message may still be on its way on another stream: wait for it, but
    // not beyond the link time-out (a peer never announces an id it made up).
    const Deadline deadline = OpDeadline();
    RxMsg *m = nullptr;
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            auto it = inflight_.find(fh.id);
            if (it != inflight_.end() && it->second->ready) {
                m = it->second;
                break;
            }
            if (stopping_.load() || broken_.load()) {
                return false;
            }
            if (deadline.Expired()) {
                lock.unlock();
                return Garbled("a slice of a message it never announced");
            }
            doneCv_.wait_for(lock,
                             std::min<std::chrono::milliseconds>(
                                 SLICE, std::chrono::milliseconds(deadline.RemainingMs(20) + 1)));
        }
        // A slice claims its bytes before it reads them: the claims are no more than
        // the sender announced, lie inside the message and never overlap, so the
        // message completes only once every byte was read, each once.
        bool fits = m->striped && fh.size > 0 && fh.arg0 <= m->size &&
                    fh.size <= m->size - fh.arg0 && m->slices.size() < m->stripes;
        for (size_t i = 0; fits && i < m->slices.size(); ++i) {
            const auto &c = m->slices[i];
            fits = fh.arg0 >= c.first + c.second || c.first >= fh.arg0 + fh.size;
        }
        if (!fits) {
            lock.unlock();
            return Garbled("a slice beyond its message");
        }
        m->slices.emplace_back(fh.arg0, fh.size);
    }
    return ReadPayload(s, m, fh.arg0, fh.size);
}

const char *LinkEngine::ArenaSource(const RxMsg *m) const {
    if (!m->inArena || !arenaShared_.load(std::memory_order_acquire)) {
        return nullptr;
    }
    orla_arena::PeerArena *arena = peerArena_.load(std::memory_order_acquire);
    if (arena == nullptr) {
        // The peer is this process: its own arena, by address.
        const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(m->refAddr));
        return orla_arena::ArenaHolds(p, m->size) ? static_cast<const char *>(p) : nullptr;
    }
    void *local = nullptr;
    if (orla_arena::ArenaTranslate(arena, m->refAddr, m->size, &local) != PELK_OK) {
        return nullptr;
    }
    return static_cast<const char *>(local);
}

PelkResult LinkEngine::CopyByRef(RxMsg *m, char *dest, bool &resend) {
    resend = false;
    PelkResult ret = PELK_OK;
    uint64_t done = 0;
    const char *mapped = ArenaSource(m);
    if (mapped != nullptr) {
        // Through the mapping of the peer's arena: the one copy is a memcpy.
        while (done < m->size) {
            const uint64_t chunk = std::min(m->size - done, REF_COPY_CHUNK);
            m->copying.fetch_add(1);
            if (m->redirect.load()) {
                m->copying.fetch_sub(1);
                break;
            }
            std::memcpy(dest + done, mapped + done, static_cast<size_t>(chunk));
            m->copying.fetch_sub(1);
            done += chunk;
        }
        FABRIC_RECORD("ArenaCopy(" + cfg_.tag + "," + std::to_string(done) + ")");
        AnswerRef(m->id, REMOTE_OK);
        return PELK_OK;
    }
    // A range of the peer's arena this end cannot reach through the mapping is read by
    // the kernel where it lets this process, else it comes over the ring.
    const bool vmRead = refPeer_ != 0;
    while (vmRead && done < m->size && !readRefused_.load(std::memory_order_acquire)) {
        const uint64_t chunk = std::min(m->size - done, REF_COPY_CHUNK);
        m->copying.fetch_add(1);
        if (m->redirect.load()) {
            m->copying.fetch_sub(1);
            break;  // the receive was withdrawn: nothing more goes into its buffer
        }
        struct iovec local = {dest + done, static_cast<size_t>(chunk)};
        struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(m->refAddr + done)),
                               static_cast<size_t>(chunk)};
        ssize_t n = -1;
        if (hooks::RefuseReferenceCopies()) {
            errno = EPERM;
        } else {
            n = process_vm_readv(refPeer_, &local, 1, &remote, 1, 0);
        }
        m->copying.fetch_sub(1);
        if (n <= 0 && (errno == EPERM || errno == ENOSYS)) {
            // The kernel no longer lets this process read the peer (a changed ptrace
            // policy, a peer that made itself undumpable): the ring carries the rest.
            if (!readRefused_.exchange(true)) {
                PLAT_INFO(
                    "[Fabric][Link]link[%s] remoteRank[%u]: process %d refused a read by "
                    "reference (errno %d); messages go through the ring from now on",
                    cfg_.tag.c_str(), cfg_.remoteRank, static_cast<int>(refPeer_), errno);
            }
            break;
        }
        if (n <= 0) {
            PLAT_ERROR(
                "[Fabric][Link]link[%s] remoteRank[%u]: reading a message of %llu bytes "
                "from process %d failed at byte %llu, errno[%d]",
                cfg_.tag.c_str(), cfg_.remoteRank, static_cast<unsigned long long>(m->size),
                static_cast<int>(refPeer_), static_cast<unsigned long long>(done), errno);
            ret = PELK_E_NET;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    if (ret == PELK_OK && done < m->size && !m->redirect.load()) {
        // Refused: the message now waits for its bytes as one slice of DATA, which only
        // this answer lets the peer send.
        {
            std::lock_guard<std::mutex> lock(mu_);
            m->striped = true;
            m->stripes = 1;
        }
        resend = true;
        AnswerRef(m->id, REMOTE_RESEND);
        return PELK_OK;
    }
    // A peer that ended the link meanwhile may have taken its buffer back.
    if (ret == PELK_OK && streams_[0]->bs->PeerEnded() && !peerClosed_.load()) {
        PLAT_ERROR(
            "[Fabric][Link]link[%s] remoteRank[%u]: the peer left while its message was "
            "copied",
            cfg_.tag.c_str(), cfg_.remoteRank);
        ret = PELK_E_NET;
    }
    AnswerRef(m->id, ret == PELK_OK ? REMOTE_OK : REMOTE_REFUSED);
    return ret;
}

void LinkEngine::AnswerRef(uint64_t id, uint64_t status) {
    TxJob ack;
    ack.fh = MakeFrame(FRAME_REF_DONE);
    ack.fh.id = id;
    ack.fh.arg0 = status;
    ack.epoch = abortEpoch_.load();
    ack.deadline = OpDeadline().At();
    if (!TryDirect(0, ack, true)) {
        Enqueue(0, std::move(ack));
    }
}

bool LinkEngine::OnRefDone(const FrameHeader &fh) {
    RefSend rs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = refSends_.find(fh.id);
        if (it != refSends_.end()) {
            rs = it->second;
            refSends_.erase(it);
        }
    }
    if (rs.req == nullptr) {
        return Garbled("an answer to no message sent by reference");
    }
    if (fh.arg0 == REMOTE_RESEND) {
        // The peer could not read the bytes: they go on the stream as the message's one
        // slice, which finishes the send's second part once written.  After a refused
        // read by the kernel nothing more goes by reference except through the arena.
        if (!rs.arena) {
            peerReadRefused_.store(true, std::memory_order_release);
        }
        TxJob data;
        data.fh = MakeFrame(FRAME_DATA);
        data.fh.id = fh.id;
        data.fh.tag = rs.tag;
        data.fh.arg0 = 0;
        data.fh.size = rs.size;
        data.payload = rs.buf;
        data.len = rs.size;
        data.req = rs.req;
        data.epoch = rs.req->epoch_;
        data.deadline = OpDeadline().At();
        Enqueue(0, std::move(data));
        return true;
    }
    FinishPart(rs.req, fh.arg0 == REMOTE_OK ? PELK_OK : PELK_E_NET);
    return true;
}

bool LinkEngine::ReadFrame(Stream &s, size_t idx) {
    FrameHeader fh{};
    if (!ReadExact(s, &fh, sizeof(fh))) {
        return false;
    }
    if (fh.magic != FRAME_MAGIC) {
        return Garbled("bytes that are not a frame");
    }
    switch (fh.type) {
        case FRAME_MSG:
            return OnMsg(s, fh);
        case FRAME_DATA:
            return OnData(s, fh);
        case FRAME_WRITE:
            return OnWrite(s, idx, fh);
        case FRAME_READ_REQ:
            return OnReadReq(idx, fh);
        case FRAME_WRITE_ACK:
            return OnWriteAck(fh);
        case FRAME_READ_RESP:
            return OnReadResp(s, fh);
        case FRAME_REF_DONE:
            return OnRefDone(fh);
        case FRAME_CLOSE:
            // The peer sends nothing more: end our direction too, so that both sides
            // read to the end and no connection closes with bytes unread.
            peerClosed_.store(true);
            for (auto &other : streams_) {
                other->bs->ShutdownWrite();
            }
            return true;
        default:
            return Garbled("a frame of an unknown kind");
    }
}

void LinkEngine::CallerDrain(LinkRequest &req) {
    if (streams_.size() != 1 || !streams_[0]->callerReads || !streams_[0]->bs->Readable()) {
        return;
    }
    Stream &s = *streams_[0];
    {
        std::unique_lock<std::mutex> role(s.role, std::try_to_lock);
        if (!role.owns_lock() || s.dead) {
            return;
        }
        while (s.rxEnd > s.rxBegin || (!req.Done() && s.bs->Readable())) {
            if (!ReadFrame(s, 0)) {
                s.dead = true;
                s.rxBegin = s.rxEnd = 0;
                break;
            }
        }
        if (!s.dead) {
            return;
        }
    }
    // The stream's reading ended on this thread: end the link's reading now, as the
    // reader would at its next turn (which a peer that stopped never rings for).
    ReaderEnded(s);
}

void LinkEngine::SetCallerPolling(bool on) {
    if (streams_.size() != 1 || !streams_[0]->callerReads) {
        return;
    }
    Stream &s = *streams_[0];
    if (!s.bs->SetPolling(on)) {
        return;
    }
    // The last poller stopped and bytes wait that rang no bell: read them now, as the
    // pool would have.
    {
        std::lock_guard<std::mutex> role(s.role);
        if (s.dead) {
            return;
        }
        bool ok = true;
        while (ok && (s.rxEnd > s.rxBegin || s.bs->Readable())) {
            ok = ReadFrame(s, 0);
        }
        if (ok) {
            return;
        }
        s.dead = true;
        s.rxBegin = s.rxEnd = 0;
    }
    ReaderEnded(s);
}

void LinkEngine::ReaderLoop(size_t idx) {
    Stream &s = *streams_[idx];
    while (true) {
        if (!s.callerReads) {
            if (!ReadFrame(s, idx)) {
                break;
            }
            continue;
        }
        // Waits without the turn (a waiting caller may take it), then reads what waits;
        // a stream that ended is read once more to learn how (end of file or failure).
        const bool more = s.bs->WaitReadable();
        std::lock_guard<std::mutex> role(s.role);
        bool ok = !s.dead && (more || ReadFrame(s, idx));
        while (ok && (s.rxEnd > s.rxBegin || s.bs->Readable())) {
            ok = ReadFrame(s, idx);
        }
        if (!ok) {
            s.dead = true;
            break;
        }
    }
    ReaderEnded(s);
}

bool LinkEngine::ServeStream(size_t idx) {
    Stream &s = *streams_[idx];
    if (s.callerReads) {
        // Woken by the doorbell: read in turns with the waiting callers (one of them may
        // have read everything already), and let go only once the stream will ring for
        // its next bytes.
        s.bs->TakeBell();
        while (true) {
            bool ok = true;
            {
                std::lock_guard<std::mutex> role(s.role);
                ok = !s.dead;
                while (ok && (s.rxEnd > s.rxBegin || s.bs->Readable())) {
                    ok = ReadFrame(s, idx);
                }
                s.dead = !ok;
            }
            if (!ok) {
                ReaderEnded(s);
                return false;
            }
            // Unless a caller polls the stream: it reads what comes next itself, and
            // the pool looking as well would only take turns from it.
            const auto spinEnd = Clock::now() + POOL_READ_SPIN;
            bool more = s.bs->Readable();
            for (int n = 1; !more && !s.bs->Polled() && !stopping_.load(std::memory_order_relaxed);
                 ++n) {
                if ((n & 63) == 0 && Clock::now() >= spinEnd) {
                    break;
                }
                CpuRelax();
                more = s.bs->Readable();
            }
            if (!more && s.bs->ArmBell()) {
                return true;
            }
        }
    }
    // Bytes wait: read frames until nothing is left in `rx` (a frame cut by the end of
    // what arrived is read to its end here) and nothing more arrives for a moment.
    while (true) {
        if (!ReadFrame(s, idx)) {
            ReaderEnded(s);
            return false;
        }
        if (s.rxEnd > s.rxBegin) {
            continue;
        }
        // Look a little longer, as a reader of its own would: an answer that comes
        // within the window costs no wake-up of a pool thread.
        const auto spinEnd = Clock::now() + POOL_READ_SPIN;
        bool more = s.bs->Readable();
        for (int n = 1; !more && !stopping_.load(std::memory_order_relaxed); ++n) {
            if ((n & 63) == 0 && Clock::now() >= spinEnd) {
                break;
            }
            CpuRelax();
            more = s.bs->Readable();
        }
        if (!more) {
            return true;
        }
    }
}

bool LinkEngine::ServeChannel(size_t idx) {
    Stream &s = *streams_[idx];
    do {
        if (!ReadFrame(s, idx)) {
            ReaderEnded(s);
            return false;
        }
    } while (s.rxEnd > s.rxBegin || s.bs->Readable());
    return true;
}

void LinkEngine::ReaderEnded(Stream &s) {
    if (s.readerEnded.exchange(true)) {
        return;
    }
    // A stream that ended in order (end of file) is drained: the others may still carry
    // the last bytes the peer sent before it closed.  Anything else ends the link now.
    if (!stopping_.load() && !s.eof) {
        BreakLink("the connection to the peer failed");
    }
    if (liveReaders_.fetch_sub(1) == 1) {
        if (!stopping_.load()) {
            BreakLink(peerClosed_.load()
                          ? "the peer closed the link"
                          : "the peer ended the connection without closing the link");
        }
        FailAllPending();
    }
}

}  // namespace fabric
}  // namespace pelk
