// Test-only setters of the embedding-service settings.
#ifndef PELK_PLATFORM_CORE_TESTING_ES_SETTINGS_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_ES_SETTINGS_TESTING_H

#include <cstdint>

namespace core_testing {

void SetEsMaxPsTable(uint32_t tables);
void SetEsStreamNum(uint32_t streams);

}  // namespace core_testing

#endif
