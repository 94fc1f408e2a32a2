// How the two ends of a shared-memory stream find each other without the file system:
// abstract Unix sockets for the doorbell and for handing the segment's descriptor from
// the creator to the attacher, each end checking from the kernel who is on the other side.
#include "net/shm_rendezvous.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "log/plat_log.h"
#include "net/net_hooks.h"

namespace pelk {
namespace fabric {

namespace {

// Starts at 1 because an id of 0 stands for "no doorbell", both in ListenBell's failure result and
// in what the attacher is told.
std::atomic<uint64_t> g_nextBell{1};

// The abstract socket name of the doorbell listener `id` of process `pid` (it vanishes
// with the process, nothing is left in the file system).
socklen_t BellAddress(int32_t pid, uint64_t id, sockaddr_un &addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1,
                                "pelk-bell-%u-%d-%llu", static_cast<unsigned>(geteuid()),
                                static_cast<int>(pid), static_cast<unsigned long long>(id));
    // Counts only the leading zero byte and the n name bytes, not a terminator, as abstract names
    // require; for example a 20-character name gives offsetof(sun_path) + 21.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

}  // namespace

bool PeerIs(int fd, int32_t pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The length check rejects a partly filled ucred, and requiring the same effective uid keeps a
    // process of another user with a reused pid from passing.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
           cred.pid == pid && cred.uid == geteuid();
}

int ListenBell(const std::string &name, uint64_t &id) {
    // The id is taken even when listening fails, and it is then reset to 0 below.
    id = g_nextBell.fetch_add(1);
    sockaddr_un addr{};
    const socklen_t len = BellAddress(getpid(), id, addr);
    // A hook can refuse the doorbell, which drives the same fallback as a failed socket call.
    const int fd = hooks::RefuseDoorbells()
                       ? -1
                       : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4) != 0) {
        PLAT_INFO(
            "[Fabric][Shm]%s: no doorbell (errno %d); the link reads with a thread of its own",
            name.c_str(), errno);
        if (fd >= 0) {
            close(fd);
        }
        id = 0;
        return -1;
    }
    return fd;
}

int ConnectBell(const std::string &name, int32_t pid, uint64_t id) {
    sockaddr_un addr{};
    const socklen_t len = BellAddress(pid, id, addr);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The PeerIs check means a listener bound under this name by any process other than `pid` is
    // refused, so its descriptor is closed.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 && PeerIs(fd, pid)) {
        return fd;
    }
    PLAT_INFO(
        "[Fabric][Shm]%s: no doorbell to process %d (errno %d); the link reads with a "
        "thread of its own",
        name.c_str(), static_cast<int>(pid), errno);
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

socklen_t SegAddress(const std::string &name, sockaddr_un &addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "pelk-seg%s", name.c_str());
    // snprintf returns the untruncated length, so a long name is clamped to what was actually
    // written: with a 108-byte sun_path, at most 107 bytes fit after the leading zero, which
    // leaves 106 characters plus a NUL.
    n = std::min(n, static_cast<int>(sizeof(addr.sun_path)) - 2);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

bool PeerOfThisUser(int fd, int32_t &pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        cred.uid != geteuid()) {
        return false;
    }
    // `pid` is written only on success, so the caller's value stays unchanged on failure.
    pid = cred.pid;
    return true;
}

namespace {

// The one-byte message that carries the segment's descriptor, both ways.
struct SegMessage {
    char byte = 'S';
    // `iov` and `msg` point into this object's own members, which is why copying is deleted: a
    // copy would still point at the original.
    iovec iov{&byte, 1};
    // The buffer is aligned for cmsghdr and sized by CMSG_SPACE to hold exactly one descriptor.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    SegMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof(ctl);
    }
    SegMessage(const SegMessage &) = delete;
    SegMessage &operator=(const SegMessage &) = delete;
};

}  // namespace

void HandOutSegment(int conn, int memFd) {
    SegMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // SCM_RIGHTS gives the receiver its own descriptor, and `memFd` stays open and owned by the
    // caller.
    std::memcpy(CMSG_DATA(c), &memFd, sizeof(int));
    (void)sendmsg(conn, &m.msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int TakeSegment(const std::string &name, const Deadline &deadline, int32_t &creatorPid) {
    sockaddr_un addr{};
    const socklen_t len = SegAddress(name, addr);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int memFd = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
        PeerOfThisUser(fd, creatorPid)) {
        // The creator accepts within a fraction of a millisecond while it waits.
        pollfd pfd{fd, POLLIN, 0};
        // The wait is at least 1 ms, so a nearly expired deadline still gets one short wait
        // instead of a non-blocking poll.
        if (poll(&pfd, 1, std::max(1, deadline.RemainingMs(100))) == 1) {
            SegMessage m;
            // The byte is cleared first so that only a received 'S' passes the check below.
            m.byte = 0;
            const ssize_t got = recvmsg(fd, &m.msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            cmsghdr *c = got == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
            if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len == CMSG_LEN(sizeof(int))) {
                std::memcpy(&memFd, CMSG_DATA(c), sizeof(int));
                // MSG_CTRUNC means the control data was cut short, so the descriptor that did
                // arrive is closed rather than trusted.
                if ((m.msg.msg_flags & MSG_CTRUNC) != 0 || m.byte != 'S') {
                    close(memFd);
                    memFd = -1;
                }
            }
        }
    }
    // The connection is always closed; only the received segment descriptor, if any, goes to the
    // caller.
    close(fd);
    return memFd;
}

}  // namespace fabric
}  // namespace pelk
