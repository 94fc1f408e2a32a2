// Shared-memory link between two processes (or threads) of one server: a shared-memory
// segment holding one ring per direction.  A waiting side spins for a few microseconds
// and then sleeps on a futex of the segment; a dead peer process is noticed within a
// fraction of a second.  Init blocks until both ends joined the segment or the link
// time-out passed; the segment has no name in the file system (the creating end hands
// it to the other over a Unix socket), so nothing is ever left in /dev/shm.
//
// A link made from the link-parameter record, or built by Init(member), is an embedding-
// service link (both ends are): while it is built, each end announces its member buffers (a worker:
// its key and value transfer buffers) and its notifies, grants the peer its device-memory arena and
// maps the peer's.  Only buffers that lie in the arena are announced; a buffer the peer announces
// is taken only when it lies inside one live allocation of the peer's arena (the build fails
// otherwise).  The views of the peer's buffers (GetScratchMem) stay valid while this link object
// lives, also after DeInit.
//
// Notifies of the link (runtime/ipc_notify.h):
//   GetLocalNotify       this end's completion notify; the peer posts it through its
//                        GetIsendDoneSignal (and its envelope records, see the base class)
//   GetIsendDoneSignal   a RemoteNotify that posts the peer's completion notify
//   GetImrecvDoneSignal  this end's receive-done notify; the peer's link posts it each
//                        time a receive (Imrecv) of this end's message completed there
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "infra/device_mem.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog.h"

namespace pelk {

struct TagMachinePara;
class NotifyPool;

// One device buffer of a link record, 24 bytes: address, size and a reserved word.  It
// names memory its caller owns and owns nothing itself: a record may be copied, passed
// by address across a library boundary and dropped without touching the buffer.  It is
// made from a DeviceMem that outlives it (never from a temporary, whose memory would be
// freed at once); a link keeps its own view of the range (Init(member)).
struct TransportShmEventBuffer {
    TransportShmEventBuffer() = default;
    TransportShmEventBuffer(const DeviceMem &mem)  // NOLINT: a buffer names a block
        : address(reinterpret_cast<uint64_t>(mem.ptr())), bytes(mem.size()) {}
    TransportShmEventBuffer(DeviceMem &&) = delete;
    TransportShmEventBuffer(const void *ptr, uint64_t size)
        : address(reinterpret_cast<uint64_t>(ptr)), bytes(size) {}

    void *ptr() const { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }
    uint64_t size() const { return bytes; }

    uint64_t address = 0;
    uint64_t bytes = 0;
    uint64_t reserved = 0;  // 0; not read
};

// One shared-memory link as a caller registers it (RegTransportLinks hands an array of
// these across the library boundary): the peer, the tag, the id word (the link's device
// word) and the link's three buffers, in this 88-byte layout.
struct TransportShmEventMember {
    uint32_t peerRank = 0xFFFFFFFFu;
    int32_t tag = 0;
    uint32_t idWord = 0;
    uint32_t reserved = 0;
    TransportShmEventBuffer buffers[3];
};
static_assert(sizeof(TransportShmEventBuffer) == 24, "a record's device buffer is 24 bytes");
static_assert(sizeof(TransportShmEventMember) == 88, "16 bytes of words and three buffers");
static_assert(offsetof(TransportShmEventMember, peerRank) == 0, "peer rank first");
static_assert(offsetof(TransportShmEventMember, tag) == 4, "then the tag");
static_assert(offsetof(TransportShmEventMember, idWord) == 8, "then the id word");
static_assert(offsetof(TransportShmEventMember, buffers) == 16, "first buffer at 16");
static_assert(offsetof(TransportShmEventMember, buffers) + sizeof(TransportShmEventBuffer) == 40,
              "second buffer at 40");
static_assert(offsetof(TransportShmEventMember, buffers) + 2 * sizeof(TransportShmEventBuffer) ==
                  64,
              "third buffer at 64");

class TransportShmEvent : public TransportHeterog {
public:
    // The link of para.tag between para.localUserRank and para.remoteUserRank; the two
    // ports tell links of the same ranks and tag apart.
    TransportShmEvent(void *dispatcher, NotifyPool *notifyPool, TagMachinePara &para,
                      int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                      const PelkIpAddress &remoteIp, uint32_t remotePort, uint32_t localPort,
                      uint32_t deviceLogicId, uint32_t isWorker, const TransportResourceInfo &res,
                      void *rtCtx);
    explicit TransportShmEvent(const LinkSpec &spec);
    ~TransportShmEvent() override;

