#include "net/link_engine.h"

#include <algorithm>
#include <cstring>

namespace pelk {
namespace fabric {
namespace {

constexpr size_t RX_BUF_BYTES = 64 * 1024;
constexpr size_t DIRECT_READ_MIN = 16 * 1024;
constexpr uint64_t COPY_CHUNK = 1ULL << 20;
constexpr uint64_t ISEND_DIRECT_MAX = 64 * 1024;
constexpr uint64_t STRIPE_ALIGN = 4096;
constexpr uint64_t STAGING_KEEP_BYTES = 256ULL << 20;
constexpr size_t STAGING_KEEP_COUNT = 16;
constexpr auto SPIN_TIME = std::chrono::microseconds(100);
constexpr auto SLICE = std::chrono::milliseconds(20);

enum RemoteStatus : uint64_t {
    REMOTE_OK = 0,
    REMOTE_REFUSED = 1,
};

FrameHeader MakeFrame(FrameType type) {
    FrameHeader fh{};
    fh.magic = FRAME_MAGIC;
    fh.type = type;
    return fh;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

LinkEngine::LinkEngine(EngineConfig cfg) : cfg_(std::move(cfg)), opTimeoutMs_(cfg_.opTimeoutMs) {
    qpDepth_ = cfg_.qpDepth == 0 ? 1 : cfg_.qpDepth;
}

LinkEngine::~LinkEngine() {
    Stop(false);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto *p : posted_) {
        delete p;
    }
    posted_.clear();
    for (auto *m : unexpected_) {
        delete m->pub;
        delete m;
    }
    unexpected_.clear();
    for (auto &kv : probed_) {
        delete kv.second->pub;
        delete kv.second;
    }
    probed_.clear();
    for (auto &kv : oneSided_) {
        delete kv.second;
    }
    oneSided_.clear();
}

PelkResult LinkEngine::Start(std::vector<std::unique_ptr<ByteStream>> streams) {
    if (started_.load() || streams.empty()) {
        return PELK_E_INNER;
    }
    for (auto &bs : streams) {
        auto s = std::make_unique<Stream>();
        s->bs = std::move(bs);
        s->rx.reset(new char[RX_BUF_BYTES]);
        streams_.push_back(std::move(s));
    }
    liveReaders_.store(static_cast<int>(streams_.size()));
    started_.store(true);
    for (size_t i = 0; i < streams_.size(); ++i) {
        streams_[i]->writer = std::thread([this, i] { WriterLoop(i); });
        streams_[i]->reader = std::thread([this, i] { ReaderLoop(i); });
    }
    return PELK_OK;
}

void LinkEngine::Stop(bool tellPeer) {
    if (!started_.load() || stopping_.exchange(true)) {
        return;
    }
    if (tellPeer && !broken_.load()) {
        LinkRequest closeReq;
        BeginReq(closeReq, nullptr);
        closeReq.partsLeft_.store(1);
        TxJob job;
        job.fh = MakeFrame(FRAME_CLOSE);
        job.req = &closeReq;
        job.epoch = abortEpoch_.load();
        job.deadline =
            Clock::now() + std::chrono::milliseconds(std::min<int64_t>(opTimeoutMs_.load(), 2000));
        Enqueue(0, std::move(job));
        while (!closeReq.Done()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (closeReq.Status().error == PELK_OK) {
            // Close in order: end our direction, then read on until the peer ended its
            // own (it does so when our CLOSE arrives).  Closing a socket with bytes still
            // unread would reset the connection and the peer could lose what it has not
            // read yet.
            for (auto &s : streams_) {
                s->bs->ShutdownWrite();
            }
            const auto end = Clock::now() + std::chrono::milliseconds(
                                                std::min<int64_t>(opTimeoutMs_.load(), 1000));
            while (liveReaders_.load() > 0 && Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    for (auto &s : streams_) {
        {
            std::lock_guard<std::mutex> q(s->qmu);
            s->stop = true;
        }
        s->qcv.notify_all();
        s->bs->Shutdown();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        doneCv_.notify_all();
    }
    for (auto &s : streams_) {
        if (s->writer.joinable()) {
            s->writer.join();
        }
        if (s->reader.joinable()) {
            s->reader.join();
        }
    }
    FailAllPending();
}

void LinkEngine::Abort() {
    abortEpoch_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(mu_);
    doneCv_.notify_all();
}

void LinkEngine::SetQpDepth(uint32_t depth) {
    std::lock_guard<std::mutex> lock(mu_);
    qpDepth_ = depth == 0 ? 1 : depth;
    doneCv_.notify_all();
}

// ------------------------------------------------------------------ completion helpers
void LinkEngine::BeginReq(LinkRequest &req, void *op) {
    req.op_ = op;
    req.status_ = LinkStatus();
    req.status_.peerRank = cfg_.remoteRank;
    req.partsLeft_.store(0);
    req.firstError_.store(PELK_OK);
    req.epoch_ = abortEpoch_.load(std::memory_order_acquire);
    req.state_.store(LinkRequest::PENDING, std::memory_order_release);
}

void LinkEngine::NotifyDone() {
    if (waiters_.load() > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        doneCv_.notify_all();
    }
}

void LinkEngine::FinishReq(LinkRequest *req, const LinkStatus &st) {
    req->op_ = nullptr;
    req->status_ = st;
    req->state_.store(LinkRequest::DONE, std::memory_order_release);
    NotifyDone();
}

void LinkEngine::FinishPart(LinkRequest *req, PelkResult ret) {
    if (ret != PELK_OK) {
        int32_t expected = PELK_OK;
        (void)req->firstError_.compare_exchange_strong(expected, ret);
    }
    if (req->partsLeft_.fetch_sub(1) == 1) {
        LinkStatus st = req->status_;
        st.error = req->firstError_.load();
        FinishReq(req, st);
    }
}

LinkEngine::Staging LinkEngine::GetStaging(uint64_t size) {
    // mu_ held by the caller
    size_t best = stagingFree_.size();
    for (size_t i = 0; i < stagingFree_.size(); ++i) {
        const uint64_t cap = stagingFree_[i].cap;
        if (cap >= size && cap <= size * 4 + 65536 &&
            (best == stagingFree_.size() || cap < stagingFree_[best].cap)) {
            best = i;
        }
    }
    if (best == stagingFree_.size()) {
        return Staging();
    }
    Staging s = std::move(stagingFree_[best]);
    stagingFree_.erase(stagingFree_.begin() + static_cast<long>(best));
    stagingBytes_ -= s.cap;
    return s;
}

void LinkEngine::PutStaging(Staging &&s) {
    // mu_ held by the caller
    if (s.mem == nullptr || stagingFree_.size() >= STAGING_KEEP_COUNT ||
        stagingBytes_ + s.cap > STAGING_KEEP_BYTES) {
        return;
    }
    stagingBytes_ += s.cap;
    stagingFree_.push_back(std::move(s));
}

void LinkEngine::FreeMsg(RxMsg *m) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        PutStaging(std::move(m->staging));
    }
    delete m->pub;
    delete m;
}

void LinkEngine::CopyOutAndFree(RxMsg *m, LinkRequest *req) {
    LinkStatus st;
    st.peerRank = cfg_.remoteRank;
    st.tag = m->tag;
    st.error = m->error;
    if (m->error == PELK_OK) {
        if (m->size > 0) {
            std::memcpy(m->recvBuf, m->dest, m->size);
        }
        st.bytes = m->size;
    }
    FreeMsg(m);
    FinishReq(req, st);
}

void LinkEngine::CompleteMsg(RxMsg *m) {
    LinkRequest *fin = nullptr;
    LinkStatus st;
    RxMsg *toFree = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        m->complete = true;
        m->arrived.store(true, std::memory_order_release);
        inflight_.erase(m->id);
        if (m->posted != nullptr) {
            PostedRecv *p = m->posted;
            fin = p->req;
            fin->op_ = nullptr;
            st.peerRank = cfg_.remoteRank;
            st.tag = m->tag;
            st.error = m->error;
            st.bytes = m->error == PELK_OK ? m->size : 0;
            delete p;
            toFree = m;
        } else if (m->discard) {
            toFree = m;
        }
    }
    if (toFree != nullptr) {
        FreeMsg(toFree);
    }
    if (fin != nullptr) {
        FinishReq(fin, st);
    } else {
        NotifyDone();
    }
}

bool LinkEngine::TryFinishAttached(LinkRequest &req) {
    RxMsg *m = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.Done()) {
            return true;
        }
        auto *op = static_cast<OpBase *>(req.op_.load());
        if (op == nullptr || op->kind != OP_ATTACHED) {
            return false;
        }
        m = static_cast<RxMsg *>(op);
        if (!m->complete) {
            return false;
        }
        req.op_ = nullptr;
    }
    CopyOutAndFree(m, &req);
    return true;
}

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
            d += r;
            len -= static_cast<size_t>(r);
            continue;
        }
        const ssize_t r = s.bs->ReadSome(s.rx.get(), RX_BUF_BYTES);
        if (r <= 0) {
            s.eof = r == 0;
            return false;
        }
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
    while (done < len) {
        const uint64_t chunk = std::min(len - done, COPY_CHUNK);
        m->copying.store(1);
        if (m->redirect.load() || m->dest == nullptr) {
            m->copying.store(0);
            if (!SkipBytes(s, chunk)) {
                return false;
            }
        } else {
            const bool ok = ReadExact(s, m->dest + offset + done, static_cast<size_t>(chunk));
            m->copying.store(0);
            if (!ok) {
                return false;
            }
        }
        done += chunk;
    }
    // Read the size before counting: once the last slice is counted another reader may
    // complete and free the message.
    const uint64_t size = m->size;
    if (m->received.fetch_add(len) + len == size) {
        CompleteMsg(m);
    }
    return true;
}

