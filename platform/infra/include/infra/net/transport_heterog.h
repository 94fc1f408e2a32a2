// TransportHeterog: the common base of every link class.
//
// A link joins this process to one peer process for one tag.  Its road is fixed by its
// class: shared memory between two processes of one server (TransportShmEvent), TCP
// (TransportHeterogEventTcp), or RDMA emulated over TCP (TransportRoce,
// TransportHeterogRoce, TransportHeterogEventRoce).  Both ends build the link
// themselves; the connection is made by the end whose rank (or, without ranks, whose
// end point "addr:port") is the larger, to the listener of the other end, which the
// other end's link keeps open while it lives.  Every connection starts with a handshake
// naming the link tag, both ranks and both end points, so it can only reach the link it
// was made for; a listener refuses peers that are not on its address's white list.
//
// Life of a link:
//   construct -> [SetDeviceIndex] -> Init -> data operations -> DeInit -> destroy
// Init answers 0 when the link is usable and PELK_E_LINK_SETUP (9) when it cannot be
// set up within the link time-out (a TransportHeterogRoce starts the build and answers
// at once; WaitBuildLinkComplete then waits for it).  A link whose build failed stays
// failed; build a new one to try again.
//
// Data operations (every road): tagged messages in both directions, each up to
// LINK_HEADER_MAX bytes of user header plus up to LINK_MESSAGE_MAX payload bytes.  Messages of
// one tag arrive in the order they were sent.  A receive posted before its message
// arrives gets the bytes straight into its buffer; otherwise Improbe/Imrecv (or a
// later Irecv/Recv) take them from a staging buffer the link keeps for reuse (what
// arrives after such a receive took its message goes straight into its buffer).  Remote
// memory operations (Write, Read) work on the RDMA roads only, inside ranges the peer
// registered (RegMr) and with their keys.
//
// Waits: every wait ends by the link time-out (PELK_E_NET) and can be cut short by
// Abort from any thread (PELK_E_RETRY for the waits running at that moment; a build
// fails on any Abort since the link was made, also one that came before Init).  An
// operation cut short while it moved bytes ends the link (it cannot be resumed);
// a receive that had not begun is simply withdrawn.  When a wait returns, the link no
// longer touches the caller's memory.
//
// Peer input: whatever the peer sends is checked before it is used.  A frame that no
// sound peer sends (an unknown kind, a size beyond LINK_MESSAGE_MAX, a slice or an
// answer for something never announced or asked, a duplicate) ends the link: pending
// operations answer PELK_E_NET and GetState reports LINK_STATE_FAILED.  A peer that
// stops sending half way through a frame is noticed by the link time-out like one
// that stopped answering.  An orderly close by either end is logged as information;
// a link that breaks while data is moving is logged as an error.
//
// Threads: any thread may call the data operations, Test, Wait and Abort at the same
// time; Init, WaitBuildLinkComplete, DeInit and the destructor are the owner's.  The
// link owns its threads (a builder while it connects, one reader per stream and a
// writer while frames wait for room) and joins them in DeInit or the destructor.
//
// The embedding service's message API (every road) works on the service's records:
// a message is one PelkEnvelopeDef (the transfer descriptor and the end points) plus
// count x element size payload bytes.  Messages of one (tag, peer) arrive in order.
//   Isend(desc, ends, request)   sends desc.count elements of desc.dataType from
//                                desc.buffer; the request completes in Test.
//   IsendRecord(desc, ends)      sends an envelope without payload (desc.count 0).
//   Improbe(ends, flag, msg, st) takes the oldest arrived message of ends.srcTag off
//                                the queue: flag 1, the message record and its status
//                                (count in elements of the sender's data type); or flag 0.
//   Imrecv(desc, msg, request)   receives a probed message into desc.dstBuffer, at most
//                                desc.count x element size bytes.  A larger message is
//                                refused with PELK_E_BAD_PARAM (1) and stays probed.
//                                A message sent in place (shared memory,
//                                TransportShmEvent::SendUpdateFromDevice) carries no bytes:
//                                its payload is copied here straight from this end's
//                                mapping of the sender's transfer buffer.
//   Test(request, flag, st)      flag 1 once the request completed; then the status and
//                                the request's own result (0, or PELK_E_NET when the
//                                link failed or the request outlived the link time-out:
//                                a send counts from its post, a receive from its post or
//                                the peer's last bytes on the link, whichever is later).
//   GetLocalNotify(notify)       the link's completion notify: posted once for every
//                                envelope write (IsendEnvelope) and empty response
//                                (RecordNotifyWithReq) of the peer that reached this end,
//                                and, between processes of one server, by the peer's
//                                send-done signal (TransportShmEvent::GetIsendDoneSignal).
// Records come from the pools named by the TransportResourceInfo the link was made
// with (from pools of the link's own when it names none), and each goes back exactly once:
//   - a request (PelkRequestInfo) is taken by a successful Isend, Imrecv, IsendEnvelope
//     or RecordNotifyWithReq and goes back in the Test that answers flag 1, in
//     ReleaseRequest, or in DeInit for the requests still out;
//   - a message (PelkMessageInfoDef) is taken by an Improbe that answers flag 1 and goes
//     back with the request of its receive, in Discard, or in DeInit.  Read what you need
//     of a message before the Test that completes its receive.
// After a record went back the caller must not use it.  A request or message of another
// link, or one that already went back, is refused with PELK_E_BAD_PARAM.
// Everything a peer's envelope says (size, count, data type, key offset, ranks) is
// checked before use; a message that fails a check is dropped with an error line, the
// probe that met it answers PELK_E_BAD_PARAM and the link goes on.  A dead peer makes
// Improbe answer PELK_E_NET, and the Test of a request on it flag 1 with PELK_E_NET.
//
// Tag LINK_OWN_TAG is the link's own (its records to the peer): the tagged operations
// refuse it with PELK_E_BAD_PARAM.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_H

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/device_mem.h"
#include "infra/net/link_request.h"
#include "infra/net/transport_resource_info.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"

