// Builds rank-table texts in the core library's JSON format for tests.
#ifndef PELK_TESTS_RANK_TABLE_BUILDER_H
#define PELK_TESTS_RANK_TABLE_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

struct RankLayout {
    uint32_t rankId = 0;
    int32_t deviceId = -1;  // -1: a host rank (no "device_id" key)
    std::vector<std::string> deviceIps;
    int64_t devicePort = -1;  // < 0: no "device_port" key
    std::string hostIp;       // empty: the server's
    int64_t hostPort = -1;    // < 0: no "host_port" key
};

struct ServerLayout {
    std::string serverId;
    std::string hostIp;  // empty: no "host_ip" key
    std::vector<RankLayout> ranks;
    std::string superPodId;  // empty: in no super pod
};

struct RankTableLayout {
    std::vector<ServerLayout> servers;
    int deployMode = -1;  // < 0: no "deploy_mode" key
    bool withServerCount = true;
};

std::string BuildRankTable(const RankTableLayout &layout);

// A job of host ranks: `ranksPerServer` ranks on each of `servers` simulated servers
// (host address 127.0.0.(i + 2)), rank ids in server order, device port of rank r
// `basePort + r` when basePort is not 0.
RankTableLayout HostRanks(int servers, int ranksPerServer, uint16_t basePort);

// A heterogeneous job: on every server `devices` device ranks (ids 0.., device address
// 10.<server>.0.<id + 1>) followed by one host rank, whose NIC address is its host's.
RankTableLayout MixedRanks(int servers, int devices, uint16_t basePort);

}  // namespace pelk_test

#endif
