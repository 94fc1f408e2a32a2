// Test-only setters of the embedding-service settings (the table count has a setter
// in the contract: SetEsMaxPsTable).
#ifndef PELK_PLATFORM_CORE_TESTING_ES_SETTINGS_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_ES_SETTINGS_TESTING_H

#include <cstdint>

namespace core_testing {

void SetEsStreamNum(uint32_t streams);

}  // namespace core_testing

#endif
