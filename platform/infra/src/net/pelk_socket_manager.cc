#include "infra/net/pelk_socket_manager.h"

#include "net/listener.h"
#include "net/net_hooks.h"
#include "net/ra_state.h"

namespace pelk {

PelkSocketManager::PelkSocketManager(NICDeployment nicDeploy, int32_t deviceLogicId,
                                     int32_t devicePhyId, uint32_t userRank)
    : nicDeploy_(nicDeploy),
      deviceLogicId_(deviceLogicId),
      devicePhyId_(devicePhyId),
      userRank_(userRank) {}

PelkSocketManager::~PelkSocketManager() {
    for (auto &kv : held_) {
        fabric::SockAddr addr;
        const size_t colon = kv.first.rfind(':');
        std::string host = kv.first.substr(0, colon);
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
        }
        if (!fabric::SockAddr::FromText(
                host, static_cast<uint16_t>(std::stoul(kv.first.substr(colon + 1))), addr)) {
            continue;
        }
        for (int i = 0; i < kv.second; ++i) {
            (void)fabric::ListenerRegistry::Instance().Release(addr);
        }
    }
}

PelkResult PelkSocketManager::ServerInit(PelkNetDevCtx handle, uint32_t port) {
    fabric::SockAddr addr;
    if (!fabric::NetDevAddr(handle, addr)) {
        FABRIC_RECORD("ServerInit(?:" + std::to_string(port) + ")");
        return PELK_E_MISSING;
    }
    FABRIC_RECORD("ServerInit(" + addr.HostText() + ":" + std::to_string(port) + ")");
    if (port == 0 || port > 65535) {
        FABRIC_ERROR("[PelkSocketManager][ServerInit]port[%u] is out of range, rank[%u]", port,
                     userRank_);
        return PELK_E_BAD_PARAM;
    }
    addr.SetPort(static_cast<uint16_t>(port));
    const PelkResult ret = fabric::ListenerRegistry::Instance().Acquire(addr);
    if (ret != PELK_OK) {
        FABRIC_ERROR("[PelkSocketManager][ServerInit]listen on %s failed, rank[%u] device[%d]",
                     addr.Text().c_str(), userRank_, devicePhyId_);
        return ret;
    }
    ++held_[addr.Text()];
    (void)nicDeploy_;
    (void)deviceLogicId_;
    return PELK_OK;
}

PelkResult PelkSocketManager::ServerDeInit(PelkNetDevCtx handle, uint32_t port) {
    fabric::SockAddr addr;
    if (!fabric::NetDevAddr(handle, addr)) {
        FABRIC_RECORD("ServerDeInit(?:" + std::to_string(port) + ")");
        return PELK_E_MISSING;
    }
    FABRIC_RECORD("ServerDeInit(" + addr.HostText() + ":" + std::to_string(port) + ")");
    addr.SetPort(static_cast<uint16_t>(port));
    auto it = held_.find(addr.Text());
    if (it == held_.end()) {
        return PELK_E_MISSING;
    }
    if (--it->second == 0) {
        held_.erase(it);
    }
    return fabric::ListenerRegistry::Instance().Release(addr);
}

}  // namespace pelk
