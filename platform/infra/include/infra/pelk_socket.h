// A connected socket handed from one owner to another (for instance the connections a
// master-address discovery leaves open).  The object owns the descriptor and closes it
// when it is destroyed.
//
// A socket made by PelkSocketManager::CreateSingleLinkSocket also knows its role in the
// pair (1: the end that accepted; it receives first in a swap), the bound of its waits
// and, where the kernel vouches for it, the peer's process id.  Send and Recv are for
// one thread at a time.
#ifndef PELK_PLATFORM_INFRA_PELK_SOCKET_H
#define PELK_PLATFORM_INFRA_PELK_SOCKET_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {

class PelkSocket {
public:
    // Takes over `fd` (a connected socket); -1 makes an empty socket.
    explicit PelkSocket(int fd) : fd_(fd) {}
    // Takes over `fd` with its role, the bound of its waits and the peer's process id
    // (0: unknown).
    PelkSocket(int fd, uint32_t localRole, int64_t timeOutMs, uint32_t peerPid)
        : fd_(fd), localRole_(localRole), timeOutMs_(timeOutMs), peerPid_(peerPid) {}
    ~PelkSocket();
    PelkSocket(const PelkSocket &) = delete;
    PelkSocket &operator=(const PelkSocket &) = delete;

    // The descriptor (-1 for an empty socket); it stays owned by this object.
    int Fd() const { return fd_; }
    // True while the peer has not closed the connection (a read would not answer end).
    bool IsConnected() const;

    uint32_t GetLocalRole() const { return localRole_; }
    uint32_t PeerPid() const { return peerPid_; }
    int64_t TimeOutMs() const { return timeOutMs_; }
    // Sends (receives) exactly `size` bytes within the time-out.  0; PELK_E_NET when the
    // time runs out or the connection breaks or closes; PELK_E_PTR for a null buffer.
    PelkResult Send(const void *data, uint64_t size);
    PelkResult Recv(void *data, uint64_t size);

private:
    int fd_;
    uint32_t localRole_ = 0;
    int64_t timeOutMs_ = 120000;
    uint32_t peerPid_ = 0;
};

}  // namespace pelk

#endif