namespace pelk {

namespace fabric {
struct LinkCore;
struct MsgState;
struct LinkSignals;
class LinkEngine;
}  // namespace fabric

class LocalIpcNotify;

constexpr uint32_t LINK_NO_RANK = 0xFFFFFFFFu;
constexpr int32_t LINK_OWN_TAG = INT32_MIN + 1;

// States GetState reports.
enum TransportLinkState : int32_t {
    LINK_STATE_INIT = 0,      // constructed, not built
    LINK_STATE_BUILDING = 1,  // Init started the build
    LINK_STATE_READY = 2,     // connected and usable
    LINK_STATE_FAILED = 3,    // the build failed or the connection broke
    LINK_STATE_CLOSED = 4,    // DeInit ran, or the peer ended the link
};

// What a link is built from: both end points, the ranks when known, and the settings.
struct LinkSpec {
    std::string tag;
    PelkIpAddress localIp;
    uint32_t localPort = 0;
    PelkIpAddress remoteIp;
    uint32_t remotePort = 0;
    uint32_t localRank = LINK_NO_RANK;
    uint32_t remoteRank = LINK_NO_RANK;
    int64_t timeOutMs = DEFAULT_LINK_TIME_OUT_MS;
    uint32_t streamNum = 1;
    uint64_t shmRingBytes = DEFAULT_SHM_RING_BYTES;
    // The owner's element pools for the message API (null: the link's own pools).
    EsPoolSlot<PelkMessageInfoDef> *msgPool = nullptr;
    EsPoolSlot<PelkRequestInfo> *reqPool = nullptr;
};

class TransportHeterog {
public:
    virtual ~TransportHeterog();
    TransportHeterog(const TransportHeterog &) = delete;
    TransportHeterog &operator=(const TransportHeterog &) = delete;

