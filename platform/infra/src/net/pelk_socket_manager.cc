/*
 * Manages one rank's listening sockets on opened network devices, acquiring them from
 * ListenerRegistry and remembering each acquire so it can be released. A fixed port is counted in
 * held_ under its "addr:port" text. Port 0, or the rank-table value 65536, lets the registry bind
 * any free port, which is stacked per host text in picked_. ServerDeInit undoes one acquire, and
 * the destructor releases whatever is still held.
 */
#include "infra/net/pelk_socket_manager.h"

#include <cstdlib>

#include "net/listener.h"
#include "net/net_hooks.h"
#include "net/ra_state.h"

namespace pelk {
namespace {

// Splits at the last colon and strips one character from each end of a bracketed host, so
// "[::1]:80" gives host "::1" and port 80. A port text that is not numeric reads as 0.
bool ParseEndPoint(const std::string &text, fabric::SockAddr &addr) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    return fabric::SockAddr::FromText(
        host, static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)), addr);
}

// 65536 does not fit a 16-bit port; the rank table uses it for "no port", and it is treated like
// 0.
constexpr uint32_t RANK_TABLE_NO_PORT = 65536;

// The address a device was opened on, as the caller wrote it.
std::string DevText(PelkNetDevCtx handle) {
    PelkIpAddress ip;
    return PelkNetDevAddress(handle, ip) == PELK_OK ? std::string(ip.GetReadableAddress()) : "?";
}

}  // namespace

PelkSocketManager::PelkSocketManager(NICDeployment nicDeploy, int32_t deviceLogicId,
                                     int32_t devicePhyId, uint32_t userRank)
    : nicDeploy_(nicDeploy),
      deviceLogicId_(deviceLogicId),
      devicePhyId_(devicePhyId),
      userRank_(userRank) {}

// Releases each held address once per counted acquire, and each picked port once.
PelkSocketManager::~PelkSocketManager() {
    for (const auto &kv : held_) {
        fabric::SockAddr addr;
        if (!ParseEndPoint(kv.first, addr)) {
            continue;
        }
        for (int i = 0; i < kv.second; ++i) {
            (void)fabric::ListenerRegistry::Instance().Release(addr);
        }
    }
    for (const auto &kv : picked_) {
        for (uint16_t port : kv.second) {
            fabric::SockAddr addr;
            if (fabric::SockAddr::FromText(kv.first, port, addr)) {
                (void)fabric::ListenerRegistry::Instance().Release(addr);
            }
        }
    }
}

PelkResult PelkSocketManager::ServerInit(PelkNetDevCtx handle, uint32_t port) {
    fabric::SockAddr addr;
    if (!fabric::NetDevAddr(handle, addr)) {
        FABRIC_RECORD("ServerInit(?:" + std::to_string(port) + ")");
        return PELK_E_MISSING;
    }
    FABRIC_RECORD("ServerInit(" + DevText(handle) + ":" + std::to_string(port) + ")");
    // The registry binds with port 0 and reports the actual address in `bound`, whose port is kept
    // so deinit can release it.
    if (port == 0 || port == RANK_TABLE_NO_PORT) {
        fabric::SockAddr bound;
        addr.SetPort(0);
        const PelkResult ret = fabric::ListenerRegistry::Instance().Acquire(addr, &bound);
        if (ret != PELK_OK) {
            return ret;
        }
        picked_[addr.HostText()].push_back(bound.Port());
        PLAT_INFO("[PelkSocketManager][ServerInit]no port given, listening on %s",
                  bound.Text().c_str());
        return PELK_OK;
    }
    if (port > 65535) {
        PLAT_ERROR("[PelkSocketManager][ServerInit]port[%u] is out of range, rank[%u]", port,
                   userRank_);
        return PELK_E_BAD_PARAM;
    }
    addr.SetPort(static_cast<uint16_t>(port));
    const PelkResult ret = fabric::ListenerRegistry::Instance().Acquire(addr);
    if (ret != PELK_OK) {
        PLAT_ERROR("[PelkSocketManager][ServerInit]listen on %s failed, rank[%u] device[%d]",
                   addr.Text().c_str(), userRank_, devicePhyId_);
        return ret;
    }
    // Counts by exact address text, so acquiring the same address twice needs two deinits.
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
    FABRIC_RECORD("ServerDeInit(" + DevText(handle) + ":" + std::to_string(port) + ")");
    // Releases the port most recently picked on this host, last in first out, and removes the host
    // entry once its stack is empty.
    if (port == 0 || port == RANK_TABLE_NO_PORT) {
        auto p = picked_.find(addr.HostText());
        if (p == picked_.end() || p->second.empty()) {
            return PELK_E_MISSING;
        }
        addr.SetPort(p->second.back());
        p->second.pop_back();
        if (p->second.empty()) {
            picked_.erase(p);
        }
        return fabric::ListenerRegistry::Instance().Release(addr);
    }
    addr.SetPort(static_cast<uint16_t>(port));
    // An address that was never acquired here gives PELK_E_MISSING without touching the registry.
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
