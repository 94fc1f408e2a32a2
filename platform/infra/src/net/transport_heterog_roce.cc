/*
 * Runs an RDMA link on top of TransportHeterog and adds envelope sends that run in stream order, a
 * registry fallback for memory keys, notified writes that carry an envelope, and peer notifies.
 * SendEnvelope puts a heap job on the stream. When the stream reaches it, EnvelopeGate::Run sends
 * only if the shared gate still points at this link. DeInit clears that pointer, stops the base
 * link, then waits until no Run is inside a send. A step reached after DeInit therefore logs and
 * fails instead of using a dead object, and each job's shared_ptr keeps the gate alive past the
 * link.
 */
#include "infra/net/transport_heterog_roce.h"

#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "log/plat_log.h"
#include "net/link_args.h"
#include "net/mr_registry.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// Lets queued envelope sends reach the link while it is up, and DeInit wait for the one
// that runs.
struct TransportHeterogRoce::EnvelopeGate {
    std::mutex mu;  // guards link and busy
    std::condition_variable cv;
    // Cleared by DeInit; Run reads it under mu and sends only while it is non-null.
    TransportHeterogRoce *link = nullptr;
    // Number of Run calls now inside SendEnvelopeNow; DeInit waits for it to reach zero.
    int busy = 0;

    // One queued send: its shared_ptr keeps the gate valid even if the link dies before the step
    // runs, and only the envelope's pointer is kept, so the envelope is read when the step runs.
    struct Job {
        std::shared_ptr<EnvelopeGate> gate;
        const void *envelope;
    };

    static PelkResult Run(void *arg, PelkResult streamError) {
        // Runs behind a failure too: the peer waits for the envelope.
        (void)streamError;
        auto *job = static_cast<Job *>(arg);
        EnvelopeGate &g = *job->gate;
        TransportHeterogRoce *link = nullptr;
        {
            // Busy is raised under the same lock that reads link, so DeInit cannot clear the link
            // and finish its wait between this check and the send.
            std::lock_guard<std::mutex> lock(g.mu);
            link = g.link;
            if (link != nullptr) {
                ++g.busy;
            }
        }
        PelkResult ret = PELK_E_LINK_SETUP;
        if (link != nullptr) {
            ret = link->SendEnvelopeNow(job->envelope);
            // Busy drops, and waiters wake, only after the send has returned.
            std::lock_guard<std::mutex> lock(g.mu);
            --g.busy;
            g.cv.notify_all();
        } else {
            PLAT_ERROR(
                "[TransportHeterogRoce][SendEnvelope]the link ended before the stream "
                "reached the envelope");
        }
        // Freed on both paths, whether or not it sent; the envelope itself is not freed here.
        delete job;
        return ret;
    }
};

TransportHeterogRoce::TransportHeterogRoce(const std::string &tag, const PelkIpAddress &localIp,
                                           const PelkIpAddress &remoteIp, uint32_t remotePort,
                                           uint32_t localPort, const TransportResourceInfo &res)
    : TransportHeterog("TransportHeterogRoce", Road::RDMA,
                       fabric::MakeSpec(tag, localIp, localPort, remoteIp, remotePort, res)),
      qpMode_(res.qpMode),
      isHostUseDevNic_(res.isHostUseDevNic != 0),
      isRemoteVox_(res.isRemoteVox != 0),
      gate_(std::make_shared<EnvelopeGate>()) {
    gate_->link = this;
}

TransportHeterogRoce::TransportHeterogRoce(const LinkSpec &spec)
    : TransportHeterog("TransportHeterogRoce", Road::RDMA, spec),
      gate_(std::make_shared<EnvelopeGate>()) {
    gate_->link = this;
}

// The qualified call runs exactly this DeInit, so a pending step finds no link and a running send
// is waited for before members are destroyed.
TransportHeterogRoce::~TransportHeterogRoce() {
    (void)TransportHeterogRoce::DeInit();
}

PelkResult TransportHeterogRoce::Init() {
    return StartBuild();
}

PelkResult TransportHeterogRoce::Init(uint32_t localRank, uint32_t remoteRank) {
    SetRanks(localRank, remoteRank);
    return StartBuild();
}

PelkResult TransportHeterogRoce::DeInit() {
    {
        std::lock_guard<std::mutex> lock(gate_->mu);
        // Cleared first: any Run that takes the lock after this sends nothing.
        gate_->link = nullptr;
    }
    // Stopping the link ends a send that runs now; then nothing uses the link any more.
    const PelkResult ret = TransportHeterog::DeInit();
    std::unique_lock<std::mutex> lock(gate_->mu);
    // Waits for the Runs that had raised busy before the link was cleared.
    gate_->cv.wait(lock, [&] { return gate_->busy == 0; });
    return ret;
}

