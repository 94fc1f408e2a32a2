// The device lookup's road over a shared-memory link: the kernels' send of a worker's key
// slice, found by the link member the kernels were registered with, and a parameter
// server's answer whose rows it wrote into the worker's value buffer itself.
#include <cinttypes>
#include <set>
#include <shared_mutex>
#include <string>

#include "infra/net/transport_shm_event.h"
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

PelkResult TransportShmEvent::SendFromDevice(int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                             const PelkTransferDesc &desc, uint64_t responseAddr) {
    uint64_t bytes = 0;
    PelkResult ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    ShmLinks &all = TheLinks();
    std::shared_lock<std::shared_mutex> lock(all.mutex);
    TransportShmEvent *link = nullptr;
    DeviceMem keys;
    for (TransportShmEvent *candidate : all.links) {
        TransportShmEventMember member;
        (void)candidate->GetTransportMember(member);
        if (member.tag == tag && member.peerRank == peerRank && keyMem != 0 &&
            reinterpret_cast<uintptr_t>(member.buffers[0].ptr()) == keyMem) {
            link = candidate;
            keys = member.buffers[0];
            break;
        }
    }
    if (link == nullptr) {
        PLAT_ERROR(
            "[TransportShmEvent][SendFromDevice]tag[%d] peerRank[%u]: no link with key "
            "buffer[%#" PRIx64 "]",
            tag, peerRank, keyMem);
        return PELK_E_MISSING;
    }
    if (bytes != 0 && !Inside(desc.buffer, bytes, keyMem, keys.size())) {
        PLAT_ERROR("[TransportShmEvent][SendFromDevice]tag[%d] peerRank[%u]: %" PRIu64
                   " bytes at [%#" PRIx64 "] lie outside the key buffer of %" PRIu64 " bytes",
                   tag, peerRank, bytes, desc.buffer, keys.size());
        return PELK_E_BAD_PARAM;
    }
    PelkEnvelopeDef env;
    env.desc = desc;
    env.ends.srcCommId = 0;
    env.ends.srcRank = link->LocalRank();
    env.ends.srcTag = tag;
    env.ends.dstCommId = 0;
    env.ends.dstRank = link->RemoteRank();
    env.ends.dstTag = tag;
    env.errorBuffAddr = responseAddr;
    link->FillKeyOffset(env, bytes);
    return link->Send(tag, reinterpret_cast<const void *>(static_cast<uintptr_t>(desc.buffer)),
                      bytes, &env, sizeof(env));
}

PelkResult TransportShmEvent::IsendInPlace(const PelkTransferDesc &desc, const PelkEndPoints &ends,
                                           PelkRequestInfo *&request) {
    uint64_t bytes = 0;
    PelkResult ret = CheckPayload(desc, bytes);
    if (ret != PELK_OK) {
        return ret;
    }
    if (bytes != 0) {
        DeviceMem values;
        {
            fabric::LinkSignals &sig = Signals();
            std::lock_guard<std::mutex> lock(sig.mu);
            if (sig.peerViews.size() == 2) {
                values = sig.peerViews[1];
            }
        }
        if (!Inside(desc.buffer, bytes, reinterpret_cast<uintptr_t>(values.ptr()), values.size()) ||
            values.ptr() == nullptr) {
            std::string tag;
            GetLinkTag(tag);
            PLAT_ERROR("[TransportShmEvent][IsendInPlace]link[%s]: %" PRIu64 " bytes at [%#" PRIx64
                       "] are not in the peer's value buffer",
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
