// Shared pieces of the one-sided tests: a rank table of simulated servers, a started
// device communicator of one rank with the factory installed, reserved ranges, pipes
// between two rank processes, the roads and a registered-and-exchanged session.
#ifndef PELK_TESTS_ONESIDED_ONE_SIDED_FIXTURE_H
#define PELK_TESTS_ONESIDED_ONE_SIDED_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/one_sided_service.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "onesided/pelk_one_sided_service.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/pelk_rank_table.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/runtime_control.h"

namespace onesided_test {

// Rank r lives on server serverOf[r] (address 127.0.0.(server + 2)) with device phyId r
// and device port base + r.
inline pelk::tagRankTable MakeRankTable(const std::vector<uint32_t> &serverOf, uint16_t portBase) {
    pelk::tagRankTable t;
    t.rankNum = static_cast<uint32_t>(serverOf.size());
    t.deviceNum = t.rankNum;
    uint32_t servers = 0;
    for (uint32_t r = 0; r < serverOf.size(); ++r) {
        pelk::tagRankInfo info;
        info.rankId = r;
        info.serverIdx = serverOf[r];
        info.serverId = "server" + std::to_string(serverOf[r]);
        info.superDeviceId = 100 + r;
        info.superPodId = "pod0";
        info.hostIp = pelk::PelkIpAddress(pelk_test::ServerAddress(static_cast<int>(serverOf[r])));
        info.deviceInfo.devicePhyId = static_cast<int32_t>(r);
        info.deviceInfo.deviceIp.push_back(info.hostIp);
        info.deviceInfo.port = static_cast<uint32_t>(portBase) + r;
        t.rankList.push_back(info);
        servers = std::max(servers, serverOf[r] + 1);
    }
    t.serverNum = servers;
    return t;
}

// A started world communicator of `rank` with the one-sided factory installed.
inline std::unique_ptr<pelk::pelkComm> MakeComm(const pelk::tagRankTable &table, uint32_t rank,
                                                const std::string &identifier = "onesided_world") {
    (void)PelkOneSidedServiceCallbackInstall(PelkBuildOneSidedService);
    auto comm = std::make_unique<pelk::pelkComm>(0, 0, identifier);
    TagPELKCollectiveParams params;
    params.rank = rank;
    params.realUserRank = rank;
    params.totalRanks = table.rankNum;
    params.logicDevId = static_cast<int32_t>(rank);
    params.deviceType = static_cast<DevType>(1);
    if (comm->init(params, table) != PELK_OK) {
        return nullptr;
    }
    return comm;
}

// An address range reserved without memory behind it (for registrations that must not
// touch their memory).
class Reserved {
public:
    explicit Reserved(uint64_t size) : size_(size) {
        addr_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Reserved() {
        if (addr_ != MAP_FAILED) {
            munmap(addr_, size_);
        }
    }
    Reserved(const Reserved &) = delete;
    Reserved &operator=(const Reserved &) = delete;
    void *Addr() const { return addr_ == MAP_FAILED ? nullptr : addr_; }

private:
    void *addr_;
    uint64_t size_;
};

// Pipes between two processes, made before the fork: a barrier and a word channel.
class Pair {
public:
    Pair() {
        EXPECT_EQ(pipe(to1_), 0);
        EXPECT_EQ(pipe(to0_), 0);
    }
    ~Pair() {
        for (int fd : {to1_[0], to1_[1], to0_[0], to0_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // In the child of `rank`: keep only its ends, so a dead peer shows as end of file.
    void Keep(int rank) {
        int &a = rank == 0 ? to1_[0] : to0_[0];
        int &b = rank == 0 ? to0_[1] : to1_[1];
        close(a);
        close(b);
        a = b = -1;
        rank_ = rank;
    }
    bool Send(uint64_t word) {
        const int fd = rank_ == 0 ? to1_[1] : to0_[1];
        return write(fd, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word));
    }
    // False at end of file (the peer died) or after 60 s.
    bool Recv(uint64_t &word) {
        const int fd = rank_ == 0 ? to0_[0] : to1_[0];
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) {
            return false;
        }
        return read(fd, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word));
    }
    bool Barrier() {
        uint64_t w = 0;
        return Send(1) && Recv(w);
    }

private:
    int to1_[2] = {-1, -1};
    int to0_[2] = {-1, -1};
    int rank_ = 0;
};

// Pseudo-random bytes from `seed`.
inline void Fill(std::vector<uint8_t> &buf, uint32_t seed) {
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const uint64_t v = gen();
        memcpy(&buf[i], &v, 8);
    }
    for (size_t i = buf.size() & ~size_t(7); i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(gen());
    }
}

// Memory the peer reaches: from the device-memory arena or the heap.
class Target {
public:
    Target(uint64_t size, bool arena) : size_(size) {
        if (arena && orlaMalloc(&arena_, size, 0) == PELK_OK) {
            data_ = static_cast<uint8_t *>(arena_);
        } else {
            heap_.assign(size, 0);
            data_ = heap_.data();
        }
    }
    ~Target() { (void)orlaFree(arena_); }
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    uint8_t *data() { return data_; }
    bool Equals(const std::vector<uint8_t> &v) const {
        return v.size() == size_ && memcmp(v.data(), data_, size_) == 0;
    }
    void Fill(uint32_t seed) {
        std::vector<uint8_t> v(size_);
        onesided_test::Fill(v, seed);
        memcpy(data_, v.data(), size_);
    }

private:
    uint64_t size_;
    void *arena_ = nullptr;
    std::vector<uint8_t> heap_;
    uint8_t *data_ = nullptr;
};

// Generous: under a loaded machine a rank may reach the rendezvous seconds after its peer.
constexpr int LINK_TIME_OUT_S = 10;

struct Road {
    const char *name;
    std::vector<uint32_t> servers;
    int devType;
    uint32_t intraRoce;
    bool arena;  // the owner's memory comes from its device-memory arena (orlaMalloc)
};

// Test names and failures show the road by its name.
inline void PrintTo(const Road &road, std::ostream *os) {
    *os << road.name;
}

inline void ConfigureRoad(const Road &road) {
    runtime_testing::SetAllDeviceTypes(road.devType);
    core_testing::SetIntraRoceSwitch(road.intraRoce);
    core_testing::SetLinkTimeOut(LINK_TIME_OUT_S);
}

// Registers `target` for the peer, swaps descriptors and enables the peer's one.
struct Session {
    std::unique_ptr<pelk::pelkComm> comm;
    PelkMemDesc mine{};
    PelkMemDesc theirs{};
    PelkMem remote{};
    void *stream = nullptr;