PelkResult TransportHeterogRoce::RegMr(void *addr, uint64_t size, uint32_t &key, uint32_t flag) {
    const PelkResult ret = TransportHeterog::RegMr(addr, size, key, flag);
    // Only a PELK_E_BAD_PARAM for a non-null, non-empty range goes to the registry; other results
    // pass through unchanged.
    if (ret != PELK_E_BAD_PARAM || addr == nullptr || size == 0) {
        return ret;
    }
    uint32_t held = 0;
    // A key the process-wide registry already holds for this range is returned with PELK_OK;
    // otherwise the base's error stands.
    if (fabric::MrRegistry::Instance().KeyOf(reinterpret_cast<uintptr_t>(addr), size, held)) {
        key = held;
        return PELK_OK;
    }
    return ret;
}

PelkResult TransportHeterogRoce::IsendEnvelope(const PelkTransferDesc &desc,
                                               const PelkEnvelopeDef &envelope,
                                               PelkRequestInfo *&request) {
    uint64_t bytes = 0;
    PelkResult ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    // A non-empty payload needs an address to write to; a zero-byte envelope may have none.
    if (bytes != 0 && envelope.errorBuffAddr == 0) {
        PLAT_ERROR("[TransportHeterogRoce][IsendEnvelope]the envelope names no response address");
        return PELK_E_BAD_PARAM;
    }
    PelkEnvelopeDef env = envelope;
    env.desc = desc;
    // A non-zero memKey wins; otherwise the low 32 bits of memKey64 are used, e.g. memKey 0 and
    // memKey64 0x100000005 give 5.
    const uint32_t key =
        envelope.memKey != 0 ? envelope.memKey : static_cast<uint32_t>(envelope.memKey64);
    return PostNotifiedWrite(env,
                             reinterpret_cast<const void *>(static_cast<uintptr_t>(desc.buffer)),
                             envelope.errorBuffAddr, key, bytes, request);
}

PelkResult TransportHeterogRoce::SendEnvelope(const void *envelope, Stream &stream) {
    if (envelope == nullptr) {
        return PELK_E_PTR;
    }
    const int32_t state = GetState();
    // A failed or closed link is refused at once, before anything is queued.
    if (state == LINK_STATE_FAILED || state == LINK_STATE_CLOSED) {
        std::string tag;
        GetLinkTag(tag);
        PLAT_ERROR("[TransportHeterogRoce][SendEnvelope]link[%s] remoteRank[%u] is down, state[%d]",
                   tag.c_str(), RemoteRank(), state);
        return PELK_E_LINK_SETUP;
    }
    // With nothrow, a failed allocation returns PELK_E_PTR instead of throwing; the caller's
    // envelope must stay valid until the stream runs the step.
    auto *job = new (std::nothrow) EnvelopeGate::Job{gate_, envelope};
    if (job == nullptr) {
        return PELK_E_PTR;
    }
    return orlaStreamLaunchStep(&EnvelopeGate::Run, job, stream.ptr());
}

PelkResult TransportHeterogRoce::SendEnvelopeNow(const void *envelope) {
    PelkEnvelopeDef env;
    // Copied so that FillKeyOffset changes a local record, not the caller's.
    std::memcpy(&env, envelope, sizeof(env));
    uint64_t bytes = 0;
    if (CheckPayload(env.desc, bytes) != PELK_OK) {
        return PELK_E_BAD_PARAM;
    }
    FillKeyOffset(env, bytes);
    const PelkResult ret = Send(
        env.ends.srcTag, reinterpret_cast<const void *>(static_cast<uintptr_t>(env.desc.buffer)),
        bytes, &env, sizeof(env));
    // A parameter error passes through; every other failure is logged and reported as
    // PELK_E_LINK_SETUP.
    if (ret == PELK_E_BAD_PARAM) {
        return ret;
    }
    if (ret != PELK_OK) {
        std::string tag;
        GetLinkTag(tag);
        PLAT_ERROR(
            "[TransportHeterogRoce][SendEnvelope]link[%s] remoteRank[%u]: send failed, "
            "ret[%d]",
            tag.c_str(), RemoteRank(), ret);
        return PELK_E_LINK_SETUP;
    }
    return PELK_OK;
}

PelkResult TransportHeterogRoce::RecordNotifyWithReq(Stream &stream, uint32_t op,
                                                     PelkRequestInfo *&request) {
    (void)stream;
    // Only operation 0 is known; the stream is not used.
    if (op != 0) {
        PLAT_ERROR("[TransportHeterogRoce][RecordNotifyWithReq]notify operation[%u] unknown", op);
        return PELK_E_BAD_PARAM;
    }
    PelkEnvelopeDef env;
    // A zero count: the notify carries no payload.
    env.desc.count = 0;
    return PostPeerNotify(env, request);
}

}  // namespace pelk
