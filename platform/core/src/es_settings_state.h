// Values behind the embedding-service settings, shared with the test-only setters.
#ifndef PELK_PLATFORM_CORE_SRC_ES_SETTINGS_STATE_H
#define PELK_PLATFORM_CORE_SRC_ES_SETTINGS_STATE_H

#include <atomic>
#include <cstdint>

namespace pelk {
namespace es_settings_internal {

struct EsSettings {
    std::atomic<uint32_t> maxPsTable{1};
    std::atomic<uint32_t> streamNum{1};
};

EsSettings &State();

}  // namespace es_settings_internal
}  // namespace pelk

#endif