    bool Open(const pelk::tagRankTable &table, uint32_t rank, uint8_t *target, uint64_t size) {
        comm = MakeComm(table, rank);
        if (comm == nullptr || orlaStreamCreate(&stream, 0) != PELK_OK) {
            return false;
        }
        EXPECT_EQ(PelkRegisterMem(comm.get(), 1 - rank, PELK_MEM_TYPE_HOST, target, size, &mine),
                  PELK_OK);
        if (!Exchange(1 - rank)) {
            return false;
        }
        EXPECT_EQ(PelkEnableMemAccess(comm.get(), &theirs, &remote), PELK_OK);
        EXPECT_EQ(remote.size, size);
        return !::testing::Test::HasFailure();
    }
    // Sends `mine` and takes the peer's one descriptor into `theirs`.
    bool Exchange(uint32_t peer) {
        PelkMemDescs local{&mine, 1};
        PelkMemDesc slots[2] = {};
        PelkMemDescs got{slots, 2};
        uint32_t n = 0;
        EXPECT_EQ(PelkExchangeMemDesc(comm.get(), peer, &local, LINK_TIME_OUT_S, &got, &n),
                  PELK_OK);
        EXPECT_EQ(n, 1U);
        theirs = slots[0];
        EXPECT_EQ(theirs.localRankId, peer);
        return !::testing::Test::HasFailure();
    }
    size_t Connections() {
        pelk::IPelkOneSidedService *service = nullptr;
        EXPECT_EQ(comm->GetOneSidedService(service), PELK_OK);
        return service == nullptr
                   ? 0
                   : static_cast<pelk::PelkOneSidedService *>(service)->ConnectionCount();
    }
    ~Session() {
        if (stream != nullptr) {
            (void)orlaStreamDestroy(stream);
        }
    }
};

}  // namespace onesided_test

#endif
