/*
 * Fills the profiling record of an update step from its kernel block, the group name included.
 */
#include "es/pelk_impl_rpc.h"

#include "common/pelk_log.h"
#include "securec/securec.h"

namespace pelk {

PelkResult PelkImplRpc::SetupEsUpdatePara(EsUpdatePara &para,
                                          const KytoEmbeddingServiceParam &block) {
    para.tag = static_cast<uint32_t>(block.tag);
    para.keys = block.keys;
    para.values = block.values;
    para.keyNum = static_cast<uint32_t>(block.keyMaxNum);
    // The whole group-name array is copied; when the copy fails, tag, keys, values and key count
    // are already written.
    const errno_t ret =
        memcpy_s(para.name, sizeof(para.name), block.groupName, sizeof(block.groupName));
    if (ret != EOK) {
        PELK_ERROR("[%s]call trace: safety func err ret -> %d", __func__, static_cast<int>(ret));
        return PELK_E_INNER;
    }
    return PELK_OK;
}

}  // namespace pelk
