// PelkSocketManager::CreateSingleLinkSocket: two processes meet by a tag.
//
// IPC (a virtual NIC): the lower rank listens on an abstract local socket named after
// the tag and takes exactly one connection; the kernel tells each end the other's
// process id and user.  A process of another user is never taken as the peer: the
// accepting end drops its connection and waits on, the connecting end tries again.
// Processes of the same user cannot be told apart (the rendezvous carries no secret),
// but such a process may read and write this one's memory through the kernel anyway.  Other roads:
// the lower rank waits on the listener this manager holds on the device's address, the higher rank
// connects to the peer's end point with the fabric's hello, which names the tag and both ranks.
// Every wait ends at the link time-out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "infra/net/pelk_socket_manager.h"
#include "infra/pelk_socket.h"
#include "log/plat_log.h"
#include "net/handshake.h"
#include "net/listener.h"
#include "net/net_util.h"
#include "net/ra_state.h"

namespace pelk {
namespace {

constexpr uint32_t ROLE_ACCEPT = 1;
constexpr uint32_t ROLE_CONNECT = 0;

socklen_t LocalName(const std::string &tag, sockaddr_un &addr) {
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    char name[64] = {0};
    const int n = snprintf(name, sizeof(name), "pelk-onesided-%016" PRIx64, fabric::Fnv1a64(tag));
    memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));  // abstract: leading zero byte
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

uint32_t PeerPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(cred.pid);
}

// Whether the process at the other end runs as this process's user.
bool SameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
           cred.pid > 0 && cred.uid == geteuid();
}

void Pause(int &backoffMs, const fabric::Deadline &deadline) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min(backoffMs, deadline.RemainingMs(100))));
    backoffMs = std::min(backoffMs * 2, 50);
}

int AcceptLocal(const std::string &tag, const fabric::Deadline &deadline) {
    sockaddr_un addr;
    const socklen_t len = LocalName(tag, addr);
    int backoffMs = 1;
    int lfd = -1;
    while (lfd < 0) {
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (lfd < 0) {
            return -1;
        }
        if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), len) == 0 && listen(lfd, 4) == 0) {
            break;
        }
        close(lfd);  // the name is held by an earlier rendezvous that has not ended yet
        lfd = -1;
        if (deadline.Expired()) {
            return -1;
        }
        Pause(backoffMs, deadline);
    }
    int fd = -1;
    while (fd < 0 && !deadline.Expired()) {
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, deadline.RemainingMs(200)) > 0) {
            fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd >= 0 && !SameUser(fd)) {
            PLAT_WARNING(
                "[PelkSocketManager][CreateSingleLinkSocket]a process of another user "
                "reached the rendezvous first: dropped");
            close(fd);
            fd = -1;
        }
    }
    close(lfd);  // one connection per rendezvous: later callers of the tag find nobody
    return fd;
}

int ConnectLocal(const std::string &tag, const fabric::Deadline &deadline) {
    sockaddr_un addr;
    const socklen_t len = LocalName(tag, addr);
    int backoffMs = 1;
    while (!deadline.Expired()) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
            if (SameUser(fd)) {
                return fd;
            }
            PLAT_WARNING(
                "[PelkSocketManager][CreateSingleLinkSocket]the rendezvous is held by a "
                "process of another user: not taken");
        }
        close(fd);
        Pause(backoffMs, deadline);
    }
    return -1;
}

}  // namespace

