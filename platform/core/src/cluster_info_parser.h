// Rank-table text to tagRankTable, shared by CfgGetClusterInfo and the checks.
#ifndef PELK_PLATFORM_CORE_SRC_CLUSTER_INFO_PARSER_H
#define PELK_PLATFORM_CORE_SRC_CLUSTER_INFO_PARSER_H

#include <string>

#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {
namespace core_internal {

// Parses the text into `table` (replaced entirely on success, untouched on failure).
// Device type 5 makes every rank a host rank.  0, or 1 after an error line.
PelkResult ParseRankTableText(const std::string &text, DevType deviceType, tagRankTable &table);

}  // namespace core_internal
}  // namespace pelk

#endif
