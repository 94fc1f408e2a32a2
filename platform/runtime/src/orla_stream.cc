/*
 * Runs host callbacks and device steps in order on one worker thread per stream, behind the orla
 * stream C API. Each RtStream keeps a FIFO queue under one mutex, a worker started by the first
 * pushed task, and counts of taken and finished tasks that Synchronize waits on. It also keeps the
 * first step failure since the last sync: steps receive that error and may skip their work, while
 * callbacks run regardless. A null stream makes the work run at once on the calling thread. Async
 * copies are queued as steps that own a heap PendingCopy and free it when they run.
 */
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "log/plat_log.h"
#include "runtime/orla_runtime.h"
#include "runtime_counters.h"
#include "runtime_record.h"

namespace runtime_internal {

std::atomic<int64_t> g_liveStreams{0};

namespace {

std::atomic<int32_t> g_nextStreamId{1};

// One created stream.  Its owner (the caller of orlaStreamCreate) destroys it; the
// worker thread is started at the first task and stopped and joined by Destroy.
class RtStream {
public:
    explicit RtStream(int32_t id) : id_(id) {}

    // Run returns only once the queue is empty, so every task still queued runs before the join
    // returns. The lock is released before joining so the worker can take it and finish.
    ~RtStream() {
        std::unique_lock<std::mutex> lock(mutex_);
        stop_ = true;
        cond_.notify_all();
        lock.unlock();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    int32_t Id() const { return id_; }

    // Queues a host callback: it runs whatever the stream's error state.
    void Enqueue(OrlaCallback fn, void *arg) { Push({fn, nullptr, arg}); }

    // Queues a step: it sees the stream's error and may put the stream in error.
    void EnqueueStep(OrlaStreamStep step, void *arg) { Push({nullptr, step, arg}); }

    // Destroy and Synchronize use this to refuse calls made from inside a task, since waiting for
    // or joining the worker from its own thread could never finish.
    bool OnOwnThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
    }

    PelkResult Synchronize() {
        if (OnOwnThread()) {
            PLAT_LOG(WLOG_ERROR, "stream[%d] synchronised from its own work", id_);
            return PELK_E_BAD_PARAM;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The target is every task pushed so far: those taken plus those still queued. With 3
        // taken, 2 queued and 1 done, the call waits until done_ reaches 5; tasks pushed after
        // this point are not waited for.
        uint64_t target = enqueued_ + queue_.size();
        cond_.wait(lock, [&] { return done_ >= target; });
        PelkResult error = error_;
        // The error goes to this caller and is cleared, so steps after the sync see PELK_OK again.
        error_ = PELK_OK;
        if (error != PELK_OK) {
            PLAT_LOG(WLOG_ERROR, "stream[%d] synchronised in error[%d]", id_, error);
        }
        return error;
    }

private:
    struct Task {
        OrlaCallback fn;      // a host callback, or
        OrlaStreamStep step;  // a step of device work
        void *arg;
    };

    // The worker is started under the same lock as the push, so two first pushes cannot both start
    // a thread.
    void Push(const Task &task) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(task);
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { Run(); });
        }
        cond_.notify_all();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // After stop_ is set, the loop keeps taking tasks until the queue is empty and only
            // then returns.
            cond_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopped and drained
            }
            Task task = queue_.front();
            queue_.pop_front();
            ++enqueued_;
            // The error is read under the lock and handed to the step; the lock is then released
            // so other threads can push or sync while the task runs.
            PelkResult error = error_;
            lock.unlock();
            PelkResult ret = PELK_OK;
            if (task.step != nullptr) {
                ret = task.step(task.arg, error);
            } else {
                task.fn(task.arg);
            }
            lock.lock();
            // Only the first failure is kept; later ones are dropped until a sync clears the
            // error.
            if (ret != PELK_OK && error_ == PELK_OK) {
                PLAT_LOG(WLOG_ERROR, "stream[%d] in error: a step answered %d", id_, ret);
                error_ = ret;
            }
            // done_ rises, and waiters are woken, only after the task's error is stored, so a sync
            // that wakes up also sees that error.
            ++done_;
            cond_.notify_all();
        }
    }

    const int32_t id_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Task> queue_;      // guarded by mutex_
    uint64_t enqueued_ = 0;       // guarded by mutex_: tasks taken off the queue
    uint64_t done_ = 0;           // guarded by mutex_: tasks finished
    bool stop_ = false;           // guarded by mutex_
    PelkResult error_ = PELK_OK;  // guarded by mutex_: first failure since the last sync
    std::thread worker_;          // started under mutex_, joined by the destructor
};

}  // namespace
}  // namespace runtime_internal

using runtime_internal::RtStream;

PelkResult orlaStreamCreate(void **stream, int32_t priority) {
    PelkResult ret = PELK_OK;
    if (runtime_internal::RecordFault(ret, "orlaStreamCreate",
                                      [&] { return std::to_string(priority); })) {
        return ret;
    }
    if (stream == nullptr) {
        return PELK_E_PTR;
    }
    // Ids start at 1, which keeps them apart from the 0 that orlaGetStreamId answers for a null
    // stream.
    auto *s = new (std::nothrow) RtStream(runtime_internal::g_nextStreamId.fetch_add(1));
    if (s == nullptr) {
        return PELK_E_DEVICE_RUNTIME;
    }
    runtime_internal::g_liveStreams.fetch_add(1, std::memory_order_relaxed);
    *stream = s;
    return PELK_OK;
}

