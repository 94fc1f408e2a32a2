/*
 * Keeps a process-wide registry, guarded by one mutex, of network init counts and opened devices
 * that callers reach through opaque handles. PelkNetInit and PelkNetDeInit keep a reference count
 * per deployment side and physical id. PelkNetOpenDev records a device and returns its numeric id
 * cast to a pointer. PelkNetDevAddress, PelkNetDevType and PelkNetCloseDev find the device again
 * by that id. Opening a device NIC with a non-negative logic id also takes a user of that device's
 * RDMA handle through NetworkManager, and closing gives it back after the registry lock is
 * released.
 */
#include "infra/net/net_layer.h"

#include <map>
#include <mutex>
#include <string>

#include "infra/net/network_manager.h"
#include "net/net_hooks.h"
#include "net/net_util.h"
#include "net/ra_state.h"

namespace pelk {
namespace {

// One open device as PelkNetOpenDev recorded it; close copies it out whole so the RDMA release can
// run without the lock.
struct NetDev {
    NicType type;
    int32_t phyId;
    int32_t logicId;
    PelkIpAddress ip;
    bool rdma;  // holds a user of the device's RDMA handle
};

struct NetLayer {
    std::mutex mutex;
    std::map<std::string, int> inits;  // guarded by mutex; "side/phyId" to count
    std::map<uint64_t, NetDev> devs;   // guarded by mutex
    uint64_t nextId = 0x4e000;         // guarded by mutex
};

// The function-local static is initialised once even when several threads make the first call at
// the same time.
NetLayer &Layer() {
    static NetLayer *l = new NetLayer();  // never destroyed: used during exit
    return *l;
}

// Key for the init counts is the side as an integer, a slash, then the physical id: side 1 with
// phyId 3 gives "1/3". The logic id is not part of the key, so inits that differ only by logic id
// share one count.
std::string SideKey(NICDeployment side, int32_t phyId) {
    return std::to_string(static_cast<int>(side)) + "/" + std::to_string(phyId);
}

}  // namespace

PelkResult PelkNetInit(NICDeployment side, int32_t devicePhyId, int32_t deviceLogicId, bool flag0,
                       bool flag1) {
    FABRIC_RECORD("PelkNetInit(" + std::to_string(static_cast<int>(side)) + "," +
                  std::to_string(devicePhyId) + "," + std::to_string(deviceLogicId) + ")");
    (void)flag0;
    (void)flag1;
    // Only host and device sides are counted; any other value is rejected before the registry is
    // touched.
    if (side != NIC_DEPLOYMENT_HOST && side != NIC_DEPLOYMENT_DEVICE) {
        return PELK_E_BAD_PARAM;
    }
    NetLayer &l = Layer();
    std::lock_guard<std::mutex> lock(l.mutex);
    // operator[] creates the entry at 0 on first use, so inits stack: three inits for one key need
    // three deinits.
    ++l.inits[SideKey(side, devicePhyId)];
    return PELK_OK;
}

PelkResult PelkNetDeInit(NICDeployment side, int32_t devicePhyId, int32_t deviceLogicId,
                         bool flag0) {
    FABRIC_RECORD("PelkNetDeInit(" + std::to_string(static_cast<int>(side)) + "," +
                  std::to_string(devicePhyId) + "," + std::to_string(deviceLogicId) + ")");
    (void)flag0;
    NetLayer &l = Layer();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The side is not validated here; a key that was never inited, or is already fully deinited,
    // gives PELK_E_NOT_READY.
    auto it = l.inits.find(SideKey(side, devicePhyId));
    if (it == l.inits.end()) {
        return PELK_E_NOT_READY;
    }
    // The entry is erased at zero, so one extra deinit reports not ready instead of leaving a
    // negative count.
    if (--it->second == 0) {
        l.inits.erase(it);
    }
    return PELK_OK;
}

PelkResult PelkNetOpenDev(PelkNetDevCtx &handle, NicType type, int32_t devicePhyId,
                          int32_t deviceLogicId, const PelkIpAddress &ip,
                          const PelkIpAddress &backupIp) {
    (void)backupIp;
    FABRIC_RECORD("PelkNetOpenDev(" + std::to_string(static_cast<int>(type)) + "," +
                  std::to_string(devicePhyId) + "," + std::to_string(deviceLogicId) + "," +
                  ip.GetReadableAddress() + ")");
    // The type check is numeric, so it accepts exactly the NicType values from NIC_TYPE_VNIC to
    // NIC_TYPE_HOST inclusive.
    if (ip.IsInvalid() || type < NIC_TYPE_VNIC || type > NIC_TYPE_HOST) {
        return PELK_E_BAD_PARAM;
    }
    // A device NIC carries the device's RDMA: its handle lives as long as the open.
    const bool rdma = type == NIC_TYPE_DEVICE && deviceLogicId >= 0;
    // The RDMA handle is taken before the registry lock; if that fails, nothing is recorded and
    // `handle` is left unchanged.
    if (rdma) {
        const PelkResult ret = NetworkManager::GetInstance(deviceLogicId)
                                   .InitRdmaHandle(devicePhyId, ip, false, false);
        if (ret != PELK_OK) {
            return ret;
        }
    }
    NetLayer &l = Layer();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Ids grow by 0x10 before use, so the first open gets 0x4e010 and the next gets 0x4e020.
    const uint64_t id = (l.nextId += 0x10);
    // The rdma flag is stored so that close releases exactly what this open took.
    l.devs[id] = NetDev{type, devicePhyId, deviceLogicId, ip, rdma};
    // The handle is the id, not a pointer into the map, so a closed or foreign handle just fails
    // the lookup.
    handle = reinterpret_cast<PelkNetDevCtx>(static_cast<uintptr_t>(id));
    return PELK_OK;
}

PelkResult PelkNetCloseDev(PelkNetDevCtx handle) {
    NetLayer &l = Layer();
    std::string text;
    PelkResult ret = PELK_OK;
    // Zero-initialised so that for an unknown handle gone.rdma is false and no RDMA release runs.
    NetDev gone{};
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        auto it = l.devs.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
        if (it == l.devs.end()) {
            ret = PELK_E_MISSING;
        } else {
            text = it->second.ip.GetReadableAddress();
            gone = it->second;
            l.devs.erase(it);
        }
    }
    // The release result is ignored; close reports only whether the handle was known.
    if (gone.rdma) {
        (void)NetworkManager::GetInstance(gone.logicId).DeinitRdmaHandle(gone.phyId, gone.ip);
    }
    // The address text was captured under the lock, because the entry no longer exists at this
    // point.
    FABRIC_RECORD("PelkNetCloseDev(" + (ret == PELK_OK ? text : std::string("?")) + ")");
    return ret;
}

// Copies the address recorded at open; an unknown or closed handle gives PELK_E_MISSING and leaves
// `ip` unchanged.
PelkResult PelkNetDevAddress(PelkNetDevCtx handle, PelkIpAddress &ip) {
    NetLayer &l = Layer();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto it = l.devs.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
    if (it == l.devs.end()) {
        return PELK_E_MISSING;
    }
    ip = it->second.ip;
    return PELK_OK;
}

// Same lookup as PelkNetDevAddress, returning the recorded NIC type instead.
PelkResult PelkNetDevType(PelkNetDevCtx handle, NicType &type) {
    NetLayer &l = Layer();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto it = l.devs.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
    if (it == l.devs.end()) {
        return PELK_E_MISSING;
    }
    type = it->second.type;
    return PELK_OK;
}

namespace fabric {

// Returns the device's address with port 0, which callers set afterwards; false when the handle is
// unknown.
bool NetDevAddr(void *handle, SockAddr &addr) {
    PelkIpAddress ip;
    if (PelkNetDevAddress(handle, ip) != PELK_OK) {
        return false;
    }
    addr = ToSock(ip, 0);
    return true;
}

}  // namespace fabric
}  // namespace pelk
