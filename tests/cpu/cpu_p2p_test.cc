// Send and receive, the prepare thread, group aborts and refused requests between host
// processes through the exported functions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/rimo_group.h"
#include "cpu/cpu_job.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_p2p_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MIB = 1 << 20;

// Rank 0 sends on tags 1 and 3 and receives on tag 2; rank 1 the other way round.  Rank
// 0 prepares first for tags 1 and 2, rank 1 first for tag 3.  All three are prepared
// before any is polled.
TEST(CpuP2p, PairsPreparedInEitherOrderThreeTagsAtOnce) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(2, 1, ports);
    auto results = RunJob(2, table, [&](uint32_t me) {
        const uint32_t peer = 1 - me;
        std::vector<uint8_t> out1 = Filled(1, MIB);
        std::vector<uint8_t> out3 = Filled(3, MIB);
        std::vector<uint8_t> out2 = Filled(2, MIB);
        std::vector<uint8_t> in(MIB, 0);
        struct Side {
            uint32_t tag;
            RimoOperationType type;
            void *addr;
        };
        const std::vector<Side> mine =
            me == 0 ? std::vector<Side>{{1, RIMO_OP_TYPE_SEND, out1.data()},
                                        {2, RIMO_OP_TYPE_RECEIVE, in.data()},
                                        {3, RIMO_OP_TYPE_SEND, out3.data()}}
                    : std::vector<Side>{{3, RIMO_OP_TYPE_RECEIVE, in.data()},
                                        {2, RIMO_OP_TYPE_SEND, out2.data()},
                                        {1, RIMO_OP_TYPE_RECEIVE, in.data()}};
        std::vector<void *> handles;
        for (size_t i = 0; i < mine.size(); ++i) {
            // Tags 1 and 2 reach rank 0 first, tag 3 rank 1.
            const bool late = (me == 1) == (mine[i].tag != 3);
            if (late) {
                usleep(30000);
            }
            void *handle = nullptr;
            if (PrepareP2p(mine[i].type, nullptr, mine[i].tag, peer, mine[i].addr, MIB,
                           PELK_DATA_TYPE_UINT8, handle) != PELK_OK ||
                handle == nullptr) {
                return static_cast<int>(STEP_PREPARE);
            }
            handles.push_back(handle);
        }
        for (void *handle : handles) {
            if (WaitPrepared(handle) != RIMO_PREPARE_STATUS_READY) {
                return static_cast<int>(STEP_PREPARE);
            }
        }
        // Tags in the order 1, 2, 3 on both sides.
        for (uint32_t tag = 1; tag <= 3; ++tag) {
            const bool sends = (me == 0) == (tag != 2);
            PelkResult ret = PELK_OK;
            if (sends) {
                void *src = tag == 1 ? out1.data() : (tag == 2 ? out2.data() : out3.data());
                ret = RimoSendByOS(src, MIB, PELK_DATA_TYPE_UINT8, peer, tag, nullptr);
            } else {
                std::fill(in.begin(), in.end(), 0);
                ret = RimoReceiveByOS(in.data(), MIB, PELK_DATA_TYPE_UINT8, peer, tag, nullptr);
                EXPECT_EQ(FirstDifference(in.data(), tag, MIB), MIB) << "tag " << tag;
            }
            if (ret != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
        }
        return Finish(2);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(CpuP2p, PeerThatNeverPreparesStaysRunningAndCancelReleasesTheRequest) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = RunJob(2, table, [&](uint32_t me) {
        if (me == 0) {
            std::vector<uint8_t> buf(4096);
            void *handle = nullptr;
            if (PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 9, 1, buf.data(), buf.size(),
                           PELK_DATA_TYPE_INT8, handle) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            for (int i = 0; i < 30; ++i) {
                uint32_t status = 7;
                EXPECT_EQ(RimoPrepareQuery(handle, &status), PELK_OK);
                EXPECT_EQ(status, RIMO_PREPARE_STATUS_RUNNING);
                usleep(10000);
            }
            uint32_t status = 7;
            EXPECT_EQ(RimoPrepareCancel(handle, &status), PELK_OK);
            EXPECT_EQ(status, RIMO_PREPARE_STATUS_RUNNING);
            // The tag is free again: a new request of it is queued afresh.
            EXPECT_EQ(PrepareP2p(RIMO_OP_TYPE_SEND, nullptr, 9, 1, buf.data(), buf.size(),
                                 PELK_DATA_TYPE_INT8, handle),
                      PELK_OK);
            EXPECT_EQ(RimoPrepareCancel(handle, &status), PELK_OK);
        }
        return Finish(2);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// Ranks 0 and 1 wait in a broadcast of group g whose root, rank 2, never runs it; the
// group is aborted from another thread of rank 0, then destroyed everywhere.
TEST(CpuAbort, AbortBreaksABlockedBroadcastWith20AndTheReferenceCountReturnsTo0) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 3, ports);
    // Execution time-out -1: the retry loop gives up at the first 20.
    auto results = RunJob(
        3, table,
        [&](uint32_t me) {
            const uint32_t members[] = {0, 1, 2};
            if (pelk::RimoCreateGroup("g", 3, members) != PELK_OK) {
                return static_cast<int>(STEP_GROUP);
            }
            std::vector<uint8_t> buf(MIB);
            if (PrepareColl(RIMO_OP_TYPE_BROADCAST, "g", buf.data(), nullptr, MIB,
                            PELK_DATA_TYPE_INT8, 2) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            if (me == 0) {
                std::atomic<bool> done{false};
                PelkResult abortRet = PELK_E_INNER;
                std::thread aborter([&] {
                    usleep(200000);
                    EXPECT_FALSE(done.load()) << "the broadcast did not wait for its root";
                    uint32_t count = 0;
                    EXPECT_EQ(pelk::RimoQueryGroupRef("g", count), PELK_OK);
                    EXPECT_EQ(count, 1u);
                    abortRet = RimoAbortGroup("g");
                });
                const auto start = Clock::now();
                const PelkResult ret =
                    RimoBcastByOS(buf.data(), MIB, PELK_DATA_TYPE_INT8, 2, "g", 0);
                const auto took = Clock::now() - start;
                done.store(true);
                aborter.join();
                EXPECT_EQ(ret, PELK_E_RETRY);
                EXPECT_LT(took, std::chrono::seconds(3));
                EXPECT_EQ(abortRet, PELK_OK);
                uint32_t count = 7;
                EXPECT_EQ(pelk::RimoQueryGroupRef("g", count), PELK_OK);
                EXPECT_EQ(count, 0u);
            } else if (me == 1) {
                // Rank 0's broken broadcast tells the others, who end with an error instead
                // of waiting for the link time-out.
                const auto start = Clock::now();
                EXPECT_NE(RimoBcastByOS(buf.data(), MIB, PELK_DATA_TYPE_INT8, 2, "g", 0), PELK_OK);
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
            }
            if (pelk::RimoDestroyGroup("g") != PELK_OK) {
                return static_cast<int>(STEP_GROUP);
            }
            return Finish(3);
        },
        JobStart{0xFFFFFFFFU, "", std::chrono::seconds(60)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// Ranks 0 and 1 wait in a broadcast of a group whose root, rank 2, never runs it, and
// both abort the group at the same moment: each broken-off broadcast answers 20,
// whichever arrives first at a rank, its own abort or the peer's notice.  Repeated, as
// the order differs from round to round.
TEST(CpuAbort, TwoMembersAbortingAtOnceBothAnswer20) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 3, ports);
    constexpr int ROUNDS = 8;
    struct Shared {
        std::atomic<int> atAbort[ROUNDS];
    };
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared *shared = new (mem) Shared();
    // -1: the retry loop gives up at the first 20.
    auto results = RunJob(
        3, table,
        [&](uint32_t me) {
            std::vector<uint8_t> buf(MIB);
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string group = "g" + std::to_string(round);
                const uint32_t members[] = {0, 1, 2};
                if (pelk::RimoCreateGroup(group.c_str(), 3, members) != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
                if (PrepareColl(RIMO_OP_TYPE_BROADCAST, group.c_str(), buf.data(), nullptr, MIB,
                                PELK_DATA_TYPE_INT8, 2) != PELK_OK) {
                    return static_cast<int>(STEP_PREPARE);
                }
                if (me != 2) {
                    PelkResult abortRet = PELK_E_INNER;
                    std::thread aborter([&] {
                        usleep(100000);  // both are in the broadcast
                        shared->atAbort[round].fetch_add(1);
                        while (shared->atAbort[round].load() < 2) {
                        }
                        abortRet = RimoAbortGroup(group.c_str());
                    });
                    const PelkResult ret =
                        RimoBcastByOS(buf.data(), MIB, PELK_DATA_TYPE_INT8, 2, group.c_str(), 0);
                    aborter.join();
                    EXPECT_EQ(ret, PELK_E_RETRY) << "rank " << me << " round " << round;
                    EXPECT_EQ(abortRet, PELK_OK);
                }
                if (pelk::RimoDestroyGroup(group.c_str()) != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
                if (Barrier(nullptr, 3) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
            }
            return Finish(3);
        },
        JobStart{0xFFFFFFFFU, "", std::chrono::seconds(100)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    munmap(mem, sizeof(Shared));
}

// Requests refused on one rank draw no op-tag index there: the next prepare still
// matches the other rank's.
TEST(CpuPrepare, RefusedRequestsDrawNoIndex) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = RunJob(2, table, [&](uint32_t me) {
        uint64_t word = 5;
        uint64_t out[2] = {};
        if (me == 0) {
            // A root outside the group, and the root's missing output buffer.
            EXPECT_EQ(
                PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word, out, 1, PELK_DATA_TYPE_UINT64, 7),
                PELK_E_BAD_PARAM);
            EXPECT_EQ(PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, &word, nullptr, 1,
                                  PELK_DATA_TYPE_UINT64, 0),
                      PELK_E_BAD_PARAM);
            // An element count above the largest, and a data type without a size.
            EXPECT_EQ(PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, &word, nullptr, 0x800000000ULL,
                                  PELK_DATA_TYPE_UINT64, 0),
                      PELK_E_BAD_PARAM);
            EXPECT_EQ(PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, &word, nullptr, 1,
                                  PELK_DATA_TYPE_RESERVED, 0),
                      PELK_E_UNSUPPORTED);
        }
        uint64_t v = me == 0 ? 77 : 0;
        if (PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, &v, nullptr, 1, PELK_DATA_TYPE_UINT64,
                        0) != PELK_OK ||
            RimoBcastByOS(&v, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0) != PELK_OK) {
            return static_cast<int>(STEP_RUN);
        }
        EXPECT_EQ(v, 77u);
        return Finish(2);
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace cpu_p2p_test
