/*
 * Wraps a shared-memory link as a transport: construction enrols the object and destruction
 * withdraws it. Init(member) first seeds the link's shared signal state (own buffers and id word)
 * under its mutex, then names the peer and builds the link. GetTransportMember reads that state
 * back in the same shape. The notify and peer-view getters report not-ready until the member
 * exchange during the build has filled in what the peer announced, so they are only useful after a
 * successful Init.
 */
#include "infra/net/transport_shm_event.h"

#include <cstdlib>
#include <string>

#include "net/link_args.h"
#include "net/transport_signals.h"

namespace pelk {

TransportShmEvent::TransportShmEvent(const LinkSpec &spec)
    : TransportHeterog("TransportShmEvent", Road::SHM, spec) {
    Enrol(this);
}

TransportShmEvent::~TransportShmEvent() {
    Withdraw(this);
}

PelkResult TransportShmEvent::Init() {
    const PelkResult ret = StartBuild();
    // The build runs in two steps, and AwaitBuild runs only when StartBuild succeeded; a start
    // failure is returned unchanged.
    return ret != PELK_OK ? ret : AwaitBuild();
}

PelkResult TransportShmEvent::Init(const TransportShmEventMember &member) {
    {
        fabric::LinkSignals &sig = Signals();
        std::lock_guard<std::mutex> lock(sig.mu);
        for (uint32_t i = 0; i < fabric::LINK_MEMBER_BUFFERS; ++i) {
            // Every buffer slot is taken as given; the exchange later announces only slots whose
            // memory lies in the arena.
            sig.own[i] = DeviceMem::create(member.buffers[i].ptr(), member.buffers[i].size());
        }
        sig.idWord = member.idWord;
    }
    (void)SetDeviceIndex(static_cast<int32_t>(member.idWord));
    SetPeer(member.peerRank, std::to_string(member.tag));
    EnableMemberExchange();
    return Init();
}

PelkResult TransportShmEvent::GetTransportMember(TransportShmEventMember &member) {
    std::string tag;
    GetLinkTag(tag);
    member.peerRank = RemoteRank();
    // The tag is parsed back as base 10, matching the std::to_string in Init; a tag without
    // leading digits yields 0.
    member.tag = static_cast<int32_t>(std::strtol(tag.c_str(), nullptr, 10));
    fabric::LinkSignals &sig = Signals();
    std::lock_guard<std::mutex> lock(sig.mu);
    member.idWord = sig.idWord;
    for (uint32_t i = 0; i < fabric::LINK_MEMBER_BUFFERS; ++i) {
        member.buffers[i] = TransportShmEventBuffer(sig.own[i]);
    }
    return PELK_OK;
}

PelkResult TransportShmEvent::UpdateTransferBuffers(const DeviceMem &key, const DeviceMem &value) {
    return AnnounceMembers(key, value);
}

PelkResult TransportShmEvent::GetIsendDoneSignal(RemoteNotify *&notify) {
    fabric::LinkSignals &sig = Signals();
    std::lock_guard<std::mutex> lock(sig.mu);
    // peerDone is opened only by a successful member exchange; until then notify is left
    // untouched.
    if (!sig.peerDone.IsValid()) {
        return PELK_E_NOT_READY;
    }
    notify = &sig.peerDone;
    return PELK_OK;
}

PelkResult TransportShmEvent::GetImrecvDoneSignal(LocalIpcNotify *&notify) {
    fabric::LinkSignals &sig = Signals();
    std::lock_guard<std::mutex> lock(sig.mu);
    // Both this end's receive-done notify and the peer's announcement must exist.
    if (!sig.recvDone.IsValid() || !sig.peerKnown) {
        return PELK_E_NOT_READY;
    }
    notify = &sig.recvDone;
    return PELK_OK;
}

bool TransportShmEvent::PeerTransferViews(std::vector<DeviceMem> &views) {
    fabric::LinkSignals &sig = Signals();
    std::lock_guard<std::mutex> lock(sig.mu);
    // peerViews holds exactly the peer's key and value views when both were mapped, and is empty
    // otherwise.
    if (sig.peerViews.size() != 2) {
        return false;
    }
    views = sig.peerViews;
    return true;
}

PelkResult TransportShmEvent::GetScratchMem(std::vector<DeviceMem> &mems) {
    {
        fabric::LinkSignals &sig = Signals();
        std::lock_guard<std::mutex> lock(sig.mu);
        // The peer's mapped buffers take precedence, and scratch_ is left as it was.
        if (sig.peerViews.size() == 2) {
            mems = sig.peerViews;
            return PELK_OK;
        }
    }
    std::lock_guard<std::mutex> lock(scratchMutex_);
    // A caller-supplied set is adopted as this link's scratch.
    if (!mems.empty()) {
        scratch_ = mems;
        return PELK_OK;
    }
    std::vector<DeviceMem> made;
    // If any allocation fails, PELK_E_NO_MEMORY is returned and neither scratch_ nor mems changes.
    for (uint32_t i = 0; i < SHM_SCRATCH_NUM; ++i) {
        DeviceMem m = DeviceMem::alloc(SHM_SCRATCH_BYTES);
        if (m.ptr() == nullptr) {
            return PELK_E_NO_MEMORY;
        }
        made.push_back(m);
    }
    scratch_ = made;
    mems = made;
    return PELK_OK;
}

}  // namespace pelk
