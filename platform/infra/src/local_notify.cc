/*
 * Implements a counting signal: each post adds one signal and each wait takes one or times out.
 * With a null stream the post or wait acts at once on the calling thread. Otherwise it is queued
 * on the stream as a runtime callback that runs later, and a queued wait that fails is only
 * logged. Queued callbacks share the state, which keeps it alive after the notify is destroyed;
 * destruction wakes every waiter, which then finds no signal and gives up.
 */
#include "infra/local_notify.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {

struct LocalNotify::State {
    uint64_t id = 0;
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t signals = 0;  // guarded by mutex: posted and not yet consumed
    bool aborted = false;  // guarded by mutex: the notify was destroyed

    void Signal() {
        std::lock_guard<std::mutex> lock(mutex);
        ++signals;
        cond.notify_all();
    }

    // Waits for one signal; PELK_E_RETRY on time-out or abort.
    PelkResult Consume(uint32_t timeOutSec) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate ignores spurious wake-ups; an abort wakes the wait, but with no signal
        // counted it still ends in PELK_E_RETRY.
        bool got = cond.wait_for(lock, std::chrono::seconds(timeOutSec),
                                 [&] { return signals > 0 || aborted; });
        if (!got || signals == 0) {
            return PELK_E_RETRY;
        }
        --signals;
        return PELK_OK;
    }
};

namespace {

std::atomic<uint64_t> g_nextNotifyId{1};

struct QueuedOp {
    std::shared_ptr<LocalNotify::State> state;
    uint32_t timeOutSec;  // 0 for a post
};

void RunPost(void *arg) {
    auto *op = static_cast<QueuedOp *>(arg);
    op->state->Signal();
    delete op;
}

void RunWait(void *arg) {
    auto *op = static_cast<QueuedOp *>(arg);
    if (op->state->Consume(op->timeOutSec) != PELK_OK) {
        PLAT_LOG(WLOG_ERROR, "[LocalNotify]notify[%llu] wait ended without a post",
                 static_cast<unsigned long long>(op->state->id));
    }
    delete op;
}

PelkResult Queue(OrlaCallback fn, QueuedOp *op, void *stream) {
    // On failure the callback never runs, so the op is freed here; on success the callback owns
    // and deletes it.
    PelkResult ret = orlaCallbackLaunch(fn, op, stream, false);
    if (ret != PELK_OK) {
        delete op;
    }
    return ret;
}

}  // namespace

LocalNotify::LocalNotify() : state_(std::make_shared<State>()) {
    state_->id = g_nextNotifyId.fetch_add(1);
}

LocalNotify::~LocalNotify() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->aborted = true;
    state_->cond.notify_all();
}

PelkResult LocalNotify::Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage) {
    (void)dispatcher;
    (void)stage;
    if (stream.ptr() == nullptr) {
        state_->Signal();
        return PELK_OK;
    }
    auto *op = new (std::nothrow) QueuedOp{state_, 0};
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    return Queue(RunPost, op, stream.ptr());
}

PelkResult LocalNotify::Wait(Stream &stream, PelkDispatcher dispatcher, int32_t stage,
                             uint32_t timeOutSec) {
    (void)dispatcher;
    (void)stage;
    // An all-ones time-out selects the default rather than a literal 4294967295 seconds.
    uint32_t timeout =
        timeOutSec == static_cast<uint32_t>(-1) ? kDefaultWaitTimeoutSec : timeOutSec;
    if (stream.ptr() == nullptr) {
        return state_->Consume(timeout);
    }
    auto *op = new (std::nothrow) QueuedOp{state_, timeout};
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    return Queue(RunWait, op, stream.ptr());
}

uint64_t LocalNotify::Id() const {
    return state_->id;
}

}  // namespace pelk
