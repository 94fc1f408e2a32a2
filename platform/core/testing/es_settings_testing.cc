/*
 * Stores the stream count directly into the embedding-service settings' atomic field.
 */
#include "core_testing/es_settings_testing.h"

#include "es_settings_state.h"

namespace core_testing {

void SetEsStreamNum(uint32_t streams) {
    pelk::es_settings_internal::State().streamNum.store(streams);
}

}  // namespace core_testing
