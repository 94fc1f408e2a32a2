/*
 * Keeps the emulated adapter's sockets, RDMA handles and shared receive queues in maps behind one
 * mutex, addressed by numbers that are handed out as void pointers and never dereferenced. Sockets
 * and RDMA handles can be found from host text or from the number: socketOf_ and rdmaOf_ map text
 * to id, and sockets_ and rdma_ map id to record. Every id, whether for a socket, an RDMA handle
 * or a queue, comes from the one counter nextId_, so no two kinds share a value. Queue-pair links
 * are counted per host in qpCount_ whether or not a handle exists yet, and the count is copied
 * into the handle's record.
 */
#include "net/ra_state.h"

#include "net/listener.h"
#include "net/net_hooks.h"

namespace pelk {
namespace fabric {
namespace {

// Handles round-trip through these two casts; lookups search for the number in a map, so an
// unknown handle is simply not found.
uint64_t Id(void *handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

void *Handle(uint64_t id) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

}  // namespace

// Any family other than AF_INET6 is built as IPv4. An IPv6 address carries the address's aux value
// as its scope id.
SockAddr ToSock(const PelkIpAddress &ip, uint32_t port) {
    SockAddr a = SockAddr::FromBinary(ip.GetFamily() == AF_INET6 ? AF_INET6 : AF_INET,
                                      &ip.GetBinaryAddress(), static_cast<uint16_t>(port));
    if (a.Family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&a.ss)->sin6_scope_id = ip.GetAuxValue();
    } else {
        SimulateOnLoopback(
            reinterpret_cast<uint8_t *>(&reinterpret_cast<sockaddr_in *>(&a.ss)->sin_addr));
    }
    return a;
}

void SimulateOnLoopback(uint8_t *ipv4) {
    // Every machine of the simulated cluster lives on this host: an IPv4 address
    // a.b.c.d outside the loopback network is served as 127.b.c.d.
    if (ipv4[0] != 127 && (ipv4[0] | ipv4[1] | ipv4[2] | ipv4[3]) != 0) {
        ipv4[0] = 127;
    }
}

RaRegistry &RaRegistry::Instance() {
    static RaRegistry *r = new RaRegistry();  // never destroyed: used during exit
    return *r;
}

// The same host text always gives back the same handle and adds one user. New ids step by 0x10
// from 0x51000, so the first is 0x51010 and the next 0x51020.
void *RaRegistry::UseSocket(const SockAddr &host) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = host.HostText();
    auto it = socketOf_.find(key);
    if (it != socketOf_.end()) {
        ++sockets_[it->second].users;
        return Handle(it->second);
    }
    const uint64_t id = (nextId_ += 0x10);
    Socket s;
    s.host = key;
    s.addr = host;
    s.users = 1;
    sockets_[id] = s;
    socketOf_[key] = id;
    return Handle(id);
}

void RaRegistry::DropSocket(const SockAddr &host) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = socketOf_.find(host.HostText());
        if (it == socketOf_.end()) {
            return;
        }
        Socket &s = sockets_[it->second];
        // At zero users both maps forget the socket. The white list is cleared after the mutex is
        // released, so ListenerRegistry is never called while this lock is held.
        if (--s.users <= 0) {
            sockets_.erase(it->second);
            socketOf_.erase(it);
            last = true;
        }
    }
    if (last) {
        ListenerRegistry::Instance().WhiteListClear(host);
    }
}

bool RaRegistry::SocketAddr(void *handle, SockAddr &host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(Id(handle));
    if (it == sockets_.end()) {
        return false;
    }
    host = it->second.addr;
    return true;
}

// RDMA handles are never dropped. A new one starts with the links already counted for its host;
// qpCount_[key] inserts 0 when there are none.
void *RaRegistry::RdmaHandle(const SockAddr &host) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = host.HostText();
    auto it = rdmaOf_.find(key);
    if (it != rdmaOf_.end()) {
        return Handle(it->second);
    }
    const uint64_t id = (nextId_ += 0x10);
    Rdma r;
    r.host = key;
    r.qpNum = static_cast<uint32_t>(qpCount_[key]);
    rdma_[id] = r;
    rdmaOf_[key] = id;
    return Handle(id);
}

