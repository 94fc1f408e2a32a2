// The exported name functions and the exported constant.
#include <string>

#include "common/pelk_tables.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_types.h"

const int32_t TIME_THREE_TIMEGAP = 3;

// Looks the type up in RIMO_DATA_TYPE_STR_MAP. A type with no row, for example the value 99, gives
// "PelkDataType(99)", so callers always get printable text.
std::string GetDataTypeEnumStr(PelkDataType type) {
    const auto *row = RIMO_DATA_TYPE_STR_MAP.find(type);
    if (row != RIMO_DATA_TYPE_STR_MAP.end()) {
        return row->second;
    }
    return "PelkDataType(" + std::to_string(static_cast<int32_t>(type)) + ")";
}

// Same lookup over RIMO_REDUCE_OP_STR_MAP, with "PelkReduceOp(n)" as the fallback for an op that
// has no row.
std::string GetReduceOpEnumStr(PelkReduceOp op) {
    const auto *row = RIMO_REDUCE_OP_STR_MAP.find(op);
    if (row != RIMO_REDUCE_OP_STR_MAP.end()) {
        return row->second;
    }
    return "PelkReduceOp(" + std::to_string(static_cast<int32_t>(op)) + ")";
}