bool LinkEngine::OnMsg(Stream &s, const FrameHeader &fh) {
    if (fh.hdrLen > LINK_HEADER_MAX) {
        FABRIC_ERROR("[Fabric][Link]link[%s] message header of %u bytes is too long",
                     cfg_.tag.c_str(), fh.hdrLen);
        return false;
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
    m->striped = (fh.flags & FRAME_FLAG_INLINE) == 0;
    bool needStaging = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(posted_.begin(), posted_.end(), [&](const PostedRecv *p) {
            return p->tag == LINK_ANY_TAG || p->tag == fh.tag;
        });
        if (it != posted_.end()) {
            PostedRecv *p = *it;
            posted_.erase(it);
            p->msg = m;
            m->posted = p;
            if (fh.size > p->cap) {
                m->error = PELK_E_BAD_PARAM;
                FABRIC_WARN(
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
        if (it == posted_.end()) {
            unexpected_.push_back(m);
        }
    }
    if (needStaging) {
        // Outside the lock: the message is already queued in arrival order, and only
        // this thread writes its payload.
        try {
            m->staging.mem.reset(new char[fh.size]);
        } catch (const std::bad_alloc &) {
            FABRIC_ERROR("[Fabric][Link]link[%s] cannot stage a message of %llu bytes",
                         cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size));
            return false;
        }
        m->staging.cap = fh.size;
        std::lock_guard<std::mutex> lock(mu_);
        m->dest = m->staging.mem.get();
    }
    if (fh.size > 0) {
        // Every message with a payload is in flight until complete (the failure path
        // finds it there); the readers of the other streams look up striped ones.
        std::lock_guard<std::mutex> lock(mu_);
        inflight_[m->id] = m;
        if (m->striped) {
            doneCv_.notify_all();
        }
    }
    if (fh.size == 0) {
        CompleteMsg(m);
        return true;
    }
    if (!m->striped) {
        return ReadPayload(s, m, 0, fh.size);
    }
    return true;
}

bool LinkEngine::OnData(Stream &s, const FrameHeader &fh) {
    RxMsg *m = nullptr;
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            auto it = inflight_.find(fh.id);
            if (it != inflight_.end() && it->second->striped) {
                m = it->second;
                break;
            }
            if (stopping_.load() || broken_.load()) {
                return false;
            }
            doneCv_.wait_for(lock, SLICE);
        }
    }
    if (fh.arg0 > m->size || fh.size > m->size - fh.arg0) {
        FABRIC_ERROR("[Fabric][Link]link[%s] slice beyond its message", cfg_.tag.c_str());
        return false;
    }
    return ReadPayload(s, m, fh.arg0, fh.size);
}

