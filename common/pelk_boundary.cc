#include "common/pelk_boundary.h"

#include <exception>
#include <new>

#include "common/pelk_log.h"

namespace pelk {

PelkResult PelkCaughtAtBoundary(const char *func) noexcept {
    PelkResult code = PELK_E_INNER;
    const char *what = "an unknown exception";
    try {
        throw;
    } catch (const std::bad_alloc &e) {
        code = PELK_E_NO_MEMORY;
        what = e.what();
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    try {
        PELK_ERROR("[%s]errNo[0x%016llx] stopped by an exception: %s", func, PelkLibErrNo(code),
                   what);
    } catch (...) {
        // Not even the line could be written: the code still tells the caller.
    }
    return code;
}

}  // namespace pelk
