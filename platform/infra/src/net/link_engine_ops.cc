// The link engine: receives, probes, tests, waits, cancels and the failure path.
#include <algorithm>
#include <cstring>
#include <thread>

#include "net/link_engine.h"
#include "net/link_engine_internal.h"

namespace pelk {
namespace fabric {

using namespace engine;  // NOLINT: the engine's own constants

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
            PostedRecv *p = NewPosted();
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
            LandInReceive(m);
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
        } else {
            LandInReceive(m);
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
    if (!req.Done()) {
        CallerDrain(req);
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
    if (req.Done()) {
        return req.Status().error;
    }
    // While it spins, this thread reads the stream itself: the peer's next bytes ring no
    // doorbell and wake no pool thread that would take turns with it.
    SetCallerPolling(true);
    const auto spinEnd = Clock::now() + SPIN_TIME;
    int n = 0;
    bool done = false;
    while ((n & 63) != 0 || Clock::now() < spinEnd) {
        ++n;
        CallerDrain(req);
        if (req.Done() ||
            (attached != nullptr && attached->arrived.load(std::memory_order_acquire) &&
             TryFinishAttached(req))) {
            done = true;
            break;
        }
        CpuRelax();
    }
    SetCallerPolling(false);
    if (done) {
        return req.Status().error;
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
            PLAT_ERROR(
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
                posted_.erase(std::remove(posted_.begin(), posted_.end(), p), posted_.end());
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
            PutPosted(p);
            req.op_ = nullptr;
        } else if (op->kind == OP_ATTACHED) {
            auto *m = static_cast<RxMsg *>(op);
            m->recvReq = nullptr;
            m->discard = true;
            how = FINISH;
            if (m->complete) {
                toFree = m;
                attachedDone_.fetch_sub(1);
            } else if (m->landed.load()) {
                // Its readers write into the caller's buffer: no more after this, and
                // one in the middle of a chunk is stopped only by ending the link.
                m->redirect.store(true);
                if (m->copying.load() != 0) {
                    how = FINISH_AFTER_READERS;
                }
            }
            req.op_ = nullptr;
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
            // A caller reading in the reader's turn ends its chunk too.
            for (auto &s : streams_) {
                std::lock_guard<std::mutex> role(s->role);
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

bool LinkEngine::DataMoving() {
    if (sendsInFlight_.load() > 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return !inflight_.empty() || !oneSided_.empty();
}

void LinkEngine::BreakLink(const char *why) {
    if (broken_.exchange(true)) {
        return;
    }
    if (why != nullptr) {
        // Both ends may close at once, so a send or a read that meets the other end's
        // close is part of an orderly end; it is an error only while data still moves
        // (a receive merely posted for what may come does not count).
        if ((stopping_.load() || peerClosed_.load()) && !DataMoving()) {
            PLAT_INFO("[Fabric][Link]link[%s] localRank[%u] remoteRank[%u] closed: %s",
                      cfg_.tag.c_str(), cfg_.localRank, cfg_.remoteRank, why);
        } else {
            PLAT_ERROR("[Fabric][Link]link[%s] localRank[%u] remoteRank[%u] broken: %s",
                       cfg_.tag.c_str(), cfg_.localRank, cfg_.remoteRank, why);
        }
    }
    for (auto &s : streams_) {
        s->bs->Shutdown();
    }
    if (cfg_.onBroken) {
        cfg_.onBroken();
    }
    std::lock_guard<std::mutex> lock(mu_);
    doneCv_.notify_all();
}

void LinkEngine::FailAllPending() {
    // Runs once every reader has ended: no thread writes into a message any more.
    std::vector<std::pair<LinkRequest *, LinkStatus>> fin;
    std::vector<RxMsg *> toFree;
    std::vector<LinkRequest *> refFailed;
    // Of the receives the next Test finishes with the error.
    std::vector<std::shared_ptr<LinkNotifier::Core>> attached;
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
            PutPosted(p);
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
                PutPosted(m->posted);
                m->posted = nullptr;
                toFree.push_back(m);
            } else if (m->discard) {
                toFree.push_back(m);
            } else if (m->recvReq != nullptr) {
                attachedDone_.fetch_add(1);
                if (m->recvReq->notifier_ != nullptr) {
                    attached.push_back(m->recvReq->notifier_);  // see CompleteMsg
                }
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
        for (auto &kv : refSends_) {
            refFailed.push_back(kv.second.req);
        }
        refSends_.clear();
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
    for (auto *req : refFailed) {
        FinishPart(req, PELK_E_NET);
    }
    for (auto &n : attached) {
        n->Notify();
    }
    NotifyArrival();
}

}  // namespace fabric
}  // namespace pelk