bool LinkEngine::OnWrite(Stream &s, size_t idx, const FrameHeader &fh) {
    MrRegistry::Pin pin;
    if (cfg_.rdma) {
        pin = MrRegistry::Instance().Check(fh.arg0, fh.size, static_cast<uint32_t>(fh.arg1));
    }
    uint64_t status = REMOTE_OK;
    if (pin) {
        if (fh.size > 0 && !ReadExact(s, reinterpret_cast<void *>(static_cast<uintptr_t>(fh.arg0)),
                                      static_cast<size_t>(fh.size))) {
            return false;
        }
    } else {
        status = REMOTE_REFUSED;
        FABRIC_WARN(
            "[Fabric][Rdma]link[%s] remote write of %llu bytes at 0x%llx refused: no registered "
            "range "
            "with that key",
            cfg_.tag.c_str(), static_cast<unsigned long long>(fh.size),
            static_cast<unsigned long long>(fh.arg0));
        if (!SkipBytes(s, fh.size)) {
            return false;
        }
    }
    pin = MrRegistry::Pin();
    TxJob ack;
    ack.fh = MakeFrame(FRAME_WRITE_ACK);
    ack.fh.id = fh.id;
    ack.fh.arg0 = status;
    ack.fh.size = fh.size;
    ack.epoch = abortEpoch_.load();
    ack.deadline = OpDeadline().At();
    Enqueue(idx, std::move(ack));
    return true;
}

