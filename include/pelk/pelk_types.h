// Data types, reduce operations, element sizes, device types and communicator kinds:
// the plain vocabulary every part of the library and its sibling libraries share.
#ifndef PELK_INCLUDE_PELK_TYPES_H
#define PELK_INCLUDE_PELK_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

// Element type of a buffer.
enum PelkDataType : int32_t {
    PELK_DATA_TYPE_INT8 = 0,
    PELK_DATA_TYPE_INT16 = 1,
    PELK_DATA_TYPE_INT32 = 2,
    PELK_DATA_TYPE_FLOAT16 = 3,
    PELK_DATA_TYPE_FLOAT32 = 4,
    PELK_DATA_TYPE_INT64 = 5,
    PELK_DATA_TYPE_UINT64 = 6,
    PELK_DATA_TYPE_UINT8 = 7,
    PELK_DATA_TYPE_UINT16 = 8,
    PELK_DATA_TYPE_UINT32 = 9,
    PELK_DATA_TYPE_FLOAT64 = 10,
    PELK_DATA_TYPE_BFLOAT16 = 11,
    PELK_DATA_TYPE_INT128 = 12,
    PELK_DATA_TYPE_RESERVED = 255,
};

// Reduction of a reducing collective.
enum PelkReduceOp : int32_t {
    PELK_REDUCE_OP_SUM = 0,
    PELK_REDUCE_OP_PROD = 1,
    PELK_REDUCE_OP_MAX = 2,
    PELK_REDUCE_OP_MIN = 3,
    PELK_REDUCE_OP_RESERVED = 255,
};

// Bytes per element of each data type, indexed by the PelkDataType value 0..254.
// 0 means the value names no type.  PELK_DATA_TYPE_RESERVED (255) has no entry: read
// sizes through PelkDataTypeSize, which answers 0 for every value outside the table.
constexpr size_t PELK_SIZE_TABLE_LEN = 255;
inline constexpr uint32_t SIZE_TABLE[PELK_SIZE_TABLE_LEN] = {1, 2, 4, 2, 4, 8, 8,
                                                             1, 2, 4, 8, 2, 16};

// Bytes per element of `type`; 0 for a value that names no type, 255 and any value
// outside 0..254 included.
inline constexpr uint32_t PelkDataTypeSize(PelkDataType type) {
    const int64_t v = static_cast<int64_t>(type);
    return (v >= 0 && v < static_cast<int64_t>(PELK_SIZE_TABLE_LEN)) ? SIZE_TABLE[v] : 0U;
}

// Name of a data type ("int8", ..., "reserved"), or "PelkDataType(<decimal value>)"
// for a value without a name.  Never fails; the caller owns the text.
PELK_API std::string GetDataTypeEnumStr(PelkDataType type);

// Name of a reduce operation ("sum", ..., "reserved"), or "PelkReduceOp(<decimal
// value>)" for a value without a name.  Never fails; the caller owns the text.
PELK_API std::string GetReduceOpEnumStr(PelkReduceOp op);

// Device type: 0 to 5 are device kinds (larger values are rejected where checked);
// 5 is the host CPU of the CPU communicator; 6 marks a type not yet set.
enum DevType : int32_t {
    DEV_TYPE_0 = 0,
    DEV_TYPE_1 = 1,
    DEV_TYPE_2 = 2,
    DEV_TYPE_3 = 3,
    DEV_TYPE_4 = 4,
    DEV_TYPE_CPU = 5,
    DEV_TYPE_UNSET = 6,
};
constexpr int32_t DEV_TYPE_MAX_VALID = 5;

// Where a rank's NIC sits, as the rank table says.
enum NICDeployment : int32_t {
    NIC_DEPLOYMENT_HOST = 0,
    NIC_DEPLOYMENT_DEVICE = 1,
};

// Device physical id of a rank without a device (a CPU rank).
constexpr int32_t HOST_DEVICE_ID = -1;

// Kind of the world communicator (`workmode` of the start-up record).
constexpr uint32_t PELK_WORKMODE_DEVICE = 0;
constexpr uint32_t PELK_WORKMODE_CLIENT_SERVER = 2;
constexpr uint32_t PELK_WORKMODE_RPC = 3;
constexpr uint32_t PELK_WORKMODE_CPU = 4;

// Attribute modes of the RPC initialisation (`attr.mode` of the start-up record).
constexpr uint32_t PELK_MODE_PS = 2;
constexpr uint32_t PELK_MODE_Q_CPU = 3;

#endif
