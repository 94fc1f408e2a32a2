// Out-of-line special members of the rank and role-table records.  The system and the
// platform libraries that copy them (the collective-engine and device-communicator
// stand-ins, through infra) each link them from the records library.
#include "pelk/pelk_rank_info.h"

namespace pelk {

TagRankInfo::TagRankInfo(const TagRankInfo &other) = default;
TagRankInfo::TagRankInfo(TagRankInfo &&other) noexcept = default;
TagRankInfo::~TagRankInfo() = default;

RoleTableNodeInfoTag::RoleTableNodeInfoTag(const RoleTableNodeInfoTag &other) = default;
RoleTableNodeInfoTag::RoleTableNodeInfoTag(RoleTableNodeInfoTag &&other) = default;
RoleTableNodeInfoTag::~RoleTableNodeInfoTag() = default;

}  // namespace pelk