bool LinkEngine::OnReadReq(size_t idx, const FrameHeader &fh) {
    MrRegistry::Pin pin;
    if (cfg_.rdma) {
        pin = MrRegistry::Instance().Check(fh.arg0, fh.size, static_cast<uint32_t>(fh.arg1));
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
        resp.pin = std::move(pin);
    } else {
        resp.fh.arg0 = REMOTE_REFUSED;
        resp.fh.size = 0;
        FABRIC_WARN(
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

bool LinkEngine::OnWriteAck(const FrameHeader &fh) {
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
        LinkStatus st = done->req->status_;
        st.error = done->req->firstError_.load();
        st.bytes = st.error == PELK_OK ? done->size : 0;
        LinkRequest *req = done->req;
        delete done;
        ReleaseCredit();
        FinishReq(req, st);
    }
}

bool LinkEngine::OnReadResp(Stream &s, const FrameHeader &fh) {
    OneSided *o = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = oneSided_.find(fh.id);
        if (it != oneSided_.end()) {
            o = it->second;
        }
    }
    if (o == nullptr) {
        return SkipBytes(s, fh.size);
    }
    if (fh.arg2 > o->size || fh.size > o->size - fh.arg2) {
        return false;
    }
    if (fh.arg0 == REMOTE_OK && fh.size > 0 &&
        !ReadExact(s, o->local + fh.arg2, static_cast<size_t>(fh.size))) {
        return false;
    }
    OneSidedPart(fh.id, true, fh.arg0 == REMOTE_OK ? PELK_OK : PELK_E_NET);
    return true;
}

void LinkEngine::ReaderLoop(size_t idx) {
    Stream &s = *streams_[idx];
    while (true) {
        FrameHeader fh{};
        if (!ReadExact(s, &fh, sizeof(fh))) {
            break;
        }
        if (fh.magic != FRAME_MAGIC) {
            FABRIC_ERROR("[Fabric][Link]link[%s] stream %zu carries bytes that are not a frame",
                         cfg_.tag.c_str(), idx);
            break;
        }
        bool ok = true;
        switch (fh.type) {
            case FRAME_MSG:
                ok = OnMsg(s, fh);
                break;
            case FRAME_DATA:
                ok = OnData(s, fh);
                break;
            case FRAME_WRITE:
                ok = OnWrite(s, idx, fh);
                break;
            case FRAME_READ_REQ:
                ok = OnReadReq(idx, fh);
                break;
            case FRAME_WRITE_ACK:
                ok = OnWriteAck(fh);
                break;
            case FRAME_READ_RESP:
                ok = OnReadResp(s, fh);
                break;
            case FRAME_CLOSE:
                // The peer sends nothing more: end our direction too, so that both
                // sides read to the end and no connection closes with bytes unread.
                peerClosed_.store(true);
                for (auto &other : streams_) {
                    other->bs->ShutdownWrite();
                }
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            break;
        }
    }
    // A stream that ended in order (end of file) is drained: the others may still carry
    // the last bytes the peer sent before it closed.  Anything else ends the link now.
    if (!stopping_.load() && !s.eof) {
        BreakLink("the connection to the peer failed");
    }
    if (liveReaders_.fetch_sub(1) == 1) {
        if (!stopping_.load()) {
            if (peerClosed_.load()) {
                FABRIC_INFO("[Fabric][Link]link[%s] closed by the peer", cfg_.tag.c_str());
            }
            BreakLink(peerClosed_.load()
                          ? nullptr
                          : "the peer ended the connection without closing the link");
        }
        FailAllPending();
    }
}

// ------------------------------------------------------------------ sending side
void LinkEngine::Enqueue(size_t idx, TxJob &&job) {
    Stream &s = *streams_[idx];
    {
        std::lock_guard<std::mutex> q(s.qmu);
        if (!s.stop) {
            s.queue.push_back(std::move(job));
            s.qcv.notify_one();
            return;
        }
    }
    if (job.req != nullptr) {
        FinishPart(job.req, PELK_E_NET);
    }
    if (job.oneSided != 0) {
        OneSidedPart(job.oneSided, false, PELK_E_NET);
    }
}

bool LinkEngine::TryDirect(size_t idx, TxJob &job) {
    Stream &s = *streams_[idx];
    std::unique_lock<std::mutex> w(s.wmu, std::try_to_lock);
    if (!w.owns_lock()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> q(s.qmu);
        if (!s.queue.empty() || s.stop) {
            return false;
        }
    }
    WriteJob(s, job);
    return true;
}

void LinkEngine::WriteJob(Stream &s, TxJob &job) {
    struct iovec iov[4];
    int n = 0;
    iov[n++] = {&job.fh, sizeof(job.fh)};
    if (job.hdrLen > 0) {
        iov[n++] = {job.hdr, job.hdrLen};
    }
    if (job.hasFh2) {
        iov[n++] = {&job.fh2, sizeof(job.fh2)};
    }
    if (job.len > 0) {
        iov[n++] = {const_cast<char *>(job.payload), static_cast<size_t>(job.len)};
    }
    uint64_t written = 0;
    PelkResult ret = PELK_OK;
    if (broken_.load(std::memory_order_acquire)) {
        ret = PELK_E_NET;
    } else {
        ret = s.bs->WriteAll(iov, n, Deadline(job.deadline), &abortEpoch_, job.epoch, written);
        if (ret != PELK_OK && (written > 0 || ret != PELK_E_RETRY)) {
            BreakLink(ret == PELK_E_RETRY ? "a send was aborted half way" : "a send failed");
        }
    }
    job.pin = MrRegistry::Pin();
    if (job.req != nullptr) {
        FinishPart(job.req, ret);
    }
    if (job.oneSided != 0) {
        OneSidedPart(job.oneSided, false, ret);
    }
}

void LinkEngine::WriterLoop(size_t idx) {
    Stream &s = *streams_[idx];
    while (true) {
        {
            std::unique_lock<std::mutex> q(s.qmu);
            s.qcv.wait(q, [&] { return s.stop || !s.queue.empty(); });
            if (s.stop) {
                break;
            }
        }
        std::lock_guard<std::mutex> w(s.wmu);
        TxJob job;
        {
            std::lock_guard<std::mutex> q(s.qmu);
            if (s.queue.empty()) {
                continue;
            }
            job = std::move(s.queue.front());
            s.queue.pop_front();
        }
        WriteJob(s, job);
    }
    std::deque<TxJob> left;
    {
        std::lock_guard<std::mutex> q(s.qmu);
        left.swap(s.queue);
    }
    for (auto &job : left) {
        job.pin = MrRegistry::Pin();
        if (job.req != nullptr) {
            FinishPart(job.req, PELK_E_NET);
        }
        if (job.oneSided != 0) {
            OneSidedPart(job.oneSided, false, PELK_E_NET);
        }
    }
}

PelkResult LinkEngine::PostSend(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf,
                                uint64_t size, LinkRequest &req, bool callerWrites) {
    if (hdrLen > LINK_HEADER_MAX || (hdrLen > 0 && hdr == nullptr)) {
        return PELK_E_BAD_PARAM;
    }
    if (size > 0 && buf == nullptr) {
        return PELK_E_PTR;
    }
    if (req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    if (!started_.load() || broken_.load() || stopping_.load()) {
        return PELK_E_NET;
    }
    static SendOp sendMarker;
    BeginReq(req, &sendMarker);
    req.status_.tag = tag;
    req.status_.bytes = size;
    const uint64_t id = nextId_.fetch_add(1);
    const auto deadline = OpDeadline().At();
    const size_t nStreams = streams_.size();
    const bool striped = nStreams > 1 && size >= cfg_.stripeMin;

    TxJob job0;
    job0.fh = MakeFrame(FRAME_MSG);
    job0.fh.tag = tag;
    job0.fh.hdrLen = static_cast<uint16_t>(hdrLen);
    job0.fh.id = id;
    job0.fh.size = size;
    job0.hdrLen = hdrLen;
    if (hdrLen > 0) {
        std::memcpy(job0.hdr, hdr, hdrLen);
    }
    job0.req = &req;
    job0.epoch = req.epoch_;
    job0.deadline = deadline;
    const char *src = static_cast<const char *>(buf);
    if (!striped) {
        job0.fh.flags = FRAME_FLAG_INLINE;
        job0.payload = src;
        job0.len = size;
        req.partsLeft_.store(1);
    } else {
        uint64_t slice = (size + nStreams - 1) / nStreams;
        slice = (slice + STRIPE_ALIGN - 1) / STRIPE_ALIGN * STRIPE_ALIGN;
        std::vector<TxJob> jobs;
        uint32_t parts = 0;
        for (size_t i = 0; i < nStreams && i * slice < size; ++i) {
            ++parts;
        }
        job0.fh.stripes = parts;
        req.partsLeft_.store(parts);
        for (size_t i = 0; i < parts; ++i) {
            const uint64_t off = i * slice;
            const uint64_t len = std::min(slice, size - off);
            FrameHeader d = MakeFrame(FRAME_DATA);
            d.id = id;
            d.tag = tag;
            d.arg0 = off;
            d.size = len;
            if (i == 0) {
                job0.fh2 = d;
                job0.hasFh2 = true;
                job0.payload = src;
                job0.len = len;
                continue;
            }
            TxJob j;
            j.fh = d;
            j.payload = src + off;
            j.len = len;
            j.req = &req;
            j.epoch = req.epoch_;
            j.deadline = deadline;
            Enqueue(i, std::move(j));
        }
    }
    if (callerWrites) {
        Stream &s = *streams_[0];
        std::unique_lock<std::mutex> w(s.wmu);
        bool empty = false;
        {
            std::lock_guard<std::mutex> q(s.qmu);
            empty = s.queue.empty() && !s.stop;
        }
        if (empty) {
            WriteJob(s, job0);
            return PELK_OK;
        }
        w.unlock();
        Enqueue(0, std::move(job0));
        return PELK_OK;
    }
    if (size + hdrLen <= ISEND_DIRECT_MAX && TryDirect(0, job0)) {
        return PELK_OK;
    }
    Enqueue(0, std::move(job0));
    return PELK_OK;
}

PelkResult LinkEngine::Send(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf,
                            uint64_t size) {
    LinkRequest req;
    const PelkResult ret = PostSend(tag, hdr, hdrLen, buf, size, req, true);
    if (ret != PELK_OK) {
        return ret;
    }
    return Wait(req);
}

PelkResult LinkEngine::Isend(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf,
                             uint64_t size, LinkRequest &req) {
    return PostSend(tag, hdr, hdrLen, buf, size, req, false);
}

// ------------------------------------------------------------------ receive operations
PelkResult LinkEngine::Irecv(int32_t tag, void *buf, uint64_t capacity, LinkRequest &req) {
    if (buf == nullptr && capacity > 0) {
        return PELK_E_PTR;
    }
    if (req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    RxMsg *m = nullptr;
    bool complete = false;
    bool tooBig = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(unexpected_.begin(), unexpected_.end(), [&](const RxMsg *x) {
            return tag == LINK_ANY_TAG || x->tag == tag;
        });
        if (it == unexpected_.end()) {
            if (failedAll_ || !started_.load()) {
                return PELK_E_NET;
            }
            auto *p = new PostedRecv();
            p->tag = tag;
            p->buf = static_cast<char *>(buf);
            p->cap = capacity;
            p->req = &req;
            BeginReq(req, p);
            req.status_.tag = tag;
            posted_.push_back(p);
            return PELK_OK;
        }
        m = *it;
        unexpected_.erase(it);
        complete = m->complete;
        tooBig = m->size > capacity;
        if (tooBig) {
            // The message is taken by this receive and reported as not fitting; a
            // message still arriving is freed by its reader once complete.
            m->discard = true;
            m->redirect.store(true);
            BeginReq(req, nullptr);
            req.status_.tag = m->tag;
        } else {
            BeginReq(req, complete ? nullptr : m);
            req.status_.tag = m->tag;
            m->recvReq = &req;
            m->recvBuf = static_cast<char *>(buf);
        }
    }
    if (tooBig) {
        LinkStatus st = req.status_;
        st.error = PELK_E_BAD_PARAM;
        if (complete) {
            FreeMsg(m);
        }
        FinishReq(&req, st);
        return PELK_OK;
    }
    if (complete) {
        CopyOutAndFree(m, &req);
    }
    return PELK_OK;
}

PelkResult LinkEngine::Recv(int32_t tag, void *buf, uint64_t capacity, LinkStatus *status) {
    LinkRequest req;
    PelkResult ret = Irecv(tag, buf, capacity, req);
    if (ret != PELK_OK) {
        return ret;
    }
    ret = Wait(req);
    if (status != nullptr && req.Done()) {
        *status = req.Status();
    }
    return ret;
}

PelkResult LinkEngine::Improbe(int32_t tag, int &flag, LinkMessage *&msg) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(unexpected_.begin(), unexpected_.end(),
                           [&](const RxMsg *m) { return tag == LINK_ANY_TAG || m->tag == tag; });
    if (it == unexpected_.end()) {
        flag = 0;
        return failedAll_ ? PELK_E_NET : PELK_OK;
    }
    RxMsg *m = *it;
    unexpected_.erase(it);
    probed_[m->pub] = m;
    flag = 1;
    msg = m->pub;
    return PELK_OK;
}

PelkResult LinkEngine::Imrecv(LinkMessage *msg, void *buf, uint64_t capacity, LinkRequest &req) {
    if (req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    RxMsg *ready = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = probed_.find(msg);
        if (it == probed_.end()) {
            return PELK_E_BAD_PARAM;
        }
        RxMsg *m = it->second;
        if (m->size > capacity) {
            return PELK_E_BAD_PARAM;
        }
        if (m->size > 0 && buf == nullptr) {
            return PELK_E_PTR;
        }
        probed_.erase(it);
        BeginReq(req, m);
        req.status_.tag = m->tag;
        m->recvReq = &req;
        m->recvBuf = static_cast<char *>(buf);
        if (m->complete) {
            req.op_ = nullptr;
            ready = m;
        }
    }
    if (ready != nullptr) {
        CopyOutAndFree(ready, &req);
    }
    return PELK_OK;
}

PelkResult LinkEngine::Discard(LinkMessage *msg) {
    RxMsg *toFree = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = probed_.find(msg);
        if (it == probed_.end()) {
            return PELK_E_BAD_PARAM;
        }
        RxMsg *m = it->second;
        probed_.erase(it);
        m->discard = true;
        m->redirect.store(true);
        if (m->complete) {
            toFree = m;
        }
    }
    if (toFree != nullptr) {
        FreeMsg(toFree);
    }
    return PELK_OK;
}

