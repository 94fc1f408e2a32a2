// Argument checks of the core library.  Each answers 0 when the argument is usable and
// otherwise a result code after one error line; none changes any state.
#ifndef PELK_PLATFORM_CORE_RIMO_CHECK_H
#define PELK_PLATFORM_CORE_RIMO_CHECK_H

#include <cstdint>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Longest accepted op tag and group name, in characters.
constexpr uint32_t PELK_TAG_MAX_LEN = 255;
constexpr uint32_t PELK_GROUP_NAME_MAX_LEN = 127;
// Largest accepted element count of one operation.
constexpr uint64_t PELK_MAX_COUNT = 0x7ffffffffULL;
// Largest accepted rank-table text and identify text, in characters.
constexpr uint64_t PELK_RANK_TABLE_MAX_LEN = 16ULL * 1024 * 1024;
constexpr uint32_t PELK_IDENTIFY_MAX_LEN = 10;

// Rank below the rank count: 0; otherwise 1 (PELK_E_BAD_PARAM).
PelkResult RimoCheckUserRank(uint32_t rankSize, uint32_t rank);
// Count up to PELK_MAX_COUNT: 0; otherwise 1.
PelkResult RimoCheckCount(uint64_t count);
// A data type with an element size (int8 .. int128): 0; otherwise 5 (PELK_E_UNSUPPORTED).
PelkResult RimoCheckDataType(PelkDataType dataType);
// sum, prod, max or min: 0; otherwise 5.
PelkResult RimoCheckReductionOp(PelkReduceOp op);
// A null name (the world group) or a name of 1 to PELK_GROUP_NAME_MAX_LEN characters:
// 0; an empty or longer name: 1.
PelkResult RimoCheckGroupName(const char *group);
// Op tag, count and data type of an operation: a null tag 2 (PELK_E_PTR); an empty or
// too long tag 1; then RimoCheckCount and RimoCheckDataType.  The four-argument form
// also takes the stream, the five-argument form the group (RimoCheckGroupName) too;
// the stream is not examined.
PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType);
PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType, void *stream);
PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType,
                            const char *group, void *stream);
// The texts handed to a world initialisation: both non-null (else 2), the rank table
// non-empty and at most PELK_RANK_TABLE_MAX_LEN characters, the identify text a decimal
// number of at most PELK_IDENTIFY_MAX_LEN digits (else 1).
PelkResult RimoCheckInitClusterInfo(const char *rankTable, const char *identify);
// A rank-table text that parses into a usable table: 0 and its rank count in
// `rankNum`; otherwise 2 for a null text or 1, `rankNum` left as it was.
PelkResult RimoCheckRankTable(const char *rankTable, uint32_t &rankNum);

}  // namespace pelk

#endif
