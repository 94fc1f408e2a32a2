// Embedding-service members of the implementation object: each tag's three transfer
// buffers (keys, values, RDMA envelope table), the parameter server's update transfer
// memory, and the registration of this process's shared-memory regions.
//
// The three buffers of a tag form one contiguous area, key, value, envelope.  The area
// made under a resource name is remembered with its size; a later request under the same
// name is carved from it when it fits, and gets a new area otherwise.  The envelope table
// keeps its place at the area's end for every batch carved from it, and starts zeroed in
// a new area.  Sizes are formed in 64 bits; a key count above the operation limit, a
// negative dimension or a size that does not fit in 64 bits is refused.
#include <algorithm>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/dl_functions.h"
#include "infra/sal.h"
#include "runtime/orla_group.h"
#include "runtime/orla_runtime.h"
#include "securec/securec.h"

namespace pelk {
namespace {

constexpr size_t TRANSFER_MEM_INFO_KEY_IDX = 0;
constexpr size_t TRANSFER_MEM_INFO_VALUE_IDX = 1;
constexpr size_t TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX = 2;
constexpr size_t TRANSFER_MEM_NUM = 3;
constexpr uint64_t TRANSFER_ALIGN = 32;
constexpr uint64_t SPLIT_KEY_NUM = 0x7fffffffULL;

uint64_t Floor32(uint64_t x) {
    return x & ~(TRANSFER_ALIGN - 1);
}

// a x b, false when it does not fit in 64 bits.
bool Mul(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

bool Add(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_add_overflow(a, b, &out);
}

struct TransferMemSize {
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    uint64_t envelopeBytes = 0;
    uint64_t total = 0;
};

PelkResult TransferMemSizes(uint64_t keyNum, PelkDataType keyType, PelkDataType valueType,
                            int32_t maxEmbeddingDim, uint32_t flags, TransferMemSize &sizes) {
    if (keyNum > PELK_MAX_OP_COUNT || maxEmbeddingDim < 0) {
        PELK_ERROR("[Create][TransferMem]keyMaxNum[%llu] or maxEmbeddingDim[%d] is invalid",
                   static_cast<unsigned long long>(keyNum), maxEmbeddingDim);
        return PELK_E_BAD_PARAM;
    }
    const uint64_t ks = PelkDataTypeSize(keyType);
    const uint64_t vs = PelkDataTypeSize(valueType);
    uint64_t keyPart = 0;
    uint64_t valuePart = 0;
    uint64_t counterPart = 0;
    bool fits = Mul(keyNum + 1, ks, keyPart) &&
                Mul(keyNum, vs * static_cast<uint64_t>(maxEmbeddingDim), valuePart) &&
                Mul(keyNum, 8, counterPart) && Add(counterPart, TRANSFER_ALIGN - 1, counterPart);
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    fits = fits && Add(Floor32(keyPart), TRANSFER_ALIGN, keyBytes) && Mul(keyBytes, 2, keyBytes) &&
           Add(Floor32(valuePart), TRANSFER_ALIGN, valueBytes);
    if (fits && flags == 1) {
        // The key counter's index area.
        fits = Add(keyBytes, Floor32(counterPart), keyBytes);
    }
    uint64_t total = 0;
    fits =
        fits && Add(keyBytes, valueBytes, total) && Add(total, PELK_ES_ENVELOPE_TABLE_BYTES, total);
    if (!fits) {
        PELK_ERROR("[Create][TransferMem]keyMaxNum[%llu] x maxEmbeddingDim[%d] is too large",
                   static_cast<unsigned long long>(keyNum), maxEmbeddingDim);
        return PELK_E_BAD_PARAM;
    }
    sizes.keyBytes = keyBytes;
    sizes.valueBytes = valueBytes;
    sizes.envelopeBytes = PELK_ES_ENVELOPE_TABLE_BYTES;
    sizes.total = total;
    return PELK_OK;
}

}  // namespace

PelkResult PelkImplBase::CreateOrUpdateTransferMem(PelkOperator<EmbeddingServiceParam> *request) {
    PELK_CHK_PTR(request);
    EmbeddingServiceParam &param = request->param_;
    const int32_t tag = param.tag;
    const std::string tagText = std::to_string(tag);
    MutexLock lock(transferMemMutex_);
    const uint32_t workflowMode = GetWorkflowMode();
    if (workflowMode == 1 && transferMemMap_.find(tag) != transferMemMap_.end()) {
        PELK_INFO("[Create][TransferMem]tag is existed, tag(%u), GetWorkflowMode=%u",
                  static_cast<uint32_t>(tag), workflowMode);
        return PELK_OK;
    }
    TransferMemSize sizes;
    PELK_CHK(TransferMemSizes(param.keyNum, param.keyType, param.valueType, param.maxEmbeddingDim,
                              param.flags, sizes));
    std::vector<DeviceMem> &transferMem = transferMemMap_[tag];
    transferMem.resize(TRANSFER_MEM_NUM);
    if (param.resourceName.empty()) {
        param.resourceName = tagText;
    }
    auto area = transferMemBaseMap_.find(param.resourceName);
    if (area != transferMemBaseMap_.end() && workflowMode != 1 &&
        area->second.size >= sizes.total) {
        // Carved from the area made under the name before, which holds the new sizes.  The
        // envelope table stays at the area's end whatever the batch: its rows, and the
        // answers RoCE servers write into them, are never overlaid by a later batch's keys
        // or rows, nor is a table read where an earlier batch's keys were.  The value
        // buffer reaches up to it, so that the three stay one contiguous range.
        uint8_t *base = area->second.base;
        const uint64_t tableAt = area->second.size - sizes.envelopeBytes;
        transferMem[TRANSFER_MEM_INFO_KEY_IDX] = DeviceMem::create(base, sizes.keyBytes);
        transferMem[TRANSFER_MEM_INFO_VALUE_IDX] =
            DeviceMem::create(base + sizes.keyBytes, tableAt - sizes.keyBytes);
        transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX] =
            DeviceMem::create(base + tableAt, sizes.envelopeBytes);
    } else {
        if (area != transferMemBaseMap_.end() && workflowMode != 1) {
            PELK_INFO(
                "[Create][TransferMem]name[%s] area of %llu bytes is smaller than %llu bytes, "
                "a new area is made",
                param.resourceName.c_str(), static_cast<unsigned long long>(area->second.size),
                static_cast<unsigned long long>(sizes.total));
        }
        PELK_CHK_PTR(workSpaceRes_);
        // One block for the three, so that they are contiguous.
        PELK_CHK(workSpaceRes_->ReserveDeviceMem(tagText, sizes.total));
        transferMem[TRANSFER_MEM_INFO_KEY_IDX] =
            workSpaceRes_->AllocDeviceMem(tagText, sizes.keyBytes);
        transferMem[TRANSFER_MEM_INFO_VALUE_IDX] =
            workSpaceRes_->AllocDeviceMem(tagText, sizes.valueBytes);
        transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX] =
            workSpaceRes_->AllocDeviceMem(tagText, sizes.envelopeBytes);
        void *table = transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX].ptr();
        if (table != nullptr) {
            // A new table holds no rows of whatever the memory served before: the host
            // writes only its servers' rows, and a batch's steps read no others.
            PELK_CHK(orlaMemSet(table, sizes.envelopeBytes, sizes.envelopeBytes));
        }
        if (transferMem[TRANSFER_MEM_INFO_KEY_IDX].ptr() != nullptr) {
            // The area keeps its allocations alive for the views carved from it later.
            TransferMemArea &made = transferMemBaseMap_[param.resourceName];
            made.owners = transferMem;
            made.base = static_cast<uint8_t *>(transferMem[TRANSFER_MEM_INFO_KEY_IDX].ptr());
            made.size = sizes.total;
        }
    }
    PELK_CHK_PTR(transferMem[TRANSFER_MEM_INFO_KEY_IDX].ptr());
    PELK_CHK_PTR(transferMem[TRANSFER_MEM_INFO_VALUE_IDX].ptr());
    PELK_CHK_PTR(transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX].ptr());
    PELK_INFO(
        "tag[%d], keyMemAddr[%llu], keyMemSize[%llu], valueMemAddr[%llu], valueMemSize[%llu], "
        "envelopeMemAddr[%llu], rdmaEnvelopeMemSize[%llu]",
        tag,
        static_cast<unsigned long long>(
            reinterpret_cast<uintptr_t>(transferMem[TRANSFER_MEM_INFO_KEY_IDX].ptr())),
        static_cast<unsigned long long>(transferMem[TRANSFER_MEM_INFO_KEY_IDX].size()),
        static_cast<unsigned long long>(
            reinterpret_cast<uintptr_t>(transferMem[TRANSFER_MEM_INFO_VALUE_IDX].ptr())),
        static_cast<unsigned long long>(transferMem[TRANSFER_MEM_INFO_VALUE_IDX].size()),
        static_cast<unsigned long long>(
            reinterpret_cast<uintptr_t>(transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX].ptr())),
        static_cast<unsigned long long>(transferMem[TRANSFER_MEM_INFO_RDMA_ENVELOPE_IDX].size()));
    return PELK_OK;
}

