// The algorithm context over the platform's links, one process per rank.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alg/pelk_alg.h"
#include "harness/multi_rank.h"
#include "infra/ccl_buffer_manager.h"

namespace pelk {
namespace alg_fabric_test {
namespace {

using Clock = std::chrono::steady_clock;

// Rank r of n sits on simulated server r % servers with its own port of the block.
struct Layout {
    // The layout only points at the ports and does not own them. With n = 4 and servers = 2, ranks
    // 0 and 2 sit on server 0, and ranks 1 and 3 on server 1.
    uint32_t n;
    uint32_t servers;
    const pelk_test::PortBlock *ports;
    uint32_t ServerOf(uint32_t r) const { return r % servers; }
};

// Every rank builds the same full rank list and differs only in userRank. Rank r listens on the
// block's port r + 1, at the address of its server.
PelkTopoAttr MakeTopo(const Layout &l, uint32_t me) {
    PelkTopoAttr topo;
    topo.userRank = me;
    topo.realUserRank = me;
    topo.userRankSize = l.n;
    topo.serverNum = l.servers;
    for (uint32_t r = 0; r < l.n; ++r) {
        TagRankInfo info;
        info.userRank = r;
        info.worldRank = r;
        info.hostIp = PelkIpAddress(pelk_test::ServerAddress(static_cast<int>(l.ServerOf(r))));
        info.hostPort = l.ports->Port(static_cast<int>(r) + 1);
        info.serverIdx = l.ServerOf(r);
        topo.rankInfoList.push_back(info);
    }
    return topo;
}

// ccl is declared before alg because alg's initializer takes it. Moving alg up would hand it an
// object that is not yet constructed.
struct Rank {
    CCLBufferManager ccl;
    NetDevCtxMap netDevCtx;
    PelkAlg alg{ccl, nullptr, nullptr};
    Stream stream;
    TagAlgType star;

