// The data path shared by every link class.
//
// A link has one or more byte streams to its peer (channels of the TCP connection the
// two processes share, or one shared-memory stream).  Streams are read by the process's
// reader pool (ReadPump) whenever bytes wait: a channel by the pool thread that serves its
// connection when bytes for it arrive, a shared-memory stream when it rings its doorbell,
// so links cost no thread while they are quiet; a stream that offers the pool nothing to
// wait on has a reader thread.  A stream has a writer thread only while frames wait to be
// written: callers write their own frames when the stream is free and has room, so a
// writer starts only for a frame that must wait, and ends after a while without work.
// The engine owns its threads and its registrations at the pool; Stop joins and removes
// them.
// Frames:
//   MSG        a tagged message: tag, size, up to 128 bytes of user header; its payload
//              follows inline, or travels as DATA frames over every stream (striping)
//   DATA       a slice of a striped message: message id, offset, length
//   WRITE      emulated RDMA write: address, key, length and the bytes
//   WRITE_ACK  the target's answer to one part of a write: applied or refused, its
//              offset and length
//   READ_REQ   emulated RDMA read: address, key, length
//   READ_RESP  the answer to one part of a read: status, offset and the bytes
//   CLOSE      the peer ends the link in order
//   REF_DONE   the receiver of a message sent by reference has copied it (or failed):
//              the sender's buffer is free again; or the kernel refused the receiver's
//              read, and the sender is to send the bytes as one DATA frame instead
// A received message goes straight into a posted receive when one waits for its tag
// (no copy beyond the socket's own), otherwise into a reusable staging buffer from where
// Improbe/Imrecv take it.  A receive that takes a message still arriving has the rest of
// its bytes read straight into its buffer: only those staged before are copied.  Between
// processes that may read each other's memory (a
// shared-memory stream whose trial read succeeded), a message of at least `refMin`
// bytes travels by reference: the MSG frame names the sender's buffer, the receiving
// side copies it (process_vm_readv) straight into a posted receive -- one copy -- or
// into staging, and answers REF_DONE, which completes the send.  A buffer in the sender's
// device-memory arena, which the peer has mapped, is copied through that mapping (a
// plain memcpy, no system call) once it is at least `arenaRefMin` bytes; the receiver
// takes only a range inside one live allocation of the arena.  When the kernel refuses
// such a read after set-up (EPERM), the link falls back to the ring for good: that
// message and every later one travel as bytes on the stream.  Remote writes and reads are
// applied only inside a range of the process's memory-region registry with the right key.
//
// Threads that may call: any number of threads may send, receive, probe and test at the
// same time; Abort may come from any thread; Start and Stop come from the link owner.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_LINK_ENGINE_H
#define PELK_PLATFORM_INFRA_SRC_NET_LINK_ENGINE_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/net/link_request.h"
#include "net/byte_stream.h"
#include "net/mr_registry.h"
#include "net/read_pump.h"
#include "runtime/orla_arena.h"

namespace pelk {
namespace fabric {

enum FrameType : uint8_t {
    FRAME_MSG = 1,
    FRAME_DATA = 2,
    FRAME_WRITE = 3,
    FRAME_WRITE_ACK = 4,
    FRAME_READ_REQ = 5,
    FRAME_READ_RESP = 6,
    FRAME_CLOSE = 7,
    FRAME_REF_DONE = 8,
};
constexpr uint8_t FRAME_FLAG_INLINE = 1;
constexpr uint8_t FRAME_FLAG_BY_REF = 2;      // MSG: arg0 is the sender's buffer, no payload
constexpr uint8_t FRAME_FLAG_ARENA = 4;       // MSG by reference: the buffer lies in the arena
constexpr uint32_t FRAME_MAGIC = 0x464b4c50;  // "PLKF"
// Tag of the link's own records (header only, no payload): they are handed to
// EngineConfig::onControl as they arrive and never reach a receive or a probe.
constexpr int32_t CTRL_TAG = INT32_MIN + 1;

struct FrameHeader {
    uint32_t magic;
    uint8_t type;
    uint8_t flags;
    uint16_t hdrLen;
    int32_t tag;
    uint32_t stripes;
    uint64_t id;
    uint64_t size;
    uint64_t arg0;
    uint64_t arg1;
    uint64_t arg2;
};
static_assert(sizeof(FrameHeader) == 56, "frame header is 56 bytes");

struct EngineConfig {
    std::string linkClass;
    std::string tag;
    uint32_t localRank = 0xFFFFFFFFu;
    uint32_t remoteRank = 0xFFFFFFFFu;
    bool rdma = false;                // remote writes and reads are honoured
    int64_t opTimeoutMs = 120000;     // bound of every data wait
    uint64_t stripeMin = 1ULL << 20;  // messages at least this big are striped
    uint32_t qpDepth = 128;           // outstanding remote writes and reads
    uint64_t refMin = ~0ULL;          // messages at least this big go by reference
    // Messages at least this big whose buffer lies in this process's device-memory arena
    // go by reference once the peer mapped the arena (SetPeerArena).
    uint64_t arenaRefMin = ~0ULL;
    // Called with the header of every record of CTRL_TAG, on the thread that read it (a
    // reader, or a caller draining its stream).  Must not wait on the peer.
    std::function<void(const uint8_t *hdr, uint32_t len)> onControl;
    // Called once when the link breaks or ends (Broken() answers true by then), on the
    // thread that found it, holding none of the engine's locks.  Must not wait on the peer.
    std::function<void()> onBroken;
};

class LinkEngine final : private MrRegistry::PinHolder {
public:
    explicit LinkEngine(EngineConfig cfg);
    ~LinkEngine();
    LinkEngine(const LinkEngine &) = delete;
    LinkEngine &operator=(const LinkEngine &) = delete;

