/*
 * Runs send jobs on a process-wide pool of kWorkerNum threads shared by reference count. The first
 * Init starts the workers, each later Init adds a share, and the Deinit that brings the count to
 * zero stops and joins them. AddSendTask queues jobs only while shares exist, and workers take
 * them from jobs_ under mutex_, waking on cond_. lifecycleMutex_ serializes start and stop, so a
 * StopWorkers that drops mutex_ to join cannot interleave with another start.
 */
#include "infra/tcp_send_thread_pool.h"

#include <stdexcept>
#include <system_error>

#include "infra_record.h"
#include "log/plat_log.h"
#include "tcp_send_pool_hooks.h"

namespace infra_internal {

std::atomic<int> g_sendPoolConstructions{0};
std::atomic<int> g_sendPoolFailNextBuilds{0};

}  // namespace infra_internal

namespace pelk {
namespace {

// Set by each worker thread, so Init and Deinit can tell when they are called from inside a
// running job.
thread_local bool t_isSendPoolWorker = false;

}  // namespace

TcpSendThreadPool *TcpSendThreadPool::GetSendPoolInstance() {
    // Built at the first call; a construction that throws leaves it unbuilt and the next
    // call builds again.  Destroyed at exit.
    static TcpSendThreadPool instance;
    return &instance;
}

TcpSendThreadPool::TcpSendThreadPool() {
    infra_internal::g_sendPoolConstructions.fetch_add(1);
    // Takes one pending failure with a compare-exchange loop: with 2 pending, a construction sees
    // 2, stores 1 and throws. Once the count reaches zero, constructions succeed.
    int fail = infra_internal::g_sendPoolFailNextBuilds.load();
    while (fail > 0 &&
           !infra_internal::g_sendPoolFailNextBuilds.compare_exchange_weak(fail, fail - 1)) {
    }
    if (fail > 0) {
        throw std::runtime_error("TCP send pool construction failed");
    }
}

TcpSendThreadPool::~TcpSendThreadPool() {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    refCount_ = 0;
    StopWorkers(lock);
}

PelkResult TcpSendThreadPool::Init(uint32_t devicePhyId) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "TcpSendThreadPool::Init", std::to_string(devicePhyId))) {
        return ret;
    }
    if (t_isSendPoolWorker) {
        // A job may add a share to the running pool, but never start or stop it: the
        // thread that stops the pool joins the very worker running the job.
        std::lock_guard<std::mutex> lock(mutex_);
        // refCount_ 0 means there are no workers, and stopping_ means a Deinit is joining them; in
        // either case no share is added.
        if (refCount_ == 0 || stopping_) {
            return PELK_E_INNER;
        }
        ++refCount_;
        return PELK_OK;
    }
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (refCount_ > 0) {
        ++refCount_;
        return PELK_OK;
    }
    try {
        for (uint32_t i = 0; i < kWorkerNum; ++i) {
            // If creating a thread throws, StopWorkers joins the threads already started and
            // refCount_ stays 0.
            workers_.emplace_back([this] { WorkerLoop(); });
        }
    } catch (const std::system_error &e) {
        PLAT_LOG(WLOG_ERROR, "[TcpSendThreadPool]worker not started: %s", e.what());
        StopWorkers(lock);
        return PELK_E_INNER;
    }
    refCount_ = 1;
    PLAT_LOG(WLOG_INFO, "[TcpSendThreadPool]started %u workers for device[%u]", kWorkerNum,
             devicePhyId);
    return PELK_OK;
}

PelkResult TcpSendThreadPool::Deinit() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "TcpSendThreadPool::Deinit")) {
        return ret;
    }
    if (t_isSendPoolWorker) {
        PLAT_LOG(WLOG_ERROR, "[TcpSendThreadPool]Deinit from a send job is refused");
        return PELK_E_INNER;
    }
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    // A Deinit with no shares left is accepted and changes nothing.
    if (refCount_ == 0) {
        return PELK_OK;
    }
    if (--refCount_ > 0) {
        return PELK_OK;
    }
    StopWorkers(lock);
    PLAT_LOG(WLOG_INFO, "[TcpSendThreadPool]stopped");
    return PELK_OK;
}

PelkResult TcpSendThreadPool::AddSendTask(std::function<void()> job) {
    if (!job) {
        return PELK_E_PTR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (refCount_ == 0 || stopping_) {
        return PELK_E_NOT_READY;
    }
    jobs_.push_back(std::move(job));
    cond_.notify_one();
    return PELK_OK;
}

bool TcpSendThreadPool::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !workers_.empty();
}

uint32_t TcpSendThreadPool::RefCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refCount_;
}

void TcpSendThreadPool::WorkerLoop() {
    t_isSendPoolWorker = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Wakes on stopping_ but keeps taking jobs until the queue is empty, so jobs queued before
        // the stop still run.
        if (jobs_.empty()) {
            return;  // stopping and drained
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs without mutex_, so it can call AddSendTask or Init without deadlocking.
        lock.unlock();
        job();
        lock.lock();
    }
}

// Called with lifecycleMutex_ held and `lock` on mutex_; returns with it held again.
void TcpSendThreadPool::StopWorkers(std::unique_lock<std::mutex> &lock) {
    stopping_ = true;
    cond_.notify_all();
    std::vector<std::thread> workers;
    workers.swap(workers_);
    lock.unlock();
    for (auto &w : workers) {
        w.join();
    }
    lock.lock();
    // Cleared after the join so a later Init can start the pool again.
    stopping_ = false;
}

}  // namespace pelk
