// The single-operation workspace size, the null check of the paired records and the
// status conversion of the parameter-server receives.
#include <cstdint>

#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "pelk/pelk_es_api.h"

namespace pelk {
namespace {

// Bytes of a tag's envelope table, part of every workspace.
constexpr uint64_t ENVELOPE_MEM_SIZE = PELK_ES_UPDATE_TABLE_BYTES;
constexpr unsigned __int128 ALIGN_MASK = ~static_cast<unsigned __int128>(31);
constexpr uint64_t ALIGN_EXTRA = 32;

}  // namespace
}  // namespace pelk

using namespace pelk;

uint64_t PelkGetLookupUpdateWorkspace(int32_t keyNum, int32_t valueDim, PelkDataType keyType,
                                      PelkDataType valueType, int32_t enableKeyCounter) {
    if (keyNum < 0 || valueDim < 0) {
        PELK_ERROR("[PelkGetLookupUpdateWorkspace]keyNum[%d] or valueDim[%d] is negative", keyNum,
                   valueDim);
        return 0;
    }
    // Each buffer keeps 32 bytes beyond its size rounded down to 32.  Computed wide: a
    // size that does not fit 64 bits gives 0 like a negative input.
    using Wide = unsigned __int128;
    const Wide keys = static_cast<Wide>(keyNum);
    const Wide keyMem = 2 * ((((keys + 1) * PelkDataTypeSize(keyType)) & ALIGN_MASK) + ALIGN_EXTRA);
    const Wide valueMem =
        ((static_cast<Wide>(valueDim) * PelkDataTypeSize(valueType) * keys) & ALIGN_MASK) +
        ALIGN_EXTRA;
    const Wide counterMem = enableKeyCounter == 1 ? ((keys * 8 + 31) & ALIGN_MASK) : 0;
    const Wide wide = keyMem + valueMem + counterMem + ENVELOPE_MEM_SIZE;
    if (wide > static_cast<Wide>(UINT64_MAX)) {
        PELK_ERROR(
            "[PelkGetLookupUpdateWorkspace]keyNum[%d] valueDim[%d]: the size exceeds 64 bits",
            keyNum, valueDim);
        return 0;
    }
    const uint64_t total = static_cast<uint64_t>(wide);
    PELK_INFO("keyMemSize[%lld], valueMemSize[%lld], rdmaEnvelopeMemSize[%llu], opMemSize[%llu]",
              static_cast<long long>(static_cast<uint64_t>(keyMem)),
              static_cast<long long>(static_cast<uint64_t>(valueMem)),
              static_cast<unsigned long long>(ENVELOPE_MEM_SIZE),
              static_cast<unsigned long long>(total));
    return total;
}

PelkResult FennCollRemotePairedParaCheck(const RimoRemoteOperationParams &params) {
    PELK_CHK_PTR(params.keyAddr);
    PELK_CHK_PTR(params.value);
    PELK_CHK_PTR(params.tableId);
    PELK_CHK_PTR(params.indices);
    PELK_CHK_PTR(params.numUniqued);
    PELK_CHK_PTR(params.psSeg);
    PELK_CHK_PTR(params.psSegNum);
    return PELK_OK;
}

void LookupReqStatusToReqStatus(tagReqStatus &out, tagLookupReqStatus &in) {
    out.tableId = in.tableId;
    out.reserved1 = in.reserved1;
    out.actualCount = in.actualCount;
    out.reserved2 = in.reserved2;
}