    // Takes the connected streams and starts the threads.
    PelkResult Start(std::vector<std::unique_ptr<ByteStream>> streams);
    // Ends the link: tells the peer when asked, stops and joins every thread and fails
    // whatever is still pending.  Idempotent.
    void Stop(bool tellPeer);
    // Makes every wait that is running now answer PELK_E_RETRY.
    void Abort();
    uint64_t AbortEpoch() const { return abortEpoch_.load(std::memory_order_acquire); }
    bool Broken() const { return broken_.load(std::memory_order_acquire); }
    bool PeerClosed() const { return peerClosed_.load(std::memory_order_acquire); }
    void SetOpTimeoutMs(int64_t ms) { opTimeoutMs_.store(ms); }
    // When bytes of the peer last arrived on one of the link's streams (the start of the
    // engine before any did): the progress a wait for the peer's answer is measured by.
    Clock::time_point LastArrival() const {
        return Clock::time_point(
            Clock::duration(lastArrival_.ticks.load(std::memory_order_relaxed)));
    }
    void SetQpDepth(uint32_t depth);
    // Signalled whenever a message arrives that no posted receive takes, and when the
    // link fails or is aborted (null: none).
    void SetArrivalNotifier(std::shared_ptr<LinkNotifier::Core> notifier);
    uint32_t StreamCount() const { return static_cast<uint32_t>(streams_.size()); }
    // Both ends may now reach each other's device-memory arena: `arena` is the peer's,
    // mapped here (it must outlive the engine), or null when the peer is this process.
    void SetPeerArena(orla_arena::PeerArena *arena);

