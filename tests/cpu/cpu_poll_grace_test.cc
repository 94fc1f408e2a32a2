// The grace period of a caller's polling between host processes: a receiver whose
// operation ended keeps its link polled for a while, and hands it back to its process's
// reader without losing a message that arrived meanwhile, however the two meet.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "coll_testing/coll_testing.h"
#include "cpu/cpu_job.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_poll_grace_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

constexpr int64_t GRACE_US = 300;
constexpr int ROUNDS = 48;
// Messages sent without a clear-to-send (at most the engine's eager size) whose sum is
// more than a shared-memory ring holds: the sender ends its sends only once the
// receiver's process read them out of the ring.
constexpr uint64_t PIECE = 256 << 10;
constexpr uint32_t PIECES = 18;
constexpr uint32_t SYNC_TAG = 1;
constexpr size_t SYNC_WORDS = 64;
constexpr uint32_t FIRST_PIECE_TAG = 2;
// Every this many operations of a tag wait for a clear-to-send (the engine's eager
// window): in such a round the receiver receives at once instead of standing aside.
constexpr int EAGER_WINDOW = 16;
// The receiver waits for the sender's burst at most this long (half the link time-out
// InitRank sets): a message that no one reads stalls the sender until the link
// time-out.
constexpr auto BURST_WAIT = std::chrono::seconds(30);

struct Shared {
    std::atomic<int64_t> endNs[ROUNDS];       // the receiver's synchronising receive ended
    std::atomic<uint32_t> burstSent[ROUNDS];  // the sender's sends of the round ended
    std::atomic<uint32_t> roundDone[ROUNDS];  // the receiver took the round's messages
    std::atomic<uint32_t> failed;             // the receiver found a round's messages unread
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

template <typename Pred>
bool AwaitFlag(Pred pred, std::chrono::nanoseconds bound) {
    const auto end = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The piece of tag t in round r: a different value in every 8-byte word.
void FillPiece(uint8_t *p, int round, uint32_t t) {
    Fill(p, static_cast<uint32_t>(round) * 64 + t, PIECE);
}

// Rank 1 ends a receive that waited (its link stays polled for the grace period), then
// stands aside while rank 0 sends more than a ring holds, starting anywhere from half a
// grace period before the period ends to half a period after.  Rank 0's sends end only
// if rank 1's process reads the ring without rank 1's thread: by its polling, handed
// back when the period passed, or by its reader, rung for bytes written after that.
TEST(CpuPollGrace, MessagesArrivingAsTheGracePeriodEndsAreNeverLeftUnread) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared *shared = new (mem) Shared();
    JobStart start;
    start.deadline = std::chrono::seconds(240);
    auto results = RunJob(
        2, table,
        [&](uint32_t me) {
            coll_testing::SetPollGraceUs(GRACE_US);
            const uint32_t peer = 1 - me;
            const RimoOperationType type = me == 0 ? RIMO_OP_TYPE_SEND : RIMO_OP_TYPE_RECEIVE;
            std::vector<std::vector<uint8_t>> pieces(PIECES, std::vector<uint8_t>(PIECE));
            // Too long for a line slot of a staging area: the synchronising receive
            // waits on the link, which then stays polled.
            uint64_t syncWords[SYNC_WORDS] = {};
            uint64_t &sync = syncWords[0];
            std::vector<void *> handles;
            void *handle = nullptr;
            if (PrepareP2p(type, nullptr, SYNC_TAG, peer, syncWords, sizeof(syncWords),
                           PELK_DATA_TYPE_UINT8, handle) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            handles.push_back(handle);
            for (uint32_t t = 0; t < PIECES; ++t) {
                if (PrepareP2p(type, nullptr, FIRST_PIECE_TAG + t, peer, pieces[t].data(), PIECE,
                               PELK_DATA_TYPE_UINT8, handle) != PELK_OK) {
                    return static_cast<int>(STEP_PREPARE);
                }
                handles.push_back(handle);
            }
            for (void *h : handles) {
                if (WaitPrepared(h) != RIMO_PREPARE_STATUS_READY) {
                    return static_cast<int>(STEP_PREPARE);
                }
            }
            int failures = 0;  // the receiver's
            for (int r = 0; r < ROUNDS; ++r) {
                // The operations of this round are every tag's (r + 1)-th.
                const bool standAside = (r + 1) % EAGER_WINDOW != 0;
                if (me == 0) {
                    if (shared->failed.load() != 0) {
                        return static_cast<int>(STEP_RUN);
                    }
                    // The receiver waits in its receive when the word comes: it polls.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    sync = static_cast<uint64_t>(r);
                    if (RimoSendByOS(syncWords, sizeof(syncWords), PELK_DATA_TYPE_UINT8, peer,
                                     SYNC_TAG, nullptr) != PELK_OK) {
                        return static_cast<int>(STEP_RUN);
                    }
                    if (standAside) {
                        if (!AwaitFlag([&] { return shared->endNs[r].load() != 0; }, BURST_WAIT)) {
                            return static_cast<int>(STEP_RUN);
                        }
                        // From half a period before the period's end to half a period after.
                        const int64_t skewNs =
                            ((r * 37) % (GRACE_US + 1) - GRACE_US / 2) * int64_t{1000};
                        const int64_t at = shared->endNs[r].load() + GRACE_US * 1000 + skewNs;
                        while (NowNs() < at) {
                        }
                    }
                    for (uint32_t t = 0; t < PIECES; ++t) {
                        FillPiece(pieces[t].data(), r, t);
                        if (RimoSendByOS(pieces[t].data(), PIECE, PELK_DATA_TYPE_UINT8, peer,
                                         FIRST_PIECE_TAG + t, nullptr) != PELK_OK) {
                            return static_cast<int>(STEP_RUN);
                        }
                    }
                    shared->burstSent[r].store(1);
                    if (!AwaitFlag([&] { return shared->roundDone[r].load() != 0; }, BURST_WAIT)) {
                        return static_cast<int>(STEP_RUN);
                    }
                    continue;
                }
                if (RimoReceiveByOS(syncWords, sizeof(syncWords), PELK_DATA_TYPE_UINT8, peer,
                                    SYNC_TAG, nullptr) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
                EXPECT_EQ(sync, static_cast<uint64_t>(r));
                shared->endNs[r].store(NowNs());
                if (standAside &&
                    !AwaitFlag([&] { return shared->burstSent[r].load() != 0; }, BURST_WAIT)) {
                    // The sender's last pieces were never read: take them, to end the job.
                    ADD_FAILURE() << "round " << r << ": the sender's messages stayed unread";
                    ++failures;
                }
                for (uint32_t t = 0; t < PIECES; ++t) {
                    std::memset(pieces[t].data(), 0, PIECE);
                    if (RimoReceiveByOS(pieces[t].data(), PIECE, PELK_DATA_TYPE_UINT8, peer,
                                        FIRST_PIECE_TAG + t, nullptr) != PELK_OK) {
                        return static_cast<int>(STEP_RUN);
                    }
                    EXPECT_EQ(
                        FirstDifference(pieces[t].data(), static_cast<uint32_t>(r) * 64 + t, PIECE),
                        PIECE)
                        << "round " << r << " tag " << FIRST_PIECE_TAG + t;
                }
                shared->failed.store(failures != 0 ? 1 : 0);
                shared->roundDone[r].store(1);
                if (failures != 0) {
                    return static_cast<int>(STEP_RUN);
                }
            }
            return Finish(2);
        },
        start);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace cpu_poll_grace_test
