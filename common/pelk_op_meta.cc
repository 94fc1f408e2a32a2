/*
 * Builds the cache key of an op's metadata by printing its fields one after another as decimal
 * text, each bool flag as 0 or 1. The order of the fields in the format, not their order in the
 * struct, decides the key.
 */
#include "pelk/pelk_op_meta.h"

#include <cinttypes>
#include <cstdio>

namespace pelk {

std::string PelkOpMetaInfoDef::GetCacheKey() const {
    // Longest key: 100 characters.
    char buf[128];
    const int n = std::snprintf(buf, sizeof(buf),
                                "%" PRId32 "%d%" PRId32 "%" PRIu32 "%" PRIu64 "%" PRId32
                                "%d%d%" PRIu32 "%" PRIu32 "%" PRId32 "%d%d%d",
                                opType, flag1 ? 1 : 0, value2, value1, value7, value5,
                                flag2 ? 1 : 0, flag3 ? 1 : 0, value4, value6, value3, flag4 ? 1 : 0,
                                flag5 ? 1 : 0, flag7 ? 1 : 0);
    // The string is built from the length snprintf reports, so the key holds the printed digits
    // and not the rest of the 128-byte buffer.
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace pelk