    PelkResult Init(const Layout &l, uint32_t me) {
        // The same level values serve every Link of this rank, so they are set before any
        // CreateComm.
        star.algoLevel0 = 10;
        star.algoLevel1 = 4;
        return alg.Init(nullptr, 0, nullptr, nullptr, netDevCtx, nullptr, PelkAlgoAttrDef(),
                        MakeTopo(l, me), false);
    }
    PelkResult Link(const std::string &tag) {
        DeviceMem none;
        return alg.CreateComm(tag, none, none, star, 0);
    }
    // Every rank reaches this point before any goes on (or leaves the process).
    PelkResult Barrier() {
        uint8_t b = 1;
        return alg.Broadcast("barrier", &b, 1, PELK_DATA_TYPE_UINT8, 0, stream);
    }
};

// The i * 7 term repeats every 256 bytes, so the i >> 12 term shifts later stretches. For example,
// Pattern(0, 256) equals Pattern(0, 0), which is 0, but Pattern(0, 4096) is 1, so a block
// misplaced by 4096 bytes is caught.
uint8_t Pattern(uint32_t rank, uint64_t i) {
    return static_cast<uint8_t>((i * 7 + rank * 13 + (i >> 12)) & 0xff);
}

// The count includes "." and ".." and the directory's own descriptor, so it is only meaningful
// when compared with another call.
int OpenDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// Bytes the allocator has handed out and not taken back.  The sanitizers keep freed
// memory aside for a while, so their builds do not measure it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HEAP_MEASURABLE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool HEAP_MEASURABLE = false;
#else
constexpr bool HEAP_MEASURABLE = true;
#endif
#else
constexpr bool HEAP_MEASURABLE = true;
#endif

size_t HeapInUse() {
    // glibc's mallinfo2; uordblks is the number of bytes in allocated chunks.
    return mallinfo2().uordblks;
}

TEST(AlgFabric, CollectivesAndSendReceiveAcrossTwoServers) {
    pelk_test::PortBlock ports;
    const Layout l{4, 2, &ports};
    // 1048579 bytes, which is not a multiple of 4, so the odd tail is checked. The uint32 send
    // below uses count / 4 = 262144 elements.
    const uint64_t count = (1 << 20) + 3;
    auto results = pelk_test::RunRanksAsProcesses(4, [&](int rank) {
        const uint32_t me = static_cast<uint32_t>(rank);
        Rank r;
        if (r.Init(l, me) != PELK_OK || r.Link("barrier") != PELK_OK || r.Link("b") != PELK_OK ||
            r.Link("g") != PELK_OK) {
            return 2;
        }
        // Each rank takes a turn as root. Non-root buffers start at zero, so any byte left
        // unfilled shows up as a mismatch.
        for (uint32_t root = 0; root < l.n; ++root) {
            std::vector<uint8_t> buf(count);
            for (uint64_t i = 0; i < count; ++i) {
                buf[i] = me == root ? Pattern(root, i) : 0;
            }
            EXPECT_EQ(r.alg.Broadcast("b", buf.data(), count, PELK_DATA_TYPE_INT8, root, r.stream),
                      PELK_OK);
            for (uint64_t i = 0; i < count; ++i) {
                if (buf[i] != Pattern(root, i)) {
                    ADD_FAILURE() << "broadcast from " << root << " differs at " << i;
                    break;
                }
            }
            std::vector<uint8_t> in(count);
            for (uint64_t i = 0; i < count; ++i) {
                in[i] = Pattern(me + 10, i);
            }
            // Only the root holds count * n bytes; the other ranks pass the data of an empty
            // vector.
            std::vector<uint8_t> out(me == root ? count * l.n : 0);
            EXPECT_EQ(r.alg.Gather("g", in.data(), out.data(), root, count, PELK_DATA_TYPE_INT8,
                                   r.stream),
                      PELK_OK);
            for (uint32_t from = 0; me == root && from < l.n; ++from) {
                for (uint64_t i = 0; i < count; ++i) {
                    if (out[from * count + i] != Pattern(from + 10, i)) {
                        ADD_FAILURE() << "gather block " << from << " differs at " << i;
                        break;
                    }
                }
            }
        }
        // A ring of sends: rank i to rank i + 1, prepared without blocking.
        const uint32_t next = (me + 1) % l.n;
        // For n = 4 and me = 3, next is 0 and prev is 2, giving out "p_3_0" and in "p_2_3". A
        // sender's out tag is always its receiver's in tag.
        const uint32_t prev = (me + l.n - 1) % l.n;
        const std::string out = "p_" + std::to_string(me) + "_" + std::to_string(next);
        const std::string in = "p_" + std::to_string(prev) + "_" + std::to_string(me);
        DeviceMem none;
        uint32_t sOut = 9;
        uint32_t sIn = 9;
        EXPECT_EQ(r.alg.CreateP2PCommAsync(out, none, next, sOut), PELK_OK);
        EXPECT_EQ(r.alg.CreateP2PCommAsync(in, none, prev, sIn), PELK_OK);
        const auto end = Clock::now() + std::chrono::seconds(20);
        // Polls every millisecond until both statuses read 0, or until 20 seconds have passed; the
        // checks below then report a link that never came up.
        while ((sOut != 0 || sIn != 0) && Clock::now() < end) {
            EXPECT_EQ(r.alg.CreateP2PCommQuerry(out, sOut), PELK_OK);
            EXPECT_EQ(r.alg.CreateP2PCommQuerry(in, sIn), PELK_OK);
            usleep(1000);
        }
        EXPECT_EQ(sOut, 0u);
        EXPECT_EQ(sIn, 0u);
        // A large send returns once its receiver took it: even ranks send first, odd ranks
        // receive first.
        std::vector<uint32_t> sendBuf(count / 4, me * 1000 + 1);
        std::vector<uint32_t> recvBuf(count / 4, 0);
        for (int step = 0; step < 2; ++step) {
            // At step 0, even ranks send and odd ranks receive, and at step 1 the roles swap. In a
            // ring of four, every send therefore meets a waiting receive, so a blocking Send
            // cannot deadlock.
            if ((step == 0) == (me % 2 == 0)) {
                EXPECT_EQ(r.alg.Send(out, sendBuf.data(), sendBuf.size(), PELK_DATA_TYPE_UINT32,
                                     next, r.stream),
                          PELK_OK);
            } else {
                EXPECT_EQ(r.alg.Receive(in, recvBuf.data(), recvBuf.size(), PELK_DATA_TYPE_UINT32,
                                        prev, r.stream),
                          PELK_OK);
            }
        }
        // The last element tells whether the whole buffer arrived from prev. For me = 0 it must be
        // 3001.
        EXPECT_EQ(recvBuf.back(), prev * 1000 + 1);
        // Keeps each process alive until every rank has finished its sends, so no peer loses its
        // link early.
        EXPECT_EQ(r.Barrier(), PELK_OK);
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(AlgFabric, KilledRankEndsTheOthersWithAnErrorWithinTheLinkTimeOut) {
    pelk_test::PortBlock ports;
    const Layout l{4, 2, &ports};
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            // Set in each child before Init, so the link time-out is 5 seconds, which matches the
            // bound on took below.
            setenv("PELK_CONNECT_TIMEOUT", "5", 1);
            const uint32_t me = static_cast<uint32_t>(rank);
            Rank r;
            if (r.Init(l, me) != PELK_OK || r.Link("barrier") != PELK_OK ||
                r.Link("b") != PELK_OK || r.Barrier() != PELK_OK) {
                return 2;
            }
            // 64 MiB keeps the broadcast running when rank 2 dies 20 ms later.
            std::vector<uint8_t> buf(64 << 20, 1);
            if (me == 2) {
                usleep(20000);  // the others are in the broadcast
                raise(SIGKILL);
            }
            const auto start = Clock::now();
            const PelkResult ret =
                r.alg.Broadcast("b", buf.data(), buf.size(), PELK_DATA_TYPE_INT8, 0, r.stream);
            const auto took = Clock::now() - start;
            // The root may have handed every byte to its links before rank 2 died.
            if (me != 0) {
                EXPECT_NE(ret, PELK_OK) << "rank " << me;
            }
            EXPECT_LT(took, std::chrono::seconds(5)) << "rank " << me;
            return 0;
        },
        std::chrono::seconds(30));
    // Rank 2 must have died by SIGKILL; the others must exit with 0, which shows their checks
    // passed.
    for (const auto &res : results) {
        if (res.rank == 2) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exitCode, 0) << "rank " << res.rank << " signal " << res.signal;
        }
    }
}

TEST(AlgFabric, PreparingEveryStepKeepsMemoryAndDescriptorsFlat) {
    pelk_test::PortBlock ports;
    // Three ranks on two servers, so links both within a server and across servers are renewed at
    // every step.
    const Layout l{3, 2, &ports};
    auto results = pelk_test::RunRanksAsProcesses(3, [&](int rank) {
        const uint32_t me = static_cast<uint32_t>(rank);
        Rank r;
        if (r.Init(l, me) != PELK_OK || r.Link("barrier") != PELK_OK) {
            return 2;
        }
        std::string last;
        int fds = 0;
        size_t heap = 0;
        const int steps = 1000;
        // Each step links a new tag before it clears the previous one, so besides "barrier" at
        // most two step tags exist at a time.
        for (int step = 0; step < steps; ++step) {
            const std::string tag = "step_" + std::to_string(step);
            if (r.Link(tag) != PELK_OK) {
                return 3;
            }
            if (!last.empty()) {
                EXPECT_EQ(r.alg.ClearOpResource(last), PELK_OK);
            }
            // Only rank 0 starts with the step number; a broadcast that delivers the wrong value
            // ends the rank with code 4.
            uint64_t v = me == 0 ? static_cast<uint64_t>(step) : 0;
            if (r.alg.Broadcast(tag, &v, 1, PELK_DATA_TYPE_UINT64, 0, r.stream) != PELK_OK ||
                v != static_cast<uint64_t>(step)) {
                return 4;
            }
            last = tag;
            // The baseline is taken at step 100, so growth during warm-up is excluded and only the
            // last 900 steps count.
            if (step == steps / 10) {
                fds = OpenDescriptors();
                heap = HeapInUse();
            }
        }
        // The descriptor count must match exactly; any socket or file kept per step would raise
        // it.
        EXPECT_EQ(OpenDescriptors(), fds);
        if (HEAP_MEASURABLE) {
            // Containers settle within a few KiB; anything kept per step (a tag's binding
            // alone is over 100 bytes) would show as more than 64 KiB after 900 steps.
            EXPECT_LT(HeapInUse(), heap + 65536) << "heap grew from " << heap;
        }
        EXPECT_EQ(r.Barrier(), PELK_OK);
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace alg_fabric_test
}  // namespace pelk
