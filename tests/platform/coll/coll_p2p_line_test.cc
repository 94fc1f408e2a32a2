// Sends and receives of small messages between ranks of one server, which go through a
// line slot of the sender's staging area instead of the link (threads as ranks over the
// in-process fabric; between processes the CPU communicator's tests run them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coll/coll_comm.h"
#include "coll_ranks.h"
#include "harness/multi_rank.h"
#include "mem_fabric.h"

namespace coll_p2p_line_test {
namespace {

using alg_test::RankKey;
using coll_test::Guarded;
using pelk::coll::CollComm;
using pelk::coll::P2P_BUILDING;
using pelk::coll::P2P_READY;
using Clock = std::chrono::steady_clock;

// A ring of few line slots, so that a sender soon runs a whole ring ahead and the slots
// wrap around many times; messages up to SMALL_MAX are staged.
constexpr uint32_t LINES = 4;
constexpr uint64_t SMALL_MAX = 1024;
pelk::coll::CollTuning LineTuning() {
    pelk::coll::CollTuning t;
    t.eagerMax = 1024;
    t.flatMax = 2048;
    t.minChunk = 4096;
    t.maxChunk = 16384;
    t.stageMin = 8192;
    t.stageSlots = 4;
    t.stageSlotBytes = 16384;
    t.stageLines = LINES;
    t.stageSmallMax = SMALL_MAX;
    return t;
}

uint8_t Byte(uint64_t msg, uint64_t i) {
    return static_cast<uint8_t>((i * 37 + msg * 101 + (i >> 7)) & 0xff);
}

// Links tag "p" from rank 0 (the sender) to rank 1.
void Link(CollComm &comm, uint32_t me) {
    uint32_t status = P2P_BUILDING;
    ASSERT_EQ(comm.StartP2P("p", 1 - me, status), PELK_OK);
    while (status != P2P_READY) {
        ASSERT_EQ(comm.QueryP2P("p", status), PELK_OK);
        std::this_thread::yield();
    }
}

// A run of messages whose sizes straddle the end of a line slot (224 bytes) and of the
// staged sizes, sent back to back (the sender runs up to a ring ahead), arrive in order
// and byte-exact with nothing written past them: on one server through the line slots
// for the smallest, on two servers over the link for all.
TEST(CollP2PLine, MessagesOfEverySizeArriveInOrderByteExact) {
    const std::vector<uint64_t> sizes = {8, 1, 223, 224, 225, 8, SMALL_MAX, 4000, 224, 16, 8, 2};
    constexpr int ROUNDS = 5;
    for (const std::vector<uint32_t> &serverOf : {std::vector<uint32_t>{0, 0}, {0, 1}}) {
        coll_test::Ranks ranks(2, serverOf, 10000, LineTuning());
        ranks.Run([&](uint32_t me, CollComm &comm) {
            Link(comm, me);
            uint64_t msg = 0;
            for (int round = 0; round < ROUNDS; ++round) {
                for (uint64_t bytes : sizes) {
                    ++msg;
                    Guarded buf(bytes);
                    if (me == 0) {
                        for (uint64_t i = 0; i < bytes; ++i) {
                            buf.Data()[i] = Byte(msg, i);
                        }
                        ASSERT_EQ(comm.Send("p", buf.Data(), bytes, 1), PELK_OK) << msg;
                        continue;
                    }
                    ASSERT_EQ(comm.Receive("p", buf.Data(), bytes, 0), PELK_OK) << msg;
                    for (uint64_t i = 0; i < bytes; ++i) {
                        ASSERT_EQ(buf.Data()[i], Byte(msg, i))
                            << "message " << msg << " byte " << i;
                    }
                    ASSERT_TRUE(buf.GuardIntact()) << msg;
                }
            }
        });
    }
}

// Once the sender's area is made: a receiver that stays silent (a stopped process) ends a
// sender a ring ahead at the link time-out; a sender that stays silent ends its waiting
// receiver at the time-out, one whose connection is cut (a killed process) at once; a
// break ends a waiting receiver with 20; a receiver that expects another size fails
// without writing past its buffer.
TEST(CollP2PLine, SilentCutBrokenOrDisagreeingPeersEndTheOther) {
    enum What { SILENT_RECEIVER, SILENT_SENDER, CUT_SENDER, BREAK, OTHER_SIZE };
    struct Case {
        const char *name;
        What what;
        int64_t timeoutMs;
        std::chrono::milliseconds within;
    };
    const std::vector<Case> cases = {
        {"silent receiver", SILENT_RECEIVER, 1500, std::chrono::milliseconds(8000)},
        {"silent sender", SILENT_SENDER, 1500, std::chrono::milliseconds(8000)},
        {"cut-off sender", CUT_SENDER, 30000, std::chrono::milliseconds(5000)},
        {"break", BREAK, 30000, std::chrono::milliseconds(5000)},
        {"other size", OTHER_SIZE, 30000, std::chrono::milliseconds(5000)},
    };
    for (const Case &c : cases) {
        coll_test::Ranks ranks(2, {0, 0}, c.timeoutMs, LineTuning());
        std::atomic<bool> waiting{false};
        ranks.Run([&](uint32_t me, CollComm &comm) {
            Link(comm, me);
            uint64_t word = 7;
            // The first message makes the sender's area.
            if (me == 0) {
                ASSERT_EQ(comm.Send("p", &word, sizeof(word), 1), PELK_OK) << c.name;
            } else {
                ASSERT_EQ(comm.Receive("p", &word, sizeof(word), 0), PELK_OK) << c.name;
            }
            const auto start = Clock::now();
            if (me == 0) {
                switch (c.what) {
                    case SILENT_RECEIVER: {
                        PelkResult ret = PELK_OK;
                        for (uint32_t i = 0; i <= LINES && ret == PELK_OK; ++i) {
                            ret = comm.Send("p", &word, sizeof(word), 1);
                        }
                        EXPECT_EQ(ret, PELK_E_NET) << c.name;
                        EXPECT_LT(Clock::now() - start, c.within) << c.name;
                        return;
                    }
                    case CUT_SENDER:
                        while (!waiting.load()) {
                            std::this_thread::yield();
                        }
                        ranks.fabric->BreakPair(RankKey(0), RankKey(1));
                        return;
                    case BREAK:
                        while (!waiting.load()) {
                            std::this_thread::yield();
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        ranks.comms[1]->Break();
                        return;
                    case OTHER_SIZE:
                        EXPECT_EQ(comm.Send("p", &word, sizeof(word), 1), PELK_OK) << c.name;
                        return;
                    case SILENT_SENDER:
                        return;
                }
                return;
            }
            if (c.what == SILENT_RECEIVER) {
                return;
            }
            const uint64_t bytes = c.what == OTHER_SIZE ? 2 * sizeof(word) : sizeof(word);
            Guarded buf(bytes);
            waiting.store(true);
            const PelkResult ret = comm.Receive("p", buf.Data(), bytes, 0);
            if (c.what == BREAK) {
                EXPECT_EQ(ret, PELK_E_RETRY) << c.name;
            } else if (c.what == OTHER_SIZE) {
                EXPECT_EQ(ret, PELK_E_BAD_PARAM) << c.name;
            } else {
                EXPECT_NE(ret, PELK_OK) << c.name;
            }
            EXPECT_TRUE(buf.GuardIntact()) << c.name;
            EXPECT_LT(Clock::now() - start, c.within) << c.name;
        });
    }
}

}  // namespace
}  // namespace coll_p2p_line_test
