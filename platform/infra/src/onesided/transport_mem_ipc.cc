// IPC road: the peer's memory is reached without a staging copy: memory in the peer's
// shared device-memory arena through this process's mapping of it (every range checked
// against the peer's live allocations), other memory with process_vm_readv /
// process_vm_writev.  Only descriptors the peer opened to this very process are used:
// the process at the other end of the data socket, as the kernel reports it.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "runtime/orla_arena.h"

#include "onesided/transport_mem_impl.h"

namespace pelk {
namespace onesided {
namespace {

class TransportMemIpc : public TransportMemBase {
public:
    TransportMemIpc(PelkNetDevCtx netDevCtx, const AttrInfo &attr)
        : TransportMemBase(false, netDevCtx, attr) {}
    ~TransportMemIpc() override { orla_arena::ArenaUnmap(arena_); }

    PelkResult Connect(int32_t timeout) override {
        (void)timeout;
        return dataSocket_ != nullptr ? PELK_OK : PELK_E_NOT_READY;
    }

    PelkResult Move(bool isWrite, void *local, uint64_t remoteAddr, uint64_t len,
                    const Range &range) override {
        if (range.arena) {
            void *mapped = nullptr;
            if (arena_ == nullptr ||
                orla_arena::ArenaTranslate(arena_, remoteAddr, len, &mapped) != PELK_OK) {
                return PELK_E_BAD_PARAM;
            }
            if (isWrite) {
                memcpy(mapped, local, len);
            } else {
                memcpy(local, mapped, len);
            }
            return PELK_OK;
        }
        uint64_t done = 0;
        while (done < len) {
            iovec l{static_cast<char *>(local) + done, static_cast<size_t>(len - done)};
            iovec r{reinterpret_cast<void *>(static_cast<uintptr_t>(remoteAddr + done)),
                    static_cast<size_t>(len - done)};
            const ssize_t n =
                isWrite ? process_vm_writev(static_cast<pid_t>(range.pid), &l, 1, &r, 1, 0)
                        : process_vm_readv(static_cast<pid_t>(range.pid), &l, 1, &r, 1, 0);
            if (n > 0) {
                done += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 && errno == ESRCH ? PELK_E_NET : PELK_E_BAD_PARAM;
        }
        return PELK_OK;
    }

protected:
    PelkResult Prepare(const PelkMemExportInfo &info) override {
        if (!info.arena || arena_ != nullptr) {
            return PELK_OK;
        }
        const int64_t ms = dataSocket_->TimeOutMs();
        return orla_arena::ArenaMap(static_cast<pid_t>(info.pid),
                                    static_cast<uint32_t>(ms > 0 ? ms : 1), &arena_);
    }
    // Mapped arena memory stays reachable after its owner died: the data socket tells.
    bool PeerAlive() const override { return dataSocket_ == nullptr || dataSocket_->IsConnected(); }
    bool Admits(const PelkMemExportInfo &info) const override {
        return !info.rdma && dataSocket_ != nullptr && dataSocket_->PeerPid() != 0 &&
               info.pid == dataSocket_->PeerPid();
    }
    uint32_t OpenToPeer(const PelkMemDesc &desc) const override {
        return dataSocket_ != nullptr && dataSocket_->PeerPid() != 0 &&
                       PelkMemIsGrantedTo(desc.desc, sizeof(desc.desc), dataSocket_->PeerPid())
                   ? 1U
                   : 0U;
    }

private:
    orla_arena::PeerArena *arena_ = nullptr;  // the peer's arena, mapped at the first enable
};

}  // namespace

std::shared_ptr<TransportMem> MakeIpcTransport(PelkNetDevCtx netDevCtx,
                                               const TransportMem::AttrInfo &attr) {
    return std::make_shared<TransportMemIpc>(netDevCtx, attr);
}

}  // namespace onesided
}  // namespace pelk
