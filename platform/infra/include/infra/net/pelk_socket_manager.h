// Listening servers of one communicator.
//
// ServerInit starts a real TCP listener on a net device's address and a port; the
// process keeps one listener per (address, port) and counts its users, so a world and
// its groups (or a prepare step repeated) may open the same address and port again and
// the listener closes with its last user.  A manager only stops what it started itself;
// its destructor stops whatever it still holds.
//
// Threads: one thread at a time per manager.
#ifndef PELK_PLATFORM_INFRA_NET_PELK_SOCKET_MANAGER_H
#define PELK_PLATFORM_INFRA_NET_PELK_SOCKET_MANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/net/net_layer.h"
#include "infra/net/rank_link_info.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

class PelkSocket;

class PelkSocketManager {
public:
    PelkSocketManager(NICDeployment nicDeploy, int32_t deviceLogicId, int32_t devicePhyId,
                      uint32_t userRank);
    ~PelkSocketManager();
    PelkSocketManager(const PelkSocketManager &) = delete;
    PelkSocketManager &operator=(const PelkSocketManager &) = delete;

    // Starts (or joins) the listener on the handle's address and `port` (1..65535).
    // The rank table's "no port" values, 0 and 65536, start a listener of its own on a
    // port the kernel picks.  Success: 0.  Unknown handle: PELK_E_MISSING; any other
    // port: PELK_E_BAD_PARAM; the address cannot be listened on (another process holds
    // the port longer than two seconds, or it is no address of this host): PELK_E_NET.
    PelkResult ServerInit(PelkNetDevCtx handle, uint32_t port);
    // Stops this manager's use of that listener.  Not started by this manager:
    // PELK_E_MISSING.
    PelkResult ServerDeInit(PelkNetDevCtx handle, uint32_t port);

    // Listeners this manager holds, "addr:port" to its number of ServerInit calls.
    std::map<std::string, int> Held() const { return held_; }

    // One connected socket to `remote` named by `tag`; both ends call it with the same
    // tag.  The end with the lower rank accepts (local role 1), the other connects.  On a
    // virtual NIC (IPC, one host) the pair meets on a local socket whose kernel vouches for
    // the peer's process id; elsewhere on the listener this manager started on the net
    // device's address (ServerInit).  `sockets` is emptied and gets the new socket first.
    // The two flags are accepted and not consulted.  0; PELK_E_LINK_SETUP when no peer came
    // within the link time-out; PELK_E_MISSING for an unknown net device or no listener.
    PelkResult CreateSingleLinkSocket(const std::string &tag, PelkNetDevCtx handle,
                                      PelkRankLinkInfoDef remote,
                                      std::vector<std::shared_ptr<PelkSocket>> &sockets, bool flag0,
                                      bool flag1);
    // Bound of every wait of the sockets made from now on (default the link default).
    void SetLinkTimeOut(int64_t ms) { linkTimeOutMs_ = ms; }
    int64_t GetLinkTimeOut() const { return linkTimeOutMs_; }

private:
    NICDeployment nicDeploy_;
    int32_t deviceLogicId_;
    int32_t devicePhyId_;
    uint32_t userRank_;
    std::map<std::string, int> held_;                      // "addr:port" to ServerInit calls
    std::map<std::string, std::vector<uint16_t>> picked_;  // host to ports the kernel picked
    int64_t linkTimeOutMs_ = 120000;
};

}  // namespace pelk

#endif
