/*
 * Holds the embedding-service table limit and stream count in atomics, seeded once from the
 * environment on the first State call and then read freely. SetEsMaxPsTable can change the limit
 * after asking for an injected fault.
 */
#include "core/es_settings.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core_api_faults.h"
#include "es_settings_state.h"

namespace pelk {
namespace es_settings_internal {
namespace {

constexpr uint32_t ES_MAX_PS_TABLE_LIMIT = 1048576;

// Missing, empty, non-numeric, trailing-garbage or too-large text all give def:
// PELK_ES_STREAM_NUM=2000 yields 1, and "-1" wraps to a huge value that fails the bound.
uint32_t EnvU32(const char *name, uint32_t def, uint32_t max) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return def;
    }
    char *end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return (end != nullptr && *end == '\0' && n <= max) ? static_cast<uint32_t>(n) : def;
}

}  // namespace

EsSettings &State() {
    static EsSettings *s = [] {
        auto *e = new EsSettings();  // never freed: read during exit
        e->maxPsTable.store(EnvU32("PELK_ES_MAX_PS_TABLE", 1, ES_MAX_PS_TABLE_LIMIT));
        e->streamNum.store(EnvU32("PELK_ES_STREAM_NUM", 1, 1024));
        return e;
    }();
    return *s;
}

}  // namespace es_settings_internal

uint32_t GetEsMaxPsTable() {
    return es_settings_internal::State().maxPsTable.load();
}

PelkResult SetEsMaxPsTable(uint32_t tables) {
    const PelkResult fault = core_faults::Take("SetEsMaxPsTable");
    if (fault != PELK_OK) {
        return fault;
    }
    // Zero passes; only values over the limit are refused, and a refused value leaves the old
    // limit in place.
    if (tables > es_settings_internal::ES_MAX_PS_TABLE_LIMIT) {
        return PELK_E_BAD_PARAM;
    }
    es_settings_internal::State().maxPsTable.store(tables);
    return PELK_OK;
}

uint32_t GetEsStreamNum() {
    return es_settings_internal::State().streamNum.load();
}

}  // namespace pelk
