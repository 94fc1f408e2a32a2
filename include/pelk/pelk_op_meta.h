// Meta information of an operation, turned into the cache key that the platform's task
// functions receive.
#ifndef PELK_INCLUDE_PELK_OP_META_H
#define PELK_INCLUDE_PELK_OP_META_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

// A plain value; the library sets only opType and flag6.  opaqueBytes and flag6 do
// not enter the key.
struct PelkOpMetaInfoDef {
    int32_t opType = 0;
    bool flag1 = false;
    bool flag2 = false;
    uint32_t value1 = 0xFFFFFFFFU;
    bool flag3 = true;
    int32_t value2 = 0;
    int32_t value3 = 1;
    uint8_t opaqueBytes[16] = {};
    uint32_t value4 = 1;
    int32_t value5 = 255;
    uint32_t value6 = 0;
    uint64_t value7 = 1;
    bool flag4 = false;
    bool flag5 = false;
    bool flag6 = true;
    bool flag7 = false;

    // The fourteen key pieces concatenated with no separator: opType, flag1, value2,
    // value1, value7, value5, flag2, flag3, value4, value6, value3, flag4, flag5, flag7.
    // Numbers in decimal, flags as "1"/"0".  Never fails; the caller owns the text.
    PELK_API std::string GetCacheKey() const;
};

}  // namespace pelk

#endif
