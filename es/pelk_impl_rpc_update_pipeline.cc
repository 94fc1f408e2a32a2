// The device pipeline of the worker's collective update: every step enqueued on the
// caller's stream in order, the profiled ones framed by their reports.
#include <cstring>

#include "common/pelk_log.h"
#include "core/profiler.h"
#include "es/es_device_steps.h"
#include "es/pelk_impl_rpc.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

PelkResult LaunchUpdateKernel(const char *kernel, const char *op,
                              const KytoEmbeddingServiceParam &block, void *stream) {
    const OrlaKernelLaunchNames names{KERNEL_LIBRARY, kernel, op};
    return orlaQcpuKernelLaunch(&names, 1, &block, sizeof(block), nullptr, stream);
}

}  // namespace

// Enqueues the update's steps in order: value clear, envelope templates, key reduce, value
// reduce-sum, envelope copy to the device, drain of stale shared-memory answers, send request,
// seal of a failed send, RoCE envelope sends, notifies and answer waits around the reset kernel,
// then receive response. The first failing step returns its error, and later steps are not queued.
PelkResult PelkImplRpc::CollRemoteUpdateKernelLaunch(KytoEmbeddingServiceParam &block,
                                                     void *stream) {
    ProfilingManager &prof = ProfilingManager::Instance();
    uint64_t begin = orlaVemoSysCycleTime();
    EsUpdatePara para;
    // Zeroes the name so any bytes SetupEsUpdatePara leaves unwritten are zero in the profiling
    // reports.
    std::memset(para.name, 0, sizeof(para.name));
    PELK_CHK(SetupEsUpdatePara(para, block));
    // A profiled step: the opening report, the step, the closing report.
    auto profiled = [&](ProfTaskType kind, const auto &step) -> PelkResult {
        PELK_CHK(prof.CallVemoReportAdditionInfoForEsUpdate(para, kind));
        PELK_CHK(step());
        PELK_CHK(prof.CallEsVemoReportTaskApi(false, begin, kind));
        // Restarting the clock after each closing report makes the next profiled step measure from
        // here.
        begin = orlaVemoSysCycleTime();
        return PELK_OK;
    };
    PELK_CHK(profiled(TASK_VALUE_CLEAR_QCORE,
                      [&] { return ValueClearQcoreKernelLaunch(block, stream); }));
    PELK_CHK(PrepareHostEnvelopeTemplates(block));
    // Restarts the clock so the key reduce's report leaves out the template step.
    begin = orlaVemoSysCycleTime();
    PELK_CHK(profiled(TASK_REMOTE_UPDATE_KEY_REDUCE, [&] {
        return LaunchUpdateKernel("KytoCollRemoteUpdateKeyReduce", "CollRemoteUpdateKeyReduce",
                                  block, stream);
    }));
    PELK_CHK(profiled(TASK_VALUE_REDUCE_SUM_QCORE,
                      [&] { return ValueReduceSumQcoreKernelLaunch(block, stream); }));
    PELK_CHK(AsyncCopyHostEnvelopeToDev(block, stream));
    // Must run before the send request, or a post left by a cancelled update could be taken as
    // this update's answer.
    PELK_CHK(DrainCancelledShmAnswers(block, stream));
    begin = orlaVemoSysCycleTime();
    PELK_CHK(profiled(TASK_REMOTE_UPDATE_SEND_REQUEST, [&] {
        return LaunchUpdateKernel("KytoCollRemoteUpdateSendRequest", "CollRemoteUpdateSendRequest",
                                  block, stream);
    }));
    PELK_CHK(SealFailedSend(block, stream));
    PELK_CHK(UpdateTaskSendByRdma(block, stream));
    PELK_CHK(NotifyAndResetKernelLaunch(block, stream));
    // Restarts the clock so the receive step's report leaves out the unprofiled steps above.
    begin = orlaVemoSysCycleTime();
    PELK_CHK(profiled(TASK_REMOTE_UPDATE_RECV_RESPONSE, [&] {
        return LaunchUpdateKernel("KytoCollRemoteUpdateRecvResponse",
                                  "CollRemoteUpdateRecvResponse", block, stream);
    }));
    return PELK_OK;
}

}  // namespace pelk
