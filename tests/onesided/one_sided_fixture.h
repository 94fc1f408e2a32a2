// Shared pieces of the one-sided tests: a rank table of simulated servers, a started
// device communicator of one rank with the factory installed, registered buffers.
#ifndef PELK_TESTS_ONESIDED_ONE_SIDED_FIXTURE_H
#define PELK_TESTS_ONESIDED_ONE_SIDED_FIXTURE_H

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/pelk_rank_table.h"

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

}  // namespace onesided_test

#endif
