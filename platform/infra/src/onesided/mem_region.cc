/*
 * Keeps one process-wide table of memory registrations, keyed by an id that also serves as the
 * buffer's handle. PelkMemReg builds a Region; for an RDMA device it also registers the range with
 * MrRegistry to obtain a key. It then stores a text describing the region, which PelkMemExport
 * hands out. PelkMemGrant records which pids may use a non-RDMA region, granting the arena the
 * first time a pid is added. PelkMemIsGrantedTo parses such a text back and checks it against the
 * table. PelkMemDereg removes the entry, then undoes the registry entry and every arena grant.
 */
#include "infra/net/mem_region.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "infra_record.h"
#include "net/mr_registry.h"
#include "net/net_hooks.h"
#include "runtime/orla_arena.h"

namespace pelk {
namespace {

// Each export text begins with this word, and parsing rejects any other.
constexpr char EXPORT_PREFIX[] = "PLKMEM1";

struct Region {
    uint64_t id = 0;
    bool rdma = false;
    uint64_t addr = 0;
    uint64_t size = 0;
    PelkMemType type = PELK_MEM_TYPE_DEVICE;
    uint32_t key = 0;
    std::string text;
    bool arena = false;                // lies in this process's shared device-memory arena
    // Every granted pid, whether or not the region lies in the arena.
    std::set<uint32_t> grantees;       // pids
    std::set<uint32_t> arenaGrantees;  // pids holding an arena grant of this region
};

struct RegionTable {
    std::mutex mutex;
    std::map<uint64_t, std::unique_ptr<Region>> regions;  // guarded by mutex; id to region
    // Ids start at 1, so a null handle never names a region.
    std::atomic<uint64_t> nextId{1};
};

RegionTable &Table() {
    static RegionTable *t = new RegionTable();  // never destroyed: used during exit
    return *t;
}

// The handle pointer carries the id itself, not an address.
uint64_t HandleId(const PelkBuf &buf) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf.handle));
}

// The registration of buf, or null; t.mutex held.
Region *FindLocked(RegionTable &t, const PelkBuf &buf) {
    auto it = t.regions.find(HandleId(buf));
    return it == t.regions.end() ? nullptr : it->second.get();
}

std::string MakeText(const Region &r) {
    // snprintf truncates the text to PELK_MEM_EXPORT_MAX characters.
    char text[PELK_MEM_EXPORT_MAX + 1] = {0};
    (void)snprintf(text, sizeof(text),
                   "%s %c pid=%u id=%" PRIu64 " addr=%" PRIx64 " size=%" PRIu64
                   " type=%d key=%u arena=%d",
                   EXPORT_PREFIX, r.rdma ? 'r' : 'i', static_cast<uint32_t>(getpid()), r.id, r.addr,
                   r.size, static_cast<int>(r.type), r.key, r.arena ? 1 : 0);
    return text;
}

}  // namespace

PelkResult PelkMemReg(PelkNetDevCtx ctx, const PelkMem &mem, PelkBuf &buf) {
    PelkResult fault = PELK_OK;
    const bool faulted = infra_internal::CheckFault(fault, "PelkMemReg");
    // An injected PELK_E_RETRY does not stop registration; it is only returned at the end.
    if (faulted && fault != PELK_E_RETRY) {
        return fault;
    }
    NicType kind = NIC_TYPE_DEVICE;
    if (ctx == nullptr || PelkNetDevType(ctx, kind) != PELK_OK || mem.addr == nullptr ||
        mem.size == 0) {
        return PELK_E_BAD_PARAM;
    }
    const uint64_t addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem.addr));
    // Rejects a range that wraps. For example, addr 0xFFFFFFFFFFFFF000 with size 0x2000 sums to
    // 0x1000, which is below addr.
    if (addr + mem.size < addr) {
        return PELK_E_BAD_PARAM;
    }
    auto r = std::make_unique<Region>();
    RegionTable &t = Table();
    r->id = t.nextId.fetch_add(1);
    // Every device type other than a virtual NIC counts as RDMA.
    r->rdma = kind != NIC_TYPE_VNIC;
    r->addr = addr;
    r->size = mem.size;
    r->type = mem.type;
    r->arena = !r->rdma && orla_arena::ArenaHolds(mem.addr, mem.size);
    // On failure the region is dropped, and its id stays consumed.
    if (r->rdma && fabric::MrRegistry::Instance().Register(addr, mem.size, r->key) != PELK_OK) {
        return PELK_E_BAD_PARAM;
    }
    r->text = MakeText(*r);
    buf.addr = mem.addr;
    buf.size = mem.size;
    buf.handle = reinterpret_cast<void *>(static_cast<uintptr_t>(r->id));
    // The lock is held only for the insertion; the id is already unique through the atomic
    // counter.
    std::lock_guard<std::mutex> lock(t.mutex);
    t.regions[r->id] = std::move(r);
    return fault;  // 0, or 20 from a test's switch: registered all the same
}

