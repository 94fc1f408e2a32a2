/*
 * Gives the device-cache executors message passing over the RPC communicator, plus bounded waits
 * built on it. The default road resolves a task's communicator pointer to a PelkCommRpc and stamps
 * that communicator into every request and probed message it hands out. A later Imrecv, Test or
 * Discard therefore needs only the request or message. KytoWaitRequests and KytoPollAnswers poll
 * through the road every 10 ms until the work is done or a deadline from KytoWaitDeadline passes,
 * so no wait blocks without limit.
 */
#include "es/kyto_message_road.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "es/pelk_comm_rpc.h"
#include "es/pelk_impl_rpc.h"
#include "infra/sal.h"

namespace pelk {

namespace {

// The RPC communicator behind a communicator pointer of a task, a message or a request;
// null (with a line) when there is none or it is of another kind.
PelkCommRpc *RpcOf(void *comm, const char *call, PelkResult &ret) {
    if (comm == nullptr) {
        PELK_ERROR("[KytoMessageRoad][%s]no communicator", call);
        ret = PELK_E_PTR;
        return nullptr;
    }
    // The pointer is taken as the address of a PelkCommBase, so the cast to PelkCommRpc is checked
    // at run time. Any other communicator kind yields null here.
    PelkCommRpc *rpc = dynamic_cast<PelkCommRpc *>(static_cast<PelkCommBase *>(comm));
    if (rpc == nullptr || rpc->GetImpl() == nullptr) {
        PELK_ERROR("[KytoMessageRoad][%s]the communicator is no RPC communicator", call);
        // A communicator of another kind answers PELK_E_UNSUPPORTED; an RPC communicator with no
        // implementation answers PELK_E_PTR.
        ret = rpc == nullptr ? PELK_E_UNSUPPORTED : PELK_E_PTR;
        return nullptr;
    }
    ret = PELK_OK;
    return rpc;
}

// Largest message Discard receives to drop it; a larger one stays queued on its link.
constexpr uint64_t DISCARD_MAX_BYTES = 64ULL << 20;

// Over PelkCommRpc's message passing.  Requests and messages record their communicator,
// so a receive, a test and a drop need nothing else.
class CommRpcRoad final : public KytoMessageRoad {
public:
    PelkResult Isend(void *comm, void *buf, uint64_t count, PelkDataType type, uint32_t peer,
                     int32_t tag, const PelkUserRequireDef &header,
                     PelkRequestInfo *&request) override {
        PelkResult ret = PELK_OK;
        PelkCommRpc *rpc = RpcOf(comm, "Isend", ret);
        if (rpc == nullptr) {
            return ret;
        }
        // The communicator's Isend is handed this local copy, not the caller's const header.
        PelkUserRequireDef user = header;
        void *started = nullptr;
        PELK_CHK(rpc->Isend(buf, count, type, peer, tag, started, user));
        request = static_cast<PelkRequestInfo *>(started);
        // Recording the communicator in the request lets Test find it later without the task.
        request->comm = rpc;
        return PELK_OK;
    }
    PelkResult Improbe(void *comm, uint32_t src, int32_t tag, int32_t &flag,
                       PelkMessageInfoDef *&msg, PelkStatus &status) override {
        PelkResult ret = PELK_OK;
        PelkCommRpc *rpc = RpcOf(comm, "Improbe", ret);
        if (rpc == nullptr) {
            return ret;
        }
        int probed = 0;
        void *found = nullptr;
        PELK_CHK(rpc->Improbe(src, tag, probed, found, status));
        flag = probed;
        if (probed == 1) {
            msg = static_cast<PelkMessageInfoDef *>(found);
            // The communicator is recorded only when a message was found, so Imrecv and Discard
            // can reach it from the message alone.
            msg->commHandle = rpc;
        }
        return PELK_OK;
    }
    PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request) override {
        PELK_CHK_PTR(msg);
        PelkResult ret = PELK_OK;
        PelkCommRpc *rpc = RpcOf(msg->commHandle, "Imrecv", ret);
        if (rpc == nullptr) {
            return ret;
        }
        void *started = nullptr;
        PELK_CHK(rpc->Imrecv(buf, count, type, msg, started));
        request = static_cast<PelkRequestInfo *>(started);
        request->comm = rpc;
        return PELK_OK;
    }
    PelkResult Test(PelkRequestInfo *request, bool &done) override {
        PELK_CHK_PTR(request);
        PelkResult ret = PELK_OK;
        PelkCommRpc *rpc = RpcOf(request->comm, "Test", ret);
        if (rpc == nullptr) {
            return ret;
        }
        int flag = 0;
        PelkStatus status;
        // The status PelkTest fills is not used; only the completion flag is passed back.
        PELK_CHK(static_cast<PelkImplRpc *>(rpc->GetImpl())->PelkTest(request, flag, status));
        done = flag == 1;
        return PELK_OK;
    }
    void Discard(PelkMessageInfoDef *msg) override {
        if (msg == nullptr) {
            return;
        }
        const uint64_t size = PelkDataTypeSize(msg->dataType);
        // When the size is 0, or count × size would pass the limit, the byte count is forced just
        // above the limit; dividing first keeps the product from overflowing. For example, 1000
        // elements of a 4-byte type give 4000 bytes.
        const uint64_t bytes = size == 0 || msg->count > DISCARD_MAX_BYTES / size
                                   ? DISCARD_MAX_BYTES + 1
                                   : msg->count * size;
        if (bytes > DISCARD_MAX_BYTES) {
            PELK_ERROR("[KytoMessageRoad][Discard]a message of [%llu] bytes is left on its link",
                       static_cast<unsigned long long>(bytes));
            return;
        }
        // An empty message still gets a 1-byte buffer, so the receive has a non-null target.
        std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]);
        if (scratch == nullptr) {
            PELK_ERROR("[KytoMessageRoad][Discard]no memory for a message of [%llu] bytes",
                       static_cast<unsigned long long>(bytes));
            return;
        }
        PelkRequestInfo *request = nullptr;
        // The message is received as INT8 with `bytes` elements, so each element is one byte of
        // the buffer.
        if (Imrecv(scratch.get(), bytes, PELK_DATA_TYPE_INT8, msg, request) != PELK_OK) {
            return;
        }
        std::vector<PelkRequestInfo *> pending{request};
        if (KytoWaitRequests(*this, pending, KytoWaitDeadline(), "KytoMessageRoad::Discard") !=
            PELK_OK) {
            // The receive may still write into the buffer: it stays allocated.
            PELK_ERROR("[KytoMessageRoad][Discard]a receive of [%llu] bytes keeps its buffer",
                       static_cast<unsigned long long>(bytes));
            (void)scratch.release();
        }
    }
};

}  // namespace

