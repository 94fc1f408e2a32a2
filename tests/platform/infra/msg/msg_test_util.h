// Helpers of the message-API tests: links with pools of the test's own, and bounded
// probe and completion loops.
#ifndef PELK_TESTS_PLATFORM_INFRA_MSG_MSG_TEST_UTIL_H
#define PELK_TESTS_PLATFORM_INFRA_MSG_MSG_TEST_UTIL_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/infra/net/fabric_test_util.h"

namespace msg_test {

using pelk::PelkEndPoints;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::PelkTransferDesc;
using pelk::TransportHeterog;

// Multi-process runs are several times slower under the sanitizers.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SLOWDOWN = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int SLOWDOWN = 8;
#else
constexpr int SLOWDOWN = 1;
#endif
#else
constexpr int SLOWDOWN = 1;
#endif

constexpr uint64_t POOL_CAPACITY = 64;

// A message and a request pool, built.
struct Pools {
    pelk::EsPoolSlot<PelkMessageInfoDef> msg{
        new pelk::LocklessRingMemoryAllocate<PelkMessageInfoDef>(POOL_CAPACITY)};
    pelk::EsPoolSlot<PelkRequestInfo> req{
        new pelk::LocklessRingMemoryAllocate<PelkRequestInfo>(POOL_CAPACITY)};
    Pools() {
        (void)msg->Init();
        (void)req->Init();
    }
    // Every record home and the pools never grew.
    bool AllHome() const {
        return msg->Capacity() == POOL_CAPACITY && req->Capacity() == POOL_CAPACITY &&
               msg->FreeCount() == POOL_CAPACITY && req->FreeCount() == POOL_CAPACITY;
    }
};

inline std::unique_ptr<TransportHeterog> MakeMsgLink(fabric_test::Road road, pelk::LinkSpec spec,
                                                     Pools &pools) {
    spec.msgPool = &pools.msg;
    spec.reqPool = &pools.req;
    return fabric_test::MakeLink(road, spec);
}

inline PelkTransferDesc Desc(const void *buf, uint64_t count, PelkDataType type) {
    PelkTransferDesc d;
    d.buffer = reinterpret_cast<uintptr_t>(buf);
    d.dstBuffer = reinterpret_cast<uintptr_t>(buf);
    d.count = count;
    d.dataType = type;
    return d;
}

inline PelkEndPoints Ends(uint32_t src, uint32_t dst, int32_t tag) {
    PelkEndPoints e;
    e.srcRank = src;
    e.srcTag = tag;
    e.dstRank = dst;
    e.dstTag = tag;
    return e;
}

inline std::chrono::milliseconds Bound(int64_t ms) {
    return std::chrono::milliseconds(ms * SLOWDOWN);
}

// Between two polls of a link: yields for the first half millisecond (most answers
// come sooner), then short sleeps.  Two busy cores are shared with the peer's process
// and the links' own threads: a waiter that spins on takes the time they need to bring
// what it waits for.
class PollPause {
public:
    void operator()() {
        if (std::chrono::steady_clock::now() - start_ < std::chrono::microseconds(500)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Probes until a message comes, a failure, or the bound.
inline PelkResult ProbeFor(TransportHeterog &link, const PelkEndPoints &ends,
                           PelkMessageInfoDef *&msg, PelkStatus &status,
                           std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    PollPause pause;
    while (true) {
        int flag = 0;
        const PelkResult ret = link.Improbe(ends, flag, msg, status);
        if (ret != PELK_OK || flag == 1) {
            return ret;
        }
        if (std::chrono::steady_clock::now() > end) {
            return PELK_E_RETRY;
        }
        pause();
    }
}

// Tests until the request completes (its result), or PELK_E_RETRY at the bound.
inline PelkResult Complete(TransportHeterog &link, PelkRequestInfo *req, PelkStatus &status,
                           std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    PollPause pause;
    while (true) {
        int flag = 0;
        const PelkResult ret = link.Test(req, flag, status);
        if (flag == 1 || ret != PELK_OK) {
            return ret;
        }
        if (std::chrono::steady_clock::now() > end) {
            return PELK_E_RETRY;
        }
        pause();
    }
}

}  // namespace msg_test

#endif
