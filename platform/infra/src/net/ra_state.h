// Process-wide state of the emulated RDMA adapter: NIC sockets (one per address, counted
// by their users) and RDMA handles (one per address, with queue-pair depth, queue-pair
// count and shared receive queues).  Handles are numbers, never pointers, so a stale or
// foreign handle is recognised instead of followed.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_RA_STATE_H
#define PELK_PLATFORM_INFRA_SRC_NET_RA_STATE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "infra/net/transport_resource_info.h"
#include "net/net_util.h"
#include "pelk/pelk_ip_address.h"

namespace pelk {
namespace fabric {

constexpr uint32_t DEFAULT_QP_DEPTH = 128;

class RaRegistry {
public:
    static RaRegistry &Instance();

    // NIC socket of a host address: made on the first use, dropped (with the address's
    // white list) when its last user lets go.
    void *UseSocket(const SockAddr &host);
    void DropSocket(const SockAddr &host);
    bool SocketAddr(void *handle, SockAddr &host);

    void *RdmaHandle(const SockAddr &host);  // made on first use
    bool RdmaAddr(void *handle, SockAddr &host);
    PelkResult GetQpDepth(void *handle, uint32_t &depth, uint32_t &qpNum);
    PelkResult SetQpDepth(void *handle, uint32_t depth, uint32_t &qpNum);
    PelkResult CreateSrq(void *handle, SrqInfoDef &srq);
    PelkResult DestroySrq(void *handle, SrqInfoDef &srq);
    PelkResult PostSrqRecv(void *handle, const SrqInfoDef &srq, uint32_t count);

    uint32_t QpDepthOf(const SockAddr &host);
    void QpAttach(const SockAddr &host, int delta);

private:
    RaRegistry() = default;
    ~RaRegistry() = delete;

    struct Srq {
        uint32_t depth = 0;
        uint32_t event = 0;
        uint64_t posted = 0;
    };
    struct Rdma {
        std::string host;
        uint32_t qpDepth = DEFAULT_QP_DEPTH;
        uint32_t qpNum = 0;
        std::map<uint64_t, Srq> srqs;
    };
    struct Socket {
        std::string host;
        SockAddr addr;
        int users = 0;
    };

    std::mutex mutex_;
    uint64_t nextId_ = 0x51000;                 // guarded by mutex_
    std::map<uint64_t, Socket> sockets_;        // guarded by mutex_
    std::map<std::string, uint64_t> socketOf_;  // guarded by mutex_
    std::map<uint64_t, Rdma> rdma_;             // guarded by mutex_
    std::map<std::string, uint64_t> rdmaOf_;    // guarded by mutex_
    std::map<std::string, int>
        qpCount_;  // guarded by mutex_; links per host before a handle exists
};

inline uint32_t QpDepthOf(const SockAddr &host) {
    return RaRegistry::Instance().QpDepthOf(host);
}
inline void QpAttach(const SockAddr &host, int delta) {
    RaRegistry::Instance().QpAttach(host, delta);
}

// The address a net device was opened on (net layer).
bool NetDevAddr(void *handle, SockAddr &addr);
// The socket address of a PelkIpAddress and port.  IPv4 addresses outside 127/8 are
// simulated on the loopback network: a.b.c.d becomes 127.b.c.d.
SockAddr ToSock(const PelkIpAddress &ip, uint32_t port);
void SimulateOnLoopback(uint8_t *ipv4);

}  // namespace fabric
}  // namespace pelk

#endif
