// The fixtures of the staging and gather tests: the ranks of one communicator as threads
// over the in-process fabric, and a receive buffer followed by guard bytes.
#ifndef PELK_TESTS_PLATFORM_COLL_COLL_RANKS_H
#define PELK_TESTS_PLATFORM_COLL_COLL_RANKS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "coll/coll_comm.h"
#include "harness/multi_rank.h"
#include "mem_fabric.h"

namespace coll_test {

constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

struct Ranks {
    std::shared_ptr<alg_test::MemFabric> fabric = std::make_shared<alg_test::MemFabric>();
    std::vector<std::shared_ptr<pelk::coll::PeerHub>> hubs;
    std::vector<std::unique_ptr<pelk::coll::CollComm>> comms;

    Ranks(uint32_t n, const std::vector<uint32_t> &serverOf, int64_t timeoutMs,
          const pelk::coll::CollTuning &tuning) {
        for (uint32_t r = 0; r < n; ++r) {
            hubs.push_back(
                std::make_shared<pelk::coll::PeerHub>(fabric->Factory(alg_test::RankKey(r))));
            pelk::coll::CommSpec spec = alg_test::MakeSpec(r, n, serverOf, timeoutMs);
            spec.tuning = tuning;
            comms.push_back(std::make_unique<pelk::coll::CollComm>(spec, hubs[r]));
        }
    }
    void Run(const std::function<void(uint32_t rank, pelk::coll::CollComm &comm)> &fn) {
        pelk_test::RunRanksAsThreads(static_cast<int>(comms.size()), [&](int r) {
            fn(static_cast<uint32_t>(r), *comms[static_cast<size_t>(r)]);
        });
    }
};

// A receive buffer of `bytes` followed by guard bytes that nothing may write.
struct Guarded {
    std::vector<uint8_t> mem;
    explicit Guarded(uint64_t bytes) : mem(bytes + GUARD, 0xEE) {
        std::fill(mem.end() - GUARD, mem.end(), GUARD_BYTE);
    }
    uint8_t *Data() { return mem.data(); }
    bool GuardIntact() const {
        return std::all_of(mem.end() - GUARD, mem.end(), [](uint8_t b) { return b == GUARD_BYTE; });
    }
};

}  // namespace coll_test

#endif