bool RaRegistry::RdmaAddr(void *handle, SockAddr &host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end()) {
        return false;
    }
    // The port is not kept, so the address comes back with port 0.
    return SockAddr::FromText(it->second.host, 0, host);
}

PelkResult RaRegistry::GetQpDepth(void *handle, uint32_t &depth, uint32_t &qpNum) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end()) {
        return PELK_E_BAD_PARAM;
    }
    depth = it->second.qpDepth;
    qpNum = it->second.qpNum;
    return PELK_OK;
}

PelkResult RaRegistry::SetQpDepth(void *handle, uint32_t depth, uint32_t &qpNum) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end() || depth == 0) {
        return PELK_E_BAD_PARAM;
    }
    it->second.qpDepth = depth;
    qpNum = it->second.qpNum;
    return PELK_OK;
}

PelkResult RaRegistry::CreateSrq(void *handle, SrqInfoDef &srq) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end()) {
        return PELK_E_BAD_PARAM;
    }
    // A nonzero srqHandle means the record already names a queue; a depth of zero is refused.
    if (srq.srqHandle != 0 || srq.depth == 0) {
        return PELK_E_BAD_PARAM;
    }
    const uint64_t id = (nextId_ += 0x10);
    Srq s;
    s.depth = srq.depth;
    s.event = srq.srqEvent;
    it->second.srqs[id] = s;
    srq.srqHandle = id;
    srq.srqContext = Id(handle);
    // The completion-queue number is id + 1, for example 0x51031 for id 0x51030. Ids step by 0x10,
    // so this number never equals another id.
    srq.srqCq = id + 1;
    return PELK_OK;
}

PelkResult RaRegistry::DestroySrq(void *handle, SrqInfoDef &srq) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end()) {
        return PELK_E_BAD_PARAM;
    }
    if (it->second.srqs.erase(srq.srqHandle) == 0) {
        return PELK_E_MISSING;
    }
    // Zeroing the fields lets the same record be passed to CreateSrq again, which requires
    // srqHandle to be 0.
    srq.srqHandle = 0;
    srq.srqContext = 0;
    srq.srqCq = 0;
    return PELK_OK;
}

PelkResult RaRegistry::PostSrqRecv(void *handle, const SrqInfoDef &srq, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdma_.find(Id(handle));
    if (it == rdma_.end()) {
        return PELK_E_BAD_PARAM;
    }
    auto q = it->second.srqs.find(srq.srqHandle);
    if (q == it->second.srqs.end()) {
        return PELK_E_MISSING;
    }
    // Posted buffers add up to at most depth. With depth 4, posting 3 succeeds; posting 2 more
    // then fails (5 > 4) and the count stays 3.
    if (q->second.posted + count > q->second.depth) {
        return PELK_E_BAD_PARAM;
    }
    q->second.posted += count;
    return PELK_OK;
}

uint32_t RaRegistry::QpDepthOf(const SockAddr &host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdmaOf_.find(host.HostText());
    // A host without an RDMA handle reports DEFAULT_QP_DEPTH, which is 128.
    return it == rdmaOf_.end() ? DEFAULT_QP_DEPTH : rdma_[it->second].qpDepth;
}

void RaRegistry::QpAttach(const SockAddr &host, int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = host.HostText();
    qpCount_[key] += delta;
    auto it = rdmaOf_.find(key);
    if (it != rdmaOf_.end()) {
        // A count pushed below zero by negative deltas is reported as 0.
        rdma_[it->second].qpNum = static_cast<uint32_t>(qpCount_[key] < 0 ? 0 : qpCount_[key]);
    }
}

}  // namespace fabric
}  // namespace pelk
