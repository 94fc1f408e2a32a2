/*
 * Implements the fabric's low-level helpers: deadline arithmetic, conversion between numeric
 * address text, binary addresses and sockaddr storage, and socket reads and writes that never
 * block inside the call. The write and read loops wait in poll slices capped by
 * Deadline::RemainingMs. A full or empty socket therefore wakes up regularly to recheck the
 * deadline and, for writes, an abort epoch. A kernel-backed random number and an FNV-1a string
 * hash complete the set.
 */
#include "net/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk {
namespace fabric {

// At() may fix a lazy deadline on this first look. The result is clamped: with 35 ms left and a
// cap of 20 it returns 20, with 7 left it returns 7, and once past it returns 0.
int Deadline::RemainingMs(int capMs) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(At() - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > capMs ? capMs : static_cast<int>(left);
}

// `out` is reset first, so on failure it holds an empty address with len 0. IPv4 is tried on the
// whole text; a '%' scope suffix is only considered for IPv6.
bool SockAddr::FromText(const std::string &text, uint16_t port, SockAddr &out) {
    out = SockAddr();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.ss);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.len = sizeof(sockaddr_in);
        return true;
    }
    std::string host = text;
    uint32_t scope = 0;
    const size_t pct = text.find('%');
    // For "fe80::1%eth0" the host becomes "fe80::1" and the scope becomes that interface's index.
    // An unknown name is read as a decimal number, so "%2" gives 2, and non-numeric unknown names
    // give 0.
    if (pct != std::string::npos) {
        host = text.substr(0, pct);
        const std::string scopeText = text.substr(pct + 1);
        scope = if_nametoindex(scopeText.c_str());
        if (scope == 0) {
            char *end = nullptr;
            scope = static_cast<uint32_t>(std::strtoul(scopeText.c_str(), &end, 10));
        }
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.ss);
    // The host part is parsed without the suffix; with no '%' the scope stays 0.
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_scope_id = scope;
        out.len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Any family other than AF_INET is built as IPv6 and reads 16 bytes, so `bytes` must hold 4 or 16
// readable bytes to match the family.
SockAddr SockAddr::FromBinary(int family, const void *bytes, uint16_t port) {
    SockAddr out;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&out.ss);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, bytes, 4);
        v4->sin_port = htons(port);
        out.len = sizeof(sockaddr_in);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.ss);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, bytes, 16);
        v6->sin6_port = htons(port);
        out.len = sizeof(sockaddr_in6);
    }
    return out;
}

// Anything that is not AF_INET is read with the IPv6 layout.
uint16_t SockAddr::Port() const {
    if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
}

void SockAddr::SetPort(uint16_t port) {
    if (ss.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(port);
    }
}

std::string SockAddr::HostText() const {
    // Zeroed and sized for the longer family, so if inet_ntop fails the result is an empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof(buf));
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf,
                  sizeof(buf));
    }
    return buf;
}

std::string SockAddr::Text() const {
    if (ss.ss_family == AF_INET6) {
        return "[" + HostText() + "]:" + std::to_string(Port());
    }
    return HostText() + ":" + std::to_string(Port());
}

// Compares only the address bytes; ports and the IPv6 scope id are ignored, and addresses of
// different families never match.
bool SockAddr::SameHost(const SockAddr &other) const {
    if (ss.ss_family != other.ss.ss_family) {
        return false;
    }
    if (ss.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(&other.ss)->sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 *>(&other.ss)->sin6_addr, 16) == 0;
}

void SockAddr::Binary16(uint8_t out[16]) const {
    // Zeroed first, so IPv4 leaves bytes 4 to 15 at zero and any other family yields sixteen zero
    // bytes.
    std::memset(out, 0, 16);
    if (ss.ss_family == AF_INET) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, 16);
    }
}

// Changes only O_NONBLOCK and keeps the other file status flags; returns -1 when the flags cannot
// be read, otherwise the result of the set call.
int SetNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SetStreamOptions(int fd) {
    // Turns off Nagle batching so small frames leave at once; a failure is ignored.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

PelkResult WriteAllFd(int fd, const struct iovec *iovIn, int iovcnt, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch, uint64_t &written) {
    constexpr int kMaxIov = 8;
    struct iovec iov[kMaxIov];
    // Works on a local copy of at most eight entries, so progress is tracked by editing the copy
    // and the caller's array is never changed.
    int n = iovcnt > kMaxIov ? kMaxIov : iovcnt;
    std::memcpy(iov, iovIn, sizeof(struct iovec) * static_cast<size_t>(n));
    int first = 0;
    written = 0;
    while (first < n) {
        // Empty entries are skipped so that each sendmsg starts at an entry with bytes to send.
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = &iov[first];
        msg.msg_iovlen = static_cast<size_t>(n - first);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. MSG_DONTWAIT
        // keeps the call non-blocking whatever the descriptor's mode.
        const ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            written += static_cast<uint64_t>(w);
            // Advances past the bytes sent. With entries of 10 and 20 bytes and w = 15, the first
            // entry drops to 0 and the second moves 5 bytes in, leaving 15.
            size_t left = static_cast<size_t>(w);
            while (left > 0 && first < n) {
                if (left >= iov[first].iov_len) {
                    left -= iov[first].iov_len;
                    iov[first].iov_len = 0;
                    ++first;
                } else {
                    iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
                    iov[first].iov_len -= left;
                    left = 0;
                }
            }
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The abort check comes before the deadline check, so a moved epoch returns
            // PELK_E_RETRY even when time has run out.
            if (abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch) {
                return PELK_E_RETRY;
            }
            if (deadline.Expired()) {
                return PELK_E_NET;
            }
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, deadline.RemainingMs(20));
            continue;
        }
        // Any other error, and a zero return, is a network failure; `written` still counts the
        // bytes already sent.
        return PELK_E_NET;
    }
    return PELK_OK;
}

// A zero len returns OK without reading. The peer closing early (recv returns 0) gives PELK_E_NET,
// with the bytes already read left in buf.
PelkResult ReadFullFd(int fd, void *buf, size_t len, const Deadline &deadline) {
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t r = recv(fd, p + got, len - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            return PELK_E_NET;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return PELK_E_NET;
        }
        if (deadline.Expired()) {
            return PELK_E_NET;
        }
        pollfd pfd{fd, POLLIN, 0};
        (void)poll(&pfd, 1, deadline.RemainingMs(50));
    }
    return PELK_OK;
}

uint64_t RandomU64() {
    // Straight from the kernel on every call: forked ranks must never share a sequence.
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) == static_cast<ssize_t>(sizeof(v))) {
        return v;
    }
    // Used only when getrandom fails or returns short. It mixes the pid in the high bits, the
    // steady clock's ticks and a counter, so calls in one process still differ.
    static std::atomic<uint64_t> fallback{0};
    return (static_cast<uint64_t>(getpid()) << 40) ^
           static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ fallback.fetch_add(1);
}

uint64_t Fnv1a64(const std::string &text) {
    // 64-bit FNV-1a with the standard offset basis and prime: XOR each byte in, then multiply. An
    // empty string returns the offset basis unchanged.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace fabric
}  // namespace pelk