PelkResult LinkEngine::Test(LinkRequest &req, int &flag) {
    if (req.state_.load(std::memory_order_acquire) == LinkRequest::FREE) {
        return PELK_E_BAD_PARAM;
    }
    flag = (req.Done() || TryFinishAttached(req)) ? 1 : 0;
    return PELK_OK;
}

PelkResult LinkEngine::Wait(LinkRequest &req) {
    if (req.state_.load(std::memory_order_acquire) == LinkRequest::FREE) {
        return PELK_E_BAD_PARAM;
    }
    const Deadline deadline = OpDeadline();
    // A receive of a probed message completes on this thread (it copies out of the
    // staging buffer); only this thread frees that message, so its flag may be read
    // without the lock.  Other records may be freed by a reader: only Done() is read.
    RxMsg *attached = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto *op = static_cast<OpBase *>(req.op_.load());
        if (op != nullptr && op->kind == OP_ATTACHED) {
            attached = static_cast<RxMsg *>(op);
        }
    }
    const auto spinEnd = Clock::now() + SPIN_TIME;
    int n = 0;
    while ((n & 63) != 0 || Clock::now() < spinEnd) {
        ++n;
        if (req.Done()) {
            return req.Status().error;
        }
        if (attached != nullptr && attached->arrived.load(std::memory_order_acquire) &&
            TryFinishAttached(req)) {
            return req.Status().error;
        }
        CpuRelax();
    }
    waiters_.fetch_add(1);
    PelkResult why = PELK_OK;
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!req.Done()) {
            auto *op = static_cast<OpBase *>(req.op_.load());
            if (op != nullptr && op->kind == OP_ATTACHED && static_cast<RxMsg *>(op)->complete) {
                lock.unlock();
                (void)TryFinishAttached(req);
                lock.lock();
                continue;
            }
            if (abortEpoch_.load(std::memory_order_acquire) != req.epoch_) {
                why = PELK_E_RETRY;
                break;
            }
            if (deadline.Expired()) {
                why = PELK_E_NET;
                break;
            }
            doneCv_.wait_for(lock,
                             std::min<std::chrono::milliseconds>(
                                 SLICE, std::chrono::milliseconds(deadline.RemainingMs(20) + 1)));
        }
    }
    waiters_.fetch_sub(1);
    if (why != PELK_OK) {
        if (why == PELK_E_NET) {
            FABRIC_ERROR(
                "[Fabric][Link]link[%s] localRank[%u] remoteRank[%u]: wait timed out after %lld ms",
                cfg_.tag.c_str(), cfg_.localRank, cfg_.remoteRank,
                static_cast<long long>(opTimeoutMs_.load()));
        }
        return Cancel(req, why);
    }
    return req.Status().error;
}

