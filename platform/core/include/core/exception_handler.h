// Core library: turning result codes into exceptions and back.
//
// ThrowIfErrorCode throws a PelkException carrying the code for any result but 0.
// HandleException, called inside a catch block, logs "[func]Failed, exception
// caught:what" and answers: the code of a PelkException as it is, 6 for an out-of-range
// error, 3 for a failed allocation, 4 for every other exception.
#ifndef PELK_PLATFORM_CORE_EXCEPTION_HANDLER_H
#define PELK_PLATFORM_CORE_EXCEPTION_HANDLER_H

#include <stdexcept>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

class PelkException : public std::runtime_error {
public:
    PelkException(PelkResult code, const std::string &what)
        : std::runtime_error(what), code_(code) {}
    PelkResult Code() const { return code_; }

private:
    PelkResult code_;
};

class ExceptionHandler {
public:
    // Throws PelkException(ret, "message, file:line, function") unless ret is 0.
    static void ThrowIfErrorCode(PelkResult ret, const std::string &message, const char *file,
                                 int line, const char *function);
    // Only inside a catch block (it inspects the exception being handled).
    static PelkResult HandleException(const char *function);
};

}  // namespace pelk

#endif
