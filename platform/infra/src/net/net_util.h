// Small helpers shared by the fabric: deadlines, socket addresses and
// bounded socket operations.  Internal to the infra library.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_NET_UTIL_H
#define PELK_PLATFORM_INFRA_SRC_NET_NET_UTIL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "log/plat_log.h"
#include "pelk/pelk_result.h"

namespace pelk {
namespace fabric {

using Clock = std::chrono::steady_clock;

// A point in time after which a wait gives up.  A negative or zero budget given in
// milliseconds means "already expired".
class Deadline {
public:
    static Deadline AfterMs(int64_t ms) {
        return Deadline(Clock::now() + std::chrono::milliseconds(ms));
    }
    // `ms` after the first look at the deadline: a wait that never needs it never reads
    // the clock.  For one thread (the first look fixes it).
    static Deadline AfterMsFromFirstLook(int64_t ms) {
        Deadline d(Clock::time_point::min());
        d.lazyMs_ = ms;
        return d;
    }
    explicit Deadline(Clock::time_point at) : at_(at) {}
    bool Expired() const { return Clock::now() >= At(); }
    // Milliseconds left, at least 0, at most capMs.
    int RemainingMs(int capMs) const;
    Clock::time_point At() const {
        if (lazyMs_ >= 0) {
            at_ = Clock::now() + std::chrono::milliseconds(lazyMs_);
            lazyMs_ = -1;
        }
        return at_;
    }

private:
    mutable Clock::time_point at_;
    mutable int64_t lazyMs_ = -1;  // not fixed yet: this many ms after the first look
};

// An IPv4 or IPv6 socket address.
struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    // Parses a numeric address text ("127.0.0.2", "::1", "fe80::1%2") with a port.
    static bool FromText(const std::string &text, uint16_t port, SockAddr &out);
    // Numeric address of a binary IPv4 (4 bytes) or IPv6 (16 bytes) form.
    static SockAddr FromBinary(int family, const void *bytes, uint16_t port);
    int Family() const { return ss.ss_family; }
    uint16_t Port() const;
    void SetPort(uint16_t port);
    // The address without the port, as inet_ntop writes it.
    std::string HostText() const;
    // "addr:port" ("[addr]:port" for IPv6).
    std::string Text() const;
    // True when both hold the same address (ports are ignored).
    bool SameHost(const SockAddr &other) const;
    // The 16-byte numeric form: IPv4 in the first four bytes, the rest zero.
    void Binary16(uint8_t out[16]) const;
};

// Socket helpers.  Every descriptor is close-on-exec.
int SetNonBlocking(int fd, bool on);
void SetStreamOptions(int fd);

// Writes every byte of iov to fd.  Waits while the socket is full, in slices, until the
// deadline or until `abortEpoch` moves away from `epoch` (then PELK_E_RETRY).  `written`
// receives the number of bytes that left; a partly written frame is the caller's problem.
PelkResult WriteAllFd(int fd, const struct iovec *iov, int iovcnt, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch, uint64_t &written);
// Reads exactly len bytes from a non-blocking fd before the deadline.
PelkResult ReadFullFd(int fd, void *buf, size_t len, const Deadline &deadline);

uint64_t RandomU64();
uint64_t Fnv1a64(const std::string &text);

}  // namespace fabric
}  // namespace pelk

#endif
