// The end points of a communicator's ranks, as its data operations reach them.
#ifndef PELK_PLATFORM_CORE_SRC_PELK_COMM_DATA_H
#define PELK_PLATFORM_CORE_SRC_PELK_COMM_DATA_H

#include <vector>

#include "core/pelk_comm.h"

namespace pelk {

// Rank r of the table (rank id r): its server's host address and its device port (the
// host port, then 16666, when the table gives none).
std::vector<pelkCommRankEnd> RankEndsOf(const tagRankTable &rankTable);
// The members' records in group-rank order: host address and host port.
std::vector<pelkCommRankEnd> RankEndsOf(const std::vector<TagRankInfo> &ranks);

}  // namespace pelk

#endif
