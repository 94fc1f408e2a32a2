// Loaders of the sibling libraries' function tables: hardware abstraction (Hal),
// runtime (Rt), profiling (Prof), data tunnel (Brel) and data service (Tavs).
//
// Each loader is one object per process; its Init loads the table once and answers 0
// (later calls answer 0 at once).  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_DL_FUNCTIONS_H
#define PELK_PLATFORM_INFRA_DL_FUNCTIONS_H

#include <atomic>

#include "pelk/pelk_result.h"

namespace pelk {

class DlHalFunction {
public:
    static DlHalFunction &GetInstance();
    PelkResult DlHalFunctionInit();
    bool IsLoaded() const { return loaded_.load(); }

private:
    std::atomic<bool> loaded_{false};
};

class DlRtFunction {
public:
    static DlRtFunction &GetInstance();
    PelkResult DlRtFunctionInit();
    bool IsLoaded() const { return loaded_.load(); }

private:
    std::atomic<bool> loaded_{false};
};

class DlProfFunction {
public:
    static DlProfFunction &GetInstance();
    PelkResult DlProfFunctionInit();
    bool IsLoaded() const { return loaded_.load(); }

private:
    std::atomic<bool> loaded_{false};
};

class DlBrelFunction {
public:
    static DlBrelFunction &GetInstance();
    PelkResult DlBrelFunctionInit();
    // The heterogeneous start of the data tunnel.
    PelkResult DlBrelFunctionHeterogInit();
    bool IsLoaded() const { return loaded_.load(); }
    bool IsHeterogStarted() const { return heterogStarted_.load(); }

private:
    std::atomic<bool> loaded_{false};
    std::atomic<bool> heterogStarted_{false};
};

class DlTavsFunction {
public:
    static DlTavsFunction &GetInstance();
    PelkResult DlTavsFunctionInit();
    bool IsLoaded() const { return loaded_.load(); }

private:
    std::atomic<bool> loaded_{false};
};

}  // namespace pelk

#endif
