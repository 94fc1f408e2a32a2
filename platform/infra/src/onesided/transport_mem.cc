/*
 * Implements the road-independent half of one-sided memory access. Create picks the IPC or RDMA
 * road, and ExchangeMemDesc swaps descriptor lists with the peer over the data socket, recording
 * each received descriptor's open flag. EnableMemAccess turns a recorded, open descriptor into an
 * enabled range, and WriteAsync and ReadAsync check every transfer against those ranges before
 * Move runs it, either now or on a stream. A stream failure is parked in streamError_ and surfaces
 * at the next Issue or AddOpFence; the fence also drains the road's in-flight accesses.
 * SetDataSocket must come before the exchange, and a descriptor must be exchanged before it can be
 * enabled.
 */
#include <cstring>
#include <vector>

#include "net/net_util.h"
#include "onesided/transport_mem_impl.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// Only IPC and ROCE yield a transport; any other type gives nullptr, and neither road uses
// notifyPool or transportCtx.
std::shared_ptr<TransportMem> TransportMem::Create(TpType type,
                                                   std::unique_ptr<NotifyPool> &notifyPool,
                                                   PelkNetDevCtx netDevCtx, void *transportCtx,
                                                   const AttrInfo &attr) {
    (void)notifyPool;
    (void)transportCtx;
    if (type == IPC) {
        return onesided::MakeIpcTransport(netDevCtx, attr);
    }
    if (type == ROCE) {
        return onesided::MakeRdmaTransport(netDevCtx, attr);
    }
    return nullptr;
}

namespace onesided {
namespace {

// Map key for a descriptor: its text up to the first NUL, bounded by the array size, so an
// unterminated descriptor still yields at most sizeof(desc) characters.
std::string DescKey(const PelkMemDesc &d) {
    return std::string(d.desc, strnlen(d.desc, sizeof(d.desc)));
}

// One transfer queued on a stream; owns a share of its transport.
struct StreamOp {
    std::shared_ptr<TransportMemBase> self;
    bool isWrite = false;
    void *local = nullptr;
    uint64_t remoteAddr = 0;
    uint64_t len = 0;
    TransportMemBase::Range range;
    // Points at the transport's streamError_, which stays valid for as long as self is held.
    std::atomic<int32_t> *error = nullptr;
};

}  // namespace

PelkResult TransportMemBase::SetDataSocket(const std::shared_ptr<PelkSocket> &socket) {
    if (socket == nullptr) {
        return PELK_E_PTR;
    }
    dataSocket_ = socket;
    return PELK_OK;
}

PelkResult TransportMemBase::SetQpSocket(const std::shared_ptr<PelkSocket> &socket) {
    if (socket == nullptr) {
        return PELK_E_PTR;
    }
    qpSocket_ = socket;
    return PELK_OK;
}

// Both ends must call this with the same socket pairing; actualNum is written only on success.
PelkResult TransportMemBase::ExchangeMemDesc(const PelkMemDescs &local, PelkMemDescs &remote,
                                             uint32_t &actualNum) {
    if (dataSocket_ == nullptr) {
        return PELK_E_NOT_READY;
    }
    if ((local.array == nullptr && local.arrayLength != 0) ||
        (remote.array == nullptr && remote.arrayLength != 0)) {
        return PELK_E_PTR;
    }
    // Outgoing: the count, then each descriptor followed by its open flag.
    std::vector<char> out(sizeof(uint32_t) +
                          static_cast<size_t>(local.arrayLength) * (sizeof(PelkMemDesc) + 4));
    // With 3 descriptors the buffer holds 4 + 3 * (sizeof(PelkMemDesc) + 4) bytes, the second 4
    // being each open flag.
    memcpy(out.data(), &local.arrayLength, sizeof(uint32_t));
    char *p = out.data() + sizeof(uint32_t);
    for (uint32_t i = 0; i < local.arrayLength; ++i) {
        const uint32_t open = OpenToPeer(local.array[i]);
        memcpy(p, &local.array[i], sizeof(PelkMemDesc));
        memcpy(p + sizeof(PelkMemDesc), &open, sizeof(open));
        p += sizeof(PelkMemDesc) + 4;
    }
    auto send = [&]() { return dataSocket_->Send(out.data(), out.size()); };
    auto recv = [&]() -> PelkResult {
        uint32_t n = 0;
        PelkResult ret = dataSocket_->Recv(&n, sizeof(n));
        if (ret != PELK_OK) {
            return ret;
        }
        // A count above EXCHANGE_MAX_DESCS is treated as a broken stream before any descriptor is
        // read.
        if (n > EXCHANGE_MAX_DESCS) {
            return PELK_E_NET;
        }
        uint32_t written = 0;
        for (uint32_t i = 0; i < n; ++i) {
            PelkMemDesc d;
            uint32_t open = 0;
            ret = dataSocket_->Recv(&d, sizeof(d));
            if (ret == PELK_OK) {
                ret = dataSocket_->Recv(&open, sizeof(open));
            }
            if (ret != PELK_OK) {
                return ret;
            }
            // Forces termination so that DescKey and the later export parse see a bounded string.
            d.desc[sizeof(d.desc) - 1] = '\0';
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Every received descriptor is recorded, even one beyond remote.arrayLength, so it
                // can still be enabled by its text; a repeat of the same text overwrites its flag.
                received_[DescKey(d)] = open;
            }
            // Descriptors past the caller's capacity are still read, which keeps the stream
            // aligned, but they are not stored; actualNum counts only the stored ones.
            if (written < remote.arrayLength) {
                remote.array[written++] = d;
            }
        }
        actualNum = written;
        return PELK_OK;
    };
    // The role-1 end receives first and the other end sends first, so each send meets a waiting
    // receive instead of both ends writing their whole batch at once.
    if (dataSocket_->GetLocalRole() == 1) {
        const PelkResult ret = recv();
        return ret != PELK_OK ? ret : send();
    }
    const PelkResult ret = send();
    return ret != PELK_OK ? ret : recv();
}

