#include "coll_grace.h"

#include <algorithm>
#include <atomic>

#include "coll_op.h"

namespace pelk {
namespace coll {
namespace {

// Long enough to cover what a caller does between two operations of a loop (the send
// between two receives of a round trip, a few microseconds), short enough that the reader
// pool soon takes over again from a caller that went on to other work.
constexpr int64_t DEFAULT_GRACE_US = 100;
// A held tag whose operation runs when its period passed is looked at again this much
// later (the operation polls, or handed its polling back when it went to sleep).
constexpr int64_t BUSY_RETRY_NS = 1000000;
// A tag in use at every look is looked at after 2, 4, 8... periods, and this often at
// least.
constexpr int64_t MAX_LOOK_NS = 2000000;

std::atomic<int64_t> g_graceUs{DEFAULT_GRACE_US};

}  // namespace

int64_t PollGraceUs() {
    return g_graceUs.load(std::memory_order_relaxed);
}

void SetPollGraceUs(int64_t us) {
    g_graceUs.store(us < 0 ? DEFAULT_GRACE_US : us, std::memory_order_relaxed);
}

int64_t GraceNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ReleasePolled(TagRes &res) {
    for (Wire *w : res.polled) {
        w->SetPolling(false);
    }
    res.polled.clear();
}

PollGrace::~PollGrace() {
    Stop();
}

void PollGrace::Hold(const std::shared_ptr<TagRes> &res) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
        ReleasePolled(*res);
        res->graceHeld = false;
        return;
    }
    Held h;
    h.res = res;
    h.lookAt = res->graceUntilNs.load(std::memory_order_relaxed);
    held_.push_back(std::move(h));
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
}

void PollGrace::Stop() {
    std::vector<Held> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        left.swap(held_);
        cv_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.insert(left.end(), held_.begin(), held_.end());
        held_.clear();
    }
    for (auto &h : left) {
        if (auto res = h.res.lock()) {
            std::lock_guard<std::mutex> op(res->opMutex);
            ReleasePolled(*res);
            res->graceHeld = false;
        }
    }
}

void PollGrace::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (held_.empty()) {
            cv_.wait(lock);
            continue;
        }
        // Looked at without the keeper's lock: an operation that ends takes the tag's lock
        // first and the keeper's second (Hold), the keeper here only tries the tag's.
        std::vector<Held> look;
        look.swap(held_);
        lock.unlock();
        const int64_t periodNs = std::max<int64_t>(PollGraceUs(), 1) * 1000;
        int64_t next = GraceNowNs() + MAX_LOOK_NS;
        std::vector<Held> keep;
        for (auto &h : look) {
            std::shared_ptr<TagRes> res = h.res.lock();
            if (res == nullptr) {
                continue;
            }
            const int64_t now = GraceNowNs();
            if (h.lookAt > now) {
                next = std::min(next, h.lookAt);
                keep.push_back(std::move(h));
                continue;
            }
            const int64_t until = res->graceUntilNs.load(std::memory_order_acquire);
            if (until > now) {
                // In use since the last look: look again later, the later the longer the
                // caller goes on.
                h.streak = std::min<uint32_t>(h.streak + 1, 16);
                const int64_t backoff = std::min(periodNs << h.streak, MAX_LOOK_NS);
                h.lookAt = std::max(until, now + backoff);
            } else {
                std::unique_lock<std::mutex> op(res->opMutex, std::try_to_lock);
                if (!op.owns_lock()) {
                    h.lookAt = now + BUSY_RETRY_NS;
                } else if (res->graceUntilNs.load(std::memory_order_relaxed) > now &&
                           !res->polled.empty()) {
                    // An operation ended between the look and the lock.
                    h.lookAt = res->graceUntilNs.load(std::memory_order_relaxed);
                } else {
                    ReleasePolled(*res);
                    res->graceHeld = false;
                    continue;
                }
            }
            next = std::min(next, h.lookAt);
            keep.push_back(std::move(h));
        }
        lock.lock();
        const bool came = !held_.empty();  // tags held meanwhile: looked at now
        for (auto &h : keep) {
            held_.push_back(std::move(h));
        }
        if (stop_ || came) {
            continue;
        }
        cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
}

}  // namespace coll
}  // namespace pelk
