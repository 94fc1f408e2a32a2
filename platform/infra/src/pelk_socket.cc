/*
 * Owns a socket descriptor and closes it on destruction; IsConnected checks liveness without
 * consuming data by polling once with no wait and peeking one byte when the socket is readable.
 */
#include "infra/pelk_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelk {

PelkSocket::~PelkSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool PelkSocket::IsConnected() const {
    if (fd_ < 0) {
        return false;
    }
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
        return true;  // nothing to read: still connected
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return false;
    }
    char b = 0;
    // The peek leaves the byte for a later Recv; 0 means the peer shut down, and a failed peek
    // also counts as disconnected.
    return recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace pelk