PelkResult PelkImplBase::RegEsWorkSpaceResource(PelkOperator<EmbeddingServiceParam> *request) {
    PELK_CHK_PTR(request);
    PELK_CHK(CreateOrUpdateTransferMem(request));
    PELK_CHK_PTR(notifyPool_);
    PELK_CHK(notifyPool_->RegisterOp(request->param_.tagText));
    const uint64_t keyNum = request->param_.keyNum;
    if (keyNum > SPLIT_KEY_NUM) {
        const uint64_t pieces = (keyNum + SPLIT_KEY_NUM - 1) / SPLIT_KEY_NUM;
        PELK_CHK(RegSubStreamAndNotify(request, static_cast<uint32_t>(pieces)));
    }
    return PELK_OK;
}

}  // namespace pelk

namespace pelk {
namespace {

constexpr uint32_t SHARE_MEM_MAX_RECORDS = 1024;

}  // namespace

PelkResult PelkImplBase::RegisterShareMemory() {
    const int32_t pid = SalGetPid();
    std::vector<uint8_t> groups(static_cast<size_t>(SHARE_MEM_MAX_RECORDS) * ORLA_GRP_RECORD_BYTES);
    PELK_CHK(DlHalFunction::GetInstance().DlHalFunctionInit());
    uint32_t groupBytes = static_cast<uint32_t>(groups.size());
    PELK_CHK(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &pid, sizeof(pid), groups.data(),
                             &groupBytes));
    if (groupBytes == 0 || groupBytes % ORLA_GRP_RECORD_BYTES != 0) {
        PELK_INFO("[RegisterShareMemory] group info size[%u] is invalid", groupBytes);
        return PELK_OK;
    }
    const uint32_t groupNum = groupBytes / ORLA_GRP_RECORD_BYTES;
    if (groupNum >= SHARE_MEM_MAX_RECORDS) {
        PELK_ERROR("[RegisterShareMemory] groupNum [%u] is bigger than [%u]", groupNum,
                   SHARE_MEM_MAX_RECORDS);
        return PELK_E_BAD_PARAM;
    }
    const bool tcpMode = GetExternalInputPelkIsTcpMode();
    std::vector<uint8_t> ranges(static_cast<size_t>(SHARE_MEM_MAX_RECORDS) * ORLA_GRP_RANGE_BYTES);
    for (uint32_t g = 0; g < groupNum; ++g) {
        uint8_t query[ORLA_GRP_RECORD_BYTES] = {};
        const errno_t copied =
            memcpy_s(query, sizeof(query), &groups[g * ORLA_GRP_RECORD_BYTES], ORLA_GRP_NAME_BYTES);
        if (copied != EOK) {
            PELK_ERROR("[%s]call trace: safety func err ret -> %d", __func__,
                       static_cast<int>(copied));
            return PELK_E_INNER;
        }
        const uint32_t logicId = static_cast<uint32_t>(deviceLogicId_);
        static_assert(ORLA_GRP_NAME_BYTES + sizeof(logicId) == ORLA_GRP_RECORD_BYTES,
                      "group query input: name, then the logical device id");
        (void)memcpy_s(query + ORLA_GRP_NAME_BYTES, sizeof(logicId), &logicId, sizeof(logicId));
        uint32_t rangeBytes = static_cast<uint32_t>(ranges.size());
        std::fill(ranges.begin(), ranges.end(), 0);
        PELK_CHK(orlaHalGrpQuery(ORLA_GRP_QUERY_GROUP_RANGES, query, sizeof(query), ranges.data(),
                                 &rangeBytes));
        const uint32_t rangeNum = rangeBytes / ORLA_GRP_RANGE_BYTES;
        if (rangeNum >= SHARE_MEM_MAX_RECORDS) {
            PELK_ERROR("[RegisterShareMemory] resultLen [%u] is bigger than [%u]", rangeNum,
                       SHARE_MEM_MAX_RECORDS);
            return PELK_E_BAD_PARAM;
        }
        for (uint32_t r = 0; r < rangeNum; ++r) {
            uint64_t range[2] = {};
            (void)memcpy_s(range, sizeof(range), &ranges[r * ORLA_GRP_RANGE_BYTES], sizeof(range));
            void *addr = reinterpret_cast<void *>(static_cast<uintptr_t>(range[0]));
            PELK_DEBUG("[RegisterShareMemory]addr[%p], size[%llu]", addr,
                       static_cast<unsigned long long>(range[1]));
            if (tcpMode) {
                continue;
            }
            PELK_CHK(RegisterShareRange(addr, range[1]));
        }
    }
    return PELK_OK;
}

PelkResult PelkImplBase::RegisterShareRange(void *addr, uint64_t size) {
    PELK_CHK_PTR(mrManager_);
    if (!mrManager_->IsBound()) {
        // No RDMA handle of this communicator to register with (a device-rank worker that
        // reaches its servers through its device's NIC): the links register what they
        // move, as the lookup executor's own buffers are left to them then.
        PELK_DEBUG(
            "[RegisterShareMemory]addr[%p] size[%llu]: no bound memory-region manager, "
            "not registered",
            addr, static_cast<unsigned long long>(size));
        return PELK_OK;
    }
    MutexLock lock(shareMemMutex_);
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr));
    auto it = shareMemRanges_.find(key);
    if (it != shareMemRanges_.end()) {
        if (it->second == size) {
            return PELK_OK;  // registered by an earlier lookup
        }
        // The range grew (adjacent allocations merge): registered again at its new size.
        PELK_CHK(mrManager_->DeRegGlobalMr(addr));
        shareMemRanges_.erase(it);
    }
    PELK_CHK(mrManager_->RegGlobalMr(addr, size));
    shareMemRanges_[key] = size;
    return PELK_OK;
}

}  // namespace pelk
