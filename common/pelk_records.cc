// The exported destructor of the link record; the platform takes the record by reference only.
#include "infra/net/tag_machine_para.h"

namespace pelk {

TagMachinePara::~TagMachinePara() = default;

}  // namespace pelk
