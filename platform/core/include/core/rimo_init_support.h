// Core library: the helpers a world initialisation runs besides parsing and the
// communicator's own start-up.  Each answers 0 on success; none starts a thread.
#ifndef PELK_PLATFORM_CORE_RIMO_INIT_SUPPORT_H
#define PELK_PLATFORM_CORE_RIMO_INIT_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Fills the start-up record's profiling fields from the settings (profiling option
// text when the profiling setting is on) and clears its NIC-initialised flag.  2 for a
// null rank-table text; otherwise 0.
PelkResult InitRimoMiscInfo(TagPELKCollectiveParams &params, const char *rankTable);

// Loads the environment settings of the core library (none beyond InitExternalInput's
// today).  0.
PelkResult InitEnvConfig();

// Writes the rank-table summary: one line for the table (ranks, servers, devices, NIC
// deployment) and one per rank, at info level when `show` is true and at debug level
// otherwise.  0.
PelkResult ShowRanktableConfigInfo(bool show, const TagPELKCollectiveParams &params,
                                   const tagRankTable &rankTable);

// Sets the workflow mode (SetWorkflowMode) for a starting world.  0.
PelkResult InitWorkflowMode(uint32_t mode);

// Checks on the runtime that asynchronous copies between the addresses the system
// uses are possible; on this host they always are.  0.
PelkResult RimoCheckrtMemcpyAddrAsync();

// Checks a group's rank-table entries: `rankList` holds `rankNum` entries spanning
// `serverNum` servers; device ranks of one server carry distinct physical ids; and
// when the group spans more than one server every server holds the same number of
// them.  0; PELK_E_BAD_PARAM (1) after an error line naming the first violation.
PelkResult CheckRankTableConfigInfo(const std::vector<tagRankInfo> &rankList, uint32_t rankNum,
                                    uint32_t serverNum);

// Parses a rank-table text as CfgGetClusterInfo does, without asking the runtime about
// devices: ranks keep the device ids of the text and the record's device type stays
// unset.  `identify` names the rank the record is filled for.  0; the parser's code
// otherwise, with `params` and `rankTable` left as they were.
PelkResult CfgGetClusterInfoWithoutDev(const std::string &rankTableText,
                                       const std::string &identify, TagPELKCollectiveParams &params,
                                       tagRankTable &rankTable);

}  // namespace pelk

#endif
