// Network manager of one logical device (one instance per device logic id, -1 for a
// process without a device): RDMA-adapter (RA) instances, RDMA handles, listens.
//
// An RA instance is a listener at (address, port) plus the NIC socket of the address;
// the same (address, port) opened twice is counted.  An RDMA handle belongs to a NIC
// address; links of the emulated RDMA roads on that address take their queue-pair depth
// from it.  GetRaResourceInfo lists, per address this manager opened, the NIC socket
// handle and the RDMA handle (null while none was made).
//
// Threads: every operation may be called from any thread.
#ifndef PELK_PLATFORM_INFRA_NET_NETWORK_MANAGER_H
#define PELK_PLATFORM_INFRA_NET_NETWORK_MANAGER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"

namespace pelk {

struct IpSocket {
    void *nicSocketHandle = nullptr;
    void *nicRdmaHandle = nullptr;
    std::set<uint32_t> ports;  // listening ports of the RA instances at this address
};

struct TagRaResourceInfo {
    uint64_t raFlags = 0;
    std::map<PelkIpAddress, IpSocket> nicSocketMap;      // NIC address to its handles
    std::map<PelkIpAddress, IpSocket> hostNetSocketMap;  // host addresses (unused here)
    ~TagRaResourceInfo() {
        raFlags = 0;
        nicSocketMap.clear();
    }
};

class NetworkManager {
public:
    // Load-time registration object: the library keeps some alive from load to unload.
    class InitTool {
    public:
        InitTool();
        ~InitTool();
        InitTool(const InitTool &) = delete;
        InitTool &operator=(const InitTool &) = delete;
    };

    // The manager of a device; created on first use, lives until the process ends.
    static NetworkManager &GetInstance(int32_t deviceLogicId);

    // The heterogeneous RA instance at (ip, port) with an RDMA handle on ip.
    PelkResult HeterogInit(int32_t devicePhyId, const PelkIpAddress &ip, uint32_t port);
    PelkResult HeterogDeinit(int32_t devicePhyId, const PelkIpAddress &ip, uint32_t port);
    // The RA instance of a parameter server or worker at (ip, port).  Flags recorded.
    PelkResult PsWorkerRaInit(int32_t devicePhyId, const PelkIpAddress &ip, uint32_t port,
                              bool isHostUseDevNic, bool remoteIsVox, bool flag);
    // Closes one PsWorkerRaInit of (ip, port).  Not opened by this manager: PELK_E_MISSING.
    PelkResult PsWorkerRaDeinit(int32_t devicePhyId, const PelkIpAddress &ip, uint32_t port);
    // Makes the RDMA handle of ip; a second call finds the same handle.  Every call counts
    // one user of it.
    PelkResult InitRdmaHandle(int32_t devicePhyId, const PelkIpAddress &ip, bool disabledLiteThread,
                              bool enableVexaALite);
    // Drops one user of ip's RDMA handle; the last one releases it.  None made by
    // InitRdmaHandle: PELK_E_MISSING.
    PelkResult DeinitRdmaHandle(int32_t devicePhyId, const PelkIpAddress &ip);
    // Fills info's NIC map from what this manager opened; 0.
    PelkResult GetRaResourceInfo(TagRaResourceInfo &info);
    // A counted listen on (ip, port).  Port outside 1024..65535: PELK_E_NET with
    // "[NetworkManager][HeterogStartListen] port error[%u]".
    PelkResult HeterogStartListen(const PelkIpAddress &ip, uint32_t port);
    // Drops one HeterogStartListen of (ip, port).  Not started: PELK_E_MISSING.
    PelkResult HeterogStopListen(const PelkIpAddress &ip, uint32_t port, bool flag);

    int32_t DeviceLogicId() const { return deviceLogicId_; }

private:
    explicit NetworkManager(int32_t deviceLogicId) : deviceLogicId_(deviceLogicId) {}
    ~NetworkManager() = delete;
    friend struct NetworkManagerAccess;

    PelkResult OpenInstance(const PelkIpAddress &ip, uint32_t port, const char *what);
    PelkResult CloseInstance(const PelkIpAddress &ip, uint32_t port, const char *what);
    void *SocketOf(const PelkIpAddress &ip);  // mutex_ held

    const int32_t deviceLogicId_;
    std::mutex mutex_;
    std::map<std::string, int> instances_;         // guarded by mutex_; "addr:port" to opens
    std::map<std::string, int> listens_;           // guarded by mutex_; "addr:port" to starts
    std::map<PelkIpAddress, void *> sockets_;      // guarded by mutex_
    std::map<PelkIpAddress, void *> rdmaHandles_;  // guarded by mutex_
    std::map<PelkIpAddress, int> rdmaUsers_;       // guarded by mutex_; InitRdmaHandle calls
    std::map<PelkIpAddress, int> socketUsers_;     // guarded by mutex_
};

}  // namespace pelk

#endif
