/*
 * Keeps one process-wide table from error numbers to description texts, guarded by a mutex;
 * lookups hand back copies.
 */
#include "gvx/status_factory.h"

namespace gvx {

StatusFactory *StatusFactory::Instance() {
    static StatusFactory instance;
    return &instance;
}

void StatusFactory::RegisterErrorNo(uint32_t errNo, const char *text) {
    if (text == nullptr) {
        return;
    }
    std::string copy(text);
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry alone, so the first text registered for a number stays.
    errDesc_.emplace(errNo, std::move(copy));
}

std::string StatusFactory::GetErrDesc(uint32_t errNo) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = errDesc_.find(errNo);
    // A number never registered yields an empty string.
    return it == errDesc_.end() ? std::string() : it->second;
}

std::map<uint32_t, std::string> StatusFactory::GetErrorNoMap() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errDesc_;
}

}  // namespace gvx