PelkResult orlaStreamDestroy(void *stream) {
    if (stream == nullptr) {
        return PELK_E_PTR;
    }
    auto *s = static_cast<RtStream *>(stream);
    runtime_internal::RecordCall("orlaStreamDestroy", [&] { return std::to_string(s->Id()); });
    // This is checked before delete because the destructor joins the worker, which cannot be done
    // from the worker itself.
    if (s->OnOwnThread()) {
        PLAT_LOG(WLOG_ERROR, "stream[%d] destroyed from its own work: refused", s->Id());
        return PELK_E_BAD_PARAM;
    }
    delete s;
    runtime_internal::g_liveStreams.fetch_sub(1, std::memory_order_relaxed);
    return PELK_OK;
}

PelkResult orlaGetStreamId(void *stream, int32_t &streamId) {
    PelkResult ret = PELK_OK;
    if (runtime_internal::CheckFault(ret, "orlaGetStreamId")) {
        return ret;
    }
    streamId = stream == nullptr ? 0 : static_cast<RtStream *>(stream)->Id();
    return PELK_OK;
}

PelkResult orlaCallbackLaunch(OrlaCallback fn, void *arg, void *stream, bool blocking) {
    (void)blocking;
    PelkResult ret = PELK_OK;
    if (runtime_internal::CheckFault(ret, "orlaCallbackLaunch")) {
        return ret;
    }
    if (fn == nullptr) {
        return PELK_E_PTR;
    }
    if (stream == nullptr) {
        // Without a stream the callback runs synchronously on the caller's thread; blocking has no
        // effect in either case.
        fn(arg);
        return PELK_OK;
    }
    static_cast<RtStream *>(stream)->Enqueue(fn, arg);
    return PELK_OK;
}

PelkResult orlaStreamLaunchStep(OrlaStreamStep step, void *arg, void *stream) {
    if (step == nullptr) {
        return PELK_E_PTR;
    }
    PelkResult ret = PELK_OK;
    if (runtime_internal::CheckFault(ret, "orlaStreamLaunchStep")) {
        (void)step(arg, ret == PELK_OK ? PELK_E_DEVICE_RUNTIME : ret);  // frees, does nothing
        return ret;
    }
    if (stream == nullptr) {
        // Run inline, the step's own result becomes the answer instead of being kept as a stream
        // error.
        return step(arg, PELK_OK);
    }
    static_cast<RtStream *>(stream)->EnqueueStep(step, arg);
    return PELK_OK;
}

PelkResult pelkStreamSynchronize(void *stream) {
    PelkResult ret = PELK_OK;
    if (runtime_internal::CheckFault(ret, "pelkStreamSynchronize")) {
        return ret;
    }
    if (stream == nullptr) {
        // A null stream has nothing pending, because null-stream work already ran inline.
        return PELK_OK;
    }
    return static_cast<RtStream *>(stream)->Synchronize();
}

namespace {

// Copies count bytes into a block of destMax bytes: 1 when they do not fit, 2 for a null
// pointer with bytes to copy.
PelkResult CheckCopy(const char *what, void *dst, uint64_t destMax, const void *src,
                     uint64_t count) {
    // Size is checked before the pointers: count 0 with null pointers passes, and an oversized
    // count is reported as a bad parameter even when the pointers are null.
    if (count > destMax) {
        PLAT_LOG(WLOG_ERROR, "[%s]count[%llu] above the capacity[%llu]", what,
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(destMax));
        return PELK_E_BAD_PARAM;
    }
    if (count > 0 && (dst == nullptr || src == nullptr)) {
        PLAT_LOG(WLOG_ERROR, "[%s]dst[%p] src[%p]", what, dst, src);
        return PELK_E_PTR;
    }
    return PELK_OK;
}

// A copy queued on a stream; the stream's work frees it.
struct PendingCopy {
    void *dst;
    const void *src;
    uint64_t count;
};

PelkResult RunCopy(void *arg, PelkResult streamError) {
    auto *copy = static_cast<PendingCopy *>(arg);
    if (streamError == PELK_OK) {
        // The copy is skipped when the stream is already in error, but the PendingCopy is freed
        // either way. Answering OK means a copy never puts the stream in error.
        std::memmove(copy->dst, copy->src, copy->count);
    }
    delete copy;
    return PELK_OK;
}

}  // namespace

PelkResult orlaDrvMemCpy(void *dst, uint64_t destMax, const void *src, uint64_t count) {
    PelkResult ret = CheckCopy("orlaDrvMemCpy", dst, destMax, src, count);
    // This call has no fault switch and copies at once; a count of 0 writes nothing.
    if (ret == PELK_OK && count > 0) {
        std::memmove(dst, src, count);
    }
    return ret;
}

PelkResult orlaMemAsyncCopy(void *dst, uint64_t destMax, const void *src, uint64_t count,
                            uint32_t kind, void *stream) {
    (void)kind;
    PelkResult ret = PELK_OK;
    if (runtime_internal::CheckFault(ret, "orlaMemAsyncCopy")) {
        return ret;
    }
    ret = CheckCopy("orlaMemAsyncCopy", dst, destMax, src, count);
    if (ret != PELK_OK || count == 0) {
        return ret;
    }
    if (stream == nullptr) {
        std::memmove(dst, src, count);
        return PELK_OK;
    }
    // src is read and dst written only when the step runs, so both must stay valid until the
    // stream reaches it, for example until pelkStreamSynchronize.
    auto *copy = new (std::nothrow) PendingCopy{dst, src, count};
    if (copy == nullptr) {
        return PELK_E_DEVICE_RUNTIME;
    }
    static_cast<RtStream *>(stream)->EnqueueStep(RunCopy, copy);
    return PELK_OK;
}
