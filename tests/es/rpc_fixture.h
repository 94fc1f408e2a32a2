// An RPC implementation object for the tests of the embedding-service start-up, links and
// messaging: the tests describe the communicator's layout (ranks, servers, ports) in
// place of a rank-table start-up and then run the client/server start-up on it.
#ifndef PELK_TESTS_ES_RPC_FIXTURE_H
#define PELK_TESTS_ES_RPC_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "../comm/impl_edit.h"
#include "es/pelk_impl_rpc.h"

namespace rpc_test {

using RpcProbe = pelk_test::EditableImplOf<pelk::PelkImplRpc>;

// One rank of a described job.
struct JobRank {
    uint32_t rank = 0;
    int server = 0;            // simulated server: address 127.0.0.(server + 2), id "s<server>"
    int32_t devicePhyId = -1;  // -1: a host rank
    uint32_t port = 0;         // the rank's port (its entry of the port table)
};

std::string ServerIdOf(int server);
pelk::TagRankInfo RankRecord(const JobRank &r);
// Describes `impl` as rank `me` of `ranks` (records sorted by rank) of a communicator
// named `identifier`.
void DescribeRank(pelk::PelkImplBase &impl, const std::vector<JobRank> &ranks, uint32_t me,
                  const std::string &identifier = "");
// A role-table node as the parser leaves it: id, address and port.
pelk::RoleTableNodeInfoTag RoleNode(uint32_t id, const JobRank &r);

}  // namespace rpc_test

#endif
