// RDMA-adapter (RA) functions of the platform and their loader.
//
// On this host the RA "library" is part of the platform itself: RDMA is emulated over
// TCP.  DlRaFunction::DlRaFunctionInit binds the function table once per process (the
// orla wrappers bind it themselves on first use).  Handles: a NIC socket handle and an
// RDMA handle come from NetworkManager::GetRaResourceInfo; a stale or foreign handle
// is refused with PELK_E_BAD_PARAM, a null one with PELK_E_PTR.
#ifndef PELK_PLATFORM_INFRA_NET_RA_FUNCTION_H
#define PELK_PLATFORM_INFRA_NET_RA_FUNCTION_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "infra/net/transport_resource_info.h"
#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"

namespace pelk {

constexpr uint32_t WLIST_TAG_BYTES = 192;
constexpr uint32_t WLIST_DEFAULT_CONN_LIMIT = 4096;

// One socket white-list entry: a peer address allowed to connect to the NIC's
// listeners, at most connLimit connections at a time (0: no limit), for links of `tag`
// (all zero: any tag).
struct socket_wlist_info_t {
    uint8_t remoteIp[16];
    uint32_t connLimit;
    char tag[WLIST_TAG_BYTES];
};
static_assert(sizeof(socket_wlist_info_t) == 212, "white-list entry is 212 bytes");

// Adds entries to the white list of the NIC socket's address.  From then on its
// listeners refuse connections from addresses that no entry names.
PelkResult orlaRaSocketWhiteListAdd(void *nicSocketHandle, const socket_wlist_info_t *entries,
                                    uint32_t num);
// Creates a shared receive queue on the RDMA handle: fills the record's three words.
// A record that already names a queue: PELK_E_BAD_PARAM.
PelkResult orlaRaCreateSrq(void *rdmaHandle, SrqInfoDef &srq);
// Destroys the queue the record names.  Unknown queue: PELK_E_MISSING.
PelkResult orlaRaDestroySrq(void *rdmaHandle, SrqInfoDef &srq);
// Posts `count` receive work requests on the queue the record names.
PelkResult orlaRaPostSrqRecv(void *rdmaHandle, const SrqInfoDef &srq, uint32_t count);
// Queue-pair depth of the RDMA handle and the number of queue pairs (links) on it.  The
// depth bounds the remote writes and reads a link on that NIC has outstanding.
PelkResult OrlaRaGetQpDepth(void *rdmaHandle, uint32_t &depth, uint32_t &qpNum);
PelkResult OrlaRaSetQpDepth(void *rdmaHandle, uint32_t depth, uint32_t &qpNum);
// The virtual NIC address of the device `id` names (seen from devicePhyId): by physical id
// (type 0) 127.100.<id / 256>.<id % 256 + 1>, by super-device id (type 1) 127.101.<...>.
PelkResult orlaRaGetSingleSocketVnicIpInfo(uint32_t devicePhyId, uint32_t deviceIdType, uint32_t id,
                                           PelkIpAddress &ip);

class DlRaFunction {
public:
    // Load-time registration object: the library keeps some alive from load to unload.
    class Init {
    public:
        Init();
        ~Init();
        Init(const Init &) = delete;
        Init &operator=(const Init &) = delete;
    };

    static DlRaFunction &GetInstance();
    // Binds the function table; 0, also when already bound.
    PelkResult DlRaFunctionInit();
    bool IsInit() const { return bound_.load(std::memory_order_acquire); }

    PelkResult (*dlRaSocketWhiteListAdd)(void *, const socket_wlist_info_t *, uint32_t) = nullptr;
    PelkResult (*dlRaCreateSrq)(void *, SrqInfoDef &) = nullptr;
    PelkResult (*dlRaDestroySrq)(void *, SrqInfoDef &) = nullptr;
    PelkResult (*dlRaPostSrqRecv)(void *, const SrqInfoDef &, uint32_t) = nullptr;
    PelkResult (*dlRaGetQpDepth)(void *, uint32_t &, uint32_t &) = nullptr;
    PelkResult (*dlRaSetQpDepth)(void *, uint32_t, uint32_t &) = nullptr;

private:
    DlRaFunction() = default;
    std::once_flag once_;
    std::atomic<bool> bound_{false};
};

}  // namespace pelk

#endif
