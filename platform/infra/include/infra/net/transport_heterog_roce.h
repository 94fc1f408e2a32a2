// RDMA link of the embedding service (emulated over TCP): tagged messages plus remote
// writes and reads on registered memory.
//
// Init starts the build and answers at once (0, or PELK_E_LINK_SETUP when it could not
// be started); WaitBuildLinkComplete waits for it.  Data operations on a link still
// being built wait for the build first (bounded by the link time-out).
//
// Envelopes: a worker sends its keys with SendEnvelope (the envelope names the keys and
// the response address and key of its registered workspace); the server probes it with
// the message API and answers with IsendEnvelope, a remote write of the rows to that
// response address under that key, followed by a signal of the worker's completion
// notify (GetLocalNotify), or with RecordNotifyWithReq, the signal alone.  A write the
// worker's end refuses (outside a range it registered, or under another key) writes
// nothing, fails the server's request with PELK_E_NET and signals nothing.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_ROCE_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_ROCE_H

#include <memory>
#include <string>

#include "infra/stream.h"

#include "infra/net/transport_heterog.h"

namespace pelk {

class TransportHeterogRoce : public TransportHeterog {
public:
    TransportHeterogRoce(const std::string &tag, const PelkIpAddress &localIp,
                         const PelkIpAddress &remoteIp, uint32_t remotePort, uint32_t localPort,
                         const TransportResourceInfo &res);
    explicit TransportHeterogRoce(const LinkSpec &spec);
    ~TransportHeterogRoce() override;

    PelkResult Init() override;
    PelkResult Init(uint32_t localRank, uint32_t remoteRank) override;

    PelkResult DeInit() override;

    // Registers [addr, addr + size) for the peer's writes and reads; key out.  A range
    // registered already -- the same range, or a part of one registered range -- answers
    // that range's key (the same range counts one more user, dropped again in DeInit).
    // `flag` is accepted and not consulted.  A range that overlaps another partly:
    // PELK_E_BAD_PARAM.
    PelkResult RegMr(void *addr, uint64_t size, uint32_t &key, uint32_t flag = 0) override;

    // Writes desc.count elements of desc.dataType from desc.buffer to the peer's response
    // address (envelope.errorBuffAddr) under the envelope's key (memKey; the low word of
    // memKey64 when memKey is 0), then signals the peer's completion notify.  The request
    // completes after both (Test), with PELK_E_NET when the peer refused the write.  A
    // count of 0 only signals.  PELK_E_BAD_PARAM: a payload that cannot be sent, or no
    // response address for one.
    PelkResult IsendEnvelope(const PelkTransferDesc &desc, const PelkEnvelopeDef &envelope,
                             PelkRequestInfo *&request);
    // Queues on `stream` the send of the 128-byte envelope at device address `envelope`:
    // when the stream reaches it the envelope is read (as it is then) and sent with its
    // payload (desc.count elements of desc.dataType at desc.buffer) like Isend; the step
    // returns once the bytes left.  A failed send puts the stream in error with
    // PELK_E_LINK_SETUP (9), an envelope that cannot be sent with PELK_E_BAD_PARAM.
    // Answers 9 at once on a link that failed or closed, PELK_E_PTR for a null address.
    // The stream must have run the step before the link is destroyed (DeInit fails steps
    // that run later with 9).
    PelkResult SendEnvelope(const void *envelope, Stream &stream);
    // Signals the peer's completion notify (an empty response); the request completes
    // once the signal left.  `stream` is accepted and the signal posted at once; `op`
    // must be 0 (send notify), else PELK_E_BAD_PARAM.
    PelkResult RecordNotifyWithReq(Stream &stream, uint32_t op, PelkRequestInfo *&request);
    // TASK_MODE_PLATFORM_TASK: waits on this link's completion notify run inside a
    // platform task (InitTask ... LaunchTask).
    uint32_t GetTaskMode() const { return TASK_MODE_PLATFORM_TASK; }
    static constexpr uint32_t TASK_MODE_PLATFORM_TASK = 4;

    // What the resource record said when the link was made.
    uint32_t QpMode() const { return qpMode_; }
    bool IsHostUseDevNic() const { return isHostUseDevNic_; }
    bool IsRemoteVox() const { return isRemoteVox_; }

    struct EnvelopeGate;

private:
    uint32_t qpMode_ = NORMAL_QP_MODE;
    bool isHostUseDevNic_ = false;
    bool isRemoteVox_ = false;
    std::shared_ptr<EnvelopeGate> gate_;  // shared with the queued envelope sends

    // The queued step of SendEnvelope: reads the envelope and sends it.
    PelkResult SendEnvelopeNow(const void *envelope);
    friend struct EnvelopeGate;
};

}  // namespace pelk

#endif
