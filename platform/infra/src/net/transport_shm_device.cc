// The device roads over a shared-memory link: the kernels' sends of a worker's lookup keys
// and of its update (keys and summed rows, left in place in its transfer buffers, which the
// server copies from its mapping of them), found by the link member the kernels were
// registered with, and a parameter server's answer, which only signals the worker.
#include <cinttypes>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string>

#include "infra/net/transport_shm_event.h"
#include "infra_record.h"
#include "log/plat_log.h"
#include "net/transport_signals.h"

namespace pelk {
namespace {

struct ShmLinks {
    // Shared by the kernels' sends (for their whole send), exclusive to enrol and withdraw:
    // a link is not destroyed under a send.
    std::shared_mutex mutex;
    std::set<TransportShmEvent *> links;  // guarded by mutex
};

ShmLinks &TheLinks() {
    static ShmLinks *links = new ShmLinks();  // never freed: links may die at exit
    return *links;
}

// [addr, addr + bytes) inside [base, base + size).
bool Inside(uint64_t addr, uint64_t bytes, uint64_t base, uint64_t size) {
    return addr >= base && addr - base <= size && bytes <= size - (addr - base);
}

}  // namespace

void TransportShmEvent::Enrol(TransportShmEvent *link) {
    ShmLinks &all = TheLinks();
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    all.links.insert(link);
}

void TransportShmEvent::Withdraw(TransportShmEvent *link) {
    ShmLinks &all = TheLinks();
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    all.links.erase(link);
}

namespace {

// The embedding-service link of this process with the tag, the peer and the key buffer
// `keyMem` (all.mutex held, shared); null when none lives.
TransportShmEvent *FindDeviceLink(const char *who, int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                  TransportShmEventMember &member) {
    ShmLinks &all = TheLinks();
    for (TransportShmEvent *candidate : all.links) {
        TransportShmEventMember m;
        (void)candidate->GetTransportMember(m);
        if (m.tag == tag && m.peerRank == peerRank && keyMem != 0 &&
            reinterpret_cast<uintptr_t>(m.buffers[0].ptr()) == keyMem) {
            member = m;
            return candidate;
        }
    }
    PLAT_ERROR("[TransportShmEvent][%s]tag[%d] peerRank[%u]: no link with key buffer[%#" PRIx64 "]",
               who, tag, peerRank, keyMem);
    return nullptr;
}

// A payload of `bytes` at desc.buffer must lie in `buffer` (its name for the log).
PelkResult CheckSlice(const char *who, int32_t tag, uint32_t peerRank, const char *name,
                      const PelkTransferDesc &desc, uint64_t bytes,
                      const TransportShmEventBuffer &buffer) {
    if (bytes != 0 &&
        (buffer.ptr() == nullptr ||
         !Inside(desc.buffer, bytes, reinterpret_cast<uintptr_t>(buffer.ptr()), buffer.size()))) {
        PLAT_ERROR("[TransportShmEvent][%s]tag[%d] peerRank[%u]: %" PRIu64 " bytes at [%#" PRIx64
                   "] lie outside the %s buffer of %" PRIu64 " bytes",
                   who, tag, peerRank, bytes, desc.buffer, name, buffer.size());
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// The link FindDeviceLink names, once the key payload lies in its key buffer (all.mutex
// held, shared): 6 when there is none, 1 for a key slice outside the buffer.
PelkResult FindKeyLink(const char *who, int32_t tag, uint32_t peerRank, uint64_t keyMem,
                       const PelkTransferDesc &keys, uint64_t keyBytes,
                       TransportShmEventMember &member, TransportShmEvent *&link) {
    link = FindDeviceLink(who, tag, peerRank, keyMem, member);
    if (link == nullptr) {
        return PELK_E_MISSING;
    }
    return CheckSlice(who, tag, peerRank, "key", keys, keyBytes, member.buffers[0]);
}

}  // namespace

PelkEnvelopeDef TransportShmEvent::DeviceEnvelope(int32_t tag, const PelkTransferDesc &desc,
                                                  uint64_t responseAddr) {
    PelkEnvelopeDef env;
    env.desc = desc;
    env.ends.srcCommId = 0;
    env.ends.srcRank = LocalRank();
    env.ends.srcTag = tag;
    env.ends.dstCommId = 0;
    env.ends.dstRank = RemoteRank();
    env.ends.dstTag = tag;
    env.errorBuffAddr = responseAddr;
    return env;
}

PelkResult TransportShmEvent::SendFromDevice(int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                             const PelkTransferDesc &desc, uint64_t responseAddr) {
    static const char *who = "SendFromDevice";
    PelkResult ret = PELK_OK;
    if (infra_internal::CheckFault(ret, "TransportShmEvent::SendFromDevice")) {
        return ret;
    }
    uint64_t bytes = 0;
    ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    ShmLinks &all = TheLinks();
    std::shared_lock<std::shared_mutex> lock(all.mutex);
    TransportShmEventMember member;
    TransportShmEvent *link = nullptr;
    ret = FindKeyLink(who, tag, peerRank, keyMem, desc, bytes, member, link);
    if (ret != PELK_OK) {
        return ret;
    }
    PelkEnvelopeDef env = link->DeviceEnvelope(tag, desc, responseAddr);
    link->FillKeyOffset(env, bytes);
    return link->Send(tag, reinterpret_cast<const void *>(static_cast<uintptr_t>(desc.buffer)),
                      bytes, &env, sizeof(env));
}

PelkResult TransportShmEvent::SendUpdateFromDevice(int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                                   const PelkTransferDesc &keys,
                                                   const PelkTransferDesc &values,
                                                   uint64_t responseAddr) {
    static const char *who = "SendUpdateFromDevice";
    PelkResult ret = PELK_OK;
    if (infra_internal::CheckFault(ret, "TransportShmEvent::SendUpdateFromDevice")) {
        return ret;
    }
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    ret = CheckPayload(keys, keyBytes);
    if (ret == PELK_OK) {
        ret = CheckPayload(values, valueBytes);
    }
    if (ret != PELK_OK) {
        return ret;
    }
    ShmLinks &all = TheLinks();
    std::shared_lock<std::shared_mutex> lock(all.mutex);
    TransportShmEventMember member;
    TransportShmEvent *link = nullptr;
    ret = FindKeyLink(who, tag, peerRank, keyMem, keys, keyBytes, member, link);
    if (ret == PELK_OK) {
        ret = CheckSlice(who, tag, peerRank, "value", values, valueBytes, member.buffers[1]);
    }
    if (ret != PELK_OK) {
        return ret;
    }
    // Only the envelopes travel: the bytes stay where they are until the server's answer,
    // which the worker's stream waits for before it touches its transfer buffers again.
    PelkEnvelopeDef keyEnv = link->DeviceEnvelope(tag, keys, responseAddr);
    keyEnv.state = keyBytes != 0 ? fabric::ENVELOPE_STATE_IN_PLACE : 0;
    link->FillKeyOffset(keyEnv, keyBytes);
    ret = link->Send(tag, nullptr, 0, &keyEnv, sizeof(keyEnv));
    if (ret != PELK_OK) {
        return ret;
    }
    PelkEnvelopeDef valueEnv = link->DeviceEnvelope(tag, values, responseAddr);
    valueEnv.state = valueBytes != 0 ? fabric::ENVELOPE_STATE_IN_PLACE : 0;
    return link->Send(tag, nullptr, 0, &valueEnv, sizeof(valueEnv));
}

const uint8_t *TransportHeterog::InPlaceSource(const PelkEnvelopeDef &env, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(sig_->mu);
    if (!sig_->peerKnown || sig_->peerViews.size() != 2) {
        return nullptr;
    }
    // The peer names its own address; the same range of its announced buffer in this
    // end's view is what is read.
    for (uint32_t i = 0; i < 2; ++i) {
        const DeviceMem &view = sig_->peerViews[i];
        const uint64_t base = sig_->peer.addr[i];
        if (view.ptr() != nullptr && Inside(env.desc.buffer, bytes, base, view.size())) {
            return static_cast<const uint8_t *>(view.ptr()) + (env.desc.buffer - base);
        }
    }
    return nullptr;
}

PelkResult TransportShmEvent::IsendInPlace(const PelkTransferDesc &desc, const PelkEndPoints &ends,
                                           PelkRequestInfo *&request) {
    uint64_t bytes = 0;
    PelkResult ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    if (bytes != 0) {
        bool inside = false;
        {
            fabric::LinkSignals &sig = Signals();
            std::lock_guard<std::mutex> lock(sig.mu);
            for (const DeviceMem &view : sig.peerViews) {
                inside = inside || (view.ptr() != nullptr &&
                                    Inside(desc.buffer, bytes,
                                           reinterpret_cast<uintptr_t>(view.ptr()), view.size()));
            }
        }
        if (!inside) {
            std::string tag;
            GetLinkTag(tag);
            PLAT_ERROR("[TransportShmEvent][IsendInPlace]link[%s]: %" PRIu64 " bytes at [%#" PRIx64
                       "] are not in the peer's transfer buffers",
                       tag.c_str(), bytes, desc.buffer);
            return PELK_E_BAD_PARAM;
        }
    }
    PelkEnvelopeDef env;
    env.desc = desc;
    env.ends = ends;
    return PostPeerNotify(env, request);
}

}  // namespace pelk
