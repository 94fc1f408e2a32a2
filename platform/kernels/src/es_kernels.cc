#include "es_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "infra/net/transport_shm_event.h"
#include "kernels/failed_sends.h"
#include "kernels/reg_transport.h"
#include "key_partition.h"
#include "log/plat_log.h"
#include "runtime/orla_partition.h"

namespace pelk_kernels {
namespace {

using pelk::CollLookupKernelPara;
using pelk::KytoEmbeddingServiceParam;
using pelk::LookupEnvelopeTemplate;
using pelk::PelkEnvelopeDef;
using pelk::PelkEsRdmaInfoForUpdate;

constexpr uint32_t CANCEL_WORD = 0xFFFFFFFFu;

// A lookup's partitions by (tag, chunk index); an unsplit lookup is chunk 0.
using ChunkKey = std::pair<int32_t, uint32_t>;

struct State {
    std::mutex mutex;
    std::map<ChunkKey, Partition> lookups;  // guarded by mutex
    std::map<int32_t, Partition> updates;   // guarded by mutex
    // The servers the send kernels' failed runs reached, by kernel, tag and chunk.
    std::map<std::pair<SendKernel, ChunkKey>, ServerSet> failedReach;  // guarded by mutex
    std::atomic<bool> anyFailedReach{false};                           // failedReach is not empty
};

State &TheState() {
    static State *state = new State();  // never freed: a kernel may run at exit
    return *state;
}

// The servers one run of a send kernel reached: a run that fails after reaching some
// leaves them for the host (failed_sends.h).  Made at the run's start, which drops what an
// earlier run of the kernel for the tag and chunk left.
class SendRun {
public:
    SendRun(SendKernel kernel, ChunkKey key) : key_(kernel, key) {
        State &st = TheState();
        if (st.anyFailedReach.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.failedReach.erase(key_);
            st.anyFailedReach.store(!st.failedReach.empty(), std::memory_order_release);
        }
    }

    void Reached(uint32_t server) { reached_.set(server); }