PelkResult LinkEngine::Cancel(LinkRequest &req, PelkResult why) {
    enum { DELIVERING, FINISH, FINISH_AFTER_READERS, BREAK_AND_WAIT } how = DELIVERING;
    RxMsg *toFree = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.Done()) {
            return req.Status().error;
        }
        auto *op = static_cast<OpBase *>(req.op_.load());
        if (op == nullptr) {
            how = DELIVERING;  // its completion is being handed over right now
        } else if (op->kind == OP_POSTED) {
            auto *p = static_cast<PostedRecv *>(op);
            how = FINISH;
            if (p->msg == nullptr) {
                posted_.remove(p);
            } else {
                RxMsg *m = p->msg;
                m->posted = nullptr;
                m->discard = true;
                m->redirect.store(true);
                if (m->copying.load() != 0) {
                    // The reader is writing into the caller's buffer; only ending the
                    // link stops it before its chunk is done.
                    how = FINISH_AFTER_READERS;
                }
            }
            delete p;
            req.op_ = nullptr;
        } else if (op->kind == OP_ATTACHED) {
            auto *m = static_cast<RxMsg *>(op);
            m->recvReq = nullptr;
            m->discard = true;
            if (m->complete) {
                toFree = m;
            }
            req.op_ = nullptr;
            how = FINISH;
        } else {
            how = BREAK_AND_WAIT;  // sends and remote operations use the caller's memory
        }
    }
    if (toFree != nullptr) {
        FreeMsg(toFree);
    }
    const char *reason = why == PELK_E_RETRY ? "an operation was aborted while it moved data"
                                             : "an operation timed out while it moved data";
    switch (how) {
        case FINISH_AFTER_READERS:
            BreakLink(reason);
            while (liveReaders_.load() > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            // fall through
        case FINISH: {
            LinkStatus st = req.status_;
            st.error = why;
            FinishReq(&req, st);
            return why;
        }
        case BREAK_AND_WAIT:
            BreakLink(reason);
            while (!req.Done()) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return why;
        case DELIVERING:
        default:
            while (!req.Done()) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            return req.Status().error;
    }
}

