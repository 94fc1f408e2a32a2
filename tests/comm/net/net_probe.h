// An implementation object for the tests of the network half.
#ifndef PELK_TESTS_COMM_NET_NET_PROBE_H
#define PELK_TESTS_COMM_NET_NET_PROBE_H

#include <string>
#include <vector>

#include "impl_edit.h"

namespace comm_net_test {

class NetProbe : public pelk_test::EditableImpl {
public:
    // An empty entry for a peer in the link table of a tag, as a lookup that inserts
    // leaves it.
    void AddEmptyLinkEntry(int32_t tag, uint32_t peer);
};

// A rank record of a communicator.
pelk::TagRankInfo Rank(uint32_t userRank, int32_t devicePhyId, const std::string &hostIp,
                       const std::string &nicIp, const std::string &serverId);

// A role-table node.
pelk::RoleTableNodeInfoTag Node(uint32_t rankId, const std::string &serverId, const std::string &ip,
                                uint32_t port, uint32_t peerPort, int32_t devicePhyId = -1);

}  // namespace comm_net_test

#endif