    PelkResult Send(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf, uint64_t size);
    PelkResult Isend(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf, uint64_t size,
                     LinkRequest &req);
    PelkResult Recv(int32_t tag, void *buf, uint64_t capacity, LinkStatus *status);
    PelkResult Irecv(int32_t tag, void *buf, uint64_t capacity, LinkRequest &req);
    PelkResult Improbe(int32_t tag, int &flag, LinkMessage *&msg);
    PelkResult Imrecv(LinkMessage *msg, void *buf, uint64_t capacity, LinkRequest &req);
    PelkResult Discard(LinkMessage *msg);
    PelkResult Test(LinkRequest &req, int &flag);
    // The calling thread polls the link with Test for a while (true) and then stops
    // (false); calls pair up.  Meanwhile the thread reads what arrives itself and the
    // stream does not wake the pool; what is left when the last poller stops, that thread
    // reads before it returns (streams a caller may read; ignored otherwise).
    void SetCallerPolling(bool on);
    PelkResult Wait(LinkRequest &req);
    // Withdraws a pending request as a wait that gives up does; a request that is not
    // pending: 0.
    PelkResult CancelRequest(LinkRequest &req) {
        if (req.state_.load(std::memory_order_acquire) != LinkRequest::PENDING) {
            return PELK_OK;
        }
        return Cancel(req, PELK_E_RETRY);
    }
    PelkResult WriteRemote(const void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                           LinkRequest &req);
    PelkResult ReadRemote(void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                          LinkRequest &req);

private:
    enum OpKind : int { OP_POSTED = 1, OP_ATTACHED = 2, OP_SEND = 3, OP_ONE_SIDED = 4 };
    struct OpBase {
        explicit OpBase(OpKind k) : kind(k) {}
        OpKind kind;
    };
    struct RxMsg;
    struct PostedRecv : OpBase {
        PostedRecv() : OpBase(OP_POSTED) {}
        int32_t tag = 0;
        char *buf = nullptr;
        uint64_t cap = 0;
        LinkRequest *req = nullptr;
        RxMsg *msg = nullptr;  // set once a message matched
    };
    struct Staging {
        std::unique_ptr<char[]> mem;
        uint64_t cap = 0;
    };
    struct RxMsg : OpBase {
        RxMsg() : OpBase(OP_ATTACHED) {}
        LinkMessage *pub = nullptr;
        uint64_t id = 0;
        int32_t tag = 0;
        uint64_t size = 0;
        bool striped = false;
        uint32_t stripes = 0;  // slices the sender announced (striped messages)
        // guarded by mu_; offset and length of every slice taken on (striped messages)
        std::vector<std::pair<uint64_t, uint64_t>> slices;
        bool ready = false;  // guarded by mu_; dest is settled, slices may be read
        char *dest = nullptr;
        Staging staging;
        std::atomic<uint64_t> received{0};
        bool complete = false;             // guarded by mu_
        std::atomic<bool> arrived{false};  // complete, readable without mu_
        PostedRecv *posted = nullptr;      // guarded by mu_
        bool discard = false;              // guarded by mu_
        LinkRequest *recvReq = nullptr;
        char *recvBuf = nullptr;
        PelkResult error = PELK_OK;   // guarded by mu_
        std::atomic<int> copying{0};  // readers writing a chunk of the payload now
        std::atomic<bool> redirect{false};
        // A receive took the message while it was still arriving into staging: the rest
        // goes straight into recvBuf (set before this), and only the bytes staged before
        // are copied out once it is complete.
        std::atomic<bool> landed{false};
        // guarded by mu_; the ranges readers wrote straight into recvBuf (landed)
        std::vector<std::pair<uint64_t, uint64_t>> direct;
        uint64_t refAddr = 0;  // sent by reference: the bytes are at refAddr of the peer
        bool inArena = false;  // ... inside the peer's device-memory arena
    };
    struct SendOp : OpBase {
        SendOp() : OpBase(OP_SEND) {}
    };
    struct OneSided : OpBase {
        OneSided() : OpBase(OP_ONE_SIDED) {}
        uint64_t token = 0;
        bool isRead = false;
        char *local = nullptr;
        uint64_t size = 0;
        uint64_t slice = 0;  // bytes of every part but the last
        uint32_t parts = 0;
        uint32_t answered = 0;  // guarded by mu_; one bit per part the peer answered
        LinkRequest *req = nullptr;
        uint32_t acksLeft = 0;  // guarded by mu_; answers still due from the peer
        uint32_t jobsLeft = 0;  // guarded by mu_; frames still being written from local
    };
    struct TxJob {
        FrameHeader fh{};
        FrameHeader fh2{};  // a second frame written in the same call (DATA after MSG)
        bool hasFh2 = false;
        uint8_t hdr[LINK_HEADER_MAX] = {0};
        uint32_t hdrLen = 0;
        const char *payload = nullptr;
        uint64_t len = 0;
        LinkRequest *req = nullptr;  // one part of a send
        uint64_t oneSided = 0;       // token of the remote write this frame carries
        uint64_t epoch = 0;
        Clock::time_point deadline;
        // The frame is written on the posting thread: its wait for room is bounded from
        // the moment it starts (`deadline` unused).
        bool lazyDeadline = false;
        MrRegistry::Pin pin;
    };
    // A send by reference the peer has not answered: what a resend over the ring needs.
    struct RefSend {
        LinkRequest *req = nullptr;
        const char *buf = nullptr;
        uint64_t size = 0;
        int32_t tag = 0;
        bool arena = false;  // through the peer's mapping of the arena
    };
    struct Stream {
        std::unique_ptr<ByteStream> bs;
        std::mutex wmu;  // serialises writes to bs
        std::mutex qmu;
        std::condition_variable qcv;
        std::deque<TxJob> queue;  // guarded by qmu
        bool stop = false;        // guarded by qmu
        bool writerLive = false;  // guarded by qmu; `writer` runs and serves the queue
        std::thread reader;       // streams the pool does not read
        std::shared_ptr<ReadPump::Entry> pumped;  // set by Start: the pool reads the stream
        bool served = false;  // set by Start: the stream's connection reads it (ServeOnArrival)
        std::atomic<bool> readerEnded{false};  // the stream's reading ended
        // guarded by qmu; replaced by the Enqueue that restarts a writer which ended idle
        // (that Enqueue joins the old one), joined by Stop
        std::thread writer;
        // reader-thread-only receive buffer
        std::unique_ptr<char[]> rx;
        size_t rxBegin = 0;
        size_t rxEnd = 0;
        bool eof = false;  // the last read found the end of the stream
        // Streams whose frames a waiting caller may read itself (CallerReads): the
        // reader thread and such callers take turns under `role`, and whoever holds it
        // reads until the stream and `rx` are empty, so `rx` holds nothing between turns.
        bool callerReads = false;
        std::mutex role;
        bool dead = false;  // guarded by role; a turn ended the stream's reading
    };