KytoMessageRoad &DefaultKytoMessageRoad() {
    // One shared road, built on first use; it keeps no state of its own.
    static CommRpcRoad road;
    return road;
}

std::chrono::steady_clock::time_point KytoWaitDeadline() {
    // Example: a link time-out of 120 s and an execution time-out of 30 s give 30 s. A
    // non-positive execution time-out is ignored.
    int64_t seconds = GetExternalInputPelkLinkTimeOut();
    if (GetExternalInputPelkExecTimeoutSet()) {
        const int64_t exec = GetExternalInputPelkExecTimeOut();
        if (exec > 0) {
            seconds = std::min(seconds, exec);
        }
    }
    // Clamping to at least one second means a zero or negative setting still allows one wait
    // interval.
    return std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(seconds, 1));
}

PelkResult KytoWaitRequests(KytoMessageRoad &road, std::vector<PelkRequestInfo *> &requests,
                            std::chrono::steady_clock::time_point deadline, const char *func) {
    PelkResult ret = PELK_OK;
    for (;;) {
        size_t pending = 0;
        for (PelkRequestInfo *&request : requests) {
            if (request == nullptr) {
                continue;
            }
            bool done = false;
            // A failing Test stops the pass at once. Requests after it in the list stay untested
            // and are kept.
            ret = road.Test(request, done);
            if (ret != PELK_OK) {
                break;
            }
            if (done) {
                // A completed request is nulled in place, so later passes skip it and the erase
                // below drops it.
                request = nullptr;
            } else {
                ++pending;
            }
        }
        if (ret != PELK_OK || pending == 0) {
            break;
        }
        // The deadline is checked only after a full pass still finds work pending, so a pass that
        // completes everything never times out.
        if (std::chrono::steady_clock::now() >= deadline) {
            PELK_ERROR("[%s]wait timed out, %zu requests pending", func, pending);
            ret = PELK_E_NET;
            break;
        }
        SaluSleep(10);
    }
    // On success the list ends up empty. On failure it holds the requests still pending or not
    // tested.
    requests.erase(std::remove(requests.begin(), requests.end(), nullptr), requests.end());
    if (ret != PELK_OK) {
        PELK_TRACE_RET_IN(func, ret);
    }
    return ret;
}

PelkResult KytoPollAnswers(const std::function<PelkResult(uint32_t &remaining)> &pass,
                           std::chrono::steady_clock::time_point deadline, int32_t tag,
                           const char *func) {
    for (;;) {
        // `remaining` is reset before each pass, so a pass that does not set it counts as
        // finished.
        uint32_t remaining = 0;
        PELK_CHK_IN(func, pass(remaining));
        if (remaining == 0) {
            return PELK_OK;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            PELK_ERROR("[%s]tag[%d] %u servers did not answer in time", func, tag, remaining);
            return PELK_E_NET;
        }
        SaluSleep(10);
    }
}

uint64_t KytoMessageBytes(const PelkMessageInfoDef *msg, const PelkStatus &status) {
    if (msg == nullptr) {
        return 0;
    }
    // Example: a status count of 8 for a message of a 4-byte type gives 32 bytes.
    return static_cast<uint64_t>(status.count) * PelkDataTypeSize(msg->dataType);
}

}  // namespace pelk
