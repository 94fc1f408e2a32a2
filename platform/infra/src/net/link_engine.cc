// The link engine: life cycle, completions and the sending side (one-sided operations:
// link_engine_onesided.cc).
#include <algorithm>
#include <cstring>
#include <thread>

#include "net/link_engine.h"
#include "net/link_engine_internal.h"

namespace pelk {
namespace fabric {

using namespace engine;  // NOLINT: the engine's own constants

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
    for (auto *p : postedFree_) {
        delete p;
    }
    postedFree_.clear();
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
        s->callerReads = s->bs->CallerReads();
        // A read in the middle of a frame waits for the peer no longer than any wait.
        s->bs->BoundReads(&opTimeoutMs_);
        streams_.push_back(std::move(s));
    }
    refPeer_ = streams_.size() == 1 ? streams_[0]->bs->PeerToRead() : 0;
    parallel_ = true;
    for (size_t i = 0; i < streams_.size() && parallel_; ++i) {
        for (size_t j = i + 1; j < streams_.size(); ++j) {
            if (streams_[i]->bs->Carrier() == streams_[j]->bs->Carrier()) {
                parallel_ = false;
                break;
            }
        }
    }
    liveReaders_.store(static_cast<int>(streams_.size()));
    MarkArrival();  // the connection itself is the peer's first sign
    started_.store(true);
    for (size_t i = 0; i < streams_.size(); ++i) {
        Stream &s = *streams_[i];
        if (!s.callerReads && s.bs->ServeOnArrival([this, i] { return ServeChannel(i); })) {
            s.served = true;
            continue;
        }
        const int fd = s.bs->PollFd();
        if (fd >= 0 && ReadPump::Instance().Add(
                           fd, [this, i] { return ServeStream(i); }, s.pumped) == PELK_OK) {
            continue;
        }
        s.reader = std::thread([this, i] { ReaderLoop(i); });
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
        if (!TryDirect(0, job)) {
            Enqueue(0, std::move(job));
        }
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
    std::vector<std::thread> writers;
    for (auto &s : streams_) {
        {
            std::lock_guard<std::mutex> q(s->qmu);
            s->stop = true;  // from now on nobody starts a writer
            writers.push_back(std::move(s->writer));
        }
        s->qcv.notify_all();
        s->bs->Shutdown();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        doneCv_.notify_all();
    }
    for (auto &w : writers) {
        if (w.joinable()) {
            w.join();
        }
    }
    for (auto &s : streams_) {
        if (s->reader.joinable()) {
            s->reader.join();
        }
        if (s->pumped != nullptr) {
            // The stream is shut down: a pool thread reading it ends its turn now.
            ReadPump::Instance().Remove(s->pumped);
            ReaderEnded(*s);
        }
        if (s->served) {
            s->bs->StopServing();
            ReaderEnded(*s);
        }
        std::deque<TxJob> left;  // a writer that ended idle left none; a failed start may
        {
            std::lock_guard<std::mutex> q(s->qmu);
            left.swap(s->queue);
        }
        FailJobs(left);
    }
    FailAllPending();
}

void LinkEngine::Abort() {
    abortEpoch_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(mu_);
        doneCv_.notify_all();
    }
    NotifyArrival();
}

