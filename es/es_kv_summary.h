// Diagnostic summary of embedding rows: one line per row with its key, sum, average,
// smallest and largest value.
#ifndef PELK_ES_ES_KV_SUMMARY_H
#define PELK_ES_ES_KV_SUMMARY_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

class PELK_API EsUtils {
public:
    // rows rows of dim floats from `values`, the i-th named by keys[i]; the lines are
    // written at error level.  Null values or keys: a warning and nothing else.
    static void PrintEsKvDataSummary(const std::string &prefix, float *values, uint64_t rows,
                                     uint32_t dim, int64_t *keys);
};

}  // namespace pelk

#endif