    using TransportHeterog::Init;
    PelkResult Init() override;
    // Takes the member's three buffers (as views: the caller keeps them alive while the
    // link uses them) and id word as this end's, names the peer and the tag when the link
    // was made without them, and builds the link (Init).  On a link built already the
    // buffers are only taken over (the peer keeps what it mapped).
    PelkResult Init(const TransportShmEventMember &member);
    // The peer rank, the tag, the id word and this end's three buffers.
    PelkResult GetTransportMember(TransportShmEventMember &member);
    // A worker's transfer buffers that grew or moved since the link was built: `key` and
    // `value` become this end's first two buffers (GetTransportMember names them from now
    // on) and the peer, told behind everything sent before, reads and writes those from
    // its next message of this end on.  1 for a buffer outside this process's arena, 9
    // on a link that is not built, else the announcement's send result.
    PelkResult UpdateTransferBuffers(const DeviceMem &key, const DeviceMem &value);
    // The notify that posts the peer's completion notify.  PELK_E_NOT_READY before the
    // link is built.
    PelkResult GetIsendDoneSignal(RemoteNotify *&notify);
    // This end's receive-done notify.  PELK_E_NOT_READY before the link is built.
    PelkResult GetImrecvDoneSignal(LocalIpcNotify *&notify);

    // Scratch buffers of the link, for a parameter server's link to a worker: exactly
    // two views, the worker's key and value transfer buffers in the worker's arena (as
    // the worker announced them; see the head of this file).  A peer that announced no
    // transfer buffers gets two blocks of SHM_SCRATCH_BYTES device memory of this
    // process instead: an empty list receives new ones, a list that holds buffers already
    // (those of an earlier link of the same tag and peer) is taken over.  0, or
    // PELK_E_NO_MEMORY when a buffer cannot be allocated (the list is left as it was).
    PelkResult GetScratchMem(std::vector<DeviceMem> &mems);
    // The views of the peer's key and value transfer buffers as the peer last announced
    // them (UpdateTransferBuffers on its end); false, views untouched, when it announced
    // none that are its memory.
    bool PeerTransferViews(std::vector<DeviceMem> &views);

    // The device lookup's send of a worker's key slice (the control-CPU kernels' road): the
    // message API's send on the embedding-service link of this process with the tag `tag`,
    // the peer `peerRank` and its first member buffer (the key transfer buffer) starting at
    // `keyMem`, as the kernels' registration table names it.  The payload must lie in that
    // buffer; the envelope carries its key offset there and `responseAddr` (byte 96), the
    // worker's address of the slice's first row.  Blocks until the bytes left this process
    // (bounded by the link time-out).  6 when no such link lives, 1 for a payload outside
    // the key transfer buffer, else the send's result.
    static PelkResult SendFromDevice(int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                     const PelkTransferDesc &desc, uint64_t responseAddr);
    // The device update's send to a server over shared memory (the update kernels' road):
    // on the same link as SendFromDevice, the key slice (in the key transfer buffer) and the
    // summed rows (in the value transfer buffer) as two messages in this order, each sent
    // in place: only its envelope travels (with `responseAddr` at byte 96), and the server's
    // receive copies the bytes from its mapping of the buffer (see transport_heterog.h).  The
    // caller leaves both ranges untouched until the server answered.  Blocks until both
    // envelopes left (bounded by the link time-out).  6 when no such link lives, 1 for a
    // payload outside its buffer, else the first failing send's result.
    static PelkResult SendUpdateFromDevice(int32_t tag, uint32_t peerRank, uint64_t keyMem,
                                           const PelkTransferDesc &keys,
                                           const PelkTransferDesc &values, uint64_t responseAddr);
    // A parameter server's answer to a worker's device lookup or update: the rows were
    // copied into the worker's value transfer buffer (GetScratchMem) already, or the update
    // was taken, so only the worker's completion notify is signalled, behind the link's
    // earlier bytes.  [desc.buffer, + count x element size) must lie in the view of one of
    // the worker's transfer buffers (else 1, nothing sent).  The request completes in Test
    // once the record left.
    PelkResult IsendInPlace(const PelkTransferDesc &desc, const PelkEndPoints &ends,
                            PelkRequestInfo *&request);

    void *RuntimeContext() const { return rtCtx_; }
    uint32_t IsWorker() const { return isWorker_; }

    static constexpr uint64_t SHM_SCRATCH_BYTES = 4096;
    static constexpr uint32_t SHM_SCRATCH_NUM = 2;

private:
    // The links the kernels' sends can find (SendFromDevice): every link object enrols
    // when made and withdraws when destroyed.
    static void Enrol(TransportShmEvent *link);
    static void Withdraw(TransportShmEvent *link);
    // The envelope of a kernel's message on this link.
    PelkEnvelopeDef DeviceEnvelope(int32_t tag, const PelkTransferDesc &desc,
                                   uint64_t responseAddr);

    void *rtCtx_ = nullptr;
    uint32_t isWorker_ = 0;
    std::mutex scratchMutex_;
    std::vector<DeviceMem> scratch_;  // guarded by scratchMutex_
};

}  // namespace pelk

#endif