    // The run fails with `ret`: the servers it reached are kept.
    PelkResult Fail(PelkResult ret) {
        if (reached_.any()) {
            State &st = TheState();
            std::lock_guard<std::mutex> lock(st.mutex);
            st.failedReach[key_] = reached_;
            st.anyFailedReach.store(true, std::memory_order_release);
        }
        return ret;
    }

private:
    const std::pair<SendKernel, ChunkKey> key_;
    ServerSet reached_;
};

template <typename Block>
PelkResult ReadBlock(const char *who, const void *args, uint32_t size, Block &block) {
    if (args == nullptr || size != sizeof(Block)) {
        PLAT_ERROR("[%s]argument block of %u bytes, want %zu", who, size, sizeof(Block));
        return PELK_E_BAD_PARAM;
    }
    std::memcpy(&block, args, sizeof(Block));
    return PELK_OK;
}

ChunkKey ChunkOf(int32_t tag, uint8_t multiChunk, uint32_t chunkIndex) {
    return ChunkKey(tag, multiChunk != 0 ? chunkIndex : 0);
}

// [addr, addr + bytes) inside [base, base + size).
bool Within(uint64_t addr, uint64_t bytes, uint64_t base, uint64_t size) {
    return addr >= base && addr - base <= size && bytes <= size - (addr - base);
}

// The tag's servers as the host registered them (the transport registration kernel's
// table): their number and each one's road.  The envelope buffer is never scanned for
// them: the host copies the rows of this job's servers only, and what lies behind them
// is whatever the transfer area held before.
PelkResult JobServers(const char *who, int32_t tag, pelk::EsTransportRegTable &reg) {
    if (!FindRegTransportTable(tag, reg)) {
        PLAT_ERROR("[%s]tag[%d]: no transport table is registered, its servers are unknown", who,
                   tag);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Checks that every server of the job can be reached and that no key goes past them: a
// RoCE server by its envelope row, which the host copied (haveRdmaConn) into an envelope
// buffer that holds it; a shared-memory server by its registered link, with a key and a
// value buffer holding the transfer buffers.
// b: the launch's block, which names the envelope buffer.
template <typename Row>
PelkResult CheckRoads(const char *who, const Partition &p, const KytoEmbeddingServiceParam &b,
                      const pelk::EsTransportRegTable &reg) {
    for (uint32_t s = static_cast<uint32_t>(reg.psNum); s < p.count.size(); ++s) {
        if (p.count[s] != 0) {
            PLAT_ERROR("[%s]tag[%d]: keys of server[%u], past the job's %u servers", who, b.tag, s,
                       reg.psNum);
            return PELK_E_BAD_PARAM;
        }
    }
    for (uint32_t s = 0; s < reg.psNum; ++s) {
        const pelk::EsTransportRegEntry &e = reg.entries[s];
        if (e.type == pelk::ES_COMM_TYPE_ROCE) {
            if (b.haveRdmaConn == 0 || b.rdmaEnveInfosTransferMem == 0 ||
                b.rdmaEnveInfosTransferMemSize / sizeof(Row) <= s) {
                PLAT_ERROR(
                    "[%s]tag[%d]: server[%u] is reached over RoCE, but its envelope row was "
                    "not copied",
                    who, b.tag, s);
                return PELK_E_BAD_PARAM;
            }
            continue;
        }
        if (e.type != pelk::ES_COMM_TYPE_SHM_EVENT) {
            PLAT_ERROR("[%s]tag[%d]: server[%u] has no road", who, b.tag, s);
            return PELK_E_BAD_PARAM;
        }
        // The server writes the rows into the value buffer it mapped when the link was
        // built: both transfer buffers must be the link's.
        uint64_t rowBytes = 0;
        if (!Within(p.keyBase, p.rows * p.entryBytes, e.buf0Addr, e.buf0Size) ||
            __builtin_mul_overflow(p.uniques, static_cast<uint64_t>(b.valueItemSize), &rowBytes) ||
            !Within(p.valueBase, rowBytes, e.buf1Addr, e.buf1Size)) {
            PLAT_ERROR(
                "[%s]tag[%d]: the transfer buffers are not the ones the link of "
                "server[%u] was built with",
                who, b.tag, s);
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

uint64_t SliceCount(const Partition &p, uint32_t s) {
    return s < p.count.size() ? p.count[s] : 0;
}
uint64_t SliceOffset(const Partition &p, uint32_t s) {
    return s < p.offset.size() ? p.offset[s] : p.uniques;
}

void FillKeys(pelk::PelkTransferDesc &desc, uint64_t buffer, uint64_t count, PelkDataType type,
              uint32_t tableId) {
    desc.buffer = buffer;
    desc.dstBuffer = 0;
    desc.count = count;
    desc.dataType = type;
    desc.tableId = tableId;
}

void FillKeys(PelkEnvelopeDef &env, uint64_t buffer, uint64_t count, PelkDataType type,
              uint32_t tableId) {
    FillKeys(env.desc, buffer, count, type, tableId);
}

template <typename Key>
bool Find(std::map<Key, Partition> &map, const Key &key, Partition &out) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return false;
    }
    out = it->second;
    return true;
}

PelkResult Missing(const char *who, int32_t tag) {
    PLAT_ERROR("[%s]tag[%d] has no partition: its key step did not run", who, tag);
    return PELK_E_BAD_PARAM;
}

// The lookup partition of the 152-byte block's tag and chunk.
PelkResult LookupOf(const char *who, void *args, uint32_t size, CollLookupKernelPara &block,
                    Partition &p) {
    PelkResult ret = ReadBlock(who, args, size, block);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    return Find(st.lookups, ChunkOf(block.tag, block.multiChunk, block.chunkIndex), p)
               ? PELK_OK
               : Missing(who, block.tag);
}

PelkResult UpdateOf(const char *who, void *args, uint32_t size, Partition &p) {
    KytoEmbeddingServiceParam block;
    PelkResult ret = ReadBlock(who, args, size, block);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    return Find(st.updates, block.tag, p) ? PELK_OK : Missing(who, block.tag);
}

}  // namespace

PelkResult KytoCollLookupKeysDuplicatesKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollLookupKeysDuplicates";
    KytoEmbeddingServiceParam b;
    PelkResult ret = ReadBlock(who, args, argsSize, b);
    if (ret != PELK_OK) {
        return ret;
    }
    Partition p;
    const bool dedupe = b.disableUnique == 0 && b.uniqued == 0;
    ret = PartitionKeys(who, b, dedupe, p);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.lookups[ChunkOf(b.tag, b.multiChunk, b.chunkIndex)] = std::move(p);
    return PELK_OK;
}

PelkResult KytoCollLookupSendKeysKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollLookupSendKeys";
    CollLookupKernelPara block;
    Partition p;
    PelkResult ret = LookupOf(who, args, argsSize, block, p);
    if (ret != PELK_OK) {
        return ret;
    }
    SendRun run(SendKernel::LOOKUP_KEYS, ChunkOf(block.tag, block.multiChunk, block.chunkIndex));
    const KytoEmbeddingServiceParam &b = p.block;
    pelk::EsTransportRegTable reg;
    ret = JobServers(who, b.tag, reg);
    if (ret == PELK_OK) {
        ret = CheckRoads<LookupEnvelopeTemplate>(who, p, b, reg);
    }
    if (ret != PELK_OK) {
        return ret;
    }
    auto *table = At<LookupEnvelopeTemplate>(b.rdmaEnveInfosTransferMem);
    const uint32_t tableId = block.tableIdAddr != 0 ? *At<const uint32_t>(block.tableIdAddr) : 0;
    const uint64_t keysPerEntry = p.entryBytes / sizeof(uint64_t);
    for (uint32_t s = 0; s < reg.psNum; ++s) {
        if (reg.entries[s].type != pelk::ES_COMM_TYPE_ROCE) {
            continue;
        }
        PelkEnvelopeDef &env = table[s].envelope;
        const uint64_t first = SliceOffset(p, s);
        FillKeys(env, p.keyBase + first * p.entryBytes, SliceCount(p, s) * keysPerEntry,
                 PELK_DATA_TYPE_INT64, tableId);
        env.errorBuffAddr = p.valueBase + first * b.valueItemSize;
        env.memKey64 = env.memKey;
        run.Reached(s);
    }
    // Every server reached over shared memory gets its slice (also an empty one, which it
    // answers at once) on the link: the keys stay in the key transfer buffer, which the
    // server has mapped; the message carries their offset there and the rows' address.
    for (uint32_t s = 0; s < reg.psNum; ++s) {
        if (reg.entries[s].type != pelk::ES_COMM_TYPE_SHM_EVENT) {
            continue;
        }
        const pelk::EsTransportRegEntry &e = reg.entries[s];
        const uint64_t first = SliceOffset(p, s);
        pelk::PelkTransferDesc desc;
        FillKeys(desc, p.keyBase + first * p.entryBytes, SliceCount(p, s) * keysPerEntry,
                 PELK_DATA_TYPE_INT64, tableId);
        ret = pelk::TransportShmEvent::SendFromDevice(b.tag, e.rankId, e.buf0Addr, desc,
                                                      p.valueBase + first * b.valueItemSize);
        if (ret != PELK_OK) {
            PLAT_ERROR("[%s]tag[%d]: the keys of server[%u] (rank %u) were not sent, ret[%d]", who,
                       b.tag, s, e.rankId, ret);
            return run.Fail(ret);
        }
        run.Reached(s);
    }
    return PELK_OK;
}

PelkResult KytoCollLookupResetUniqueHandleKernel(void *args, uint32_t argsSize) {
    CollLookupKernelPara block;
    Partition p;
    return LookupOf("KytoCollLookupResetUniqueHandle", args, argsSize, block, p);
}

PelkResult KytoCollLookupRecvValuesKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollLookupRecvValues";
    CollLookupKernelPara block;
    Partition p;
    PelkResult ret = LookupOf(who, args, argsSize, block, p);
    if (ret != PELK_OK) {
        return ret;
    }
    const KytoEmbeddingServiceParam &b = p.block;
    uint64_t bytes = 0;
    const uint64_t before = p.valueBase - b.valueTransferMem;  // the earlier chunks' rows
    if (__builtin_mul_overflow(p.uniques, static_cast<uint64_t>(b.valueItemSize), &bytes) ||
        before > b.valueTransferMemSize || bytes > b.valueTransferMemSize - before ||
        (bytes > 0 && b.valueTransferMem == 0)) {
        PLAT_ERROR("[%s]rows of %llu keys do not fit the value transfer buffer", who,
                   static_cast<unsigned long long>(p.uniques));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult KytoCollLookupRecoverValueKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollLookupRecoverValue";
    CollLookupKernelPara block;
    Partition p;
    PelkResult ret = LookupOf(who, args, argsSize, block, p);
    if (ret != PELK_OK) {
        return ret;
    }
    const KytoEmbeddingServiceParam &b = p.block;
    const uint64_t n = p.rows;
    const uint64_t width = b.valueItemSize;
    if (n > 0 && (b.values == 0 || b.valueTransferMem == 0)) {
        PLAT_ERROR("[%s]no values or value transfer buffer", who);
        return PELK_E_PTR;
    }
    const int32_t *index =
        b.paired != 0 ? At<const int32_t>(b.indices) : At<const int32_t>(p.indexBase);
    if (n > 0 && index == nullptr) {
        PLAT_ERROR("[%s]no indices", who);
        return PELK_E_PTR;
    }
    // The chunk's rows land at its first key's row of the caller's rows.
    auto *out = At<uint8_t>(b.values) + p.first * width;
    const auto *rows = At<const uint8_t>(p.valueBase);
    for (uint64_t j = 0; j < n; ++j) {
        if (index[j] < 0 || static_cast<uint64_t>(index[j]) >= p.uniques) {
            PLAT_ERROR("[%s]index[%llu] = %d outside the %llu rows", who,
                       static_cast<unsigned long long>(j), index[j],
                       static_cast<unsigned long long>(p.uniques));
            return PELK_E_BAD_PARAM;
        }
        std::memcpy(out + j * width, rows + static_cast<uint64_t>(index[j]) * width, width);
    }
    return PELK_OK;
}

PelkResult KytoCollLookupWaitSendKeyFinishKernel(void *args, uint32_t argsSize) {
    CollLookupKernelPara block;
    Partition p;
    return LookupOf("KytoCollLookupWaitSendKeyFinish", args, argsSize, block, p);
}

PelkResult KytoCollLookupGatherFinishKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollLookupGatherFinish";
    CollLookupKernelPara block;
    PelkResult ret = ReadBlock(who, args, argsSize, block);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The lookup is over: every chunk's partition goes.
    st.lookups.erase(st.lookups.lower_bound(ChunkKey(block.tag, 0)),
                     st.lookups.upper_bound(ChunkKey(block.tag, UINT32_MAX)));
    return PELK_OK;
}

PelkResult KytoChkServiceCancelKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoChkServiceCancel";
    KytoEmbeddingServiceParam b;
    PelkResult ret = ReadBlock(who, args, argsSize, b);
    if (ret != PELK_OK) {
        return ret;
    }
    if (b.errorMsgAddr == 0) {
        PLAT_ERROR("[%s]no error word", who);
        return PELK_E_PTR;
    }
    const uint32_t word = *At<const uint32_t>(b.errorMsgAddr);
    if (word == CANCEL_WORD) {
        PLAT_ERROR("[%s]the service was cancelled", who);
        return PELK_E_INNER;
    }
    if (word != 0) {
        PLAT_ERROR("[%s]a server answered the error word[%#x]", who, word);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult KytoCollRemoteUpdateKeyReduceKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollRemoteUpdateKeyReduce";
    KytoEmbeddingServiceParam b;
    PelkResult ret = ReadBlock(who, args, argsSize, b);
    if (ret != PELK_OK) {
        return ret;
    }
    // The keys and, unpaired, the int32 segment ids behind the room of the keys.
    const uint64_t n = b.keyMaxNum;
    const uint64_t keyBytes = n * (sizeof(uint64_t) + (b.paired != 0 ? 0 : sizeof(int32_t)));
    if (n > MAX_ROW || keyBytes > b.keyTransferMemSize ||
        n * static_cast<uint64_t>(b.valueItemSize) > b.valueTransferMemSize) {
        PLAT_ERROR("[%s]%llu keys do not fit the transfer buffers", who,
                   static_cast<unsigned long long>(n));
        return PELK_E_BAD_PARAM;
    }
    b.enableKeyCounter = 0;
    Partition p;
    ret = PartitionKeys(who, b, true, p);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.updates[b.tag] = std::move(p);
    return PELK_OK;
}

PelkResult KytoCollRemoteUpdateSendRequestKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollRemoteUpdateSendRequest";
    Partition p;
    PelkResult ret = UpdateOf(who, args, argsSize, p);
    if (ret != PELK_OK) {
        return ret;
    }
    KytoEmbeddingServiceParam b;
    std::memcpy(&b, args, sizeof(b));  // this launch's view of the request
    SendRun run(SendKernel::UPDATE_REQUEST, ChunkKey(b.tag, 0));
    pelk::EsTransportRegTable reg;
    ret = JobServers(who, b.tag, reg);
    if (ret == PELK_OK) {
        ret = CheckRoads<PelkEsRdmaInfoForUpdate>(who, p, b, reg);
    }
    if (ret != PELK_OK) {
        return ret;
    }
    auto *table = At<PelkEsRdmaInfoForUpdate>(b.rdmaEnveInfosTransferMem);
    const uint32_t tableId = b.tableIdAddr != 0 ? *At<const uint32_t>(b.tableIdAddr) : 0;
    const int64_t step = b.globalStepAddr != 0 ? *At<const int64_t>(b.globalStepAddr) : -1;
    // Each server's keys and summed rows, as bytes: the RoCE envelopes are completed here
    // and sent by the host behind this kernel; a shared-memory server is sent both now.
    for (uint32_t s = 0; s < reg.psNum; ++s) {
        const uint32_t kind = reg.entries[s].type;
        const uint64_t first = SliceOffset(p, s);
        const uint64_t keys = SliceCount(p, s);
        pelk::PelkTransferDesc keyDesc;
        pelk::PelkTransferDesc valueDesc;
        FillKeys(keyDesc, b.keyTransferMem + first * sizeof(uint64_t), keys * sizeof(uint64_t),
                 PELK_DATA_TYPE_INT8, tableId);
        FillKeys(valueDesc, b.valueTransferMem + first * b.valueItemSize, keys * b.valueItemSize,
                 PELK_DATA_TYPE_INT8, tableId);
        keyDesc.globalStep = step;
        valueDesc.globalStep = step;
        if (kind == pelk::ES_COMM_TYPE_ROCE) {
            FillKeys(table[s].keyEnvelope, keyDesc.buffer, keyDesc.count, keyDesc.dataType,
                     tableId);
            FillKeys(table[s].valueEnvelope, valueDesc.buffer, valueDesc.count, valueDesc.dataType,
                     tableId);
            table[s].keyEnvelope.desc.globalStep = step;
            table[s].valueEnvelope.desc.globalStep = step;
            run.Reached(s);
        } else if (kind == pelk::ES_COMM_TYPE_SHM_EVENT) {
            const pelk::EsTransportRegEntry &e = reg.entries[s];
            ret = pelk::TransportShmEvent::SendUpdateFromDevice(
                b.tag, e.rankId, e.buf0Addr, keyDesc, valueDesc, valueDesc.buffer);
            if (ret != PELK_OK) {
                PLAT_ERROR("[%s]tag[%d]: the update of server[%u] (rank %u) was not sent, ret[%d]",
                           who, b.tag, s, e.rankId, ret);
                return run.Fail(ret);
            }
            run.Reached(s);
        }
    }
    return PELK_OK;
}

PelkResult KytoCollRemoteUpdateResetUniqueHandleKernel(void *args, uint32_t argsSize) {
    Partition p;
    return UpdateOf("KytoCollRemoteUpdateResetUniqueHandle", args, argsSize, p);
}

PelkResult KytoCollRemoteUpdateRecvResponseKernel(void *args, uint32_t argsSize) {
    static const char *who = "KytoCollRemoteUpdateRecvResponse";
    Partition p;
    PelkResult ret = UpdateOf(who, args, argsSize, p);
    if (ret != PELK_OK) {
        return ret;
    }
    State &st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.updates.erase(p.block.tag);  // the update is over
    return PELK_OK;
}

bool TakeFailedSendReach(SendKernel kernel, int32_t tag, uint32_t chunk, ServerSet &reached) {
    reached.reset();
    State &st = TheState();
    if (!st.anyFailedReach.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    const auto it = st.failedReach.find({kernel, ChunkKey(tag, chunk)});
    if (it == st.failedReach.end()) {
        return false;
    }
    reached = it->second;
    st.failedReach.erase(it);
    st.anyFailedReach.store(!st.failedReach.empty(), std::memory_order_release);
    return true;
}

}  // namespace pelk_kernels
