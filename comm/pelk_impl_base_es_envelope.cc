// The host envelope table of a worker's update: one row per parameter server naming the
// kind of its link and, for a RoCE link, the key and value envelope templates, and its
// copy to the tag's envelope transfer buffer on the update's stream.
#include <exception>
#include <memory>
#include <new>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Passed as the copy-kind argument of orlaMemAsyncCopy in AsyncCopyHostEnvelopeToDev.
constexpr uint32_t MEMCPY_HOST_TO_DEVICE = 1;

}  // namespace

// Builds one server's RoCE envelope template for the worker's update. It registers the tag's key
// transfer area on the link to psRank and stamps the returned key into the template. It fails with
// PELK_E_PTR when the link is missing or is not a RoCE link, since a dynamic_cast of a null
// pointer also yields null.
PelkResult PelkImplBase::FillEnvelope(const KytoEmbeddingServiceParam &block, uint32_t psRank,
                                      PelkEnvelopeDef &envelope) {
    TransportPtr link = GetTransport(block.tag, psRank);
    TransportHeterogRoce *roce = dynamic_cast<TransportHeterogRoce *>(link.get());
    if (roce == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transportRoce");
        return PELK_E_PTR;
    }
    // The key transfer area arrives as an integer address; the region registered starts there and
    // spans workerspaceMemSize bytes.
    void *area = reinterpret_cast<void *>(static_cast<uintptr_t>(block.keyTransferMem));
    uint32_t key = 0;
    // Both registrations write into the same key, so the envelope carries the value the second
    // call leaves.
    PELK_CHK(roce->RegMr(area, block.workerspaceMemSize, key, 1));
    PELK_CHK(roce->RegMr(area, block.workerspaceMemSize, key, 0));
    PELK_DEBUG("RegMr workerspace mem size[%llu], rdmaEnveInfosTransferMemSize[%llu]",
               static_cast<unsigned long long>(block.workerspaceMemSize),
               static_cast<unsigned long long>(block.rdmaEnveInfosTransferMemSize));
    // Both ends name the same tag; only the ranks differ, this worker as the source and the server
    // as the destination.
    envelope.state = 0;
    envelope.ends.srcCommId = 0;
    envelope.ends.srcRank = userRank_;  // the server's link takes envelopes of its peer only
    envelope.ends.srcTag = block.tag;
    envelope.ends.dstCommId = 0;
    envelope.ends.dstRank = psRank;
    envelope.ends.dstTag = block.tag;
    envelope.memKey = key;
    envelope.reserved1 = 0;
    envelope.reserved2 = 0;
    envelope.errorBuffAddr = 0;
    // The 32-bit key is widened into the 64-bit key field too, so both fields hold the same value.
    envelope.memKey64 = key;
    return PELK_OK;
}