    // threads
    void ReaderLoop(size_t idx);
    // The pool's turn on a stream: reads every whole frame that waits; false once the
    // stream ended.
    bool ServeStream(size_t idx);
    // The connection's turn on a channel stream: reads the frames its connection holds
    // for it now (no spin: the connection's reader looks for more itself).
    bool ServeChannel(size_t idx);
    // The stream's reading ended (once per stream): a failure ends the link, and the
    // last stream fails whatever is pending.
    void ReaderEnded(Stream &s);
    // Reads and handles one frame; false when the stream ended or failed.
    bool ReadFrame(Stream &s, size_t idx);
    // Lets the calling thread read the frames waiting on a caller-read stream until
    // `req` completes, when no other thread is reading them (non-blocking otherwise).
    void CallerDrain(LinkRequest &req);
    void WriterLoop(size_t idx);
    bool ReadExact(Stream &s, void *dst, size_t len);
    // At most one write a millisecond: every stream's reader marks its reads, and a line
    // written on every read would move between their cores.
    void MarkArrival() {
        const int64_t now = Clock::now().time_since_epoch().count();
        if (now - lastArrival_.ticks.load(std::memory_order_relaxed) >= ARRIVAL_GRAIN) {
            lastArrival_.ticks.store(now, std::memory_order_relaxed);
        }
    }
    bool SkipBytes(Stream &s, uint64_t len);
    bool ReadPayload(Stream &s, RxMsg *m, uint64_t offset, uint64_t len);
    bool OnMsg(Stream &s, const FrameHeader &fh);
    // A small inline message whose bytes wait whole in `rx` and that a posted receive
    // takes: copied straight into that receive, with no record made for it.  False when
    // the message needs the general path (nothing was read then).
    bool TakeSmall(Stream &s, const FrameHeader &fh);
    bool OnData(Stream &s, const FrameHeader &fh);
    bool OnWrite(Stream &s, size_t idx, const FrameHeader &fh);
    bool OnReadReq(size_t idx, const FrameHeader &fh);
    bool OnWriteAck(const FrameHeader &fh);
    bool ClaimAnswer(OneSided *o, bool isRead, const FrameHeader &fh);
    // Ends the link because the peer sent something no sound peer sends; answers false
    // so that the reader stops.
    bool Garbled(const char *what);
    void OneSidedPart(uint64_t token, bool isAck, PelkResult err);
    bool OnRefDone(const FrameHeader &fh);
    // Copies a message sent by reference into dest (its size bytes, unless the receive
    // was withdrawn meanwhile) and answers the sender.  0, or 19 when the peer's memory
    // could not be read.  `resend`: the kernel refused the read; the message now waits
    // for one DATA frame, and the sender was asked for it (answers 0).
    PelkResult CopyByRef(RxMsg *m, char *dest, bool &resend);
    // The local address of a message's bytes in the peer's arena, or null when the range
    // is not inside one live allocation of it (or the arena is not mapped yet).
    const char *ArenaSource(const RxMsg *m) const;
    void AnswerRef(uint64_t id, uint64_t status);
    bool OnReadResp(Stream &s, const FrameHeader &fh);

    // sending
    PelkResult PostSend(int32_t tag, const void *hdr, uint32_t hdrLen, const void *buf,
                        uint64_t size, LinkRequest &req, bool callerWrites);
    void Enqueue(size_t idx, TxJob &&job);
    // Fails the jobs that will never be written (the stream stopped).
    void FailJobs(std::deque<TxJob> &jobs);
    // Writes the job on the calling thread when no other writes; `onlyIfRoom`: only when
    // it fits now (for threads that must never wait on the peer, such as a reader).
    bool TryDirect(size_t idx, TxJob &job, bool onlyIfRoom = false);
    void WriteJob(Stream &s, TxJob &job);
    void FinishPart(LinkRequest *req, PelkResult ret);

