// Root information of a communicator: the collective-id prefix that names one
// communicator on every rank ("pelk-" and a process-unique id, NUL-terminated).
#ifndef PELK_INCLUDE_PELK_ROOT_INFO_H
#define PELK_INCLUDE_PELK_ROOT_INFO_H

#include <cstdint>

constexpr uint32_t PELK_ROOT_INFO_BYTES = 4108;

struct PelkRootInfoDef {
    char internal[PELK_ROOT_INFO_BYTES];
};

#endif
