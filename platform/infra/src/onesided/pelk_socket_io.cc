// Bounded whole-buffer send and receive of a PelkSocket.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "infra/pelk_socket.h"
#include "net/net_util.h"

namespace pelk {
namespace {

// Waits until fd is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, const fabric::Deadline &deadline) {
    while (!deadline.Expired()) {
        pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, deadline.RemainingMs(200));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

}  // namespace

PelkResult PelkSocket::Send(const void *data, uint64_t size) {
    if (data == nullptr && size != 0) {
        return PELK_E_PTR;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeOutMs_);
    const char *p = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd_, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitReady(fd_, POLLOUT, deadline)) {
                return PELK_E_NET;
            }
            continue;
        }
        return PELK_E_NET;
    }
    return PELK_OK;
}

PelkResult PelkSocket::Recv(void *data, uint64_t size) {
    if (data == nullptr && size != 0) {
        return PELK_E_PTR;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeOutMs_);
    char *p = static_cast<char *>(data);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd_, p + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitReady(fd_, POLLIN, deadline)) {
                return PELK_E_NET;
            }
            continue;
        }
        return PELK_E_NET;  // closed by the peer, or broken
    }
    return PELK_OK;
}

}  // namespace pelk
