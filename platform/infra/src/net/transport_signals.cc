// The link's own records and notifies: the completion notify that the peer's envelope
// writes and empty responses signal, and the exchange of buffers and notifies between
// the two processes of a shared-memory link.
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "infra/net/transport_heterog.h"
#include "log/plat_log.h"
#include "net/link_core.h"
#include "net/link_engine.h"
#include "net/transport_signals.h"

namespace pelk {
namespace {

DeviceMem PeerView(orla_arena::PeerArena *arena, bool samePid, uint64_t addr, uint64_t size);

}  // namespace

void TransportHeterog::OnLinkRecord(const uint8_t *rec, uint32_t len) {
    fabric::LinkRecordHead head;
    if (len < sizeof(head)) {
        PLAT_ERROR("[TransportHeterog]link[%s]: a link record of %u bytes dropped",
                   core_->spec.tag.c_str(), len);
        return;
    }
    std::memcpy(&head, rec, sizeof(head));
    if (head.magic != fabric::LINK_RECORD_MAGIC) {
        PLAT_ERROR("[TransportHeterog]link[%s]: a link record without its mark dropped",
                   core_->spec.tag.c_str());
        return;
    }
    if (head.kind == fabric::LINK_RECORD_NOTIFY && len == sizeof(head)) {
        std::lock_guard<std::mutex> lock(sig_->mu);
        if (sig_->MakeNotify(sig_->done) == PELK_OK) {
            Stream now;
            (void)sig_->done.Post(now, nullptr);
        }
        return;
    }
    if (head.kind == fabric::LINK_RECORD_MEMBER && len == sizeof(fabric::LinkMemberRecord)) {
        fabric::LinkMemberRecord got;
        std::memcpy(&got, rec, sizeof(got));
        std::lock_guard<std::mutex> lock(sig_->mu);
        if (!sig_->peerKnown) {
            sig_->peer = got;
            sig_->peerKnown = true;
            sig_->cv.notify_all();
            return;
        }
        // A later record: the peer's transfer buffers moved (they grew or were carved
        // anew).  Its messages after this record name the new ones.
        if (got.pid != sig_->peer.pid || sig_->peerViews.empty()) {
            PLAT_ERROR(
                "[TransportHeterog]link[%s]: new buffers of a peer without mapped ones "
                "dropped",
                core_->spec.tag.c_str());
            return;
        }
        const bool samePid = got.pid == static_cast<int32_t>(getpid());
        DeviceMem key = PeerView(sig_->arena, samePid, got.addr[0], got.size[0]);
        DeviceMem value = PeerView(sig_->arena, samePid, got.addr[1], got.size[1]);
        for (uint32_t i = 0; i < 2; ++i) {
            sig_->peer.addr[i] = got.addr[i];
            sig_->peer.size[i] = got.size[i];
        }
        sig_->peerViews.clear();
        if (key.ptr() == nullptr || value.ptr() == nullptr) {
            // Nothing of the peer is read or written until it names buffers that are its.
            PLAT_ERROR(
                "[TransportHeterog]link[%s]: a buffer the peer announced anew is not its "
                "memory",
                core_->spec.tag.c_str());
            return;
        }
        sig_->peerViews.push_back(key);
        sig_->peerViews.push_back(value);
        return;
    }
    PLAT_ERROR("[TransportHeterog]link[%s]: a link record of kind %u and %u bytes dropped",
               core_->spec.tag.c_str(), head.kind, len);
}

void TransportHeterog::OnLinkBroken() {
    // The completion notify is posted by the peer's records and, between processes of one
    // server, by the peer itself; the receive-done notify by the peer.  Neither comes once
    // the link is gone, so the waits on them end instead of waiting out their time-out.
    std::lock_guard<std::mutex> lock(sig_->mu);
    sig_->broken = true;
    sig_->done.Break();
    sig_->recvDone.Break();
}

namespace {

// A view of [addr, addr + size) of the peer, when it lies inside one live allocation of
// the peer's arena; empty otherwise.
DeviceMem PeerView(orla_arena::PeerArena *arena, bool samePid, uint64_t addr, uint64_t size) {
    if (addr == 0 || size == 0) {
        return DeviceMem();
    }
    if (samePid) {
        void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
        return orla_arena::ArenaHolds(p, size) ? DeviceMem::create(p, size) : DeviceMem();
    }
    void *local = nullptr;
    if (arena == nullptr || orla_arena::ArenaTranslate(arena, addr, size, &local) != PELK_OK) {
        return DeviceMem();
    }
    return DeviceMem::create(local, size);
}

}  // namespace

PelkResult TransportHeterog::ExchangeMembers(fabric::LinkEngine &engine, int64_t timeOutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
    fabric::LinkMemberRecord mine;
    mine.head.kind = fabric::LINK_RECORD_MEMBER;
    mine.pid = static_cast<int32_t>(getpid());
    {
        std::lock_guard<std::mutex> lock(sig_->mu);
        if (sig_->MakeNotify(sig_->done) != PELK_OK ||
            sig_->MakeNotify(sig_->recvDone) != PELK_OK) {
            PLAT_ERROR("[TransportShmEvent]link[%s]: no notify can be made",
                       core_->spec.tag.c_str());
            return PELK_E_LINK_SETUP;
        }
        mine.done = sig_->done.Info();
        mine.recvDone = sig_->recvDone.Info();
        mine.idWord = sig_->idWord;
        for (uint32_t i = 0; i < fabric::LINK_MEMBER_BUFFERS; ++i) {
            // Only memory a granted peer can reach is announced.
            const DeviceMem &m = sig_->own[i];
            if (m.ptr() != nullptr && orla_arena::ArenaHolds(m.ptr(), m.size())) {
                mine.addr[i] = reinterpret_cast<uintptr_t>(m.ptr());
                mine.size[i] = m.size();
            }
        }
    }
    PelkResult ret = engine.Send(LINK_OWN_TAG, &mine, sizeof(mine), nullptr, 0);
    if (ret != PELK_OK) {
        return ret;
    }
    fabric::LinkMemberRecord peer;
    {
        // Polled in slices: a broken connection or an abort does not signal this wait.
        const uint64_t epoch = core_->buildAbort.load();
        std::unique_lock<std::mutex> lock(sig_->mu);
        while (!sig_->peerKnown && !engine.Broken() && core_->buildAbort.load() == epoch &&
               std::chrono::steady_clock::now() < deadline) {
            sig_->cv.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (!sig_->peerKnown) {
            PLAT_ERROR("[TransportShmEvent]link[%s]: the peer did not announce its members",
                       core_->spec.tag.c_str());
            return PELK_E_LINK_SETUP;
        }
        peer = sig_->peer;
    }
    const bool samePid = peer.pid == static_cast<int32_t>(getpid());
    orla_arena::PeerArena *arena = nullptr;
    if (!samePid) {
        if (peer.pid <= 0 || orla_arena::ArenaGrant(peer.pid) != PELK_OK) {
            PLAT_ERROR("[TransportShmEvent]link[%s]: the arena cannot be granted to process %d",
                       core_->spec.tag.c_str(), peer.pid);
            return PELK_E_LINK_SETUP;
        }
        {
            std::lock_guard<std::mutex> lock(sig_->mu);
            sig_->granted = peer.pid;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        ret = orla_arena::ArenaMap(peer.pid, static_cast<uint32_t>(left > 0 ? left : 1), &arena);
        if (ret != PELK_OK) {
            PLAT_ERROR("[TransportShmEvent]link[%s]: the arena of process %d not mapped, ret[%d]",
                       core_->spec.tag.c_str(), peer.pid, ret);
            return PELK_E_LINK_SETUP;
        }
    }
    std::unique_lock<std::mutex> lock(sig_->mu);
    sig_->arena = arena;
    if (sig_->peerDone.Open(arena, peer.done) != PELK_OK ||
        sig_->peerRecvDone.Open(arena, peer.recvDone) != PELK_OK) {
        PLAT_ERROR("[TransportShmEvent]link[%s]: the peer's notifies cannot be opened",
                   core_->spec.tag.c_str());
        return PELK_E_LINK_SETUP;
    }
    // The peer's key and value buffers, each checked against its live allocations.
    DeviceMem key = PeerView(arena, samePid, peer.addr[0], peer.size[0]);
    DeviceMem value = PeerView(arena, samePid, peer.addr[1], peer.size[1]);
    if ((peer.addr[0] != 0 && key.ptr() == nullptr) ||
        (peer.addr[1] != 0 && value.ptr() == nullptr)) {
        PLAT_ERROR("[TransportShmEvent]link[%s]: a buffer the peer announced is not its memory",
                   core_->spec.tag.c_str());
        return PELK_E_LINK_SETUP;
    }
    sig_->peerViews.clear();
    if (key.ptr() != nullptr && value.ptr() != nullptr) {
        sig_->peerViews.push_back(key);
        sig_->peerViews.push_back(value);
    }
    // Large messages from arena memory now go through the mapping.  The mapping lives
    // as long as the link object, past the engine.
    engine.SetPeerArena(arena);
    // Key offsets: a worker's messages from its key buffer carry their offset there; a
    // server checks each offset against its view of the worker's key buffer (Improbe),
    // whatever buffers of its own it announced.
    lock.unlock();  // the message state's lock is never taken under the signals' lock
    SetKeyTransferArea(mine.addr[0], mine.size[0]);
    return PELK_OK;
}

PelkResult TransportHeterog::AnnounceMembers(const DeviceMem &key, const DeviceMem &value) {
    if (key.ptr() == nullptr || value.ptr() == nullptr ||
        !orla_arena::ArenaHolds(key.ptr(), key.size()) ||
        !orla_arena::ArenaHolds(value.ptr(), value.size())) {
        PLAT_ERROR("[TransportShmEvent]link[%s]: new transfer buffers outside the arena",
                   core_->spec.tag.c_str());
        return PELK_E_BAD_PARAM;
    }
    fabric::LinkEngine *engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (core_->state != LINK_STATE_READY) {
            PLAT_ERROR("[TransportShmEvent]link[%s]: new transfer buffers on a link not built",
                       core_->spec.tag.c_str());
            return PELK_E_LINK_SETUP;
        }
        engine = core_->engine.get();
    }
    fabric::LinkMemberRecord mine;
    mine.head.kind = fabric::LINK_RECORD_MEMBER;
    mine.pid = static_cast<int32_t>(getpid());
    {
        std::lock_guard<std::mutex> lock(sig_->mu);
        sig_->own[0] = key;
        sig_->own[1] = value;
        mine.idWord = sig_->idWord;
        mine.done = sig_->done.Info();
        mine.recvDone = sig_->recvDone.Info();
        for (uint32_t i = 0; i < fabric::LINK_MEMBER_BUFFERS; ++i) {
            const DeviceMem &m = sig_->own[i];
            if (m.ptr() != nullptr && orla_arena::ArenaHolds(m.ptr(), m.size())) {
                mine.addr[i] = reinterpret_cast<uintptr_t>(m.ptr());
                mine.size[i] = m.size();
            }
        }
    }
    // Messages from the new key buffer carry their offset there from now on.
    SetKeyTransferArea(mine.addr[0], mine.size[0]);
    if (engine == nullptr) {
        return PELK_E_LINK_SETUP;
    }
    return engine->Send(LINK_OWN_TAG, &mine, sizeof(mine), nullptr, 0);
}

void TransportHeterog::SignalPeerRecvDone() {
    std::lock_guard<std::mutex> lock(sig_->mu);
    if (sig_->peerRecvDone.IsValid()) {
        Stream now;
        (void)sig_->peerRecvDone.Post(now, nullptr);
    }
}

}  // namespace pelk
