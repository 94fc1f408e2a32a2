// The worker's collective update road: the tag's update algorithm and executor, then the
// argument block of the device pipeline, filled from the request and the tag's three
// transfer buffers.
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/pelk_log.h"
#include "es/alg_coll_remote_update.h"
#include "es/pelk_impl_rpc.h"

namespace pelk {
namespace {

// Bytes of one key in the key transfer buffer, and of the int32 segment id the key
// reduce leaves behind the keys.
constexpr uint64_t UPDATE_KEY_BYTES = 8;
constexpr uint64_t SEGMENT_ID_BYTES = 4;

}  // namespace

PelkResult PelkImplRpc::CollRemoteUpdate(void *op) {
    PELK_CHK_PTR_SP(op);
    EsOperator *request = static_cast<EsOperator *>(op);
    EmbeddingServiceParam &param = request->param_;
    PELK_CHK(RunFactoryAlg<AlgCollRemoteUpdate>(op));
    PELK_CHK(RunTagExecutor(param.tag, op));

    KytoEmbeddingServiceParam block;
    block.keyType = PELK_DATA_TYPE_RESERVED;
    block.valueType = PELK_DATA_TYPE_RESERVED;
    const std::vector<DeviceMem> mems = GetTransferMems(param.tag);
    // The value rows, and the keys with the segment ids behind them, must fit.
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    const int64_t itemSize = static_cast<int32_t>(param.valueItemSize);
    const bool fits =
        mems.size() == 3 && itemSize >= 0 &&
        !__builtin_mul_overflow(UPDATE_KEY_BYTES + SEGMENT_ID_BYTES, param.keyNum, &keyBytes) &&
        !__builtin_mul_overflow(static_cast<uint64_t>(itemSize), param.keyNum, &valueBytes) &&
        mems[0].size() >= keyBytes && mems[1].size() >= valueBytes;
    if (!fits) {
        PELK_ERROR("[Coll][RemoteUpdate]transferMems invalid or too big");
        return PELK_E_BAD_PARAM;
    }
    block.tag = param.tag;
    block.keys = Addr(param.keys);
    block.keyMaxNum = param.keyNum;
    block.recvTableId = param.recvTableId;
    block.keyType = PELK_DATA_TYPE_INT64;
    block.values = Addr(param.values);
    block.valueAmount = param.valueCount;
    block.valueType = PELK_DATA_TYPE_FLOAT32;
    block.tableIdAddr = Addr(param.tableId);
    block.insertFlag = param.insertFlag;
    block.valueItemSize = param.valueItemSize;
    block.keyTransferMem = Addr(mems[0].ptr());
    block.keyTransferMemSize = mems[0].size();
    block.valueTransferMem = Addr(mems[1].ptr());
    block.valueTransferMemSize = mems[1].size();
    block.rdmaEnveInfosTransferMem = Addr(mems[2].ptr());
    block.rdmaEnveInfosTransferMemSize = mems[2].size();
    block.workerspaceMemSize = mems[0].size() + mems[1].size() + mems[2].size();
    PELK_INFO(
        "[Remote][update]keyTransferMemSize[%llu] valueTransferMemSize[%llu] "
        "rdmaEnveInfosTransferMemSize[%llu] workerspaceMemSize[%llu] keyMaxNum[%llu] "
        "valueItemSize[%d]",
        static_cast<unsigned long long>(block.keyTransferMemSize),
        static_cast<unsigned long long>(block.valueTransferMemSize),
        static_cast<unsigned long long>(block.rdmaEnveInfosTransferMemSize),
        static_cast<unsigned long long>(block.workerspaceMemSize),
        static_cast<unsigned long long>(block.keyMaxNum), static_cast<int32_t>(itemSize));
    block.globalStepAddr = Addr(param.globalStepAddr);
    block.paired = param.paired ? 1 : 0;
    block.haveRdmaConn = param.haveRdmaConn ? 1 : 0;
    if (param.paired) {
        block.indices = Addr(param.indices);
        block.numUniqued = Addr(param.numUniqued);
        block.psSeg = Addr(param.psSeg);
        block.psSegNum = Addr(param.psSegNum);
    }
    PELK_CHK(CollRemoteUpdateKernelLaunch(block, param.stream));
    return PELK_OK;
}

PelkResult PelkImplRpc::CollRemoteUpdatePaired(void *op) {
    PELK_CHK(CollRemoteUpdate(op));
    return PELK_OK;
}

}  // namespace pelk