    // Builds the link.  0: usable; PELK_E_LINK_SETUP: the peer could not be reached
    // within the link time-out, refused us, or the link was aborted; the link is failed.
    virtual PelkResult Init() = 0;
    // The same with both ranks named (they take part in the handshake and choose the
    // connecting end).  Links built without ranks match their peer by end points.
    virtual PelkResult Init(uint32_t localRank, uint32_t remoteRank);
    // Ends the link in order (the peer sees it closed), joins its threads and releases
    // its listener reference and memory registrations.  Idempotent; always 0.
    virtual PelkResult DeInit();
    // Records the logical device the link works for; always 0.
    virtual PelkResult SetDeviceIndex(int32_t deviceLogicId);
    // Waits until the build started by Init ended: 0 when usable, PELK_E_LINK_SETUP
    // otherwise, PELK_E_NOT_READY when Init never ran.
    virtual PelkResult WaitBuildLinkComplete();
    // A TransportLinkState.
    virtual int32_t GetState() const;
    // The link's tag text.
    virtual void GetLinkTag(std::string &tag) const;

    // --- tagged messages --------------------------------------------------------------
    // Blocking send: returns once every byte left this process (the buffer may be reused).
    PelkResult Send(int32_t tag, const void *buf, uint64_t size, const void *header = nullptr,
                    uint32_t headerLen = 0);
    // Non-blocking send: `req` completes when the bytes left; buf stays the caller's.
    PelkResult Isend(int32_t tag, const void *buf, uint64_t size, LinkRequest &req,
                     const void *header = nullptr, uint32_t headerLen = 0);
    // Blocking receive of the next message of `tag` (LINK_ANY_TAG: any).  A message
    // larger than capacity is consumed and answered with PELK_E_BAD_PARAM.
    PelkResult Recv(int32_t tag, void *buf, uint64_t capacity, LinkStatus *status = nullptr);
    PelkResult Irecv(int32_t tag, void *buf, uint64_t capacity, LinkRequest &req);
    // Takes the oldest arrived message of `tag` off the queue: flag 1 and the message,
    // or flag 0.  The message stays the link's until Imrecv completed or Discard.
    PelkResult Improbe(int32_t tag, int &flag, LinkMessage *&msg);
    // Receives a probed message; capacity smaller than its size: PELK_E_BAD_PARAM and
    // the message stays probed.
    PelkResult Imrecv(LinkMessage *msg, void *buf, uint64_t capacity, LinkRequest &req);
    PelkResult Discard(LinkMessage *msg);
    // flag 1 once req completed (its Status() is then valid).  Never blocks long.
    PelkResult Test(LinkRequest &req, int &flag);
    // The calling thread polls with Test for a while (true), then stops (false); calls
    // pair up.  Meanwhile it reads what arrives itself, and on shared memory no reader is
    // woken for it.  A link that is not built yet ignores it.
    void SetCallerPolling(bool on);
    // Waits for req: its status' error, PELK_E_NET at the link time-out, PELK_E_RETRY
    // when aborted.
    PelkResult Wait(LinkRequest &req);
    // Withdraws a pending request without waiting: a receive whose message has not begun
    // to arrive is withdrawn (it completes with PELK_E_RETRY); a send, or a receive whose
    // bytes are being copied, ends the link.  When it returns the link no longer touches
    // the request's memory.  A request that is not pending: 0.
    PelkResult Cancel(LinkRequest &req);

    // --- remote memory (RDMA roads) ---------------------------------------------------
    // Registers [addr, addr + size) for remote access by the peer; key out.  Non-RDMA
    // roads: PELK_E_UNSUPPORTED.  The link drops its registrations in DeInit.
    virtual PelkResult RegMr(void *addr, uint64_t size, uint32_t &key, uint32_t flag = 0);
    virtual PelkResult DeRegMr(void *addr);
    // Writes size bytes from local into the peer's memory at remoteAddr (key rkey);
    // req completes when the peer applied them, with PELK_E_NET when it refused.
    PelkResult Write(const void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                     LinkRequest &req);
    PelkResult Read(void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                    LinkRequest &req);