// Fills the tag's host table with one row per parameter server. The table is kept per tag in
// esRdmaInfoMap_ and reused by later calls. haveRdmaConn is set when at least one link is RoCE,
// and the later copy reads it.
PelkResult PelkImplBase::PrepareHostEnvelopeTemplates(KytoEmbeddingServiceParam &block) {
    const uint32_t tag = static_cast<uint32_t>(block.tag);
    PelkEsRdmaInfoForUpdate *rows = nullptr;
    {
        MutexLock lock(esRdmaInfoMutex_);
        // operator[] inserts an empty entry for a new tag. The rows are value-initialised, so
        // unused rows stay zero.
        std::unique_ptr<PelkEsRdmaInfoForUpdate[]> &table = esRdmaInfoMap_[tag];
        if (table == nullptr) {
            table.reset(new (std::nothrow) PelkEsRdmaInfoForUpdate[PELK_ES_MAX_SERVERS]());
            if (table == nullptr) {
                // The empty entry is removed, so a later call tries the allocation again.
                esRdmaInfoMap_.erase(tag);
                PELK_ERROR("[%s]Failed, exception caught:%s", __func__, "no memory for the table");
                return PELK_E_PTR;
            }
        }
        rows = table.get();
    }
    block.haveRdmaConn = 0;
    // The check follows the allocation, so a rejected call still leaves the tag's table in the
    // map.
    if (serversInfo_.size() > PELK_ES_MAX_SERVERS) {
        PELK_ERROR("[%s]%zu servers, more than %u", __func__, serversInfo_.size(),
                   PELK_ES_MAX_SERVERS);
        return PELK_E_BAD_PARAM;
    }
    // Row i belongs to the server at place i of serversInfo_, its dense index in id order.
    for (uint32_t i = 0; i < serversInfo_.size(); ++i) {
        const uint32_t rank = serversInfo_[i].rankId;
        TransportPtr link = GetTransport(block.tag, rank);
        if (link == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transportHeterog");
            return PELK_E_PTR;
        }
        PelkEsRdmaInfoForUpdate &row = rows[i];
        if (dynamic_cast<TransportShmEvent *>(link.get()) != nullptr) {
            row.commType = ES_COMM_TYPE_SHM_EVENT;
            PELK_INFO("psId[%u], rank[%u] transport type is TransportShmEvent", i, rank);
        } else if (dynamic_cast<TransportHeterogRoce *>(link.get()) != nullptr) {
            block.haveRdmaConn = 1;
            row.commType = ES_COMM_TYPE_ROCE;
            PELK_CHK(FillEnvelope(block, rank, row.keyEnvelope));
            // The value envelope is a copy of the key envelope, with the same key and ends.
            row.valueEnvelope = row.keyEnvelope;
            PELK_INFO("psId[%u], rank[%u] transport type is TransportHeterogRoce", i, rank);
        } else {
            PELK_ERROR(
                "rankId[%u] transport type is not TransportShmEvent or TransportHeterogRoce.",
                rank);
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

PelkResult PelkImplBase::AsyncCopyHostEnvelopeToDev(const KytoEmbeddingServiceParam &block,
                                                    void *stream) {
    // With only shared-memory links, no row needs an envelope on the device.
    if (block.haveRdmaConn == 0) {
        PELK_INFO("haveRdmaConn is false, no need to AsyncCopyHostEnvelopeToDev");
        return PELK_OK;
    }
    // The destination must be able to hold the full table of PELK_ES_UPDATE_TABLE_BYTES.
    if (block.rdmaEnveInfosTransferMem == 0 ||
        block.rdmaEnveInfosTransferMemSize < PELK_ES_UPDATE_TABLE_BYTES) {
        PELK_ERROR(
            "rdmaEnveInfosTransferMem is nullptr, or rdmaEnveInfosTransferMemSize[%llu] < "
            "maxMemSize[%llu]",
            static_cast<unsigned long long>(block.rdmaEnveInfosTransferMemSize),
            static_cast<unsigned long long>(PELK_ES_UPDATE_TABLE_BYTES));
        return PELK_E_BAD_PARAM;
    }
    const PelkEsRdmaInfoForUpdate *rows = nullptr;
    {
        MutexLock lock(esRdmaInfoMutex_);
        auto it = esRdmaInfoMap_.find(static_cast<uint32_t>(block.tag));
        if (it != esRdmaInfoMap_.end()) {
            rows = it->second.get();
        }
    }
    // Fails when PrepareHostEnvelopeTemplates never ran for this tag.
    PELK_CHK_PTR(rows);
    // Only the rows of existing servers are copied. For example, three servers copy 3 ×
    // sizeof(PelkEsRdmaInfoForUpdate) bytes, and the rest of the buffer is left untouched.
    const uint64_t bytes = sizeof(PelkEsRdmaInfoForUpdate) * serversInfo_.size();
    PELK_CHK(orlaMemAsyncCopy(
        reinterpret_cast<void *>(static_cast<uintptr_t>(block.rdmaEnveInfosTransferMem)),
        PELK_ES_UPDATE_TABLE_BYTES, rows, bytes, MEMCPY_HOST_TO_DEVICE, stream));
    PELK_DEBUG("AsyncCopyHostEnvelopeToDev SUCCESS !");
    return PELK_OK;
}

}  // namespace pelk
