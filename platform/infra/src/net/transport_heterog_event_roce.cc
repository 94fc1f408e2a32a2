/*
 * RDMA variant of the heterogeneous transport: each constructor passes the base class a link spec
 * and the "TransportHeterogEventRoce" name, and two of them also copy SRQ_NUM shared-receive-queue
 * entries from the resource info. Init builds the link in two steps, StartBuild then AwaitBuild.
 * InitSrqRecvWqe separately posts receive work entries into each copied queue.
 */
#include "infra/net/transport_heterog_event_roce.h"

#include "infra/net/ra_function.h"
#include "net/link_args.h"
#include "net/ra_state.h"

namespace pelk {

TransportHeterogEventRoce::TransportHeterogEventRoce(const std::string &name,
                                                     const PelkIpAddress &localIp,
                                                     const PelkIpAddress &remoteIp,
                                                     uint32_t remotePort, uint32_t localPort,
                                                     const TransportResourceInfo &res)
    : TransportHeterog("TransportHeterogEventRoce", Road::RDMA,
                       fabric::MakeSpec(name, localIp, localPort, remoteIp, remotePort, res)) {
    for (uint32_t i = 0; i < SRQ_NUM; ++i) {
        srq_[i] = res.srqInfo[i];
    }
}

// Resource-only form: the spec is empty and hasPeer_ is false, so Init on such an object returns
// PELK_E_NOT_READY without starting a build.
TransportHeterogEventRoce::TransportHeterogEventRoce(const TransportResourceInfo &res)
    : TransportHeterog("TransportHeterogEventRoce", Road::RDMA, LinkSpec()), hasPeer_(false) {
    for (uint32_t i = 0; i < SRQ_NUM; ++i) {
        srq_[i] = res.srqInfo[i];
    }
}

TransportHeterogEventRoce::TransportHeterogEventRoce(const LinkSpec &spec)
    : TransportHeterog("TransportHeterogEventRoce", Road::RDMA, spec) {}

TransportHeterogEventRoce::~TransportHeterogEventRoce() = default;

PelkResult TransportHeterogEventRoce::Init() {
    if (!hasPeer_) {
        return PELK_E_NOT_READY;
    }
    const PelkResult ret = StartBuild();
    // AwaitBuild runs only when StartBuild succeeded; otherwise StartBuild's error is returned as
    // is.
    return ret != PELK_OK ? ret : AwaitBuild();
}

PelkResult TransportHeterogEventRoce::InitSrqRecvWqe() {
    for (uint32_t i = 0; i < SRQ_NUM; ++i) {
        // Stops at the first queue whose handle is 0. Queues before it have already been posted
        // and stay posted.
        if (srq_[i].srqHandle == 0) {
            return PELK_E_MISSING;
        }
        // The queue's context word doubles as the RDMA handle pointer; the whole queue depth is
        // posted in one call.
        void *rdmaHandle = reinterpret_cast<void *>(static_cast<uintptr_t>(srq_[i].srqContext));
        const PelkResult ret = orlaRaPostSrqRecv(rdmaHandle, srq_[i], srq_[i].depth);
        if (ret != PELK_OK) {
            return ret;
        }
    }
    return PELK_OK;
}

}  // namespace pelk
