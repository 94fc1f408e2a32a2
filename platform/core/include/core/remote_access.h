// Core library: the process's remote-access object, kept in the context slot
// RimoGetCtxRemoteAccess() once the core library has made one.
#ifndef PELK_PLATFORM_CORE_REMOTE_ACCESS_H
#define PELK_PLATFORM_CORE_REMOTE_ACCESS_H

#include <string>

namespace pelk {

class RemoteAccess {
public:
    explicit RemoteAccess(const std::string &name) : name_(name) {}
    virtual ~RemoteAccess() = default;
    RemoteAccess(const RemoteAccess &) = delete;
    RemoteAccess &operator=(const RemoteAccess &) = delete;

    // The name it was made with.
    const std::string &GetName() const { return name_; }

private:
    const std::string name_;
};

}  // namespace pelk

#endif