void LinkEngine::SetPeerArena(orla_arena::PeerArena *arena) {
    peerArena_.store(arena, std::memory_order_release);
    arenaShared_.store(true, std::memory_order_release);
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

void LinkEngine::SetArrivalNotifier(std::shared_ptr<LinkNotifier::Core> notifier) {
    std::lock_guard<std::mutex> lock(arrivalMu_);
    arrival_ = std::move(notifier);
}

void LinkEngine::NotifyArrival() {
    // Under the lock: once SetArrivalNotifier returned, the old notifier is never
    // signalled again.
    std::lock_guard<std::mutex> lock(arrivalMu_);
    if (arrival_ != nullptr) {
        arrival_->Notify();
    }
}

void LinkEngine::FinishReq(LinkRequest *req, const LinkStatus &st) {
    // Taken before the request is done: from then on its owner may reuse or free the
    // request (and the notifier, whose state this signal holds).
    const std::shared_ptr<LinkNotifier::Core> n = req->notifier_;
    req->op_ = nullptr;
    req->status_ = st;
    req->state_.store(LinkRequest::DONE, std::memory_order_release);
    NotifyDone();
    if (n != nullptr) {
        n->Notify();
    }
}

void LinkEngine::FinishPart(LinkRequest *req, PelkResult ret) {
    if (ret != PELK_OK) {
        int32_t expected = PELK_OK;
        (void)req->firstError_.compare_exchange_strong(expected, ret);
    }
    if (req->partsLeft_.fetch_sub(1) == 1) {
        if (req->op_.load() == &sendMarker_) {
            sendsInFlight_.fetch_sub(1);
        }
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

LinkEngine::PostedRecv *LinkEngine::NewPosted() {
    if (postedFree_.empty()) {
        return new PostedRecv();
    }
    PostedRecv *p = postedFree_.back();
    postedFree_.pop_back();
    *p = PostedRecv();
    return p;
}

void LinkEngine::PutPosted(PostedRecv *p) {
    if (postedFree_.size() >= POSTED_KEEP) {
        delete p;
        return;
    }
    postedFree_.push_back(p);
}

void LinkEngine::FreeMsg(RxMsg *m) {
    if (m->staging.mem != nullptr) {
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
        if (m->size > 0 && !m->landed.load(std::memory_order_acquire)) {
            std::memcpy(m->recvBuf, m->dest, m->size);
        } else if (m->size > 0) {
            // Complete, so no reader touches the message: what was not written straight
            // into the receive lies in staging.
            std::vector<std::pair<uint64_t, uint64_t>> direct;
            {
                std::lock_guard<std::mutex> lock(mu_);
                direct.swap(m->direct);
            }
            std::sort(direct.begin(), direct.end());
            uint64_t at = 0;
            for (const auto &d : direct) {
                if (d.first > at) {
                    std::memcpy(m->recvBuf + at, m->dest + at, d.first - at);
                }
                at = std::max(at, d.first + d.second);
            }
            if (at < m->size) {
                std::memcpy(m->recvBuf + at, m->dest + at, m->size - at);
            }
        }
        st.bytes = m->size;
    }
    FreeMsg(m);
    FinishReq(req, st);
}

void LinkEngine::LandInReceive(RxMsg *m) {
    // Not for a message sent by reference (copied whole into staging by its reader), nor
    // one whose staging is still being made.
    if (!m->complete && m->size > 0 && m->refAddr == 0 && m->staging.mem != nullptr &&
        m->recvBuf != nullptr) {
        m->landed.store(true, std::memory_order_release);
    }
}

void LinkEngine::CompleteMsg(RxMsg *m) {
    LinkRequest *fin = nullptr;
    LinkStatus st;
    RxMsg *toFree = nullptr;
    std::shared_ptr<LinkNotifier::Core> attached;  // of a receive the next Test finishes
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
            PutPosted(p);
            toFree = m;
        } else if (m->discard) {
            toFree = m;
        } else if (m->recvReq != nullptr) {
            attachedDone_.fetch_add(1);
            // Taken while the lock keeps the next Test from finishing the receive.
            attached = m->recvReq->notifier_;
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
    if (attached != nullptr) {
        attached->Notify();
    }
}

bool LinkEngine::TryFinishAttached(LinkRequest &req) {
    // A poll that finds no attached message complete costs no lock.
    if (attachedDone_.load() == 0) {
        return req.Done();
    }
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
        attachedDone_.fetch_sub(1);
    }
    CopyOutAndFree(m, &req);
    return true;
}

// ------------------------------------------------------------------ sending side
void LinkEngine::Enqueue(size_t idx, TxJob &&job) {
    Stream &s = *streams_[idx];
    std::thread ended;  // a writer that ended idle: joined outside the lock
    bool queued = false;
    {
        std::lock_guard<std::mutex> q(s.qmu);
        if (!s.stop && !s.writerLive) {
            ended = std::move(s.writer);
            try {
                s.writer = std::thread([this, idx] { WriterLoop(idx); });
                s.writerLive = true;
            } catch (const std::exception &) {
                PLAT_ERROR("[Fabric][Link]link[%s] cannot start a writer thread", cfg_.tag.c_str());
            }
        }
        if (!s.stop && s.writerLive) {
            s.queue.push_back(std::move(job));
            s.qcv.notify_one();
            queued = true;
        }
    }
    if (ended.joinable()) {
        ended.join();
    }
    if (!queued) {
        std::deque<TxJob> one;
        one.push_back(std::move(job));
        FailJobs(one);
    }
}

void LinkEngine::FailJobs(std::deque<TxJob> &jobs) {
    for (auto &job : jobs) {
        job.pin = MrRegistry::Pin();
        if (job.req != nullptr) {
            FinishPart(job.req, PELK_E_NET);
        }
        if (job.oneSided != 0) {
            OneSidedPart(job.oneSided, false, PELK_E_NET);
        }
    }
    jobs.clear();
}

bool LinkEngine::TryDirect(size_t idx, TxJob &job, bool onlyIfRoom) {
    Stream &s = *streams_[idx];
    std::unique_lock<std::mutex> w(s.wmu, std::try_to_lock);
    if (!w.owns_lock()) {
        return false;
    }
    // Room only grows while this thread is the writer, so the write cannot wait.
    if (onlyIfRoom && !s.bs->Writable(sizeof(job.fh) + job.hdrLen + job.len)) {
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
        const Deadline deadline = job.lazyDeadline
                                      ? Deadline::AfterMsFromFirstLook(opTimeoutMs_.load())
                                      : Deadline(job.deadline);
        ret = s.bs->WriteAll(iov, n, deadline, &abortEpoch_, job.epoch, written);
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
            if (!s.qcv.wait_for(q, WRITER_IDLE, [&] { return s.stop || !s.queue.empty(); })) {
                // Idle: the next frame that has to wait starts a writer again.
                s.writerLive = false;
                return;
            }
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
    FailJobs(left);
}

PelkResult LinkEngine::PostSend(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf,
                                uint64_t size, LinkRequest &req, bool callerWrites) {
    if (hdrLen > LINK_HEADER_MAX || (hdrLen > 0 && hdr == nullptr)) {
        return PELK_E_BAD_PARAM;
    }
    if (size > 0 && buf == nullptr) {
        return PELK_E_PTR;
    }
    if (size > LINK_MESSAGE_MAX || req.state_.load() == LinkRequest::PENDING) {
        return PELK_E_BAD_PARAM;
    }
    if (!started_.load() || broken_.load() || stopping_.load()) {
        return PELK_E_NET;
    }
    sendsInFlight_.fetch_add(1);
    BeginReq(req, &sendMarker_);
    req.status_.tag = tag;
    req.status_.bytes = size;
    const uint64_t id = nextId_.fetch_add(1);
    const size_t nStreams = streams_.size();
    // Streams that are channels of one connection gain nothing from striping, and a slice
    // that overtook its message on the connection would hold up the message itself.
    const bool striped = nStreams > 1 && parallel_ && size >= cfg_.stripeMin;
    const bool arenaRef = !striped && nStreams == 1 && size >= cfg_.arenaRefMin &&
                          arenaShared_.load(std::memory_order_acquire) &&
                          orla_arena::ArenaHolds(buf, size);
    const bool byRef = arenaRef || (!striped && nStreams == 1 && size >= cfg_.refMin &&
                                    streams_[0]->bs->PeerReadsMe() &&
                                    !peerReadRefused_.load(std::memory_order_acquire));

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
    // Written now, the frame's wait for room is bounded from its start (most frames
    // never wait: no look at the clock); a frame that queues is bounded from now.
    job0.lazyDeadline = true;
    auto queue0 = [&] {
        job0.lazyDeadline = false;
        job0.deadline = OpDeadline().At();
        Enqueue(0, std::move(job0));
    };
    const char *src = static_cast<const char *>(buf);
    if (byRef) {
        // The peer copies the bytes itself and answers: two parts, the frame and the answer.
        job0.fh.flags = FRAME_FLAG_BY_REF | (arenaRef ? FRAME_FLAG_ARENA : 0);
        job0.fh.arg0 = reinterpret_cast<uint64_t>(src);
        std::lock_guard<std::mutex> lock(mu_);
        if (failedAll_) {
            req.partsLeft_.store(1);  // no answer comes: the frame's failure ends the send
        } else {
            req.partsLeft_.store(2);
            RefSend &rs = refSends_[id];
            rs.req = &req;
            rs.buf = src;
            rs.size = size;
            rs.tag = tag;
            rs.arena = arenaRef;
        }
    } else if (!striped) {
        job0.fh.flags = FRAME_FLAG_INLINE;
        job0.payload = src;
        job0.len = size;
        req.partsLeft_.store(1);
    } else {
        uint64_t slice = (size + nStreams - 1) / nStreams;
        slice = (slice + STRIPE_ALIGN - 1) / STRIPE_ALIGN * STRIPE_ALIGN;
        const auto deadline = OpDeadline().At();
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
        queue0();
        return PELK_OK;
    }
    if ((byRef || size + hdrLen <= ISEND_DIRECT_MAX) && TryDirect(0, job0)) {
        return PELK_OK;
    }
    // A larger frame that fits the stream's room now (a shared-memory ring; a socket
    // cannot tell) is written by the caller too: the copy costs less than handing it to
    // a writer thread, which on a busy server waits for a core behind the callers.
    if (!striped && TryDirect(0, job0, true)) {
        return PELK_OK;
    }
    queue0();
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

}  // namespace fabric
}  // namespace pelk