void LinkEngine::BreakLink(const char *why) {
    if (broken_.exchange(true)) {
        return;
    }
    if (why != nullptr) {
        FABRIC_ERROR("[Fabric][Link]link[%s] localRank[%u] remoteRank[%u] broken: %s",
                     cfg_.tag.c_str(), cfg_.localRank, cfg_.remoteRank, why);
    }
    for (auto &s : streams_) {
        s->bs->Shutdown();
    }
    std::lock_guard<std::mutex> lock(mu_);
    doneCv_.notify_all();
}

void LinkEngine::FailAllPending() {
    // Runs once every reader has ended: no thread writes into a message any more.
    std::vector<std::pair<LinkRequest *, LinkStatus>> fin;
    std::vector<RxMsg *> toFree;
    {
        std::lock_guard<std::mutex> lock(mu_);
        failedAll_ = true;
        LinkStatus st;
        st.peerRank = cfg_.remoteRank;
        st.error = PELK_E_NET;
        for (auto *p : posted_) {
            p->req->op_ = nullptr;
            LinkStatus s2 = st;
            s2.tag = p->tag;
            fin.emplace_back(p->req, s2);
            delete p;
        }
        posted_.clear();
        // Messages still arriving: a matched receive fails now; an attached or probed
        // one keeps the error for its receive to report; the others are dropped.
        for (auto &kv : inflight_) {
            RxMsg *m = kv.second;
            m->complete = true;
            m->error = PELK_E_NET;
            m->arrived.store(true, std::memory_order_release);
            if (m->posted != nullptr) {
                m->posted->req->op_ = nullptr;
                LinkStatus s2 = st;
                s2.tag = m->tag;
                fin.emplace_back(m->posted->req, s2);
                delete m->posted;
                m->posted = nullptr;
                toFree.push_back(m);
            } else if (m->discard) {
                toFree.push_back(m);
            }
        }
        inflight_.clear();
        for (auto it = unexpected_.begin(); it != unexpected_.end();) {
            if ((*it)->error != PELK_OK) {
                toFree.push_back(*it);
                it = unexpected_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = oneSided_.begin(); it != oneSided_.end();) {
            OneSided *o = it->second;
            int32_t expected = PELK_OK;
            (void)o->req->firstError_.compare_exchange_strong(expected, PELK_E_NET);
            o->acksLeft = 0;  // no answer comes any more
            if (o->jobsLeft > 0) {
                ++it;  // its writer still reads the caller's memory and finishes it
                continue;
            }
            o->req->op_ = nullptr;
            LinkStatus s2 = o->req->status_;
            s2.error = PELK_E_NET;
            fin.emplace_back(o->req, s2);
            delete o;
            if (outstanding_ > 0) {
                --outstanding_;
            }
            it = oneSided_.erase(it);
        }
        doneCv_.notify_all();
    }
    for (auto *m : toFree) {
        FreeMsg(m);
    }
    for (auto &f : fin) {
        FinishReq(f.first, f.second);
    }
}

// ------------------------------------------------------------------ one-sided
PelkResult LinkEngine::AcquireCredit(uint64_t epoch) {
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
        doneCv_.wait_for(lock, SLICE);
    }
    ++outstanding_;
    return PELK_OK;
}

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
    if (size == 0 || req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    if (!started_.load() || broken_.load()) {
        return PELK_E_NET;
    }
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
    if (nStreams > 1 && size >= cfg_.stripeMin) {
        slice = (size + nStreams - 1) / nStreams;
        slice = (slice + STRIPE_ALIGN - 1) / STRIPE_ALIGN * STRIPE_ALIGN;
    }
    const uint32_t parts = static_cast<uint32_t>((size + slice - 1) / slice);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (failedAll_) {
            delete o;
            --outstanding_;
            return PELK_E_NET;
        }
        BeginReq(req, o);
        req.status_.bytes = size;
        o->acksLeft = parts;
        o->jobsLeft = isRead ? 0 : parts;
        oneSided_[o->token] = o;
    }
    const auto deadline = OpDeadline().At();
    for (uint32_t i = 0; i < parts; ++i) {
        const uint64_t off = i * slice;
        const uint64_t len = std::min(slice, size - off);
        TxJob j;
        j.fh = MakeFrame(isRead ? FRAME_READ_REQ : FRAME_WRITE);
        j.fh.id = o->token;
        j.fh.size = len;
        j.fh.arg0 = remoteAddr + off;
        j.fh.arg1 = rkey;
        j.fh.arg2 = off;
        if (!isRead) {
            j.payload = local + off;
            j.len = len;
            j.oneSided = o->token;
        }
        j.epoch = epoch;
        j.deadline = deadline;
        Enqueue(i % nStreams, std::move(j));
    }
    return PELK_OK;
}

PelkResult LinkEngine::WriteRemote(const void *local, uint64_t remoteAddr, uint32_t rkey,
                                   uint64_t size, LinkRequest &req) {
    return PostOneSided(false, const_cast<char *>(static_cast<const char *>(local)), remoteAddr,
                        rkey, size, req);
}

PelkResult LinkEngine::ReadRemote(void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                                  LinkRequest &req) {
    return PostOneSided(true, static_cast<char *>(local), remoteAddr, rkey, size, req);
}

}  // namespace fabric
}  // namespace pelk
