/*
 * Runs a pool of reader threads that wait together on one epoll set, which also holds an eventfd
 * used as the stop signal. Add starts the pool if needed and registers a descriptor one-shot under
 * a fresh id. Worker takes a readiness, finds the entry by id, starts another thread if no other
 * is left waiting, and calls Serve, which runs the callback and arms the descriptor again. Remove
 * waits for any serving in progress, takes the descriptor out of the set, and stops the pool when
 * the last entry goes. mu_ guards the pool and its maps; each Entry's own mu guards its serving,
 * removed and ended flags.
 */
#include "net/read_pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/net_util.h"

namespace pelk {
namespace fabric {
namespace {

// A thread with nothing to read this long ends, unless it is the last one waiting.
constexpr int IDLE_MS = 100;
constexpr uint64_t WAKE_ID = 0;  // the stop signal; streams count from 1
// One-shot: after one readiness the descriptor stays disabled until Serve arms it again with
// EPOLL_CTL_MOD, which keeps each stream to one serving thread at a time.
constexpr uint32_t ARM = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// Lets Add and Remove skip StopLocked on a pool thread, which would otherwise have to join itself.
thread_local bool tlsPoolThread = false;
// Lets a serve callback call Remove on its own entry, where waiting for serving to drop would
// never end.
thread_local const ReadPump::Entry *tlsServingEntry = nullptr;

}  // namespace

struct ReadPump::Entry {
    uint64_t id = 0;
    int fd = -1;
    int epfd = -1;  // the pool's set, open while the entry is registered
    ServeFn serve;
    std::mutex mu;
    std::condition_variable cv;  // `serving` went false
    bool serving = false;        // guarded by mu
    bool removed = false;        // guarded by mu
    bool ended = false;          // guarded by mu
};

ReadPump &ReadPump::Instance() {
    static ReadPump *pump = new ReadPump();
    return *pump;
}

PelkResult ReadPump::StartLocked(std::unique_lock<std::mutex> &lock) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
        PLAT_ERROR("[Fabric][Pump]epoll_create1 failed, errno[%d]", errno);
        return PELK_E_NET;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_ID;
    // The stop signal is level-triggered and never read back, so once written it wakes every
    // thread waiting on the set.
    if (wakeFd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        PLAT_ERROR("[Fabric][Pump]cannot set up the stop signal, errno[%d]", errno);
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
        close(epfd_);
        epfd_ = wakeFd_ = -1;
        return PELK_E_NET;
    }
    running_ = true;
    StartWorkerLocked();
    // With no thread the pool cannot serve, so it is torn down again.
    if (workers_.empty()) {
        StopLocked(lock);
        return PELK_E_NET;
    }
    return PELK_OK;
}

void ReadPump::StartWorkerLocked() {
    for (auto &t : ended_) {
        t.join();  // it ended under mu_ and touches nothing after
    }
    ended_.clear();
    // Worker and entry ids share nextId_, which starts at 1, so neither collides with WAKE_ID.
    const uint64_t id = nextId_++;
    try {
        workers_[id] = std::thread([this, id] { Worker(id); });
    } catch (const std::exception &) {
        // A thread that cannot start leaves behind the map slot that operator[] made for it, so
        // that slot is erased.
        workers_.erase(id);
        PLAT_ERROR("[Fabric][Pump]cannot start a reader thread (%zu running)", workers_.size());
    }
}

// stopping_ stays true until the joins finish, so Add waits on stopped_ and workers leave their
// loop. mu_ is released for the joins because each worker needs it to see stopping_.
void ReadPump::StopLocked(std::unique_lock<std::mutex> &lock) {
    stopping_ = true;
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        PLAT_ERROR("[Fabric][Pump]cannot signal the readers to stop, errno[%d]", errno);
    }
    std::vector<std::thread> all;
    for (auto &kv : workers_) {
        all.push_back(std::move(kv.second));
    }
    workers_.clear();
    for (auto &t : ended_) {
        all.push_back(std::move(t));
    }
    ended_.clear();
    lock.unlock();
    for (auto &t : all) {
        t.join();
    }
    lock.lock();
    close(wakeFd_);
    close(epfd_);
    wakeFd_ = epfd_ = -1;
    idle_ = 0;
    running_ = false;
    stopping_ = false;
    stopped_.notify_all();
}

