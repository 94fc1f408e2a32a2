// The wait over outstanding requests of the RPC implementation.
#include <memory>

#include "common/pelk_log.h"
#include "es/pelk_impl_rpc.h"
#include "infra/sal.h"

namespace pelk {
namespace {

constexpr uint32_t WAIT_POLL_SLEEP_US = 10;

}  // namespace

PelkResult PelkImplRpc::WaitSome(void *op) {
    PELK_CHK_PTR_SP(op);
    EsOperator *request = static_cast<EsOperator *>(op);
    EmbeddingServiceParam &p = request->param_;
    PELK_CHK_PTR_SP(p.completedCount);
    *p.completedCount = 0;
    if (p.waitCount < 1) {
        return PELK_OK;
    }
    PELK_CHK_PTR_SP(p.waitRequests);
    PELK_CHK_PTR_SP(p.completedIndices);
    PELK_CHK_PTR_SP(p.statuses);
    bool any = false;
    for (int32_t i = 0; i < p.waitCount; ++i) {
        PelkRequestInfo *waited = p.waitRequests[i];
        if (waited == nullptr) {
            continue;  // completed by an earlier wait, which cleared its slot
        }
        any = true;
        // The lookup executor's response send writes the request's tag into its first
        // word; a messaging request keeps the pool's initial value, which names no tag.
        const int32_t tag = waited->tag;
        AlgBase *alg = FindEmbAlg(tag);
        if (alg != nullptr) {
            // The tag's executor waits over the whole list, clears the slots it completed
            // and fills the completed count: its answer is the wait's.
            PELK_CHK(alg->Process(op));
            std::shared_ptr<OpExecutor> exe = FindTagExecutor(tag);
            PELK_CHK_PTR_SP(exe);
            PELK_CHK(exe->ExecuteOp(op));
            return PELK_OK;
        }
        int flag = 0;
        PelkStatus status;
        for (;;) {
            PELK_CHK(PelkTest(waited, flag, status));
            if (flag == 1) {
                break;
            }
            SaluSleep(WAIT_POLL_SLEEP_US);
        }
        const int32_t at = *p.completedCount;
        p.completedIndices[at] = i;
        p.statuses[at] = status;
        *p.completedCount = at + 1;
    }
    if (!any) {
        PELK_NULL_LINE_IN(__func__, "waitRequests[*]");
        return PELK_E_PTR;
    }
    return PELK_OK;
}

}  // namespace pelk
