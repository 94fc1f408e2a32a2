// How the two ends of a shared-memory stream find each other without the file system:
// the doorbell between them and the hand-out of the segment's descriptor, over abstract
// Unix sockets.  Internal to the infra library.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_SHM_RENDEZVOUS_H
#define PELK_PLATFORM_INFRA_SRC_NET_SHM_RENDEZVOUS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "net/net_util.h"

namespace pelk {
namespace fabric {

// Whether the other end of a Unix socket is process `pid` of this user, by the kernel.
bool PeerIs(int fd, int32_t pid);

// The creator's listener for the attacher's doorbell: its descriptor and id, or -1 and
// 0 (the link then reads with a thread of its own).
int ListenBell(const std::string &name, uint64_t &id);

// The attacher's end of the doorbell, connected to the creator's listener, or -1.
int ConnectBell(const std::string &name, int32_t pid, uint64_t id);

// The abstract socket name where the creator of segment `name` hands the segment out
// (it vanishes with the listener: nothing is left in the file system).
socklen_t SegAddress(const std::string &name, sockaddr_un &addr);

// The kernel's word on the other end of a Unix socket: a process of this user, and its id.
bool PeerOfThisUser(int fd, int32_t &pid);

// Hands the segment's descriptor to whoever connected.
void HandOutSegment(int conn, int memFd);

// The attacher asks the creator's listener for the segment: its descriptor and the
// creator's process id (from the kernel), or -1 when it is not handed out (yet).
int TakeSegment(const std::string &name, const Deadline &deadline, int32_t &creatorPid);

}  // namespace fabric
}  // namespace pelk

#endif