PelkResult PelkSocketManager::CreateSingleLinkSocket(
    const std::string &tag, PelkNetDevCtx handle, PelkRankLinkInfoDef remote,
    std::vector<std::shared_ptr<PelkSocket>> &sockets, bool flag0, bool flag1) {
    (void)flag0;
    (void)flag1;
    sockets.clear();
    NicType type = NIC_TYPE_DEVICE;
    fabric::SockAddr local;
    if (PelkNetDevType(handle, type) != PELK_OK || !fabric::NetDevAddr(handle, local)) {
        PLAT_ERROR("[PelkSocketManager][CreateSingleLinkSocket]unknown net device, rank[%u]",
                   userRank_);
        return PELK_E_MISSING;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(linkTimeOutMs_);
    const uint32_t role = userRank_ < remote.rank ? ROLE_ACCEPT : ROLE_CONNECT;
    int fd = -1;
    if (type == NIC_TYPE_VNIC) {
        fd = role == ROLE_ACCEPT ? AcceptLocal(tag, deadline) : ConnectLocal(tag, deadline);
    } else if (role == ROLE_ACCEPT) {
        fabric::SockAddr listenAddr;
        bool found = false;
        for (const auto &kv : held_) {
            const size_t colon = kv.first.rfind(':');
            fabric::SockAddr a;
            if (colon != std::string::npos &&
                fabric::SockAddr::FromText(
                    local.HostText(), static_cast<uint16_t>(std::stoul(kv.first.substr(colon + 1))),
                    a) &&
                a.Text() == kv.first) {
                listenAddr = a;
                found = true;
                break;
            }
        }
        if (!found) {
            PLAT_ERROR("[PelkSocketManager][CreateSingleLinkSocket]no listener on %s, rank[%u]",
                       local.HostText().c_str(), userRank_);
            return PELK_E_MISSING;
        }
        fabric::SockAddr remoteAddr;
        (void)fabric::SockAddr::FromText(remote.ip.GetReadableAddress(),
                                         static_cast<uint16_t>(remote.port), remoteAddr);
        auto slot = std::make_shared<fabric::AcceptSlot>(
            fabric::DirectionKey("onesided:" + tag, fabric::ROAD_TCP, remote.rank, userRank_, "",
                                 ""),
            1);
        if (fabric::ListenerRegistry::Instance().Register(listenAddr, slot) == PELK_OK) {
            std::atomic<uint64_t> never{0};
            std::vector<int> fds;
            std::vector<std::shared_ptr<fabric::ConnToken>> tokens;
            if (slot->Wait(deadline, &never, 0, fds, tokens) == PELK_OK && !fds.empty()) {
                fd = fds[0];
            }
            fabric::ListenerRegistry::Instance().Unregister(listenAddr, slot);
        }
    } else {
        fabric::SockAddr peer;
        if (!fabric::SockAddr::FromText(remote.ip.GetReadableAddress(),
                                        static_cast<uint16_t>(remote.port), peer)) {
            return PELK_E_BAD_PARAM;
        }
        local.SetPort(0);
        int backoffMs = 1;
        while (fd < 0 && !deadline.Expired()) {
            fabric::Hello hello;
            hello.road = fabric::ROAD_TCP;
            hello.srcRank = userRank_;
            hello.dstRank = remote.rank;
            hello.nonce = fabric::RandomU64();
            hello.tag = "onesided:" + tag;
            uint32_t status = fabric::HELLO_OK;
            if (fabric::ConnectWithHello(local, peer, hello, deadline, fd, status) != PELK_OK) {
                fd = -1;
                if (status == fabric::HELLO_REFUSED || status == fabric::HELLO_BAD) {
                    break;
                }
                Pause(backoffMs, deadline);
            }
        }
    }
    if (fd < 0) {
        PLAT_ERROR(
            "[PelkSocketManager][CreateSingleLinkSocket]rank[%u] met no peer rank[%u] "
            "within %lld ms",
            userRank_, remote.rank, static_cast<long long>(linkTimeOutMs_));
        return PELK_E_LINK_SETUP;
    }
    (void)fabric::SetNonBlocking(fd, false);
    sockets.push_back(std::make_shared<PelkSocket>(fd, role, linkTimeOutMs_,
                                                   type == NIC_TYPE_VNIC ? PeerPid(fd) : 0));
    return PELK_OK;
}

}  // namespace pelk
