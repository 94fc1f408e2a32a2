// Out-of-line special members of the shared records the library exports.
#include "infra/net/tag_machine_para.h"
#include "pelk/pelk_rank_info.h"

namespace pelk {

RoleTableNodeInfoTag::RoleTableNodeInfoTag(const RoleTableNodeInfoTag &other) = default;
RoleTableNodeInfoTag::RoleTableNodeInfoTag(RoleTableNodeInfoTag &&other) = default;
RoleTableNodeInfoTag::~RoleTableNodeInfoTag() = default;

TagMachinePara::~TagMachinePara() = default;

}  // namespace pelk
