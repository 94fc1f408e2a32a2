// Argument block of the client/server init kernel "KytoCsInit" (12448 bytes,
// little-endian, zero-filled before the fields are set).  The kernel writes the device
// process id into the 4-byte word at devicePidAddr.
#ifndef PELK_INCLUDE_PELK_CS_INIT_PARAM_H
#define PELK_INCLUDE_PELK_CS_INIT_PARAM_H

#include <cstddef>
#include <cstdint>

namespace pelk {

// Places of psRankId: one per parameter server, by its dense index (its place among the
// servers ordered by id).
constexpr uint32_t PELK_CS_INIT_MAX_PS = 256;
// Bytes of rankTableText, the terminating zero included.
constexpr uint32_t PELK_CS_INIT_RANK_TABLE_BYTES = 10240;

struct KytoCsInitParam {
    uint8_t reserved0[1024];
    uint32_t psRankId[PELK_CS_INIT_MAX_PS];  // rank id of each server, by dense index
    uint32_t psNum;                          // servers entered
    uint32_t reserved1;
    char rankTableText[PELK_CS_INIT_RANK_TABLE_BYTES];
    uint32_t rankId;  // rank of the launching process
    uint8_t reserved2[132];
    uint64_t devicePidAddr;  // device address of the 4-byte process-id word
    uint8_t reserved3;
    uint8_t enableEntryLog;  // non-zero: the entry-log switch is on
    uint8_t reserved4[6];
};

static_assert(sizeof(KytoCsInitParam) == 12448, "client/server init block");
static_assert(offsetof(KytoCsInitParam, psRankId) == 1024, "psRankId");
static_assert(offsetof(KytoCsInitParam, psNum) == 2048, "psNum");
static_assert(offsetof(KytoCsInitParam, rankTableText) == 2056, "rankTableText");
static_assert(offsetof(KytoCsInitParam, rankId) == 12296, "rankId");
static_assert(offsetof(KytoCsInitParam, devicePidAddr) == 12432, "devicePidAddr");
static_assert(offsetof(KytoCsInitParam, reserved3) == 12440, "reserved byte 12440");
static_assert(offsetof(KytoCsInitParam, enableEntryLog) == 12441, "enableEntryLog");

}  // namespace pelk

#endif
