/*
 * Keeps one NetworkManager per device logic id, created on first request and never freed. Each
 * manager counts what it holds: listening instances by "address:port", the shared socket and RDMA
 * handles by address, and plain listens. OpenInstance and CloseInstance pair a ListenerRegistry
 * acquire or release with an instance count and one use of that address's RaRegistry socket. When
 * the last instance at an address closes, the socket is dropped. Listener calls and DropSocket run
 * outside the manager's mutex, while socket use and RDMA handle lookups run inside it.
 */
#include "infra/net/network_manager.h"

#include <atomic>

#include "net/listener.h"
#include "net/net_hooks.h"
#include "net/ra_state.h"

namespace pelk {
namespace {

// Number of live InitTool objects, read through NetworkManagerInitTools.
std::atomic<int> g_initTools{0};

struct Managers {
    std::mutex mutex;
    std::map<int32_t, NetworkManager *> byDevice;  // guarded by mutex; never freed
};

Managers &AllManagers() {
    static Managers *m = new Managers();  // never destroyed: used during exit
    return *m;
}

std::string Key(const PelkIpAddress &ip, uint32_t port) {
    return std::string(ip.GetReadableAddress()) + ":" + std::to_string(port);
}

}  // namespace

struct NetworkManagerAccess {
    static NetworkManager *Make(int32_t id) { return new NetworkManager(id); }
};

NetworkManager::InitTool::InitTool() {
    g_initTools.fetch_add(1);
}

NetworkManager::InitTool::~InitTool() {
    g_initTools.fetch_sub(1);
}

int NetworkManagerInitTools() {
    return g_initTools.load();
}

// Lookup and creation happen under one lock, so concurrent first calls for an id get the same
// manager. Any id, negative ones included, gets a manager, and the returned reference stays valid
// for the life of the process.
NetworkManager &NetworkManager::GetInstance(int32_t deviceLogicId) {
    Managers &m = AllManagers();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.byDevice.find(deviceLogicId);
    if (it == m.byDevice.end()) {
        it = m.byDevice.emplace(deviceLogicId, NetworkManagerAccess::Make(deviceLogicId)).first;
    }
    return *it->second;
}

// Caller must hold mutex_. The first use of an address asks RaRegistry for the socket and sets its
// count to 1; later uses add one and reuse the stored handle.
void *NetworkManager::SocketOf(const PelkIpAddress &ip) {
    auto it = sockets_.find(ip);
    if (it != sockets_.end()) {
        ++socketUsers_[ip];
        return it->second;
    }
    void *h = fabric::RaRegistry::Instance().UseSocket(fabric::ToSock(ip, 0));
    sockets_[ip] = h;
    socketUsers_[ip] = 1;
    return h;
}

PelkResult NetworkManager::OpenInstance(const PelkIpAddress &ip, uint32_t port, const char *what) {
    FABRIC_RECORD(std::string(what) + "(" + Key(ip, port) + ")");
    if (ip.IsInvalid()) {
        PLAT_ERROR("[NetworkManager][%s]device[%d] address is not set", what, deviceLogicId_);
        return PELK_E_BAD_PARAM;
    }
    // The port arrives as 32 bits, so 0 and anything above 16 bits are rejected before the socket
    // address is built.
    if (port == 0 || port > 65535) {
        PLAT_ERROR("[NetworkManager][%s]device[%d] port[%u] is out of range", what, deviceLogicId_,
                   port);
        return PELK_E_BAD_PARAM;
    }
    // The listener is acquired before any bookkeeping, so a failure leaves no counts behind.
    const PelkResult ret = fabric::ListenerRegistry::Instance().Acquire(fabric::ToSock(ip, port));
    if (ret != PELK_OK) {
        PLAT_ERROR("[NetworkManager][%s]device[%d] cannot listen on %s", what, deviceLogicId_,
                   Key(ip, port).c_str());
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++instances_[Key(ip, port)];
    (void)SocketOf(ip);
    return PELK_OK;
}

PelkResult NetworkManager::CloseInstance(const PelkIpAddress &ip, uint32_t port, const char *what) {
    FABRIC_RECORD(std::string(what) + "(" + Key(ip, port) + ")");
    bool dropSocket = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown key returns before anything is released.
        auto it = instances_.find(Key(ip, port));
        if (it == instances_.end()) {
            PLAT_WARNING("[NetworkManager][%s]device[%d] has no instance at %s", what,
                         deviceLogicId_, Key(ip, port).c_str());
            return PELK_E_MISSING;
        }
        if (--it->second == 0) {
            instances_.erase(it);
        }
        auto su = socketUsers_.find(ip);
        if (su != socketUsers_.end() && --su->second == 0) {
            socketUsers_.erase(su);
            sockets_.erase(ip);
            dropSocket = true;
        }
    }
    // DropSocket is called after the lock is released, using the decision made under it.
    if (dropSocket) {
        fabric::RaRegistry::Instance().DropSocket(fabric::ToSock(ip, 0));
    }
    // The caller receives the listener release result.
    return fabric::ListenerRegistry::Instance().Release(fabric::ToSock(ip, port));
}

PelkResult NetworkManager::HeterogInit(int32_t devicePhyId, const PelkIpAddress &ip,
                                       uint32_t port) {
    (void)devicePhyId;
    const PelkResult ret = OpenInstance(ip, port, "HeterogInit");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores the address's RDMA handle without adding an RDMA user.
    rdmaHandles_[ip] = fabric::RaRegistry::Instance().RdmaHandle(fabric::ToSock(ip, 0));
    return PELK_OK;
}

PelkResult NetworkManager::HeterogDeinit(int32_t devicePhyId, const PelkIpAddress &ip,
                                         uint32_t port) {
    (void)devicePhyId;
    return CloseInstance(ip, port, "HeterogDeinit");
}

PelkResult NetworkManager::PsWorkerRaInit(int32_t devicePhyId, const PelkIpAddress &ip,
                                          uint32_t port, bool isHostUseDevNic, bool remoteIsVox,
                                          bool flag) {
    (void)devicePhyId;
    (void)isHostUseDevNic;
    (void)remoteIsVox;
    (void)flag;
    // The extra flags are unused; this behaves as a plain instance open.
    return OpenInstance(ip, port, "PsWorkerRaInit");
}

PelkResult NetworkManager::PsWorkerRaDeinit(int32_t devicePhyId, const PelkIpAddress &ip,
                                            uint32_t port) {
    (void)devicePhyId;
    return CloseInstance(ip, port, "PsWorkerRaDeinit");
}

PelkResult NetworkManager::InitRdmaHandle(int32_t devicePhyId, const PelkIpAddress &ip,
                                          bool disabledLiteThread, bool enableVexaALite) {
    (void)devicePhyId;
    (void)disabledLiteThread;
    (void)enableVexaALite;
    FABRIC_RECORD("InitRdmaHandle(" + std::string(ip.GetReadableAddress()) + ")");
    if (ip.IsInvalid()) {
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes a socket use only when the address has no socket yet.
    if (sockets_.find(ip) == sockets_.end()) {
        (void)SocketOf(ip);
    }
    // Each call refreshes the stored handle and adds one user, so n calls need n DeinitRdmaHandle
    // calls before the handle is forgotten.
    rdmaHandles_[ip] = fabric::RaRegistry::Instance().RdmaHandle(fabric::ToSock(ip, 0));
    ++rdmaUsers_[ip];
    return PELK_OK;
}

PelkResult NetworkManager::DeinitRdmaHandle(int32_t devicePhyId, const PelkIpAddress &ip) {
    (void)devicePhyId;
    FABRIC_RECORD("DeinitRdmaHandle(" + std::string(ip.GetReadableAddress()) + ")");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rdmaUsers_.find(ip);
    if (it == rdmaUsers_.end()) {
        PLAT_WARNING("[NetworkManager][DeinitRdmaHandle]device[%d] has no RDMA handle at %s",
                     deviceLogicId_, ip.GetReadableAddress());
        return PELK_E_MISSING;
    }
    // The handle is forgotten only with its last user; socket counts are not changed here.
    if (--it->second == 0) {
        rdmaUsers_.erase(it);
        rdmaHandles_.erase(ip);
    }
    return PELK_OK;
}

PelkResult NetworkManager::GetRaResourceInfo(TagRaResourceInfo &info) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &kv : sockets_) {
        IpSocket s;
        s.nicSocketHandle = kv.second;
        auto r = rdmaHandles_.find(kv.first);
        s.nicRdmaHandle = r == rdmaHandles_.end() ? nullptr : r->second;
        const std::string prefix = std::string(kv.first.GetReadableAddress()) + ":";
        for (const auto &inst : instances_) {
            if (inst.first.compare(0, prefix.size(), prefix) == 0) {
                // Keys are written only by Key, so the text after the prefix is the port's digits.
                s.ports.insert(static_cast<uint32_t>(std::stoul(inst.first.substr(prefix.size()))));
            }
        }
        info.nicSocketMap[kv.first] = s;
    }
    return PELK_OK;
}

