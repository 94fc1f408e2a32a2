// The link constructors that take the link-parameter record.

#include "infra/net/tag_machine_para.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "net/link_args.h"
#include "net/transport_signals.h"

namespace pelk {
namespace {

// Builds the spec from the addresses and resources, then takes both ranks from para; the timeout
// replaces the spec's only when it is positive, so 0 or a negative value keeps the one MakeSpec
// set.
LinkSpec FromPara(const TagMachinePara &para, int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                  uint32_t localPort, const PelkIpAddress &remoteIp, uint32_t remotePort,
                  const TransportResourceInfo &res) {
    LinkSpec s = fabric::MakeSpec(para.tag, localIp, localPort, remoteIp, remotePort, res);
    s.localRank = para.localUserRank;
    s.remoteRank = para.remoteUserRank;
    if (linkTimeOutMs > 0) {
        s.timeOutMs = linkTimeOutMs;
    }
    return s;
}

}  // namespace

// Dispatcher, notify pool, qpFlag and both flags are ignored; this takes local then remote port,
// the reverse of TransportShmEvent's order, and both reach FromPara as local then remote.
TransportRoce::TransportRoce(void *dispatcher, NotifyPool *notifyPool, TagMachinePara &para,
                             int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                             const PelkIpAddress &remoteIp, uint32_t localPort, uint32_t remotePort,
                             const TransportResourceInfo &res, uint32_t qpFlag, bool flag0,
                             bool flag1)
    : TransportHeterog(
          "TransportRoce", Road::RDMA,
          FromPara(para, linkTimeOutMs, localIp, localPort, remoteIp, remotePort, res)) {
    (void)dispatcher;
    (void)notifyPool;
    (void)qpFlag;
    (void)flag0;
    (void)flag1;
}

// Keeps rtCtx and isWorker; deviceLogicId becomes the device index, with its result ignored, and
// the signals' id word.
TransportShmEvent::TransportShmEvent(void *dispatcher, NotifyPool *notifyPool, TagMachinePara &para,
                                     int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                                     const PelkIpAddress &remoteIp, uint32_t remotePort,
                                     uint32_t localPort, uint32_t deviceLogicId, uint32_t isWorker,
                                     const TransportResourceInfo &res, void *rtCtx)
    : TransportHeterog(
          "TransportShmEvent", Road::SHM,
          FromPara(para, linkTimeOutMs, localIp, localPort, remoteIp, remotePort, res)),
      rtCtx_(rtCtx),
      isWorker_(isWorker) {
    (void)dispatcher;
    (void)notifyPool;
    (void)SetDeviceIndex(static_cast<int32_t>(deviceLogicId));
    EnableMemberExchange();
    // A worker's key and value transfer buffers are the link's first two buffers.
    {
        fabric::LinkSignals &sig = Signals();
        // The two buffers and the id word are written under one lock, so a reader that takes
        // sig.mu sees all three set.
        std::lock_guard<std::mutex> lock(sig.mu);
        sig.own[0] = para.keyMem;
        sig.own[1] = para.valueMem;
        sig.idWord = deviceLogicId;
    }
    // Enrolled last, after its buffers are set, so a device send that finds this link sees its key
    // buffer.
    Enrol(this);  // not under the signals' lock: the kernels' sends take it after the registry's
}

}  // namespace pelk
