/*
 * Stands in for the dynamic-library function tables. Each table class is a function-local
 * singleton whose Init only marks it loaded through LoadOnce, after the call record has had the
 * chance to answer an armed fault.
 */
#include "infra/dl_functions.h"

#include "infra_record.h"

namespace pelk {
namespace {

// Loads a table once: records the call, answers an armed fault without loading.
PelkResult LoadOnce(const char *name, std::atomic<bool> &loaded) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, name)) {
        return ret;
    }
    // The flag is set on every successful call. A second Init is recorded again rather than
    // skipped, and a call answered by a fault leaves the flag as it was.
    loaded.store(true);
    return PELK_OK;
}

}  // namespace

DlHalFunction &DlHalFunction::GetInstance() {
    static DlHalFunction instance;
    return instance;
}

PelkResult DlHalFunction::DlHalFunctionInit() {
    return LoadOnce("DlHalFunction::DlHalFunctionInit", loaded_);
}

DlRtFunction &DlRtFunction::GetInstance() {
    static DlRtFunction instance;
    return instance;
}

PelkResult DlRtFunction::DlRtFunctionInit() {
    return LoadOnce("DlRtFunction::DlRtFunctionInit", loaded_);
}

DlProfFunction &DlProfFunction::GetInstance() {
    static DlProfFunction instance;
    return instance;
}

PelkResult DlProfFunction::DlProfFunctionInit() {
    return LoadOnce("DlProfFunction::DlProfFunctionInit", loaded_);
}

DlBrelFunction &DlBrelFunction::GetInstance() {
    static DlBrelFunction instance;
    return instance;
}

PelkResult DlBrelFunction::DlBrelFunctionInit() {
    return LoadOnce("DlBrelFunction::DlBrelFunctionInit", loaded_);
}

PelkResult DlBrelFunction::DlBrelFunctionHeterogInit() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "DlBrelFunction::DlBrelFunctionHeterogInit")) {
        return ret;
    }
    // The heterogeneous start marks the table loaded as well as started, so it does not need
    // DlBrelFunctionInit to run first.
    loaded_.store(true);
    heterogStarted_.store(true);
    return PELK_OK;
}

DlTavsFunction &DlTavsFunction::GetInstance() {
    static DlTavsFunction instance;
    return instance;
}

PelkResult DlTavsFunction::DlTavsFunctionInit() {
    return LoadOnce("DlTavsFunction::DlTavsFunctionInit", loaded_);
}

}  // namespace pelk