PelkResult TransportMemBase::EnableMemAccess(const PelkMemDesc &desc, PelkMem &mem) {
    const std::string key = DescKey(desc);
    PelkMemExportInfo info;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a descriptor received from the peer can be enabled; one that never arrived gives
    // PELK_E_MISSING.
    auto it = received_.find(key);
    if (it == received_.end()) {
        return PELK_E_MISSING;
    }
    // The length passed includes the terminating NUL of key.c_str(); a flag of 0 means the peer
    // did not open the descriptor to this end.
    if (it->second == 0 || PelkMemParseExport(key.c_str(), key.size() + 1, info) != PELK_OK ||
        !Admits(info)) {
        return PELK_E_BAD_PARAM;
    }
    const PelkResult ret = Prepare(info);
    if (ret != PELK_OK) {
        return ret;
    }
    // Enabling the same text again replaces its range with a newer enabledAt; for example, the
    // third enable on this transport gets enabledAt 3.
    enabled_[key] = Range{info.addr, info.size, info.key, info.pid, info.arena, ++enables_};
    mem.type = info.type;
    mem.addr = reinterpret_cast<void *>(static_cast<uintptr_t>(info.addr));
    mem.size = info.size;
    return PELK_OK;
}

PelkResult TransportMemBase::DisableMemAccess(const PelkMemDesc &desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the enabled range is dropped; the received flag stays, so the descriptor can be enabled
    // again without another exchange.
    return enabled_.erase(DescKey(desc)) != 0 ? PELK_OK : PELK_E_MISSING;
}

PelkResult TransportMemBase::WriteAsync(const Buffer &remoteBuf, const Buffer &localBuf,
                                        void *stream) {
    // The sizes must match exactly, and that shared size is the transfer length.
    if (remoteBuf.size != localBuf.size) {
        return PELK_E_BAD_PARAM;
    }
    return Issue(true, localBuf.addr,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(remoteBuf.addr)), localBuf.size,
                 stream);
}

