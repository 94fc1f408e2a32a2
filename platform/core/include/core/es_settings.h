// Settings of the embedding service that size its RDMA queue pairs, read from the
// environment once per process:
//   PELK_ES_MAX_PS_TABLE   largest number of parameter-server tables, 0..1048576; default 1
//   PELK_ES_STREAM_NUM     number of service streams, 0..1024; default 1
// A value that does not parse reads as the default.  SetEsMaxPsTable overrides the
// first for the rest of the process (0 .. 1048576; 1 and nothing stored otherwise).
// Thread-safe.
#ifndef PELK_PLATFORM_CORE_ES_SETTINGS_H
#define PELK_PLATFORM_CORE_ES_SETTINGS_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {

uint32_t GetEsMaxPsTable();
PelkResult SetEsMaxPsTable(uint32_t tables);
uint32_t GetEsStreamNum();

}  // namespace pelk

#endif
