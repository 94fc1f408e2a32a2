// Notifies between processes: a peer posts the owner's notify through its mapping of
// the owner's arena; every wait is bounded, also when the peer is stopped, and ends at
// once when the notify is broken.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "harness/multi_rank.h"
#include "infra/ipc_notify.h"
#include "infra/stream.h"
#include "runtime/orla_arena.h"
#include "runtime/orla_ipc_event.h"
#include "runtime/orla_runtime.h"

namespace ipc_notify_test {
namespace {

using pelk::LocalIpcNotify;
using pelk::RemoteNotify;
using pelk::Stream;
using pelk::StreamType;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 5;
#else
constexpr int kSlow = 1;
#endif
// Time a peer may take for a step it is not stopped in.
constexpr uint32_t kPeerStepMs = 20000 * kSlow;

// One direction of a pipe made before the fork.  Reads are bounded.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    template <typename T>
    bool Put(const T &v) {
        return write(fd[1], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
    }
    template <typename T>
    bool Get(T &v, uint32_t timeoutMs = kPeerStepMs) {
        pollfd p{fd[0], POLLIN, 0};
        return poll(&p, 1, static_cast<int>(timeoutMs)) == 1 &&
               read(fd[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
    }
};

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(IpcNotify, PostsWaitsAndTimeOutWithinOneProcess) {
    LocalIpcNotify empty;
    Stream null;
    EXPECT_EQ(empty.Wait(null, nullptr, -1, 1), PELK_E_NOT_READY);
    EXPECT_EQ(empty.Post(null, nullptr), PELK_E_NOT_READY);
    EXPECT_EQ(empty.SetEventIdAndTid(51, 512), PELK_OK);

    LocalIpcNotify notify;
    ASSERT_EQ(notify.Init(), PELK_OK);
    Stream poster(StreamType::STREAM_TYPE_ONLINE, false);
    Stream waiter(StreamType::STREAM_TYPE_ONLINE, false);
    // Two waits queued before their posts; posts count, so both end.
    ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 30 * kSlow), PELK_OK);
    ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 30 * kSlow), PELK_OK);
    RemoteNotify remote;
    ASSERT_EQ(remote.Open(nullptr, notify.Info()), PELK_OK) << "the owner posting its own";
    ASSERT_EQ(notify.Post(poster, nullptr), PELK_OK);
    ASSERT_EQ(remote.Post(poster, nullptr), PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(poster.ptr()), PELK_OK);

    // No post: the wait ends at its time-out and the stream reports it.
    Clock::time_point t = Clock::now();
    ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 1), PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_E_RETRY);
    EXPECT_GE(SecondsSince(t), 0.9);
    EXPECT_EQ(notify.Wait(null, nullptr, -1, 1), PELK_E_RETRY);
}

TEST(IpcNotify, DestroyingTheNotifyEndsAQueuedWaitAndDropsLatePosts) {
    Stream waiter(StreamType::STREAM_TYPE_ONLINE, false);
    RemoteNotify remote;
    Clock::time_point t = Clock::now();
    {
        LocalIpcNotify notify;
        ASSERT_EQ(notify.Init(), PELK_OK);
        ASSERT_EQ(remote.Open(nullptr, notify.Info()), PELK_OK);
        ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 600), PELK_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_E_MISSING);
    EXPECT_LT(SecondsSince(t), 10.0 * kSlow) << "not the wait's 600 s";

    // The slot goes to the next notify; a late post through the old one must not signal it.
    LocalIpcNotify next;
    ASSERT_EQ(next.Init(), PELK_OK);
    Stream null;
    EXPECT_EQ(remote.Post(null, nullptr), PELK_E_MISSING);
    EXPECT_EQ(next.Wait(null, nullptr, -1, 1), PELK_E_RETRY);
}

// A notify whose poster is gone (its link broke): the signals posted before still count,
// and every wait that finds none ends at once with 19, a queued one asleep included.
TEST(IpcNotify, ABrokenNotifyHandsOutItsSignalsThenEndsEveryWaitAtOnce) {
    LocalIpcNotify never;
    never.Break();  // nothing to break before Init: the notify made later is whole
    ASSERT_EQ(never.Init(), PELK_OK);
    EXPECT_FALSE(never.IsBroken());

    Stream null;
    Stream waiter(StreamType::STREAM_TYPE_ONLINE, false);
    LocalIpcNotify notify;
    ASSERT_EQ(notify.Init(), PELK_OK);
    LocalIpcNotify copy = notify;  // copies share the break
    ASSERT_EQ(notify.Post(null, nullptr), PELK_OK);
    ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 600), PELK_OK);  // takes the post
    ASSERT_EQ(notify.Wait(waiter, nullptr, -1, 600), PELK_OK);  // waits
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point t = Clock::now();
    copy.Break();
    EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_E_NET);
    EXPECT_LT(SecondsSince(t), 5.0 * kSlow) << "not the wait's 600 s";
    EXPECT_TRUE(notify.IsBroken());

    ASSERT_EQ(notify.Post(null, nullptr), PELK_OK);
    ASSERT_EQ(notify.Post(null, nullptr), PELK_OK);
    EXPECT_EQ(notify.Wait(null, nullptr, -1, 600), PELK_OK);
    EXPECT_EQ(notify.Wait(null, nullptr, -1, 600), PELK_OK);
    const Clock::time_point u = Clock::now();
    EXPECT_EQ(notify.Wait(null, nullptr, -1, 600), PELK_E_NET);
    EXPECT_LT(SecondsSince(u), 5.0 * kSlow);
    EXPECT_EQ(never.Wait(null, nullptr, -1, 1), PELK_E_RETRY) << "another notify stays whole";
}

