// The device communicator's data operations between processes: a device world of four
// processes on one simulated server (shared memory) and on two (2 + 2, TCP across).
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "dev_reference.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_api.h"

namespace dev_data_multiproc_test {
namespace {

using namespace pelk;

// Exit codes: which step of a rank failed.
enum Step : int {
    STEP_INIT = 10,
    STEP_REDUCTION = 11,
    STEP_ROOTED = 12,
    STEP_GATHER = 13,
    STEP_ALLTOALL = 14,
    STEP_P2P = 15,
    STEP_STREAM = 16,
};

int InitDeviceWorld(const std::string &table, int rank, int perServer) {
    setenv("PELK_CONNECT_TIMEOUT", "20", 1);
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(rank % perServer);
    if (RimoInit(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE) != PELK_OK ||
        RimoGetCtxKivInfo().pComm == nullptr) {
        return STEP_INIT;
    }
    return 0;
}

const PelkDataType TYPES[] = {PELK_DATA_TYPE_INT8,     PELK_DATA_TYPE_INT32,
                              PELK_DATA_TYPE_INT64,    PELK_DATA_TYPE_FLOAT16,
                              PELK_DATA_TYPE_BFLOAT16, PELK_DATA_TYPE_FLOAT32};
const PelkReduceOp OPS[] = {PELK_REDUCE_OP_SUM, PELK_REDUCE_OP_PROD, PELK_REDUCE_OP_MAX,
                            PELK_REDUCE_OP_MIN};
// Under a sanitizer the largest count is one above the one-round size instead.
const uint64_t COUNTS[] = {1, 4097, dev_ref::SANITIZED ? 70001 : (1 << 20) + 3};

// Every operation of the communicator over the types, counts and reductions, checked
// against the reference on every rank.
int DataMatrix(pelkComm &comm, uint32_t me, uint32_t n) {
    uint32_t seed = 0;
    size_t typeIndex = 0;
    for (PelkDataType t : TYPES) {
        if (dev_ref::SANITIZED && !dev_ref::SanitizedType(t)) {
            continue;
        }
        const uint64_t es = PelkDataTypeSize(t);
        // The large count reduces with one operation per type, a different one for each
        // type in turn: the rounds are the same for every operation, which the smaller
        // counts cover for every type.
        const PelkReduceOp largeOp = OPS[typeIndex++ % (sizeof(OPS) / sizeof(OPS[0]))];
        for (uint64_t count : COUNTS) {
            for (PelkReduceOp op : OPS) {
                ++seed;
                if (count > 4097 && op != largeOp) {
                    continue;
                }
                const auto in = dev_ref::Input(t, me, count, seed);
                std::vector<char> out(in.size());
                const uint32_t root = seed % n;
                std::vector<char> red(in.size());
                if (comm.AllReduce("ar", const_cast<char *>(in.data()), out.data(), count, t, op,
                                   nullptr) != PELK_OK ||
                    out != dev_ref::Reduced(t, op, n, 0, count, seed) ||
                    comm.Reduce("rd", const_cast<char *>(in.data()), red.data(), count, t, op, root,
                                nullptr) != PELK_OK ||
                    (me == root && red != out)) {
                    return STEP_REDUCTION;
                }
                if (count > 4097) {
                    continue;  // one large reduce-scatter per type is enough below
                }
                const auto all = dev_ref::Input(t, me, count * n, seed);
                std::vector<char> rs(count * es);
                if (comm.ReduceScatter("rs", const_cast<char *>(all.data()), rs.data(), count, t,
                                       op, nullptr) != PELK_OK ||
                    rs != dev_ref::Reduced(t, op, n, count * me, count, seed)) {
                    return STEP_REDUCTION;
                }
            }
            ++seed;
            const uint32_t root = seed % n;
            auto buf = me == root ? dev_ref::Input(t, root, count, seed)
                                  : std::vector<char>(count * es, 0);
            if (comm.Broadcast("bc", buf.data(), count, t, root, nullptr) != PELK_OK ||
                buf != dev_ref::Input(t, root, count, seed)) {
                return STEP_ROOTED;
            }
            const auto in = dev_ref::Input(t, me, count, seed);
            std::vector<char> ag(count * es * n), g(count * es * n);
            if (comm.AllGather("ag", const_cast<char *>(in.data()), ag.data(), count, t, nullptr,
                               nullptr) != PELK_OK ||
                comm.Gather("ga", const_cast<char *>(in.data()), g.data(), root, count, t,
                            nullptr) != PELK_OK) {
                return STEP_GATHER;
            }
            const auto src = dev_ref::Input(t, me, count * n, seed);
            std::vector<char> a2a(count * es * n);
            if (comm.AlltoAll(src.data(), count, t, a2a.data(), count, t, nullptr, "aa") !=
                PELK_OK) {
                return STEP_ALLTOALL;
            }
            for (uint32_t r = 0; r < n; ++r) {
                const auto block = dev_ref::Input(t, r, count, seed);
                // Rank r's block for me: elements [me * count, (me + 1) * count).
                const auto theirs = dev_ref::InputSlice(t, r, me * count, count, seed);
                if (std::memcmp(ag.data() + r * count * es, block.data(), block.size()) != 0 ||
                    (me == root &&
                     std::memcmp(g.data() + r * count * es, block.data(), block.size()) != 0)) {
                    return STEP_GATHER;
                }
                if (std::memcmp(a2a.data() + r * count * es, theirs.data(), count * es) != 0) {
                    return STEP_ALLTOALL;
                }
            }
        }
    }
    // One 64 MiB float32 sum (8 MiB under a sanitizer).
    const uint64_t big = (dev_ref::SANITIZED ? 8ULL << 20 : 64ULL << 20) / 4;
    const auto in = dev_ref::Input(PELK_DATA_TYPE_FLOAT32, me, big, 77);
    std::vector<char> out(in.size());
    if (comm.AllReduce("big", const_cast<char *>(in.data()), out.data(), big,
                       PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM, nullptr) != PELK_OK ||
        out != dev_ref::Reduced(PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM, n, 0, big, 77)) {
        return STEP_REDUCTION;
    }
    // Send and receive between rank pairs (0, 1) and (2, 3), in both orders.
    const uint32_t peer = me ^ 1U;
    for (int step = 0; step < 2; ++step) {
        const auto mine = dev_ref::Input(PELK_DATA_TYPE_INT32, me, 300001, 5 + step);
        std::vector<char> got(mine.size());
        const bool sending = (step == 0) == (me % 2 == 0);
        const PelkResult ret =
            sending ? comm.send("p2p", const_cast<char *>(mine.data()), 300001,
                                PELK_DATA_TYPE_INT32, peer, nullptr)
                    : comm.receive("p2p", got.data(), 300001, PELK_DATA_TYPE_INT32, peer, nullptr);
        if (ret != PELK_OK ||
            (!sending && got != dev_ref::Input(PELK_DATA_TYPE_INT32, peer, 300001, 5 + step))) {
            return STEP_P2P;
        }
    }
    return 0;
}

void RunMatrix(int servers, int perServer) {
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(servers, perServer, false, ports.Port(1));
    const int n = servers * perServer;
    auto results = pelk_test::RunRanksAsProcesses(
        n,
        [&](int rank) {
            // The matrix makes and drops buffers of megabytes by the hundred: kept in the
            // heap (up to the largest threshold the allocator takes) instead of mapped
            // afresh each time, they cost no page faults.
            mallopt(M_MMAP_THRESHOLD, 32 << 20);
            mallopt(M_TRIM_THRESHOLD, 512 << 20);
            const int init = InitDeviceWorld(table, rank, perServer);
            if (init != 0) {
                return init;
            }
            const int ret = DataMatrix(*RimoGetCtxKivInfo().pComm, static_cast<uint32_t>(rank),
                                       static_cast<uint32_t>(n));
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(DeviceDataAcrossProcesses, FourRanksOneServer) {
    RunMatrix(1, 4);
}

TEST(DeviceDataAcrossProcesses, TwoPlusTwoRanksOnTwoServers) {
    RunMatrix(2, 2);
}

}  // namespace
}  // namespace dev_data_multiproc_test
