// Readers on demand for the link streams that have a descriptor to wait on (a TCP
// connection, or the doorbell of a shared-memory stream).
//
// Instead of one reader thread per stream, the process keeps one pool of readers that
// wait together on one epoll set.  Every readiness goes to one of the waiting threads,
// which reads the stream's frames itself (no hand-over to another thread).  A stream is
// armed one-shot, so at most one thread serves it at a time, and armed again once that
// thread has read every whole frame it found.  A thread that takes a readiness while no
// other waits starts one more first, so a reader held mid-frame by a slow peer never
// keeps the other streams waiting; a thread that finds nothing to do for a while ends
// while another still waits.  The threads thus follow the streams that are busy at the
// same moment, not the streams that exist.
//
// The pool runs while a stream is registered: the first Add starts it, the last Remove
// stops and joins every thread (the pool is their owner).
//
// Threads that may call: Add and Remove from any thread but a pool thread serving the
// same stream; serving functions run on the pool's threads.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_READ_PUMP_H
#define PELK_PLATFORM_INFRA_SRC_NET_READ_PUMP_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/net_util.h"

namespace pelk {
namespace fabric {

class ReadPump {
public:
    // Serves one readiness of a stream: reads what waits.  Answers false once the stream
    // ended; it is then never served again.
    using ServeFn = std::function<bool()>;
    struct Entry;

    static ReadPump &Instance();

    // Registers `fd` and arms it.  Success: PELK_OK and the registration in `out`;
    // PELK_E_NET when the descriptor cannot be watched or no thread can be started (the
    // caller reads the stream some other way).
    PelkResult Add(int fd, ServeFn serve, std::shared_ptr<Entry> &out);
    // Unregisters: once it returns, `serve` runs no more and is not running (a serving
    // thread is waited for, so the stream should be shut down first).  Idempotent.
    void Remove(const std::shared_ptr<Entry> &entry);
    // Threads of the pool now (for benchmarks and tests).
    int Threads();

private:
    ReadPump() = default;
    ~ReadPump() = delete;

    PelkResult StartLocked(std::unique_lock<std::mutex> &lock);  // pool stopped
    void StopLocked(std::unique_lock<std::mutex> &lock);
    void StartWorkerLocked();  // mu_ held
    void Worker(uint64_t self);
    void Serve(const std::shared_ptr<Entry> &e);

    std::mutex mu_;
    std::condition_variable stopped_;                     // the pool finished stopping
    int epfd_ = -1;                                       // guarded by mu_ (set while running)
    int wakeFd_ = -1;                                     // guarded by mu_; readable while stopping
    bool running_ = false;                                // guarded by mu_
    bool stopping_ = false;                               // guarded by mu_
    int idle_ = 0;                                        // guarded by mu_; threads in epoll_wait
    uint64_t nextId_ = 1;                                 // guarded by mu_
    std::map<uint64_t, std::shared_ptr<Entry>> entries_;  // guarded by mu_
    std::map<uint64_t, std::thread> workers_;             // guarded by mu_
    std::vector<std::thread> ended_;  // guarded by mu_; workers that ended idle, to join
};

}  // namespace fabric
}  // namespace pelk

#endif