PelkResult NetworkManager::HeterogStartListen(const PelkIpAddress &ip, uint32_t port) {
    FABRIC_RECORD("HeterogStartListen(" + Key(ip, port) + ")");
    // Accepts only 1024 to 65535 and returns PELK_E_NET, while OpenInstance also allows ports
    // below 1024.
    if (port < 1024 || port > 65535) {
        PLAT_ERROR("[NetworkManager][HeterogStartListen] port error[%u]", port);
        return PELK_E_NET;
    }
    const PelkResult ret = fabric::ListenerRegistry::Instance().Acquire(fabric::ToSock(ip, port));
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted apart from instances_, so these ports hold no socket use and are not listed by
    // GetRaResourceInfo.
    ++listens_[Key(ip, port)];
    return PELK_OK;
}

PelkResult NetworkManager::HeterogStopListen(const PelkIpAddress &ip, uint32_t port, bool flag) {
    (void)flag;
    FABRIC_RECORD("HeterogStopListen(" + Key(ip, port) + ")");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listens_.find(Key(ip, port));
        if (it == listens_.end()) {
            return PELK_E_MISSING;
        }
        if (--it->second == 0) {
            listens_.erase(it);
        }
    }
    return fabric::ListenerRegistry::Instance().Release(fabric::ToSock(ip, port));
}

}  // namespace pelk