PelkResult PelkMemDereg(const PelkBuf &buf) {
    PelkResult fault = PELK_OK;
    if (infra_internal::CheckFault(fault, "PelkMemDereg")) {
        return fault;  // 20: "again", nothing removed
    }
    RegionTable &t = Table();
    std::unique_ptr<Region> r;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.regions.find(HandleId(buf));
        if (it == t.regions.end()) {
            return PELK_E_MISSING;
        }
        // The entry is taken out under the lock; registry and arena teardown then run without it.
        r = std::move(it->second);
        t.regions.erase(it);
    }
    if (r->rdma) {
        (void)fabric::MrRegistry::Instance().Deregister(r->addr, r->size);
    }
    // Only arena grants are revoked; plain grantees are dropped with the region.
    for (uint32_t pid : r->arenaGrantees) {
        (void)orla_arena::ArenaRevoke(static_cast<pid_t>(pid));
    }
    return PELK_OK;
}

PelkResult PelkMemExport(const PelkBuf &buf, const char *&text, uint32_t &length) {
    PelkResult fault = PELK_OK;
    if (infra_internal::CheckFault(fault, "PelkMemExport")) {
        return fault;
    }
    std::string replaced;
    // The override is taken before the lookup, so it is consumed even when the handle is unknown.
    const bool replace = fabric::hooks::TakeExportTextOverride(replaced);
    RegionTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Region *r = FindLocked(t, buf);
    if (r == nullptr) {
        return PELK_E_MISSING;
    }
    if (replace) {
        r->text = replaced;  // a test's text, kept as the registration's own from now on
    }
    // The returned pointer points into the region's own string.
    text = r->text.c_str();
    length = static_cast<uint32_t>(r->text.size());
    return PELK_OK;
}

PelkResult PelkMemGrant(const PelkBuf &buf, const PelkGrantee &grantee) {
    PelkResult fault = PELK_OK;
    if (infra_internal::CheckFault(fault, "PelkMemGrant")) {
        return fault;
    }
    RegionTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Region *found = FindLocked(t, buf);
    if (found == nullptr) {
        return PELK_E_MISSING;
    }
    Region &r = *found;
    if (r.rdma) {
        return PELK_E_UNSUPPORTED;
    }
    // Arena memory is mapped by the grantee; the arena answers only processes it granted.
    if (r.arena && r.arenaGrantees.count(grantee.pid) == 0) {
        const PelkResult ret = orla_arena::ArenaGrant(static_cast<pid_t>(grantee.pid));
        if (ret != PELK_OK) {
            return ret;
        }
        r.arenaGrantees.insert(grantee.pid);
    }
    // A repeated grant to the same pid leaves the set unchanged.
    r.grantees.insert(grantee.pid);
    return PELK_OK;
}

PelkResult PelkMemParseExport(const char *text, size_t maxLen, PelkMemExportInfo &info) {
    // A NUL within maxLen is required before sscanf reads the text.
    if (text == nullptr || memchr(text, '\0', maxLen) == nullptr) {
        return PELK_E_BAD_PARAM;
    }
    char kind = 0;
    unsigned pid = 0;
    unsigned long long id = 0;
    unsigned long long addr = 0;
    unsigned long long size = 0;
    int type = 0;
    unsigned key = 0;
    int arena = 0;
    char prefix[16] = {0};
    // All nine fields must parse, and %15s fits the 16-byte prefix. The key and arena values are
    // not range-checked.
    if (sscanf(text, "%15s %c pid=%u id=%llu addr=%llx size=%llu type=%d key=%u arena=%d", prefix,
               &kind, &pid, &id, &addr, &size, &type, &key, &arena) != 9 ||
        strcmp(prefix, EXPORT_PREFIX) != 0 || (kind != 'r' && kind != 'i') || addr + size < addr ||
        (type != PELK_MEM_TYPE_DEVICE && type != PELK_MEM_TYPE_HOST)) {
        return PELK_E_BAD_PARAM;
    }
    info.rdma = kind == 'r';
    info.pid = pid;
    info.id = id;
    info.addr = addr;
    info.size = size;
    info.type = static_cast<PelkMemType>(type);
    info.key = key;
    info.arena = arena != 0;
    return PELK_OK;
}

bool PelkMemIsGrantedTo(const char *text, size_t maxLen, uint32_t pid) {
    PelkMemExportInfo info;
    if (PelkMemParseExport(text, maxLen, info) != PELK_OK ||
        info.pid != static_cast<uint32_t>(getpid())) {
        return false;
    }
    RegionTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.regions.find(info.id);
    // The whole text must equal the stored one, so a text with any field changed fails even when
    // its id exists.
    return it != t.regions.end() && !it->second->rdma && it->second->text == text &&
           it->second->grantees.count(pid) != 0;
}

size_t PelkMemRegionCount() {
    RegionTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.regions.size();
}

}  // namespace pelk