PelkResult ReadPump::Add(int fd, ServeFn serve, std::shared_ptr<Entry> &out) {
    std::unique_lock<std::mutex> lock(mu_);
    stopped_.wait(lock, [&] { return !stopping_; });
    if (!running_) {
        const PelkResult ret = StartLocked(lock);
        if (ret != PELK_OK) {
            return ret;
        }
    }
    auto e = std::make_shared<Entry>();
    e->id = nextId_++;
    e->fd = fd;
    // The entry keeps the set it was added to, which Serve and Remove use without taking mu_.
    e->epfd = epfd_;
    e->serve = std::move(serve);
    entries_[e->id] = e;
    epoll_event ev{};
    ev.events = ARM;
    ev.data.u64 = e->id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        PLAT_ERROR("[Fabric][Pump]cannot watch descriptor %d, errno[%d]", fd, errno);
        entries_.erase(e->id);
        // Otherwise a failed first Add would leave an empty pool running.
        if (entries_.empty() && !tlsPoolThread) {
            StopLocked(lock);
        }
        return PELK_E_NET;
    }
    out = e;
    return PELK_OK;
}

void ReadPump::Remove(const std::shared_ptr<Entry> &entry) {
    if (entry == nullptr) {
        return;
    }
    {
        std::unique_lock<std::mutex> el(entry->mu);
        if (entry->removed) {
            return;
        }
        // The descriptor is deleted under the entry's mu, and Serve arms it again only under that
        // mu while removed is false, so it is never armed after this.
        entry->removed = true;
        if (tlsServingEntry != entry.get()) {
            entry->cv.wait(el, [&] { return !entry->serving; });
        }
        (void)epoll_ctl(entry->epfd, EPOLL_CTL_DEL, entry->fd, nullptr);
    }
    std::unique_lock<std::mutex> lock(mu_);
    entries_.erase(entry->id);
    // A pool thread cannot join itself: the pool then stays until the next Remove.
    if (entries_.empty() && running_ && !stopping_ && !tlsPoolThread) {
        StopLocked(lock);
    }
}

int ReadPump::Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(workers_.size());
}

void ReadPump::Serve(const std::shared_ptr<Entry> &e) {
    {
        std::lock_guard<std::mutex> el(e->mu);
        // An entry that was removed, or whose callback already returned false, is not served
        // again; a readiness taken before Remove finished can still reach this point.
        if (e->removed || e->ended) {
            return;
        }
        e->serving = true;
    }
    tlsServingEntry = e.get();
    const bool alive = e->serve();
    tlsServingEntry = nullptr;
    std::lock_guard<std::mutex> el(e->mu);
    e->serving = false;
    if (!alive) {
        e->ended = true;
    } else if (!e->removed) {
        epoll_event ev{};
        ev.events = ARM;
        ev.data.u64 = e->id;
        if (epoll_ctl(e->epfd, EPOLL_CTL_MOD, e->fd, &ev) != 0) {
            PLAT_ERROR("[Fabric][Pump]cannot watch descriptor %d again, errno[%d]", e->fd, errno);
        }
    }
    // Wakes a Remove that is waiting for serving to drop.
    e->cv.notify_all();
}

void ReadPump::Worker(uint64_t self) {
    tlsPoolThread = true;
    std::unique_lock<std::mutex> lock(mu_);
    // The set is copied once; it stays open until StopLocked has joined this thread.
    const int epfd = epfd_;
    while (!stopping_) {
        ++idle_;
        lock.unlock();
        epoll_event ev{};
        const int n = epoll_wait(epfd, &ev, 1, IDLE_MS);
        lock.lock();
        --idle_;
        if (stopping_) {
            break;
        }
        // With two threads waiting and idle_ at 2, the first to time out sees idle_ 1 and ends;
        // the second then sees 0 and keeps waiting.
        if (n == 0 && idle_ > 0) {
            // Another thread still waits: this one ends (the next start joins it).
            auto it = workers_.find(self);
            if (it != workers_.end()) {
                ended_.push_back(std::move(it->second));
                workers_.erase(it);
            }
            return;
        }
        // A negative n, such as from an interrupted wait, just loops.
        if (n <= 0) {
            continue;
        }
        // epoll_event is packed: its data sits unaligned, so it is copied before find()
        // takes it by reference.
        const uint64_t id = ev.data.u64;
        if (id == WAKE_ID) {
            continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            continue;
        }
        // The copy keeps the entry alive while it is served, even if Remove erases it from
        // entries_ in the meantime.
        std::shared_ptr<Entry> e = it->second;
        if (idle_ == 0) {
            StartWorkerLocked();  // somebody always waits for the other streams
        }
        lock.unlock();
        Serve(e);
        lock.lock();
    }
}

}  // namespace fabric
}  // namespace pelk
