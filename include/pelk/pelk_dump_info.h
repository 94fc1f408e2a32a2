// One overflowed task, as the core library's overflow-task dumps report it.
#ifndef PELK_INCLUDE_PELK_DUMP_INFO_H
#define PELK_INCLUDE_PELK_DUMP_INFO_H

#include <cstdint>

namespace pelk {

struct PelkDumpInfo {
    uint32_t taskId = 0;
    uint32_t streamId = 0;
};

}  // namespace pelk

#endif
