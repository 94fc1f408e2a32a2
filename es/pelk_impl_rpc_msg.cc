// Point-to-point messaging of the RPC implementation: one transport per end point,
// built once, and the send, probe, receive and test over it.
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "es/pelk_impl_rpc.h"
#include "infra/net/transport_heterog_event_roce.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_shm_event.h"
#include "runtime/orla_arena.h"

namespace pelk {
namespace {

// Most records one RegTransportLinks call takes.
constexpr uint32_t MAX_REG_TRANSPORT_LINKS = 65536;
// Constructs a T with non-throwing new and returns it as a TransportHeterog pointer. The result is
// null when allocation fails, or when T's constructor throws a std::exception, which is logged
// here and not passed on.
template <typename T, typename... Args>
std::unique_ptr<TransportHeterog> MakeTransport(Args &&...args) {
    try {
        return std::unique_ptr<TransportHeterog>(new (std::nothrow) T(std::forward<Args>(args)...));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return nullptr;
    }
}

}  // namespace

// Finds or creates the transport for (commId, peerRank, tag). Under the spin lock the call retires
// a broken link, returns a live one, joins a build already under way, or claims the build for
// itself. The claiming thread creates the link outside the lock, stores it, then wakes the
// waiters. A waiter waits at most the link time-out plus BUILD_WAIT_MARGIN_MS and takes the
// builder's result. The transport is created from peerRank and tag only; commId is used just in
// the map key.
PelkResult PelkImplRpc::BuildHeterogeneousTransport(uint32_t commId, uint32_t peerRank, int32_t tag,
                                                    void *&transport) {
    const TransportEndPointInfoDef key{commId, peerRank, tag};
    std::shared_ptr<LinkBuildState> build;
    std::shared_ptr<LinkBuildState> waitFor;
    // A link that broke (the peer failed, ended or restarted) is replaced by a new one
    // on this call; the state is read outside the spin lock, as the link takes its own.
    TransportHeterog *broken = BrokenEndPointLink(key);
    {
        SpinMutexLock lock(transportEndPointLock_);
        // operator[] inserts an empty slot when the key is absent, so the slot exists from here on
        // even if no transport is ever stored in it.
        TransportEndPointSlot &slot = transportEndPointMap_[key];
        // The link is retired only if the slot still holds the very pointer found broken. Another
        // thread may have replaced it between that read and this lock.
        if (slot.transport != nullptr && slot.transport.get() == broken) {
            PELK_WARNING("[%s]peerRank[%u] tag[%d]: the link broke; it is built again", __func__,
                         peerRank, tag);
            // Retired links are kept rather than freed. Raw pointers handed out earlier stay
            // valid, and Improbe can still drain the messages that arrived on them.
            slot.retired.push_back(std::move(slot.transport));
        }
        if (slot.transport != nullptr) {
            transport = slot.transport.get();
            return PELK_OK;
        }
        // A build is in flight, so this call shares its state instead of starting a second
        // creation for the same end point.
        if (slot.build != nullptr) {
            waitFor = slot.build;
        } else {
            // This thread becomes the builder. slot.build both tells other callers to wait and is
            // the token checked again when the result is stored.
            build = std::make_shared<LinkBuildState>();
            slot.build = build;
        }
    }
    if (waitFor != nullptr) {
        // Another thread builds this end point: its outcome is ours.
        PelkResult result = PELK_OK;
        {
            // The wait bound covers the builder's own transport Init, which is limited by the same
            // link time-out, plus a margin.
            const auto bound = std::chrono::milliseconds(LinkTimeOutMs() + BUILD_WAIT_MARGIN_MS);
            MutexLock lock(waitFor->mutex);
            // WaitFor returns false only if the bound passes with done still false. A spurious
            // wake-up re-tests the predicate.
            if (!lock.WaitFor(waitFor->cv, bound,
                              [&]() PELK_REQUIRES(waitFor->mutex) { return waitFor->done; })) {
                PELK_ERROR(
                    "[%s]peerRank[%u] tag[%d]: the build under way did not end within the link "
                    "time-out",
                    __func__, peerRank, tag);
                return PELK_E_LINK_SETUP;
            }
            // The result is copied while the build mutex is held, the same mutex the builder holds
            // when it writes done and result.
            result = waitFor->result;
        }
        // A failed build fails every waiter with the builder's error, and none of them retries on
        // its own.
        PELK_CHK(result);
        SpinMutexLock lock(transportEndPointLock_);
        auto it = transportEndPointMap_.find(key);
        // Even after a successful build, the slot may have been emptied by a teardown before this
        // lock was taken.
        if (it == transportEndPointMap_.end() || it->second.transport == nullptr) {
            PELK_ERROR("[%s]peerRank[%u] tag[%d]: the transport went away", __func__, peerRank,
                       tag);
            return PELK_E_NOT_READY;
        }
        transport = it->second.transport.get();
        return PELK_OK;
    }

    std::unique_ptr<TransportHeterog> made;
    // Creation and Init run outside the spin lock, because Init may take up to the link time-out.
    PelkResult result = CreateEndPointTransport(peerRank, tag, made);
    TransportHeterog *stored = nullptr;
    std::unique_ptr<TransportHeterog> orphan;
    {
        SpinMutexLock lock(transportEndPointLock_);
        auto it = transportEndPointMap_.find(key);
        // Matching the build pointer proves this is the slot this thread claimed. If a teardown
        // cleared the map, or a new slot was made meanwhile, the test fails.
        if (it != transportEndPointMap_.end() && it->second.build == build) {
            it->second.build.reset();
            // On failure the slot keeps neither a transport nor a build, so the next call for this
            // end point starts a fresh build.
            if (result == PELK_OK) {
                it->second.transport = std::move(made);
                stored = it->second.transport.get();
            }
        } else if (result == PELK_OK) {
            // The map was emptied by a teardown while the build ran.
            orphan = std::move(made);
            result = PELK_E_NOT_READY;
        }
    }
    // A link built for a slot that is gone is destroyed here, outside the spin lock. The caller
    // gets PELK_E_NOT_READY.
    orphan.reset();
    {
        // done and result are written together under the build mutex, so a waiter's predicate
        // never sees done without the result.
        MutexLock lock(build->mutex);
        build->done = true;
        build->result = result;
    }
    // Waiters are woken after the mutex is released. Each one re-checks done before it reads the
    // result.
    build->cv.notify_all();
    PELK_CHK(result);
    // stored is null only when result is not PELK_OK, and in that case PELK_CHK has already
    // returned.
    transport = stored;
    return PELK_OK;
}

// Returns the slot's current transport when its state is LINK_STATE_FAILED or LINK_STATE_CLOSED.
// It returns null when there is no slot, no transport, a healthy link, or a shared-memory link.
TransportHeterog *PelkImplRpc::BrokenEndPointLink(const TransportEndPointInfoDef &key) {
    TransportHeterog *link = nullptr;
    {
        SpinMutexLock lock(transportEndPointLock_);
        auto it = transportEndPointMap_.find(key);
        if (it == transportEndPointMap_.end() || it->second.transport == nullptr) {
            return nullptr;
        }
        link = it->second.transport.get();
    }
    // A shared-memory link is the device's record and is not rebuilt here.  A link that
    // leaves the slot stays in its retired list, so the pointer outlives this read.
    if (dynamic_cast<TransportShmEvent *>(link) != nullptr) {
        return nullptr;
    }
    // The state is read after the spin lock is released. The pointer stays usable because a
    // replaced link moves to the retired list instead of being freed.
    const int32_t state = link->GetState();
    return state == LINK_STATE_FAILED || state == LINK_STATE_CLOSED ? link : nullptr;
}

// Builds, but does not store, a TCP or RoCE transport to peerRank. It uses each rank's first NIC
// address from rankInfoList_ and its port from ranksPort_, then sets the device index and runs
// Init. made is null whenever the result is not PELK_OK.
PelkResult PelkImplRpc::CreateEndPointTransport(uint32_t peerRank, int32_t tag,
                                                std::unique_ptr<TransportHeterog> &made) {
    const uint32_t ownRank = userRank_;
    const PelkIpAddress *ownIp = nullptr;
    const PelkIpAddress *peerIp = nullptr;
    // The whole list is scanned. If a rank appears more than once with an address, the last such
    // entry wins.
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.userRank == ownRank && !rank.nicIp.empty()) {
            ownIp = &rank.nicIp[0];
        }
        if (rank.userRank == peerRank && !rank.nicIp.empty()) {
            peerIp = &rank.nicIp[0];
        }
    }
    // The port indices are bounds-checked here, because ranksPort_ is indexed directly by rank
    // below.
    if (ownIp == nullptr || peerIp == nullptr || ownRank >= ranksPort_.size() ||
        peerRank >= ranksPort_.size()) {
        PELK_ERROR("[%s]rank[%u] or peerRank[%u] has no NIC address or port", __func__, ownRank,
                   peerRank);
        return PELK_E_BAD_PARAM;
    }
    const uint32_t ownPort = ranksPort_[ownRank];
    const uint32_t peerPort = ranksPort_[peerRank];
    // The name orders the two ranks, so both ends derive the same string. For example, ranks 7 and
    // 3 with tag 5 give commIdentifier_ + "_3_7_5" on either side.
    const std::string name = commIdentifier_ + "_" + std::to_string(std::min(ownRank, peerRank)) +
                             "_" + std::to_string(std::max(ownRank, peerRank)) + "_" +
                             std::to_string(tag);
    TransportResourceInfo res;
    {
        // The shared resource info is copied under its mutex. The copy is then changed locally
        // without touching the shared value.
        MutexLock lock(transportResMutex_);
        res = transportResourceInfo_;
    }
    // The copy's time-out is overwritten with the current link time-out, whatever
    // transportResourceInfo_ held.
    res.linkTimeOutMs = LinkTimeOutMs();
    PELK_INFO("[%s]name[%s] ownIp[%s] ownPort[%u] peerIp[%s] peerPort[%u]", __func__, name.c_str(),
              ownIp->GetReadableAddress(), ownPort, peerIp->GetReadableAddress(), peerPort);
    // The TCP link also receives devicePhyId_. Both constructors take the peer port before the own
    // port.
    if (GetExternalInputPelkIsTcpMode()) {
        made = MakeTransport<TransportHeterogEventTcp>(name, *ownIp, *peerIp, peerPort, ownPort,
                                                       devicePhyId_, res);
    } else {
        made =
            MakeTransport<TransportHeterogEventRoce>(name, *ownIp, *peerIp, peerPort, ownPort, res);
    }
    if (made == nullptr) {
        NullLineSp(__func__, "transportPtr");
        return PELK_E_PTR;
    }
    // Init runs only if SetDeviceIndex succeeded. A failure in either step destroys the transport
    // before returning.
    PelkResult ret = made->SetDeviceIndex(deviceLogicId_);
    if (ret == PELK_OK) {
        ret = made->Init();
    }
    if (ret != PELK_OK) {
        made.reset();
        PELK_TRACE_RET(ret);
        return ret;
    }
    return PELK_OK;
}

