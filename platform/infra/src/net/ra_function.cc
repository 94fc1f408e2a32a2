/*
 * Binds the RA entry points of DlRaFunction to local functions that act on the emulated adapter
 * state in RaRegistry and ListenerRegistry. Each orla* entry point goes through Bound(), which
 * binds the function pointers on first use and then calls through the pointer, so no separate
 * initialisation call is needed first. Null handles are answered here with PELK_E_PTR, and
 * everything else is checked by the registry. Init objects only adjust a process-wide counter that
 * DlRaFunctionInits reports.
 */
#include "infra/net/ra_function.h"

#include <cstring>
#include <vector>

#include "net/listener.h"
#include "net/net_hooks.h"
#include "net/ra_state.h"

namespace pelk {
namespace {

std::atomic<int> g_raInits{0};

// Rejects a null handle, or null entries with a nonzero count; a count of zero with null entries
// adds an empty list. The handle must be one RaRegistry made with UseSocket, otherwise the answer
// is PELK_E_BAD_PARAM. Tags are read up to WLIST_TAG_BYTES, so a tag without a terminator stays in
// bounds.
PelkResult RaWhiteListAdd(void *socketHandle, const socket_wlist_info_t *entries, uint32_t num) {
    if (socketHandle == nullptr || (entries == nullptr && num > 0)) {
        return PELK_E_PTR;
    }
    fabric::SockAddr host;
    if (!fabric::RaRegistry::Instance().SocketAddr(socketHandle, host)) {
        return PELK_E_BAD_PARAM;
    }
    std::vector<fabric::WhiteListEntry> list;
    for (uint32_t i = 0; i < num; ++i) {
        fabric::WhiteListEntry e;
        std::memcpy(e.addr, entries[i].remoteIp, sizeof(e.addr));
        // The remote address is moved onto loopback only for an IPv4 host, as ToSock does to IPv4
        // addresses.
        if (host.Family() == AF_INET) {
            fabric::SimulateOnLoopback(e.addr);
        }
        e.limit = entries[i].connLimit;
        e.tag.assign(entries[i].tag, strnlen(entries[i].tag, WLIST_TAG_BYTES));
        list.push_back(e);
    }
    fabric::ListenerRegistry::Instance().WhiteListAdd(host, list);
    FABRIC_RECORD("WhiteListAdd(" + host.HostText() + "," + std::to_string(num) + ")");
    return PELK_OK;
}

// A null handle fails here; the registry answers an unknown non-null handle with PELK_E_BAD_PARAM.
PelkResult RaCreateSrq(void *h, SrqInfoDef &srq) {
    return h == nullptr ? PELK_E_PTR : fabric::RaRegistry::Instance().CreateSrq(h, srq);
}

PelkResult RaDestroySrq(void *h, SrqInfoDef &srq) {
    return h == nullptr ? PELK_E_PTR : fabric::RaRegistry::Instance().DestroySrq(h, srq);
}

PelkResult RaPostSrqRecv(void *h, const SrqInfoDef &srq, uint32_t count) {
    return h == nullptr ? PELK_E_PTR : fabric::RaRegistry::Instance().PostSrqRecv(h, srq, count);
}

PelkResult RaGetQpDepth(void *h, uint32_t &depth, uint32_t &qpNum) {
    return h == nullptr ? PELK_E_PTR : fabric::RaRegistry::Instance().GetQpDepth(h, depth, qpNum);
}

PelkResult RaSetQpDepth(void *h, uint32_t depth, uint32_t &qpNum) {
    return h == nullptr ? PELK_E_PTR : fabric::RaRegistry::Instance().SetQpDepth(h, depth, qpNum);
}

// The result of DlRaFunctionInit is dropped because it always returns PELK_OK.
DlRaFunction &Bound() {
    DlRaFunction &f = DlRaFunction::GetInstance();
    (void)f.DlRaFunctionInit();
    return f;
}

}  // namespace

int DlRaFunctionInits() {
    return g_raInits.load();
}

DlRaFunction::Init::Init() {
    g_raInits.fetch_add(1);
}

DlRaFunction::Init::~Init() {
    g_raInits.fetch_sub(1);
}

DlRaFunction &DlRaFunction::GetInstance() {
    static DlRaFunction *f = new DlRaFunction();  // never destroyed: used during exit
    return *f;
}

PelkResult DlRaFunction::DlRaFunctionInit() {
    // call_once sets the pointers exactly once, even when several threads make their first call
    // together; bound_ is released after them, so a thread that acquires true sees them set.
    std::call_once(once_, [this] {
        dlRaSocketWhiteListAdd = RaWhiteListAdd;
        dlRaCreateSrq = RaCreateSrq;
        dlRaDestroySrq = RaDestroySrq;
        dlRaPostSrqRecv = RaPostSrqRecv;
        dlRaGetQpDepth = RaGetQpDepth;
        dlRaSetQpDepth = RaSetQpDepth;
        bound_.store(true, std::memory_order_release);
    });
    return PELK_OK;
}

PelkResult orlaRaSocketWhiteListAdd(void *nicSocketHandle, const socket_wlist_info_t *entries,
                                    uint32_t num) {
    return Bound().dlRaSocketWhiteListAdd(nicSocketHandle, entries, num);
}

PelkResult orlaRaCreateSrq(void *rdmaHandle, SrqInfoDef &srq) {
    FABRIC_RECORD("orlaRaCreateSrq(" + std::to_string(srq.depth) + "," +
                  std::to_string(srq.srqEvent) + ")");
    return Bound().dlRaCreateSrq(rdmaHandle, srq);
}

PelkResult orlaRaDestroySrq(void *rdmaHandle, SrqInfoDef &srq) {
    FABRIC_RECORD("orlaRaDestroySrq()");
    return Bound().dlRaDestroySrq(rdmaHandle, srq);
}

PelkResult orlaRaPostSrqRecv(void *rdmaHandle, const SrqInfoDef &srq, uint32_t count) {
    return Bound().dlRaPostSrqRecv(rdmaHandle, srq, count);
}

PelkResult OrlaRaGetQpDepth(void *rdmaHandle, uint32_t &depth, uint32_t &qpNum) {
    return Bound().dlRaGetQpDepth(rdmaHandle, depth, qpNum);
}

PelkResult OrlaRaSetQpDepth(void *rdmaHandle, uint32_t depth, uint32_t &qpNum) {
    FABRIC_RECORD("OrlaRaSetQpDepth(" + std::to_string(depth) + ")");
    return Bound().dlRaSetQpDepth(rdmaHandle, depth, qpNum);
}

PelkResult orlaRaGetSingleSocketVnicIpInfo(uint32_t devicePhyId, uint32_t deviceIdType, uint32_t id,
                                           PelkIpAddress &ip) {
    (void)devicePhyId;
    // The device named by `id`: its physical id (type 0) or its super-device id (type 1).
    const std::string text = std::string(deviceIdType == 1 ? "127.101." : "127.100.") +
                             std::to_string(id / 256) + "." + std::to_string(id % 256 + 1);
    return ip.SetReadableAddress(text);
}

}  // namespace pelk
