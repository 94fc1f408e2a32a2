/*
 * Carries the discovery protocol's framed messages over TCP and keeps every wait bounded by a
 * deadline. Fd owns one descriptor and WakePipe gives a readable descriptor that breaks waits off.
 * Sending runs SendFrame → WriteAll → send, receiving runs RecvFrame → ReadAll → recv, and
 * connecting and accepting run through ConnectUntil and AcceptUntil. Each of these steps waits in
 * WaitFor, which polls the socket together with the optional wake descriptor for whatever time is
 * left before the absolute deadline.
 */
#include "topo_detect_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pelk {
namespace topo_detect {

// The self check matters: without it Reset would close the descriptor that Release just handed
// back.
Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

// Gives up ownership without closing, so the caller must close the returned descriptor or pass it
// to a new owner.
int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the descriptor held now before taking the new one, so an Fd never leaks what it held.
void Fd::Reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

WakePipe::WakePipe() {
    int fds[2] = {-1, -1};
    // Both ends are non-blocking, so Signal cannot block on a full pipe. If pipe2 fails, both ends
    // stay -1 and Valid() is false.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd_.Reset(fds[0]);
        writeEnd_.Reset(fds[1]);
    }
}

void WakePipe::Signal() {
    if (writeEnd_.Valid()) {
        // Nothing in this file reads the byte back, so after one Signal every later wait on this
        // pipe returns PELK_E_RETRY at once.
        const char b = 1;
        // A full pipe is already readable: the result does not matter.
        ssize_t n = write(writeEnd_.Get(), &b, 1);
        (void)n;
    }
}

namespace {

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_UNSPEC;
};

// Tries IPv4 text first. When that fails, the storage is zeroed again before the IPv6 attempt, so
// no bytes from the failed parse remain.
bool MakeAddr(const std::string &ip, uint16_t port, SockAddr &out) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.storage);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.len = sizeof(sockaddr_in);
        out.family = AF_INET;
        return true;
    }
    out.storage = sockaddr_storage{};
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.storage);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.len = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// Clamps the rest to 0..1000000 ms so it fits poll's int timeout. A deadline 2.5 s away gives
// 2500, and a past deadline gives 0.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits until fd shows `events`.  0 when ready; PELK_E_NET at the deadline or on a
// poll error; PELK_E_RETRY when the wake descriptor became readable.
PelkResult WaitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
    for (;;) {
        // The poll array is rebuilt on each pass because poll overwrites revents.
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const nfds_t n = wakeFd >= 0 ? 2 : 1;
        const int ms = RemainingMs(deadline);
        const int rc = poll(fds, n, ms);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PELK_E_NET;
        }
        // The wake descriptor is checked before the socket, so a wake wins even when the socket is
        // ready in the same poll.
        if (n == 2 && (fds[1].revents & POLLIN) != 0) {
            return PELK_E_RETRY;
        }
        if (rc > 0 && fds[0].revents != 0) {
            return PELK_OK;
        }
        // The wait only counts as timed out when poll was given 0 ms. Otherwise the loop runs
        // again with a fresh remaining time.
        if (ms == 0) {
            return PELK_E_NET;
        }
    }
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Only works as a bounded write on a non-blocking socket: a blocking send would never report
// EAGAIN, so it could stall past the deadline.
PelkResult WriteAll(int fd, const char *data, size_t size, Clock::time_point deadline, int wakeFd) {
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a closed peer come back as an error, which ends as PELK_E_NET,
        // instead of raising SIGPIPE.
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const PelkResult ret = WaitFor(fd, POLLOUT, deadline, wakeFd);
            if (ret != PELK_OK) {
                return ret;
            }
            continue;
        }
        return PELK_E_NET;
    }
    return PELK_OK;
}

PelkResult ReadAll(int fd, char *data, size_t size, Clock::time_point deadline, int wakeFd) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return PELK_E_NET;  // the peer closed
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const PelkResult ret = WaitFor(fd, POLLIN, deadline, wakeFd);
            if (ret != PELK_OK) {
                return ret;
            }
            continue;
        }
        return PELK_E_NET;
    }
    return PELK_OK;
}

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
void PutU32(char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
}

uint32_t GetU32(const char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned char stops a byte such as 0xFF from sign-extending and setting the
        // upper bits.
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

}  // namespace

PelkResult ListenOn(const std::string &ip, uint16_t port, Fd &out) {
    SockAddr addr;
    if (!MakeAddr(ip, port, addr)) {
        return PELK_E_BAD_PARAM;
    }
    Fd fd(socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        return PELK_E_NET;
    }
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it linger. Its result is
    // not checked.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr.storage), addr.len) != 0) {
        // On every early return fd closes the socket when it goes out of scope, so out is only set
        // on success.
        return PELK_E_NET;
    }
    if (listen(fd.Get(), 128) != 0) {
        return PELK_E_NET;
    }
    out = std::move(fd);
    return PELK_OK;
}

