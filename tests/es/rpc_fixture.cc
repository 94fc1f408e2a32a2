/*
 * Fills in test layouts for a communicator from JobRank entries: server ids, rank records,
 * role-table nodes, and a whole layout written into an implementation object. DescribeRank reads
 * the object's current layout, overwrites its rank fields, rebuilds the rank list and port table
 * in the order of `ranks`, then sets the layout back.
 */
#include "rpc_fixture.h"

#include "harness/multi_rank.h"

namespace rpc_test {

std::string ServerIdOf(int server) {
    return "s" + std::to_string(server);
}

pelk::TagRankInfo RankRecord(const JobRank &r) {
    pelk::TagRankInfo info;
    info.userRank = r.rank;
    info.worldRank = r.rank;
    info.devicePhyId = r.devicePhyId;
    info.hostIp = pelk::PelkIpAddress(pelk_test::ServerAddress(r.server));
    // The host address also serves as the rank's only NIC address.
    info.nicIp.push_back(info.hostIp);
    info.serverId = ServerIdOf(r.server);
    return info;
}

void DescribeRank(pelk::PelkImplBase &impl, const std::vector<JobRank> &ranks, uint32_t me,
                  const std::string &identifier) {
    // Starting from the current layout keeps every field not set below.
    pelk::PelkImplLayout l = impl.GetLayout();
    // `ranks` is indexed by position, so `me` must be below ranks.size().
    const JobRank &own = ranks[me];
    l.userRank = me;
    l.realUserRank = me;
    l.rankSize = static_cast<uint32_t>(ranks.size());
    l.serverId = ServerIdOf(own.server);
    l.hostIp = pelk::PelkIpAddress(pelk_test::ServerAddress(own.server));
    l.devIpAddr = {l.hostIp};
    // Both device ids are -1 because the rank is a host rank (isHostRank).
    l.deviceLogicId = -1;
    l.devicePhyId = -1;
    l.isHostRank = true;
    // Both lists are cleared so that a second call rebuilds them instead of appending.
    l.rankInfoList.clear();
    l.ranksPort.clear();
    for (const JobRank &r : ranks) {
        l.rankInfoList.push_back(RankRecord(r));
        l.ranksPort.push_back(r.port);
    }
    l.identifier = identifier;
    impl.SetLayout(l);
}

pelk::RoleTableNodeInfoTag RoleNode(uint32_t id, const JobRank &r) {
    pelk::RoleTableNodeInfoTag n;
    n.id = id;
    n.ip = pelk::PelkIpAddress(pelk_test::ServerAddress(r.server));
    n.port = r.port;
    return n;
}

}  // namespace rpc_test
