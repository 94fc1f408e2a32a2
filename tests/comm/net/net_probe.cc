/*
 * Test helpers: an inserting lookup into a NetProbe's per-tag link table, and builders that fill a
 * rank record and a role-table node from plain values.
 */
#include "net_probe.h"

namespace comm_net_test {

// operator[] inserts a default entry at both levels if absent; an existing entry is left
// unchanged.
void NetProbe::AddEmptyLinkEntry(int32_t tag, uint32_t peer) {
    (void)transportHeterogMap_[tag][peer];
}

pelk::TagRankInfo Rank(uint32_t userRank, int32_t devicePhyId, const std::string &hostIp,
                       const std::string &nicIp, const std::string &serverId) {
    pelk::TagRankInfo r;
    r.userRank = userRank;
    // worldRank simply mirrors userRank, and the rank gets exactly one NIC address.
    r.worldRank = userRank;
    r.devicePhyId = devicePhyId;
    r.hostIp = pelk::PelkIpAddress(hostIp);
    r.nicIp.push_back(pelk::PelkIpAddress(nicIp));
    r.serverId = serverId;
    return r;
}

pelk::RoleTableNodeInfoTag Node(uint32_t rankId, const std::string &serverId, const std::string &ip,
                                uint32_t port, uint32_t peerPort, int32_t devicePhyId) {
    pelk::RoleTableNodeInfoTag n;
    n.rankId = rankId;
    n.serverId = serverId;
    n.ip = pelk::PelkIpAddress(ip);
    n.hostIp = pelk::PelkIpAddress(ip);
    n.port = port;
    n.peerPort = peerPort;
    n.devicePhyId = devicePhyId;
    return n;
}

}  // namespace comm_net_test
