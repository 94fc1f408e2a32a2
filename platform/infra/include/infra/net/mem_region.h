// Memory registered for one-sided access: the process's region table.
//
// PelkMemReg enters a range on a net device (the IPC device, a virtual NIC, or an RDMA
// device), PelkMemExport hands out its export text, which names the owner process, the
// range and, for RDMA, the key; PelkMemGrant opens an IPC registration to one peer
// process; PelkMemDereg removes it.  A peer that received an export text reads it back
// with PelkMemParseExport.  The table never touches the registered memory.
//
// Threads: every function may be called from any thread.
#ifndef PELK_PLATFORM_INFRA_NET_MEM_REGION_H
#define PELK_PLATFORM_INFRA_NET_MEM_REGION_H

#include <cstddef>
#include <cstdint>

#include "infra/net/net_layer.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/pelk_result.h"

namespace pelk {

// A registration: address, length in bytes and the table's handle.
struct PelkBuf {
    void *addr = nullptr;
    uint64_t size = 0;
    void *handle = nullptr;
};

// The process an IPC registration is opened to.
struct PelkGrantee {
    uint32_t superDeviceId = 0;
    uint32_t pid = 0;
};

// Longest export text, without its terminating zero.
constexpr uint32_t PELK_MEM_EXPORT_MAX = 503;

// Registers mem on the net device ctx (a virtual NIC: IPC; any other kind: RDMA, the
// range then gets a key for the emulated RDMA roads).  0 and buf filled.  Null or unknown
// ctx, null address or size 0: 1; an RDMA range overlapping another one: 1.
PelkResult PelkMemReg(PelkNetDevCtx ctx, const PelkMem &mem, PelkBuf &buf);
// Removes a registration (and its key and grants).  Unknown handle: 6.
PelkResult PelkMemDereg(const PelkBuf &buf);
// The registration's export text (unique per registration, zero-terminated, at most
// PELK_MEM_EXPORT_MAX characters, valid until PelkMemDereg) and its length.  Unknown: 6.
PelkResult PelkMemExport(const PelkBuf &buf, const char *&text, uint32_t &length);
// Opens an IPC registration to grantee.pid (memory in this process's device-memory arena:
// the arena too, so the grantee may map it).  Unknown: 6; an RDMA registration: 5.
PelkResult PelkMemGrant(const PelkBuf &buf, const PelkGrantee &grantee);

// What an export text says.
struct PelkMemExportInfo {
    bool rdma = false;
    uint32_t pid = 0;
    uint64_t id = 0;
    uint64_t addr = 0;
    uint64_t size = 0;
    PelkMemType type = PELK_MEM_TYPE_DEVICE;
    uint32_t key = 0;
    bool arena = false;  // IPC memory in the owner's shared device-memory arena
};
// Reads an export text of at most maxLen bytes.  1 when it is not one (or its range
// wraps around the address space).
PelkResult PelkMemParseExport(const char *text, size_t maxLen, PelkMemExportInfo &info);
// True when the export text names a live IPC registration of this process that is
// granted to `pid`.
bool PelkMemIsGrantedTo(const char *text, size_t maxLen, uint32_t pid);
// Registrations alive in the process.
size_t PelkMemRegionCount();

}  // namespace pelk

#endif
