// The life of descriptors between two processes, through the exported calls only: a
// process that registered nothing exchanges and reaches its peer's memory; a range the
// owner registers again serves through its new descriptor while the stale one is still
// enabled; after the owner ended its communicator puts and gets fail and move nothing.
// Each on one simulated server (IPC) and across two (emulated RDMA).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "one_sided_fixture.h"

namespace one_sided_lifecycle_test {
namespace {

using namespace pelk;
using onesided_test::ConfigureRoad;
using onesided_test::Fill;
using onesided_test::LINK_TIME_OUT_S;
using onesided_test::MakeComm;
using onesided_test::MakeRankTable;
using onesided_test::Pair;
using onesided_test::Road;
using onesided_test::Session;
using onesided_test::Target;

const Road IPC = {"ipc", {0, 0}, 2, 0, false};
const Road IPC_ARENA = {"ipc_arena", {0, 0}, 2, 0, true};
const Road RDMA = {"rdma_two_servers", {0, 1}, 2, 0, false};

// Every wait of a pair ends within the link time-out; a whole test of a few exchanges
// and batches within a few of them.
constexpr auto DEADLINE = std::chrono::seconds(6 * LINK_TIME_OUT_S);

std::string RoadName(const ::testing::TestParamInfo<Road> &i) {
    return i.param.name;
}

// One item that moves all of `bytes` between `local` and `remote`.
PelkOneSideOpDesc Whole(uint8_t *local, void *remote, uint64_t bytes) {
    return {local, remote, bytes, PELK_DATA_TYPE_INT8};
}

class OneSidedExchangeFirst : public ::testing::TestWithParam<Road> {};

// The reader registers nothing and exchanges an empty list; it still meets the owner,
// receives its descriptor and puts and gets through it.  Either rank may be the reader
// (the lower one waits for the pair to meet, the higher one reaches out).
TEST_P(OneSidedExchangeFirst, AProcessThatRegisteredNothingReachesItsPeer) {
    const Road road = GetParam();
    constexpr uint64_t BYTES = 1 << 16;
    for (int reader : {0, 1}) {
        pelk_test::PortBlock ports(8);
        const tagRankTable table = MakeRankTable(road.servers, ports.Base());
        Pair pair;
        auto results = pelk_test::RunRanksAsProcesses(
            2,
            [&](int rank) -> int {
                pair.Keep(rank);
                ConfigureRoad(road);
                const uint32_t peer = 1 - static_cast<uint32_t>(rank);
                Target target(BYTES, road.arena);
                auto comm = MakeComm(table, static_cast<uint32_t>(rank));
                void *stream = nullptr;
                if (comm == nullptr || orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return 2;
                }
                PelkMemDesc mine{};
                PelkMemDescs local{nullptr, 0};
                if (rank != reader) {
                    EXPECT_EQ(PelkRegisterMem(comm.get(), peer, PELK_MEM_TYPE_HOST, target.data(),
                                              BYTES, &mine),
                              PELK_OK);
                    local = {&mine, 1};
                }
                PelkMemDesc slot{};
                PelkMemDescs got{&slot, 1};
                uint32_t n = 7;
                EXPECT_EQ(PelkExchangeMemDesc(comm.get(), peer, &local, LINK_TIME_OUT_S, &got, &n),
                          PELK_OK);
                EXPECT_EQ(n, rank == reader ? 1U : 0U);
                std::vector<uint8_t> expect(BYTES);
                Fill(expect, 11);
                if (rank == reader) {
                    PelkMem remote{};
                    EXPECT_EQ(PelkEnableMemAccess(comm.get(), &slot, &remote), PELK_OK);
                    std::vector<uint8_t> bytes = expect;
                    PelkOneSideOpDesc d = Whole(bytes.data(), remote.addr, BYTES);
                    EXPECT_EQ(PelkBatchPut(comm.get(), peer, &d, 1, stream), PELK_OK);
                    std::fill(bytes.begin(), bytes.end(), 0);
                    EXPECT_EQ(PelkBatchGet(comm.get(), peer, &d, 1, stream), PELK_OK);
                    EXPECT_TRUE(bytes == expect) << "got bytes differ";
                }
                EXPECT_TRUE(pair.Barrier());
                if (rank != reader) {
                    EXPECT_EQ(PelkDeregisterMem(comm.get(), &mine), PELK_OK);  // orders the read
                    EXPECT_TRUE(target.Equals(expect)) << "put bytes differ";
                }
                EXPECT_TRUE(pair.Barrier());
                (void)orlaStreamDestroy(stream);
                return ::testing::Test::HasFailure() ? 3 : 0;
            },
            DEADLINE);
        EXPECT_TRUE(pelk_test::AllSucceeded(results)) << "reader " << reader;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, OneSidedExchangeFirst, ::testing::Values(IPC, RDMA), RoadName);

class OneSidedRegisteredAgain : public ::testing::TestWithParam<Road> {};

// The owner (rank 1) deregisters its range and registers it again, three times; after
// each exchange rank 0 enables the new descriptor and leaves every stale one enabled.
// Its puts and gets go through the newest one.
TEST_P(OneSidedRegisteredAgain, TheNewestDescriptorServesWhileStaleOnesStayEnabled) {
    const Road road = GetParam();
    constexpr uint64_t BYTES = 1 << 16;
    constexpr uint32_t ROUNDS = 3;
    pelk_test::PortBlock ports(8);
    const tagRankTable table = MakeRankTable(road.servers, ports.Base());
    Pair pair;
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) -> int {
            pair.Keep(rank);
            ConfigureRoad(road);
            Target target(BYTES, road.arena);
            Session s;
            if (!s.Open(table, static_cast<uint32_t>(rank), target.data(), BYTES)) {
                return 2;
            }
            const uint32_t peer = 1 - static_cast<uint32_t>(rank);
            std::vector<uint8_t> expect(BYTES);
            for (uint32_t round = 0; round < ROUNDS; ++round) {
                if (rank == 1) {
                    EXPECT_EQ(PelkDeregisterMem(s.comm.get(), &s.mine), PELK_OK);
                    EXPECT_EQ(PelkRegisterMem(s.comm.get(), peer, PELK_MEM_TYPE_HOST, target.data(),
                                              BYTES, &s.mine),
                              PELK_OK);
                }
                if (!s.Exchange(peer)) {
                    return 2;
                }
                Fill(expect, 20 + round);
                if (rank == 0) {
                    PelkMem remote{};
                    EXPECT_EQ(PelkEnableMemAccess(s.comm.get(), &s.theirs, &remote), PELK_OK);
                    std::vector<uint8_t> bytes = expect;
                    PelkOneSideOpDesc d = Whole(bytes.data(), remote.addr, BYTES);
                    EXPECT_EQ(PelkBatchPut(s.comm.get(), peer, &d, 1, s.stream), PELK_OK)
                        << "round " << round;
                    std::fill(bytes.begin(), bytes.end(), 0);
                    EXPECT_EQ(PelkBatchGet(s.comm.get(), peer, &d, 1, s.stream), PELK_OK)
                        << "round " << round;
                    EXPECT_TRUE(bytes == expect) << "round " << round;
                }
                EXPECT_TRUE(pair.Barrier());
            }
            if (rank == 1) {
                EXPECT_EQ(PelkDeregisterMem(s.comm.get(), &s.mine), PELK_OK);  // orders the read
                EXPECT_TRUE(target.Equals(expect)) << "put bytes differ";
            }
            EXPECT_TRUE(pair.Barrier());
            return ::testing::Test::HasFailure() ? 3 : 0;
        },
        DEADLINE);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, OneSidedRegisteredAgain, ::testing::Values(IPC, RDMA), RoadName);

class OneSidedOwnerGone : public ::testing::TestWithParam<Road> {};

// The owner (rank 1) ends its communicator but lives on with its memory; rank 0, whose
// access is still enabled, puts and gets: both fail, the owner's bytes and rank 0's
// buffer stay as they were.
TEST_P(OneSidedOwnerGone, PutAndGetAfterTheOwnersTeardownMoveNothing) {
    const Road road = GetParam();
    constexpr uint64_t BYTES = 1 << 16;
    pelk_test::PortBlock ports(8);
    const tagRankTable table = MakeRankTable(road.servers, ports.Base());
    Pair pair;
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) -> int {
            pair.Keep(rank);
            ConfigureRoad(road);
            Target target(BYTES, road.arena);
            target.Fill(31);
            std::vector<uint8_t> owned(BYTES);
            Fill(owned, 31);
            Session s;
            if (!s.Open(table, static_cast<uint32_t>(rank), target.data(), BYTES)) {
                return 2;
            }
            EXPECT_TRUE(pair.Barrier());  // both ends enabled
            if (rank == 1) {
                s.comm.reset();
                EXPECT_TRUE(pair.Barrier());  // rank 0 tries now
                EXPECT_TRUE(pair.Barrier());
                EXPECT_TRUE(target.Equals(owned)) << "a put after the teardown changed bytes";
                return ::testing::Test::HasFailure() ? 3 : 0;
            }
            EXPECT_TRUE(pair.Barrier());
            std::vector<uint8_t> bytes(BYTES);
            Fill(bytes, 32);
            const std::vector<uint8_t> mine = bytes;
            PelkOneSideOpDesc d = Whole(bytes.data(), s.remote.addr, BYTES);
            EXPECT_NE(PelkBatchPut(s.comm.get(), 1, &d, 1, s.stream), PELK_OK);
            EXPECT_NE(PelkBatchGet(s.comm.get(), 1, &d, 1, s.stream), PELK_OK);
            EXPECT_TRUE(bytes == mine) << "a get after the teardown changed bytes";
            EXPECT_TRUE(pair.Barrier());
            return ::testing::Test::HasFailure() ? 3 : 0;
        },
        DEADLINE);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, OneSidedOwnerGone, ::testing::Values(IPC, IPC_ARENA, RDMA),
                         RoadName);

}  // namespace
}  // namespace one_sided_lifecycle_test
