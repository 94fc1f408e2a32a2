/*
 * Writes one diagnostic line per embedding row. Each of the rows rows of dim floats is summed and
 * scanned for its smallest and largest value, then logged with keys[i] at error level. A null
 * values or keys pointer gets a warning instead.
 */
#include "es/es_kv_summary.h"

#include "common/pelk_log.h"

namespace pelk {

void EsUtils::PrintEsKvDataSummary(const std::string &prefix, float *values, uint64_t rows,
                                   uint32_t dim, int64_t *keys) {
    if (values == nullptr || keys == nullptr) {
        PELK_WARNING("valueBuffer or keys is nullptr, please check param.");
        return;
    }
    for (uint64_t i = 0; i < rows; ++i) {
        const float *row = values + i * dim;
        double sum = 0.0;
        // Starts at the largest finite float, so with dim 0 both extremes print as that value and
        // the average prints as 0.
        float minValue = 3.4028235e38F;
        float maxValue = dim == 0 ? minValue : row[0];
        for (uint32_t k = 0; k < dim; ++k) {
            sum += row[k];
            minValue = row[k] < minValue ? row[k] : minValue;
            maxValue = row[k] > maxValue ? row[k] : maxValue;
        }
        PELK_ERROR("%s key[%lld] value:valueSum[%lf] count[%d] avg[%lf] minValue[%f] maxValue[%f]",
                   prefix.c_str(), static_cast<long long>(keys[i]), sum, static_cast<int32_t>(rows),
                   dim == 0 ? 0.0 : sum / dim, static_cast<double>(minValue),
                   static_cast<double>(maxValue));
    }
}

}  // namespace pelk