namespace {

// Valid ranks are 0 to rankSize - 1. With rankSize 4, rank 4 is rejected with PELK_E_BAD_PARAM.
PelkResult CheckPeerRank(uint32_t peerRank, uint32_t rankSize) {
    if (peerRank >= rankSize) {
        PELK_ERROR("[Check][UserRank]errNo[0x%016llx] peerRank:[%u] is out of range[0 ~ %u]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), peerRank, rankSize);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

// Starts a non-blocking send of count items of dataType to peerRank on communicator 0, with the
// same tag at both ends. The first send to a peer builds the link, which can block up to the link
// time-out. The returned request is the transport's record, stamped with esComm_, and is meant for
// PelkTest.
PelkResult PelkImplRpc::Isend(void *buffer, uint64_t count, PelkDataType dataType,
                              uint32_t peerRank, int32_t tag, void *&request,
                              PelkUserRequireDef &userRequire) {
    // A null buffer is accepted only with count 0, that is, an empty message.
    if (buffer == nullptr && count != 0) {
        PELK_ERROR("[Check][Buffer]errNo[0x%016llx] buffer[%p] or count[%llu] is invalid",
                   PelkLibErrNo(PELK_E_BAD_PARAM), buffer, static_cast<unsigned long long>(count));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(CheckPeerRank(peerRank, userRankSize_));
    void *handle = nullptr;
    PELK_CHK(BuildHeterogeneousTransport(0, peerRank, tag, handle));
    TransportHeterog *transport = static_cast<TransportHeterog *>(handle);
    PelkTransferDesc desc;
    desc.buffer = reinterpret_cast<uint64_t>(buffer);
    // The destination buffer is left 0 because the receiver supplies its own buffer in Imrecv.
    desc.dstBuffer = 0;
    desc.count = count;
    desc.dataType = dataType;
    desc.flag = 0;
    desc.tableId = userRequire.tableId;
    desc.globalStep = userRequire.globalStep;
    PelkEndPoints ends;
    ends.srcCommId = 0;
    ends.srcRank = userRank_;
    ends.srcTag = tag;
    ends.dstCommId = 0;
    ends.dstRank = peerRank;
    ends.dstTag = tag;
    PelkRequestInfo *sent = nullptr;
    // After a successful Isend, the transport's request record is used without a null check.
    PELK_CHK(transport->Isend(desc, ends, sent));
    sent->comm = esComm_;
    request = sent;
    return PELK_OK;
}

// Probes for a message from srcRank with tag on communicator 0. On success flag is 1 and msg holds
// the message record to pass to Imrecv. When nothing is waiting, flag is 0 and the call still
// returns PELK_OK.
PelkResult PelkImplRpc::Improbe(uint32_t srcRank, int32_t tag, int &flag, void *&msg,
                                PelkStatus &status) {
    PELK_CHK(CheckPeerRank(srcRank, userRankSize_));
    PelkEndPoints ends;
    ends.srcCommId = 0;
    ends.srcRank = srcRank;
    ends.srcTag = tag;
    ends.dstCommId = 0;
    ends.dstRank = userRank_;
    ends.dstTag = tag;
    PelkMessageInfoDef *found = nullptr;
    // Messages that arrived before a link broke are still handed out, oldest link first;
    // a broken link answers an error only once nothing is left on it.  The end point is
    // built (again) only when its link has nothing more to give.
    std::vector<TransportHeterog *> links;
    {
        SpinMutexLock lock(transportEndPointLock_);
        auto it = transportEndPointMap_.find(TransportEndPointInfoDef{0, srcRank, tag});
        if (it != transportEndPointMap_.end()) {
            for (const auto &old : it->second.retired) {
                links.push_back(old.get());
            }
            if (it->second.transport != nullptr) {
                links.push_back(it->second.transport.get());
            }
        }
    }
    // Starting at PELK_E_NOT_READY means an end point with no link at all falls through to the
    // build below.
    PelkResult last = PELK_E_NOT_READY;
    for (TransportHeterog *link : links) {
        // flag is cleared before each probe, so a 1 left by a failing link is never read as a hit.
        flag = 0;
        last = link->Improbe(ends, flag, found, status);
        if (last == PELK_OK && flag == 1) {
            msg = found;
            return PELK_OK;
        }
    }
    // last holds the result of the final link probed. That is the current link when one exists,
    // otherwise the newest retired link.
    if (last == PELK_OK) {
        return PELK_OK;  // the current link is sound and holds nothing yet
    }
    void *handle = nullptr;
    // Reached when the last probe failed or there was no link. The build retires a broken link and
    // makes a new one, which is then probed once.
    PELK_CHK(BuildHeterogeneousTransport(0, srcRank, tag, handle));
    flag = 0;
    PELK_CHK(static_cast<TransportHeterog *>(handle)->Improbe(ends, flag, found, status));
    if (flag == 1) {
        msg = found;
    }
    return PELK_OK;
}

// Receives a message found by Improbe into buffer. It goes through the transport recorded in the
// message, so no end-point lookup is needed.
PelkResult PelkImplRpc::Imrecv(void *buffer, uint64_t count, PelkDataType dataType, void *msg,
                               void *&request) {
    if (msg == nullptr) {
        NullLineSp(__func__, "msg");
        return PELK_E_PTR;
    }
    PelkMessageInfoDef *message = static_cast<PelkMessageInfoDef *>(msg);
    if (message->transport == nullptr) {
        NullLineSp(__func__, "transportPtr");
        return PELK_E_PTR;
    }
    TransportHeterog *transport = static_cast<TransportHeterog *>(message->transport);
    PelkTransferDesc desc;
    // The receive side fills only the destination. It has no table, so tableId is 0 and globalStep
    // is -1.
    desc.buffer = 0;
    desc.dstBuffer = reinterpret_cast<uint64_t>(buffer);
    desc.count = count;
    desc.dataType = dataType;
    desc.flag = 0;
    desc.tableId = 0;
    desc.globalStep = -1;
    PelkRequestInfo *received = nullptr;
    PELK_CHK(transport->Imrecv(desc, message, received));
    request = received;
    return PELK_OK;
}

// Tests a request from Isend or Imrecv on the transport that made it. flag and status are set by
// that transport.
PelkResult PelkImplRpc::PelkTest(void *request, int &flag, PelkStatus &status) {
    PelkRequestInfo *req = static_cast<PelkRequestInfo *>(request);
    if (req == nullptr || req->transportHandle == nullptr) {
        NullLineSp(__func__, "request->transportHandle");
        return PELK_E_PTR;
    }
    return static_cast<TransportHeterog *>(req->transportHandle)->Test(req, flag, status);
}

// Registers linkNum shared-memory link records read from transportPara. A count below 1 is a
// no-op, and more than MAX_REG_TRANSPORT_LINKS is rejected. Records are checked and registered in
// order. A failure stops the loop, and the records already registered stay registered.
PelkResult PelkImplRpc::RegTransportLinks(int32_t linkNum, void *transportPara) {
    if (linkNum < 1) {
        return PELK_OK;
    }
    if (static_cast<uint32_t>(linkNum) > MAX_REG_TRANSPORT_LINKS) {
        PELK_ERROR("[%s]linkNum[%d] is out of range[0 ~ %u]", __func__, linkNum,
                   MAX_REG_TRANSPORT_LINKS);
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR_SP(transportPara);
    // The caller's records are plain words and buffer ranges: the links take views of
    // the ranges, nothing of the caller's memory is owned or freed here.
    const TransportShmEventMember *records =
        static_cast<const TransportShmEventMember *>(transportPara);
    for (int32_t i = 0; i < linkNum; ++i) {
        const TransportShmEventMember &record = records[i];
        PELK_CHK(CheckPeerRank(record.peerRank, userRankSize_));
        for (const TransportShmEventBuffer &buffer : record.buffers) {
            // A null buffer is not checked. A non-null buffer must lie wholly inside the device
            // arena, for its full size.
            if (buffer.ptr() != nullptr && !orla_arena::ArenaHolds(buffer.ptr(), buffer.size())) {
                PELK_ERROR("[%s]record[%d] buffer[%p] size[%llu] lies outside the device memory",
                           __func__, i, buffer.ptr(),
                           static_cast<unsigned long long>(buffer.size()));
                return PELK_E_BAD_PARAM;
            }
        }
        PELK_CHK(RegTransportLink(record));
        PELK_INFO("RegTransportLink rank[%u] tag[%u].", record.peerRank,
                  static_cast<uint32_t>(record.tag));
    }
    return PELK_OK;
}

// Puts one shared-memory link for (0, peerRank, tag) in the end-point map. It uses the same slot
// protocol as BuildHeterogeneousTransport. An existing link, including one just built by another
// thread, is re-initialised with the record. Otherwise a new TransportShmEvent is created,
// initialised and stored.
PelkResult PelkImplRpc::RegTransportLink(const TransportShmEventMember &record) {
    const TransportEndPointInfoDef key{0, record.peerRank, record.tag};
    std::shared_ptr<LinkBuildState> build;
    std::shared_ptr<LinkBuildState> waitFor;
    TransportHeterog *existing = nullptr;
    {
        SpinMutexLock lock(transportEndPointLock_);
        TransportEndPointSlot &slot = transportEndPointMap_[key];
        PELK_DEBUG("RegTransportLinks: commId[0] peerRank[%u] tag[%u]", record.peerRank,
                   static_cast<uint32_t>(record.tag));
        if (slot.transport != nullptr) {
            existing = slot.transport.get();
        } else if (slot.build != nullptr) {
            waitFor = slot.build;
        } else {
            build = std::make_shared<LinkBuildState>();
            slot.build = build;
        }
    }
    // BuildHeterogeneousTransport sees the pending build, waits for it and returns its transport,
    // or returns the build's error.
    if (waitFor != nullptr) {
        void *handle = nullptr;
        PELK_CHK(BuildHeterogeneousTransport(0, record.peerRank, record.tag, handle));
        existing = static_cast<TransportHeterog *>(handle);
    }
    if (existing != nullptr) {
        // A slot that already holds a TCP or RoCE link cannot take a shared-memory record, so the
        // call fails with PELK_E_PTR.
        TransportShmEvent *shm = dynamic_cast<TransportShmEvent *>(existing);
        if (shm == nullptr) {
            PELK_ERROR("[%s]peerRank[%u] tag[%d] has a %s, not a shared-memory event link",
                       __func__, record.peerRank, record.tag, existing->LinkClass());
            return PELK_E_PTR;
        }
        PELK_CHK(shm->Init(record));
        return PELK_OK;
    }
    // The receive message and request buffers are set up before a new shared-memory link is made.
    // A failure skips creation, but the build state is still finished below.
    PelkResult result = InitRecvMsgAndRequestBuffer();
    std::unique_ptr<TransportHeterog> made;
    if (result == PELK_OK) {
        TransportResourceInfo res;
        {
            MutexLock lock(transportResMutex_);
            res = transportResourceInfo_;
        }
        res.linkTimeOutMs = LinkTimeOutMs();
        TagMachinePara para;
        para.localUserRank = userRank_;
        para.remoteUserRank = record.peerRank;
        para.tag = std::to_string(record.tag);
        std::unique_ptr<TransportShmEvent> shm;
        try {
            // The link has no IP addresses and zero ports. Its device word comes from the record.
            shm.reset(new (std::nothrow) TransportShmEvent(
                nullptr, notifyPool_.get(), para, res.linkTimeOutMs, PelkIpAddress(),
                PelkIpAddress(), 0, 0, record.idWord, 1, res, nullptr));
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        }
        if (shm == nullptr) {
            NullLineSp(__func__, "transportPtr");
            result = PELK_E_PTR;
        } else {
            // Init runs before the link is stored, so the slot never holds a link that was not
            // initialised.
            result = shm->Init(record);
            if (result == PELK_OK) {
                made = std::move(shm);
            }
        }
    }
    {
        SpinMutexLock lock(transportEndPointLock_);
        auto it = transportEndPointMap_.find(key);
        // The same ownership test as in BuildHeterogeneousTransport applies here. If the slot
        // vanished while the link was built, a successful link is reported as PELK_E_NOT_READY.
        if (it != transportEndPointMap_.end() && it->second.build == build) {
            it->second.build.reset();
            if (result == PELK_OK) {
                it->second.transport = std::move(made);
            }
        } else if (result == PELK_OK) {
            result = PELK_E_NOT_READY;
        }
    }
    // A link that found no slot is destroyed here, outside the spin lock.
    made.reset();
    {
        // Waiters in BuildHeterogeneousTransport are released with this result.
        MutexLock lock(build->mutex);
        build->done = true;
        build->result = result;
    }
    build->cv.notify_all();
    PELK_CHK(result);
    return PELK_OK;
}

// Counts the slots that hold a current transport. Slots with only a build under way, or only
// retired links, are not counted.
size_t PelkImplRpc::EndPointTransportCount() {
    SpinMutexLock lock(transportEndPointLock_);
    size_t n = 0;
    for (const auto &entry : transportEndPointMap_) {
        n += entry.second.transport != nullptr ? 1 : 0;
    }
    return n;
}

}  // namespace pelk
