// Rank-table parsing of the core library.
//
// The rank table is JSON text with the key texts of pelk/pelk_rank_table.h:
//
//   {
//     "version": "1.0",                 optional
//     "status": "completed",            optional; any other value is refused
//     "deploy_mode": 0 | 1,             optional NIC deployment (0 host, 1 device);
//                                       default 1, or 0 for the CPU kind (device type 5)
//     "server_count": 2,                optional; must equal the length of server_list
//     "server_list": [                  required, at least one server
//       { "server_id": "srv-a",         required, unique
//         "host_ip": "127.0.0.2",       optional: host address of the server's ranks
//         "device": [                   required, at least one rank
//           { "rank_id": 0,             required, unique in the table
//             "device_id": 3,           optional physical id, -1 or absent: a host rank
//             "device_ip": "10.0.0.3",  optional: one address, or a list of addresses
//             "device_port": 16666,     optional, 0..65536 (0 and 65536: default port)
//             "host_ip": "127.0.0.2",   optional: overrides the server's host address
//             "host_port": 20000,       optional, 0..65536 (65536: not set)
//             "super_device_id": 7 } ], optional
//         "network_info_list": [        optional
//           { "eth_name": "eth0", "ip_addr": "...", "network_port": 0,
//             "ref_ip": "...", "plane_id": 0 } ] } ],
//     "super_pod_list": [               optional
//       { "super_pod_id": "0", "server_list": [ { "server_id": "srv-a" } ] } ]
//   }
//
// Numbers may also be given as decimal texts.  Ranks are listed server by server in
// the order of the text; a rank's server index is its server's position in server_list
// and its local rank its position in the server's device list.
#ifndef PELK_PLATFORM_CORE_CLUSTER_INFO_H
#define PELK_PLATFORM_CORE_CLUSTER_INFO_H

#include <cstdint>
#include <string>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Parses `rankTableText` into `rankTable` and fills the world start-up record `params`
// for the rank whose rank id is the decimal number `identify`: rank and realUserRank
// (that rank id), totalRanks (the rank count), serverId, deviceType (`deviceType`),
// rankTableCrc (CRC-32 of the text) and commId (that CRC as eight hexadecimal digits,
// the same on every rank of the job).  With device type 5 (the CPU kind)
// every rank is a host rank (device physical id -1).  The table's counts: serverNum,
// rankNum, and deviceNum, the number of ranks with a device.
// Answers 0 on success.  A text that is not a usable rank table, or an identify that
// names no rank of it, answers 1 (PELK_E_BAD_PARAM) after an error line; `params` and
// `rankTable` are then left as they were.
PelkResult CfgGetClusterInfo(const std::string &rankTableText, const std::string &identify,
                             TagPELKCollectiveParams &params, tagRankTable &rankTable,
                             DevType deviceType);

// CRC-32 (IEEE 802.3) of a text, as recorded in the start-up record.
uint32_t PelkRankTableCrc(const std::string &text);

}  // namespace pelk

#endif