PelkResult TransportMemBase::ReadAsync(const Buffer &localBuf, const Buffer &remoteBuf,
                                       void *stream) {
    if (remoteBuf.size != localBuf.size) {
        return PELK_E_BAD_PARAM;
    }
    return Issue(false, localBuf.addr,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(remoteBuf.addr)), localBuf.size,
                 stream);
}

PelkResult TransportMemBase::Issue(bool isWrite, void *local, uint64_t remoteAddr, uint64_t len,
                                   void *stream) {
    // A failure parked by an earlier stream op is returned once and cleared: this call is rejected
    // without issuing, and the next one proceeds.
    const PelkResult earlier = streamError_.exchange(PELK_OK);
    if (earlier != PELK_OK) {
        return earlier;
    }
    // Rejects a remote span whose end wraps around the 64-bit space.
    if (remoteAddr + len < remoteAddr || (local == nullptr && len != 0)) {
        return PELK_E_BAD_PARAM;
    }
    // The newest enabled range that holds the transfer: after the owner registered a
    // range again, its new descriptor serves while the stale one is still enabled.
    Range range;
    bool inside = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &kv : enabled_) {
            const Range &r = kv.second;
            // Example: ranges at 0x1000 of size 0x1000 (enabledAt 2) and size 0x2000 (enabledAt 5)
            // both hold 0x1800 with len 0x100; the one with enabledAt 5 is chosen.
            if (remoteAddr >= r.addr && remoteAddr + len <= r.addr + r.size &&
                (!inside || r.enabledAt > range.enabledAt)) {
                range = r;
                inside = true;
            }
        }
    }
    if (!inside) {
        return PELK_E_BAD_PARAM;
    }
    // A connection known to be closed moves nothing: the owner may have ended its
    // registrations, and its memory is no longer the peer's to touch.
    if (!PeerAlive()) {
        return PELK_E_NET;
    }
    // A zero-length transfer is still range- and liveness-checked, but nothing moves.
    if (len == 0) {
        return PELK_OK;
    }
    if (stream == nullptr) {
        // Without a stream the access runs on the caller's thread, though the road may leave it in
        // flight until Drain.
        return Move(isWrite, local, remoteAddr, len, range);
    }
    auto *op = new StreamOp();
    op->self = shared_from_this();
    op->isWrite = isWrite;
    op->local = local;
    op->remoteAddr = remoteAddr;
    op->len = len;
    op->range = range;
    op->error = &streamError_;
    // On success, ownership of op passes to RunOnStream, which frees it; if the launch fails, it
    // is deleted here.
    const PelkResult ret = orlaCallbackLaunch(&TransportMemBase::RunOnStream, op, stream, false);
    if (ret != PELK_OK) {
        delete op;
    }
    return ret;
}

void TransportMemBase::RunOnStream(void *arg) {
    // Taking ownership frees op and its share of the transport on every return path.
    std::unique_ptr<StreamOp> op(static_cast<StreamOp *>(arg));
    const PelkResult ret =
        op->self->PeerAlive()
            ? op->self->Move(op->isWrite, op->local, op->remoteAddr, op->len, op->range)
            : PELK_E_NET;
    if (ret != PELK_OK) {
        // Only the first failure since the last clear is kept; later failures are dropped.
        int32_t none = PELK_OK;
        (void)op->error->compare_exchange_strong(none, ret);
    }
}

PelkResult TransportMemBase::AddOpFence(void *stream) {
    if (stream != nullptr) {
        // Waits until every RunOnStream queued on the stream has run, so their Moves are posted
        // before Drain waits on them.
        const PelkResult ret = pelkStreamSynchronize(stream);
        if (ret != PELK_OK) {
            return ret;
        }
    }
    const PelkResult drained = Drain();
    // A parked stream failure outranks the drain result, and reading it also clears it.
    const PelkResult ret = streamError_.exchange(PELK_OK);
    if (ret != PELK_OK) {
        return ret;
    }
    // Even when everything succeeded, a peer seen as gone fails the fence with PELK_E_NET.
    return drained == PELK_OK && !PeerAlive() ? PELK_E_NET : drained;
}

}  // namespace onesided
}  // namespace pelk
