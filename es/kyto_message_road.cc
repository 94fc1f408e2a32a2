#include "es/kyto_message_road.h"

#include <algorithm>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/sal.h"

namespace pelk {

namespace {

// Over PelkCommRpc: its message passing is not there yet, so every call answers 5.
class CommRpcRoad final : public KytoMessageRoad {
public:
    PelkResult Isend(void *, void *, uint64_t, PelkDataType, uint32_t, int32_t,
                     const PelkUserRequireDef &, PelkRequestInfo *&) override {
        return Unsupported("Isend");
    }
    PelkResult Improbe(void *, uint32_t, int32_t, int32_t &, PelkMessageInfoDef *&,
                       PelkStatus &) override {
        return Unsupported("Improbe");
    }
    PelkResult Imrecv(void *, uint64_t, PelkDataType, PelkMessageInfoDef *,
                      PelkRequestInfo *&) override {
        return Unsupported("Imrecv");
    }
    PelkResult Test(PelkRequestInfo *, bool &) override { return Unsupported("Test"); }
    void Discard(PelkMessageInfoDef *) override { (void)Unsupported("Discard"); }

private:
    static PelkResult Unsupported(const char *call) {
        PELK_ERROR("[KytoMessageRoad][%s]the communicator offers no message passing", call);
        return PELK_E_UNSUPPORTED;
    }
};

}  // namespace

KytoMessageRoad &DefaultKytoMessageRoad() {
    static CommRpcRoad road;
    return road;
}

std::chrono::steady_clock::time_point KytoWaitDeadline() {
    int64_t seconds = GetExternalInputPelkLinkTimeOut();
    if (GetExternalInputPelkExecTimeoutSet()) {
        const int64_t exec = GetExternalInputPelkExecTimeOut();
        if (exec > 0) {
            seconds = std::min(seconds, exec);
        }
    }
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
            ret = road.Test(request, done);
            if (ret != PELK_OK) {
                break;
            }
            if (done) {
                request = nullptr;
            } else {
                ++pending;
            }
        }
        if (ret != PELK_OK || pending == 0) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            PELK_ERROR("[%s]wait timed out, %zu requests pending", func, pending);
            ret = PELK_E_NET;
            break;
        }
        SaluSleep(10);
    }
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
    return static_cast<uint64_t>(status.count) * PelkDataTypeSize(msg->dataType);
}

}  // namespace pelk
