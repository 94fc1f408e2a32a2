// The process's TCP send pool: worker threads that run send jobs.
//
// GetSendPoolInstance builds the pool at its first call (one pool per process, whichever
// library asks; concurrent first callers wait for the one construction; a construction
// that throws leaves it unbuilt and the next call tries again).  The pool is destroyed
// at exit, after its workers are stopped and joined.
//
// Init and Deinit are counted: the workers start at the first Init and stop at the
// Deinit that balances the last Init, so one user's Deinit never stops the sends of
// another.  A Deinit with no Init outstanding does nothing.  Each Init must be balanced
// by one Deinit; an unbalanced Init keeps the workers running until exit.
//
// Jobs run in submission order per worker, in any order across workers; every job must
// end by itself (bounded).  Deinit that stops the workers first runs the queued jobs.
#ifndef PELK_PLATFORM_INFRA_TCP_SEND_THREAD_POOL_H
#define PELK_PLATFORM_INFRA_TCP_SEND_THREAD_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {

class TcpSendThreadPool {
public:
    static constexpr uint32_t kWorkerNum = 4;

    // The process's pool; never null.  Throws what the construction throws.
    static TcpSendThreadPool *GetSendPoolInstance();

    // Takes one share of the running pool; the first share starts the workers.  0;
    // 4 (PELK_E_INNER) when a worker cannot be started (the share is not taken), or when
    // one of the pool's own jobs asks while the pool is stopped or stopping.
    PelkResult Init(uint32_t devicePhyId);

    // Returns one share; the last share stops and joins the workers.  0; 4 (nothing
    // changes) when called from one of the pool's own jobs.
    PelkResult Deinit();

    // Queues a job.  0; 7 (PELK_E_NOT_READY) while no share is held; 2 for an empty job.
    PelkResult AddSendTask(std::function<void()> job);

    bool IsRunning() const;
    uint32_t RefCount() const;

    ~TcpSendThreadPool();
    TcpSendThreadPool(const TcpSendThreadPool &) = delete;
    TcpSendThreadPool &operator=(const TcpSendThreadPool &) = delete;

private:
    TcpSendThreadPool();
    void WorkerLoop();
    void StopWorkers(std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    uint32_t refCount_ = 0;                   // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    std::vector<std::thread> workers_;        // guarded by mutex_; joined by StopWorkers
    std::mutex lifecycleMutex_;               // serialises Init and Deinit (start/stop)
};

}  // namespace pelk

#endif