PelkResult ConnectUntil(const std::string &ip, uint16_t port, Clock::time_point deadline,
                        int wakeFd, Fd &out) {
    SockAddr addr;
    if (!MakeAddr(ip, port, addr)) {
        return PELK_E_BAD_PARAM;
    }
    for (;;) {
        // A fresh socket is made for each attempt, since a socket whose connect failed is not used
        // again.
        Fd fd(socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid()) {
            return PELK_E_NET;
        }
        int rc = connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr.storage), addr.len);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            // A non-blocking connect finishes once the socket is writable. SO_ERROR then gives its
            // real outcome, which goes through the same checks as an immediate result.
            const PelkResult ret = WaitFor(fd.Get(), POLLOUT, deadline, wakeFd);
            if (ret != PELK_OK) {
                return ret;
            }
            socklen_t len = sizeof(err);
            if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
        if (err == 0) {
            const int one = 1;
            // TCP_NODELAY sends the small frames at once rather than holding them back.
            setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            out = std::move(fd);
            return PELK_OK;
        }
        const bool later = err == ECONNREFUSED || err == ECONNRESET || err == ETIMEDOUT ||
                           err == EHOSTUNREACH || err == ENETUNREACH || err == EAGAIN;
        if (!later) {
            return PELK_E_NET;
        }
        // Nobody listens yet: try again shortly, within the deadline.
        if (RemainingMs(deadline) == 0) {
            return PELK_E_NET;
        }
        pollfd wake = {wakeFd, POLLIN, 0};
        // Pauses at most 20 ms, or less when less time is left. With a wake descriptor, the pause
        // is a poll on it so a wake ends it early.
        const int pause = RemainingMs(deadline) < 20 ? RemainingMs(deadline) : 20;
        if (wakeFd >= 0 && poll(&wake, 1, pause) > 0) {
            return PELK_E_RETRY;
        }
        if (wakeFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
}

PelkResult AcceptUntil(int listenFd, Clock::time_point deadline, int wakeFd, Fd &out) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            out.Reset(fd);
            return PELK_OK;
        }
        // ECONNABORTED means a client went away before it was accepted, so the next connection is
        // tried instead.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return PELK_E_NET;
        }
        // After the listener becomes readable the loop goes back to accept4, which may again
        // report EAGAIN if another caller took the connection.
        const PelkResult ret = WaitFor(listenFd, POLLIN, deadline, wakeFd);
        if (ret != PELK_OK) {
            return ret;
        }
    }
}

PelkResult SendFrame(int fd, uint32_t type, const std::string &payload, Clock::time_point deadline,
                     int wakeFd) {
    // Checking the size first also guarantees that the length fits the 32-bit header field.
    if (payload.size() > MAX_FRAME_PAYLOAD) {
        return PELK_E_BAD_PARAM;
    }
    // Forces non-blocking mode, since WriteAll only waits with a bound when send reports EAGAIN.
    SetNonBlocking(fd);
    char header[12];
    PutU32(header, FRAME_MAGIC);
    PutU32(header + 4, type);
    PutU32(header + 8, static_cast<uint32_t>(payload.size()));
    PelkResult ret = WriteAll(fd, header, sizeof(header), deadline, wakeFd);
    if (ret != PELK_OK) {
        return ret;
    }
    // An empty payload writes nothing here and succeeds.
    return WriteAll(fd, payload.data(), payload.size(), deadline, wakeFd);
}

PelkResult RecvFrame(int fd, uint32_t &type, std::string &payload, Clock::time_point deadline,
                     int wakeFd) {
    SetNonBlocking(fd);
    char header[12];
    PelkResult ret = ReadAll(fd, header, sizeof(header), deadline, wakeFd);
    if (ret != PELK_OK) {
        return ret;
    }
    const uint32_t size = GetU32(header + 8);
    // The length is validated before any allocation, so a corrupt header cannot make the receiver
    // reserve more than MAX_FRAME_PAYLOAD.
    if (GetU32(header) != FRAME_MAGIC || size > MAX_FRAME_PAYLOAD) {
        return PELK_E_NET;
    }
    type = GetU32(header + 4);
    payload.assign(size, '\0');
    // For an empty payload ReadAll gets a null pointer with size 0 and returns PELK_OK without
    // reading.
    return ReadAll(fd, payload.empty() ? nullptr : &payload[0], size, deadline, wakeFd);
}

// Reads the bound port through getsockname. Both address families keep the port in network order,
// which ntohs converts.
uint16_t LocalPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return 0;
    }
    if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    }
    return 0;
}

}  // namespace topo_detect
}  // namespace pelk