    // --- the embedding service's message API (see the head of this file) ---------------
    PelkResult Isend(const PelkTransferDesc &desc, const PelkEndPoints &ends,
                     PelkRequestInfo *&request);
    PelkResult IsendRecord(const PelkTransferDesc &desc, const PelkEndPoints &ends);
    PelkResult Improbe(const PelkEndPoints &ends, int &flag, PelkMessageInfoDef *&msg,
                       PelkStatus &status);
    // The same with the probe flag: true takes the oldest message of any tag (the end
    // points are then not matched; a zeroed record may be passed); false probes
    // ends.srcTag.  The flag becomes false once a message was handed out.
    PelkResult Improbe(const PelkEndPoints &ends, int &flag, PelkMessageInfoDef *&msg,
                       PelkStatus &status, bool &probeFlag);
    PelkResult Imrecv(const PelkTransferDesc &desc, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request);
    // The same with the stream word (0) and the receive mode: 0 and 1 receive alike on
    // every road; the mode is kept in the request's first transport word.
    PelkResult Imrecv(const PelkTransferDesc &desc, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request, uint32_t streamWord, uint8_t recvMode);
    PelkResult Test(PelkRequestInfo *request, int &flag, PelkStatus &status);
    // Bounds a wait for a message the peer owes (the answer to a request it was sent): 0
    // while bytes of the peer arrived on the link within the link time-out, counted from
    // `since` (when the wait began) or from the last arrival, whichever is later;
    // PELK_E_NET and an error line naming `what` once the peer sent nothing for that long.
    // Call it only while the peer owes something: a peer with nothing to send is idle,
    // not stalled.  The link stays as it is (a late answer may still arrive).
    PelkResult CheckPeerProgress(std::chrono::steady_clock::time_point since,
                                 const char *what) const;
    // Gives a request back without waiting for it: a pending one is cancelled first
    // (Cancel above: a send then ends the link).  Its message, if any, goes back too.
    PelkResult ReleaseRequest(PelkRequestInfo *request);
    // Drops a probed message that is not to be received.
    PelkResult Discard(PelkMessageInfoDef *msg);
    // The completion notify waited on after sends (a link-owned notify).
    virtual PelkResult GetLocalNotify(LocalIpcNotify *&notify);
    // Messages the caller probed and queued for a later receive on this link.
    void AddRecvEnvelopNum();
    void SubRecvEnvelopNum();  // never below 0
    uint32_t GetRecvEnvelopNum() const;
    // Requests and messages of this link that are out (taken and not yet back).
    uint64_t OutstandingRecords() const;

    // Makes the waits running now answer PELK_E_RETRY (also a build under way).
    void Abort();
    // Replaces the bound of data waits (the link time-out by default).
    void SetOpTimeOut(int64_t ms);
    // Signals `notifier` whenever a message arrives that no posted receive takes, and
    // when the link fails or is aborted, so that one thread can wait for many links
    // (see LinkNotifier).  Null: none.  May be set before or after Init.
    void SetArrivalNotifier(LinkNotifier *notifier);

