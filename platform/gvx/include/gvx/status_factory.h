// Graph-engine error-number registry, shared by every library of the process.
#ifndef PELK_PLATFORM_GVX_STATUS_FACTORY_H
#define PELK_PLATFORM_GVX_STATUS_FACTORY_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace gvx {

// Error number to text.  One instance per process, whichever library asks.
class StatusFactory {
public:
    // The process's registry: built empty at the first call (thread-safe), the same
    // object at every later call, never null.  Destroyed at exit.
    static StatusFactory *Instance();

    // Records `text` for `errNo`.  A null text, or a number already present, changes
    // nothing: the first text registered for a number stays.  Reports nothing.
    void RegisterErrorNo(uint32_t errNo, const char *text);

    // The text registered for `errNo`, or an empty text when none is.
    std::string GetErrDesc(uint32_t errNo) const;

    // A copy of every registration, ordered by number.
    std::map<uint32_t, std::string> GetErrorNoMap() const;

    StatusFactory(const StatusFactory &) = delete;
    StatusFactory &operator=(const StatusFactory &) = delete;
    ~StatusFactory() = default;

private:
    StatusFactory() = default;

    mutable std::mutex mutex_;
    std::map<uint32_t, std::string> errDesc_;  // guarded by mutex_
};

}  // namespace gvx

#endif