TEST(IpcNotify, OpeningAnEventOfAnotherProcessNeedsItsArena) {
    OrlaIpcEvent foreign{static_cast<int32_t>(getppid()), 1, 4096};
    RemoteNotify remote;
    EXPECT_EQ(remote.Open(nullptr, foreign), PELK_E_BAD_PARAM);
    Stream null;
    EXPECT_EQ(remote.Post(null, nullptr), PELK_E_NOT_READY);
}

// Rank 0 owns the notify and waits; rank 1 maps rank 0's arena and posts.
struct Exchange {
    Pipe toPoster;  // rank 0 -> rank 1
    Pipe toOwner;   // rank 1 -> rank 0
};

// The poster's side: map the owner's arena, open the notify, answer each command byte:
// 'p' post once, 's' stop itself (SIGSTOP), 'q' post once more (to a destroyed notify)
// and report the answer, 'x' end.
int RunPoster(Exchange &ex) {
    pid_t me = getpid();
    OrlaIpcEvent info;
    if (!ex.toOwner.Put(me) || !ex.toPoster.Get(info)) {
        return 2;
    }
    orla_arena::PeerArena *arena = nullptr;
    if (orla_arena::ArenaMap(info.ownerPid, kPeerStepMs, &arena) != PELK_OK) {
        return 3;
    }
    RemoteNotify remote;
    if (remote.Open(arena, info) != PELK_OK) {
        return 4;
    }
    Stream stream(StreamType::STREAM_TYPE_ONLINE, false);
    int rc = 0;
    for (char cmd = 0; rc == 0 && ex.toPoster.Get(cmd) && cmd != 'x';) {
        if (cmd == 'p') {
            rc = remote.Post(stream, nullptr) == PELK_OK &&
                         pelkStreamSynchronize(stream.ptr()) == PELK_OK
                     ? 0
                     : 5;
        } else if (cmd == 's') {
            raise(SIGSTOP);
        } else if (cmd == 'q') {
            Stream null;
            PelkResult r = remote.Post(null, nullptr);
            rc = ex.toOwner.Put(r) ? 0 : 6;
        }
    }
    orla_arena::ArenaUnmap(arena);
    return rc;
}

TEST(IpcNotify, APeerProcessPostsThroughTheArenaAndAStoppedPeerCostsOnlyTheTimeOut) {
    Exchange ex;
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) -> int {
            if (rank == 1) {
                return RunPoster(ex);
            }
            pid_t poster = 0;
            if (!ex.toOwner.Get(poster) || orla_arena::ArenaGrant(poster) != PELK_OK) {
                return 10;
            }
            LocalIpcNotify notify;
            EXPECT_EQ(notify.Init(), PELK_OK);
            EXPECT_EQ(notify.SetEventIdAndTid(51, 512), PELK_OK);
            EXPECT_TRUE(ex.toPoster.Put(notify.Info()));
            Stream waiter(StreamType::STREAM_TYPE_ONLINE, false);

            // The wait is queued first; the peer's post ends it.
            EXPECT_EQ(notify.Wait(waiter, nullptr, -1, kPeerStepMs / 1000), PELK_OK);
            EXPECT_TRUE(ex.toPoster.Put('p'));
            EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_OK);

            // The peer stops: the next wait ends at its time-out, not never.
            EXPECT_TRUE(ex.toPoster.Put('s'));
            Clock::time_point t = Clock::now();
            EXPECT_EQ(notify.Wait(waiter, nullptr, -1, 2), PELK_OK);
            EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_E_RETRY);
            double waited = SecondsSince(t);
            EXPECT_GE(waited, 1.9);
            EXPECT_LT(waited, 2.0 + 10.0 * kSlow);

            // Woken again, the peer posts and the owner sees it.
            EXPECT_EQ(kill(poster, SIGCONT), 0);
            EXPECT_TRUE(ex.toPoster.Put('p'));
            EXPECT_EQ(notify.Wait(waiter, nullptr, -1, kPeerStepMs / 1000), PELK_OK);
            EXPECT_EQ(pelkStreamSynchronize(waiter.ptr()), PELK_OK);

            // A post to the destroyed notify is dropped and answered 6.
            notify = LocalIpcNotify();
            PelkResult late = PELK_OK;
            EXPECT_TRUE(ex.toPoster.Put('q'));
            EXPECT_TRUE(ex.toOwner.Get(late));
            EXPECT_EQ(late, PELK_E_MISSING);
            EXPECT_TRUE(ex.toPoster.Put('x'));
            (void)orla_arena::ArenaRevoke(poster);
            return 0;
        },
        std::chrono::milliseconds(4 * kPeerStepMs));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace ipc_notify_test
