/*
 * Keeps a checked copy of the transport registration table for each tag, and answers lookups of a
 * whole table or of one server's entry. KytoRegTransportKernel copies the argument block, checks
 * it, then stores it under the tag its entries share, replacing any table already stored for that
 * tag. The two finders copy out under the same mutex, so a reader never sees a table half
 * replaced.
 */
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kernels/reg_transport.h"
#include "log/plat_log.h"

namespace pelk_kernels {
namespace {

// The process-wide registry: one heap-held table per tag, reached only through TheTables.
struct Tables {
    std::mutex mutex;
    std::map<int32_t, std::unique_ptr<pelk::EsTransportRegTable>> byTag;  // guarded by mutex
};

Tables &TheTables() {
    static Tables *tables = new Tables();  // never freed: a kernel may run at exit
    return *tables;
}

// Accepts a table only when it has 1..PELK_ES_MAX_SERVERS servers, no more shared-memory links
// than servers, every one of its first psNum entries naming entry 0's tag and being shared-memory
// or RoCE, and a shared-memory count equal to shmNum. The first fault found is logged and refused;
// entries at psNum and above are not looked at.
bool CheckTable(const pelk::EsTransportRegTable &t) {
    if (t.psNum == 0 || t.psNum > pelk::PELK_ES_MAX_SERVERS || t.shmNum > t.psNum) {
        PLAT_ERROR("[KytoRegTransport]%u servers with %u shared-memory links refused", t.psNum,
                   t.shmNum);
        return false;
    }
    uint32_t shm = 0;
    for (uint32_t i = 0; i < t.psNum; ++i) {
        const pelk::EsTransportRegEntry &e = t.entries[i];
        if (e.tag != t.entries[0].tag) {
            PLAT_ERROR("[KytoRegTransport]entry %u names tag %d, entry 0 tag %d", i, e.tag,
                       t.entries[0].tag);
            return false;
        }
        if (e.type == pelk::ES_COMM_TYPE_SHM_EVENT) {
            ++shm;
            // A shared-memory buffer of nonzero size needs an address; a size of zero passes
            // whatever its address.
            if ((e.buf0Size != 0 && e.buf0Addr == 0) || (e.buf1Size != 0 && e.buf1Addr == 0) ||
                (e.buf2SizeLow != 0 && e.buf2Addr == 0)) {
                PLAT_ERROR("[KytoRegTransport]shared-memory entry %u has a buffer without address",
                           i);
                return false;
            }
        } else if (e.type != pelk::ES_COMM_TYPE_ROCE) {
            PLAT_ERROR("[KytoRegTransport]entry %u of kind %u refused", i, e.type);
            return false;
        }
    }
    // E.g. psNum 4 and shmNum 2 with three shared-memory entries is refused here.
    if (shm != t.shmNum) {
        PLAT_ERROR("[KytoRegTransport]%u shared-memory entries, the table says %u", shm, t.shmNum);
        return false;
    }
    return true;
}

}  // namespace

PelkResult KytoRegTransportKernel(void *args, uint32_t argsSize) {
    // The block must be exactly one table; a shorter or longer block is refused before anything is
    // copied.
    if (args == nullptr || argsSize != sizeof(pelk::EsTransportRegTable)) {
        PLAT_ERROR("[KytoRegTransport]argument block of %u bytes, want %zu", argsSize,
                   sizeof(pelk::EsTransportRegTable));
        return PELK_E_BAD_PARAM;
    }
    // Copying first means the checks and the stored table work on one snapshot that later changes
    // to args do not reach.
    std::unique_ptr<pelk::EsTransportRegTable> table(new pelk::EsTransportRegTable());
    std::memcpy(table.get(), args, sizeof(pelk::EsTransportRegTable));
    if (!CheckTable(*table)) {
        return PELK_E_BAD_PARAM;
    }
    // Entry 0's tag keys the table; CheckTable has made every checked entry agree with it.
    const int32_t tag = table->entries[0].tag;
    Tables &t = TheTables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A second registration of a tag frees and replaces the first.
    t.byTag[tag] = std::move(table);
    return PELK_OK;
}

bool FindRegTransportTable(int32_t tag, pelk::EsTransportRegTable &table) {
    Tables &t = TheTables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byTag.find(tag);
    if (it == t.byTag.end()) {
        return false;
    }
    // The whole table is copied out under the lock, so the caller's copy stays valid after unlock.
    table = *it->second;
    return true;
}

bool FindRegTransportEntry(int32_t tag, uint32_t psIndex, pelk::EsTransportRegEntry &entry) {
    Tables &t = TheTables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byTag.find(tag);
    // Only the first psNum entries were checked, so an index at or past psNum answers false.
    if (it == t.byTag.end() || psIndex >= it->second->psNum) {
        return false;
    }
    entry = it->second->entries[psIndex];
    return true;
}

}  // namespace pelk_kernels
