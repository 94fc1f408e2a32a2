// Core library: the embedding service's role table and the rank-table steps of the
// client/server start-up.
//
// The role table is JSON text naming the parameter servers and the workers of a job:
//
//   {
//     "server_list": [                  required: the parameter servers, at least one
//       { "id": 7,                      required: parameter-server id, 0..4294967295
//         "ip": "127.0.0.2",            required: the address of the server's rank
//         "port": 20001 } ],            required: that rank's port, 1..65535
//     "worker_list": [                  required: the workers, at least one
//       { "ip": "127.0.0.3",            as above
//         "port": 20003 } ]             "id" is optional for a worker (default 0)
//   }
//
// Numbers may also be given as decimal texts.  A node names the rank whose NIC address
// (its device address, or its host address for a host rank) and port (the rank
// table's "device_port") it gives; the client/server start-up matches them.
#ifndef PELK_PLATFORM_CORE_ROLE_TABLE_H
#define PELK_PLATFORM_CORE_ROLE_TABLE_H

#include <cstdint>
#include <string>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Parses a role-table text into `roleTable` (replaced entirely on success, untouched on
// failure).  0; 2 for a null text; 1 after an error line for a text that is no usable
// role table.
PelkResult CfgGetRoleTableInfo(const char *roleTableText, RoleTableInfoTag &roleTable);

// Checks the role table against the parsed rank table: every node's address is the NIC
// address of a rank of the table, every node has a port, no two nodes name the same
// address and port, and there are no more nodes than ranks.  0; 1 after an error line
// naming the first violation.  `params` is read for its rank in that line.
PelkResult CheckRoleAndRankConsistent(const RoleTableInfoTag &roleTable,
                                      const TagPELKCollectiveParams &params,
                                      const tagRankTable &rankTable);

// Parses the rank-table text of a client/server start-up for the rank named by the
// decimal text `rank`, as CfgGetClusterInfo does with the device type of the process's
// current device (the CPU kind when the runtime has none).  0; 2 for a null text; the parser's code
// otherwise (records left as they were).
PelkResult PelkParseRanktable(const char *rankTableText, const std::string &rank,
                              TagPELKCollectiveParams &params, tagRankTable &rankTable);

// Gives the start-up record its collective id when the parse left it empty (the
// rank-table checksum as eight hexadecimal digits, the same on every rank).  0.
PelkResult RimoGenerateCommId(TagPELKCollectiveParams &params);

}  // namespace pelk

#endif
