/*
 * Tests the stream layer: work queued with orlaCallbackLaunch runs in order on the stream's own
 * thread, pelkStreamSynchronize waits for it, and orlaStreamDestroy runs queued work before the
 * stream goes. A Stream either creates and owns a handle or wraps one it does not own, and
 * runtime_testing::LiveStreams counts live handles so the tests can check which Stream destroys
 * what. On the null stream, work runs before the launch returns. LocalNotify makes one stream's
 * queued work wait for another stream's post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "infra/local_notify.h"
#include "infra/stream.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/runtime_control.h"

namespace stream_test {
namespace {

using pelk::LocalNotify;
using pelk::Stream;
using pelk::StreamType;

// Each call pushes the vector's size before the push, so the nth call stores n-1; calls run in
// queue order give 0, 1, 2 and so on, and any reordering shows as a mismatch.
void AppendOne(void *arg) {
    auto *v = static_cast<std::vector<int> *>(arg);
    v->push_back(static_cast<int>(v->size()));
}

TEST(StreamTest, WorkRunsInOrderOnTheStreamThread) {
    std::vector<int> seen;
    {
        Stream s(StreamType::STREAM_TYPE_ONLINE, false);
        ASSERT_NE(s.ptr(), nullptr);
        EXPECT_GT(s.id(), 0);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(orlaCallbackLaunch(AppendOne, &seen, s.ptr(), true), PELK_OK);
        }
        ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
        ASSERT_EQ(seen.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(seen[i], i);
        }
    }
    // The Stream left scope, so its handle must be gone.
    EXPECT_EQ(runtime_testing::LiveStreams(), 0) << "the last copy destroyed the stream";
}

TEST(StreamTest, NullStreamRunsAtOnceAndWrapsDoNotOwn) {
    std::vector<int> seen;
    // No synchronize follows: on the null stream the callback has already run when the launch
    // returns.
    ASSERT_EQ(orlaCallbackLaunch(AppendOne, &seen, nullptr, true), PELK_OK);
    EXPECT_EQ(seen.size(), 1u);
    Stream created(StreamType::STREAM_TYPE_ONLINE, false);
    {
        // A wrap made with true reports itself as the main stream and not the owner, so its
        // destructor must leave the handle alive; the count of 1 below checks this.
        Stream wrap(created.ptr(), true);
        EXPECT_FALSE(wrap.IsOwner());
        EXPECT_TRUE(wrap.IsMainStream());
        EXPECT_EQ(wrap.id(), created.id());
    }
    EXPECT_EQ(runtime_testing::LiveStreams(), 1);
    Stream null(nullptr, true);
    // Created streams get positive ids; a null wrap reports 0.
    EXPECT_EQ(null.id(), 0);
}

TEST(StreamTest, DestroyRunsTheQueuedWorkFirst) {
    std::atomic<int> done{0};
    void *handle = nullptr;
    ASSERT_EQ(orlaStreamCreate(&handle, 0), PELK_OK);
    // Each callback sleeps 100 microseconds, so work is still queued when destroy is called; done
    // reaching 50 shows destroy ran it instead of dropping it.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(orlaCallbackLaunch(
                      [](void *arg) {
                          std::this_thread::sleep_for(std::chrono::microseconds(100));
                          static_cast<std::atomic<int> *>(arg)->fetch_add(1);
                      },
                      &done, handle, false),
                  PELK_OK);
    }
    ASSERT_EQ(orlaStreamDestroy(handle), PELK_OK);
    EXPECT_EQ(done.load(), 50);
    EXPECT_EQ(runtime_testing::LiveStreams(), 0);
}

TEST(StreamTest, SynchronisingOrDestroyingAStreamFromItsOwnWorkIsRefused) {
    Stream s(StreamType::STREAM_TYPE_ONLINE, false);
    struct Ctx {
        void *stream;
        // Starts at -1 so a callback that never stored anything cannot pass for a real result.
        std::atomic<PelkResult> result{-1};
    } ctx;
    ctx.stream = s.ptr();
    ASSERT_EQ(orlaCallbackLaunch(
                  [](void *arg) {
                      auto *c = static_cast<Ctx *>(arg);
                      c->result.store(pelkStreamSynchronize(c->stream));
                  },
                  &ctx, s.ptr(), false),
              PELK_OK);
    // Waits for the callback, so its stored result is final before it is read.
    ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
    EXPECT_EQ(ctx.result.load(), PELK_E_BAD_PARAM) << "instead of waiting for itself forever";

    ctx.result.store(-1);
    ASSERT_EQ(orlaCallbackLaunch(
                  [](void *arg) {
                      auto *c = static_cast<Ctx *>(arg);
                      c->result.store(orlaStreamDestroy(c->stream));
                  },
                  &ctx, s.ptr(), false),
              PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
    EXPECT_EQ(ctx.result.load(), PELK_E_BAD_PARAM) << "instead of joining itself";
}

TEST(StreamTest, ManyThreadsQueueOnOneStream) {
    Stream s(StreamType::STREAM_TYPE_ONLINE, false);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each queue 100 callbacks and synchronize at once, so the total must be 400
        // whatever the interleaving.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(orlaCallbackLaunch(
                              [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); },
                              &done, s.ptr(), false),
                          PELK_OK);
            }
            ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
    EXPECT_EQ(done.load(), 400);
}

TEST(StreamTest, NotifyOrdersTwoStreams) {
    Stream producer(StreamType::STREAM_TYPE_ONLINE, false);
    Stream consumer(StreamType::STREAM_TYPE_ONLINE, false);
    LocalNotify notify;
    std::atomic<int> step{0};
    std::atomic<int> seenByConsumer{-1};
    struct Ctx {
        std::atomic<int> *step;
        std::atomic<int> *seen;
    } ctx{&step, &seenByConsumer};

    // The wait is queued on the consumer ahead of its callback, so the callback cannot run until
    // the post.
    ASSERT_EQ(notify.Wait(consumer, nullptr, -1, 10), PELK_OK);
    ASSERT_EQ(orlaCallbackLaunch(
                  [](void *arg) {
                      auto *c = static_cast<Ctx *>(arg);
                      c->seen->store(c->step->load());
                  },
                  &ctx, consumer.ptr(), true),
              PELK_OK);
    // Gives the consumer time to run the callback if the wait did not hold it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seenByConsumer.load(), -1) << "the consumer must wait for the post";
    ASSERT_EQ(orlaCallbackLaunch([](void *arg) { static_cast<Ctx *>(arg)->step->store(1); }, &ctx,
                                 producer.ptr(), true),
              PELK_OK);
    // Posted after the producer's store of 1 was queued, so the consumer must see 1.
    ASSERT_EQ(notify.Post(producer, nullptr), PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(consumer.ptr()), PELK_OK);
    EXPECT_EQ(seenByConsumer.load(), 1);
}

TEST(StreamTest, NullStreamNotifyWaitIsBounded) {
    LocalNotify notify;
    Stream host;
    // On the host stream, a wait with 0 as its last argument returns PELK_E_RETRY before any post
    // instead of blocking.
    EXPECT_EQ(notify.Wait(host, nullptr, -1, 0), PELK_E_RETRY);
    EXPECT_EQ(notify.Post(host, nullptr), PELK_OK);
    EXPECT_EQ(notify.Wait(host, nullptr, -1, 0), PELK_OK);
}

TEST(StreamTest, DestroyingANotifyReleasesAQueuedWait) {
    Stream s(StreamType::STREAM_TYPE_ONLINE, false);
    auto start = std::chrono::steady_clock::now();
    {
        LocalNotify notify;
        // Nothing posts this notify; its destruction at the end of the scope has to release the
        // queued wait, or the synchronize below would hang past the five-second bound.
        ASSERT_EQ(notify.Wait(s, nullptr), PELK_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pelkStreamSynchronize(s.ptr()), PELK_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace stream_test