    // completion
    void BeginReq(LinkRequest &req, void *op);
    void FinishReq(LinkRequest *req, const LinkStatus &st);
    void NotifyDone();
    void NotifyArrival();
    void CompleteMsg(RxMsg *m);
    bool TryFinishAttached(LinkRequest &req);
    void CopyOutAndFree(RxMsg *m, LinkRequest *req);
    // A receive takes a message that is still arriving into staging (mu_ held, recvBuf
    // set): the readers put the rest straight into the receive's buffer.
    static void LandInReceive(RxMsg *m);
    void FreeMsg(RxMsg *m);
    // Posted-receive records, reused (mu_ held by the caller).
    PostedRecv *NewPosted();
    void PutPosted(PostedRecv *p);
    PelkResult Cancel(LinkRequest &req, PelkResult why);
    void BreakLink(const char *why);
    // True while user data moves: a send, a message arriving, a remote operation.
    bool DataMoving();
    // A region a remote write of this link fills is being removed: end the link.
    void Revoke() override;
    void FailAllPending();
    Staging GetStaging(uint64_t size);
    void PutStaging(Staging &&s);
    PelkResult PostOneSided(bool isRead, char *local, uint64_t remoteAddr, uint32_t rkey,
                            uint64_t size, LinkRequest &req);
    PelkResult AcquireCredit(uint64_t epoch);
    void ReleaseCredit();
    Deadline OpDeadline() const { return Deadline::AfterMs(opTimeoutMs_.load()); }

    const EngineConfig cfg_;
    std::atomic<int64_t> opTimeoutMs_;
    // Steady-clock ticks of the last read that brought bytes of the peer, to a millisecond
    // (see LastArrival), on a cache line of its own: the readers write it while every
    // operation reads the members around it.
    static constexpr int64_t ARRIVAL_GRAIN =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
    struct alignas(64) ArrivalTicks {
        std::atomic<int64_t> ticks{0};
    };
    ArrivalTicks lastArrival_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> peerClosed_{false};
    std::atomic<uint64_t> abortEpoch_{1};
    std::atomic<uint64_t> nextId_{1};
    std::atomic<int> liveReaders_{0};
    std::atomic<int> waiters_{0};
    std::atomic<size_t> stripeCursor_{0};
    std::atomic<int> sendsInFlight_{0};  // user sends not yet complete
    // Messages a receive is attached to that are complete and wait for that receive's
    // next Test or Wait to copy them out; changed under mu_, read without it.
    std::atomic<int> attachedDone_{0};
    std::mutex arrivalMu_;                         // guards arrival_
    std::shared_ptr<LinkNotifier::Core> arrival_;  // guarded by arrivalMu_
    SendOp sendMarker_;                            // the op_ of every user send

    std::mutex mu_;
    std::condition_variable doneCv_;           // completions, and data waits for headers
    std::vector<PostedRecv *> posted_;         // guarded by mu_; in the order posted
    std::vector<PostedRecv *> postedFree_;     // guarded by mu_; records kept for reuse
    std::list<RxMsg *> unexpected_;            // guarded by mu_
    std::map<LinkMessage *, RxMsg *> probed_;  // guarded by mu_
    std::map<uint64_t, RxMsg *> inflight_;     // guarded by mu_; messages still arriving
    std::map<uint64_t, OneSided *> oneSided_;  // guarded by mu_
    std::map<uint64_t, RefSend> refSends_;     // guarded by mu_; sends by reference not answered
    int32_t refPeer_ = 0;                      // set by Start: the peer process we read, or 0
    bool parallel_ = false;  // set by Start: no two streams share a connection (striping pays)
    std::atomic<bool> readRefused_{false};      // the kernel refused a read of refPeer_
    std::atomic<bool> peerReadRefused_{false};  // the peer asked for a message again
    std::atomic<bool> arenaShared_{false};      // set by SetPeerArena
    std::atomic<orla_arena::PeerArena *> peerArena_{nullptr};
    std::vector<Staging> stagingFree_;  // guarded by mu_
    uint64_t stagingBytes_ = 0;         // guarded by mu_
    uint32_t qpDepth_ = 128;            // guarded by mu_
    uint32_t outstanding_ = 0;          // guarded by mu_
    bool failedAll_ = false;            // guarded by mu_
};

}  // namespace fabric
}  // namespace pelk

#endif
