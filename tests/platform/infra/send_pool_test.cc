/*
 * Tests the process-wide TCP send thread pool. GetSendPoolInstance builds one pool even when many
 * threads call it at once, and it builds again after a construction that throws. Init and Deinit
 * count users, so only the Deinit that drops the last share stops the workers; after that
 * AddSendTask answers PELK_E_NOT_READY until the next Init. Stopping runs the tasks already queued
 * first. A task that calls Deinit on its own pool is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/tcp_send_thread_pool.h"
#include "infra_testing/infra_control.h"

namespace send_pool_test {
namespace {

using pelk::TcpSendThreadPool;

// Every case runs in its own process, so "first use" is really the first use.
TEST(TcpSendThreadPoolTest, ConcurrentFirstUseBuildsOnePool) {
    // The 16 threads spin until all have arrived and `go` is set, so their calls to
    // GetSendPoolInstance overlap as closely as possible.
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<TcpSendThreadPool *> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            seen[i] = TcpSendThreadPool::GetSendPoolInstance();
        });
    }
    while (ready.load() < kThreads) {
    }
    go.store(true);
    for (auto &t : threads) {
        t.join();
    }
    for (auto *p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_NE(seen[0], nullptr);
    // The counter in infra_testing shows that only one construction ran, not just that all threads
    // got the same pointer.
    EXPECT_EQ(infra_testing::SendPoolConstructions(), 1);
}

TEST(TcpSendThreadPoolTest, FailedConstructionLeavesThePoolUnbuiltAndIsRetried) {
    // Only the next construction throws std::runtime_error: the retry builds the pool (count 2),
    // and a further call returns it without building again.
    infra_testing::FailNextSendPoolConstructions(1);
    EXPECT_THROW(TcpSendThreadPool::GetSendPoolInstance(), std::runtime_error);
    TcpSendThreadPool *pool = TcpSendThreadPool::GetSendPoolInstance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(infra_testing::SendPoolConstructions(), 2);
    EXPECT_EQ(TcpSendThreadPool::GetSendPoolInstance(), pool);
    EXPECT_EQ(infra_testing::SendPoolConstructions(), 2);
}

TEST(TcpSendThreadPoolTest, OneUsersDeinitDoesNotStopAnothersSends) {
    TcpSendThreadPool *pool = TcpSendThreadPool::GetSendPoolInstance();
    EXPECT_EQ(pool->AddSendTask([] {}), PELK_E_NOT_READY) << "not started yet";
    ASSERT_EQ(pool->Init(0), PELK_OK);  // communicator A
    ASSERT_EQ(pool->Init(1), PELK_OK);  // communicator B
    EXPECT_EQ(pool->RefCount(), 2u);
    // This drops the count from 2 to 1, so the pool keeps running for B.
    ASSERT_EQ(pool->Deinit(), PELK_OK);  // A tears down
    EXPECT_TRUE(pool->IsRunning());

    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 8; ++i) {
        // Each task increments `done` under `m` and wakes the waiter, which waits at most 10 s for
        // all 8.
        ASSERT_EQ(pool->AddSendTask([&] {
            std::lock_guard<std::mutex> lock(m);
            ++done;
            cv.notify_all();
        }),
                  PELK_OK);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 8; }));
    }
    ASSERT_EQ(pool->Deinit(), PELK_OK);  // B tears down: the last share stops the workers
    EXPECT_FALSE(pool->IsRunning());
    EXPECT_EQ(pool->AddSendTask([] {}), PELK_E_NOT_READY);
    // At a count of 0 Deinit still returns PELK_OK and the count does not go below 0.
    EXPECT_EQ(pool->Deinit(), PELK_OK) << "a surplus Deinit does nothing";
    EXPECT_EQ(pool->RefCount(), 0u);

    ASSERT_EQ(pool->Init(0), PELK_OK) << "the pool can be started again";
    EXPECT_TRUE(pool->IsRunning());
    EXPECT_EQ(pool->Deinit(), PELK_OK);
}

TEST(TcpSendThreadPoolTest, StoppingRunsTheQueuedJobsFirst) {
    TcpSendThreadPool *pool = TcpSendThreadPool::GetSendPoolInstance();
    ASSERT_EQ(pool->Init(0), PELK_OK);
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(pool->AddSendTask([&] { done.fetch_add(1); }), PELK_OK);
    }
    // `done` is checked right after Deinit returns, without waiting, so all 200 queued tasks must
    // have run by then.
    ASSERT_EQ(pool->Deinit(), PELK_OK);
    EXPECT_EQ(done.load(), 200);
}

TEST(TcpSendThreadPoolTest, AJobCannotStopThePoolItRunsOn) {
    TcpSendThreadPool *pool = TcpSendThreadPool::GetSendPoolInstance();
    ASSERT_EQ(pool->Init(0), PELK_OK);
    std::atomic<PelkResult> fromJob{-1};
    // fromJob starts at -1 and the main thread yields until the task replaces it; a Deinit from a
    // worker answers PELK_E_INNER and leaves the count at 1.
    ASSERT_EQ(pool->AddSendTask([&] { fromJob.store(pool->Deinit()); }), PELK_OK);
    while (fromJob.load() == -1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(fromJob.load(), PELK_E_INNER);
    EXPECT_EQ(pool->RefCount(), 1u);
    EXPECT_EQ(pool->Deinit(), PELK_OK);
    EXPECT_FALSE(pool->IsRunning());
}

TEST(TcpSendThreadPoolTest, ConcurrentInitAndDeinitKeepTheCountBalanced) {
    TcpSendThreadPool *pool = TcpSendThreadPool::GetSendPoolInstance();
    ASSERT_EQ(pool->Init(0), PELK_OK);  // a long-lived user
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // The 8 threads each run 50 rounds, for 400 tasks in all; the long-lived Init
                // keeps the count at 1 or more, so the workers never stop during these rounds.
                ASSERT_EQ(pool->Init(0), PELK_OK);
                ASSERT_EQ(pool->AddSendTask([&] { sent.fetch_add(1); }), PELK_OK);
                ASSERT_EQ(pool->Deinit(), PELK_OK);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(pool->RefCount(), 1u);
    EXPECT_TRUE(pool->IsRunning());
    ASSERT_EQ(pool->Deinit(), PELK_OK);
    // All 400 tasks have run by the time the last Deinit returns.
    EXPECT_EQ(sent.load(), 400);
}

}  // namespace
}  // namespace send_pool_test
