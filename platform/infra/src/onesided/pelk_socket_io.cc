// Bounded whole-buffer send and receive of a PelkSocket, on the fabric's socket helpers.
#include <sys/uio.h>

#include "infra/pelk_socket.h"
#include "net/net_util.h"

namespace pelk {

// A null pointer is accepted only with size 0. The whole buffer must be written before timeOutMs_
// elapses from this call, and every failure is reported as PELK_E_NET.
PelkResult PelkSocket::Send(const void *data, uint64_t size) {
    if (data == nullptr && size != 0) {
        return PELK_E_PTR;
    }
    iovec iov{const_cast<void *>(data), static_cast<size_t>(size)};
    uint64_t written = 0;
    return fabric::WriteAllFd(fd_, &iov, 1, fabric::Deadline::AfterMs(timeOutMs_), nullptr, 0,
                              written) == PELK_OK
               ? PELK_OK
               : PELK_E_NET;
}

// Reads exactly size bytes under the same deadline rule; a short read or a timeout gives
// PELK_E_NET.
PelkResult PelkSocket::Recv(void *data, uint64_t size) {
    if (data == nullptr && size != 0) {
        return PELK_E_PTR;
    }
    return fabric::ReadFullFd(fd_, data, static_cast<size_t>(size),
                              fabric::Deadline::AfterMs(timeOutMs_)) == PELK_OK
               ? PELK_OK
               : PELK_E_NET;
}

}  // namespace pelk