    uint32_t LocalRank() const;
    uint32_t RemoteRank() const;
    const char *LinkClass() const;
    int32_t DeviceIndex() const { return deviceIndex_; }

protected:
    enum class Road { SHM, TCP, RDMA };
    TransportHeterog(const char *linkClass, Road road, const LinkSpec &spec);
    // Starts the build (on a builder thread); both answer at once.
    PelkResult StartBuild();
    // Waits for the build; 0 usable, 9 failed.
    PelkResult AwaitBuild();
    void SetRanks(uint32_t localRank, uint32_t remoteRank);
    // Where this end's key transfer buffer lies: a message whose payload lies inside it
    // carries its offset there.  A received message's key offset must end inside this
    // end's view of the peer's key transfer buffer (none: every offset but 0 is refused).
    void SetKeyTransferArea(uint64_t base, uint64_t size);
    // Sends a prepared envelope and its payload on the message API's terms.
    PelkResult PostEnvelope(const PelkEnvelopeDef &env, const void *payload, uint64_t bytes,
                            PelkRequestInfo *&request);
    // Takes a request record for an operation that completes at once with `result`.
    PelkResult PostDone(const PelkEnvelopeDef &env, PelkResult result, PelkRequestInfo *&request);
    // Gives every record still out back to its pool (after the link stopped).
    void ReleaseMessageRecords();
    // Names the peer and the tag of a link made without them (before Init only).
    void SetPeer(uint32_t remoteRank, const std::string &tag);
    // Shared memory: the build also exchanges member buffers and notifies with the peer
    // (before Init only; both ends must ask for it).
    void EnableMemberExchange();
    // Checks a payload the message API is to send: its bytes out, or PELK_E_BAD_PARAM.
    static PelkResult CheckPayload(const PelkTransferDesc &desc, uint64_t &bytes);
    // Fills the envelope's key offset when the payload lies in the key transfer area.
    void FillKeyOffset(PelkEnvelopeDef &env, uint64_t bytes);
    // Posts a remote write of `bytes` from `local` to the peer's remoteAddr under rkey; the
    // request completes once the peer applied it and its completion notify was signalled
    // (or with the failure: a write the peer refused writes nothing and answers PELK_E_NET).
    PelkResult PostNotifiedWrite(const PelkEnvelopeDef &env, const void *local, uint64_t remoteAddr,
                                 uint32_t rkey, uint64_t bytes, PelkRequestInfo *&request);
    // Signals the peer's completion notify (no write before it).
    PelkResult PostPeerNotify(const PelkEnvelopeDef &env, PelkRequestInfo *&request);
    // Shared memory, on a built link: takes `key` and `value` as this end's first two
    // member buffers and announces them to the peer behind everything this end sent
    // before; the peer maps them in place of the ones it took when the link was built.
    // 1 for a buffer outside this process's arena, 9 when the link is not built, else the
    // send's result.
    PelkResult AnnounceMembers(const DeviceMem &key, const DeviceMem &value);
    fabric::LinkSignals &Signals() { return *sig_; }
    fabric::LinkCore &Core() { return *core_; }

private:
    // A record of the peer's link object arrived (the reader thread, or a draining caller).
    void OnLinkRecord(const uint8_t *rec, uint32_t len);
    // The engine found the link broken or ended: no post comes over it any more.
    void OnLinkBroken();
    // Between processes of one server, after the connection: both ends announce their
    // buffers and notifies and map what the peer announced.
    PelkResult ExchangeMembers(fabric::LinkEngine &engine, int64_t timeOutMs);
    // Posts the peer's receive-done notify (shared memory; nothing elsewhere).
    void SignalPeerRecvDone();
    // When bytes of the peer last arrived (the epoch before the link was built).
    std::chrono::steady_clock::time_point PeerLastArrival() const;
    // Where this end reads the payload of a message the peer sent in place (its bytes left
    // in one of the peer's announced transfer buffers, which this end mapped): the local
    // address of [env.desc.buffer, + bytes), or null when that range does not lie inside
    // one of them (or nothing was mapped).
    const uint8_t *InPlaceSource(const PelkEnvelopeDef &env, uint64_t bytes);

    std::unique_ptr<fabric::LinkCore> core_;
    std::unique_ptr<fabric::MsgState> msg_;
    std::unique_ptr<fabric::LinkSignals> sig_;
    int32_t deviceIndex_ = -1;
};

}  // namespace pelk

#endif
