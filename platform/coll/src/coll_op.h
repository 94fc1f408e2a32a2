// The machinery every operation of the engine shares: the resources of a tag (its links
// and the requests reused from one operation to the next), one running operation (its
// pauses, request checks and clean-up) and the frame around it.  Each algorithm lives in
// a file of its own and is a function of an operation: coll_bcast.cc, coll_gather.cc,
// coll_p2p.cc.
#ifndef PELK_PLATFORM_COLL_SRC_COLL_OP_H
#define PELK_PLATFORM_COLL_SRC_COLL_OP_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coll/coll_comm.h"
#include "coll/peer_hub.h"
#include "coll/wire.h"
#include "coll_grace.h"
#include "coll_stage.h"
#include "log/plat_log.h"
#include "waiter.h"

// Returns the code of a failing step.
#define PELK_COLL_RET(call)           \
    do {                              \
        const PelkResult r_ = (call); \
        if (r_ != PELK_OK) {          \
            return r_;                \
        }                             \
    } while (0)

namespace pelk {
namespace coll {

constexpr uint32_t CTS_MAGIC = 0x5354434bU;  // "KCTS"
constexpr uint64_t ANY_BYTES = ~0ULL;
constexpr uint32_t NO_RANK = 0xFFFFFFFFU;

// The word a receiver sends to tell the sender to go.
struct CtsWord {
    uint32_t magic = 0;
    uint32_t spare = 0;
    uint64_t seq = 0;
};

// The words of the direct copies between ranks of one server (coll_direct.cc).
constexpr uint32_t DIRECT_MAGIC = 0x5249444bU;  // "KDIR"
enum DirectKind : uint32_t {
    DIRECT_OFFER = 1,    // "my buffer is at pid/addr, bytes long: copy from it"
    DIRECT_DONE = 2,     // "I copied it" (status 0) or "send it instead" (status 1)
    DIRECT_RELEASE = 3,  // "every copy from my buffer ended while I still held it"
};
constexpr uint32_t DIRECT_COPIED = 0;
constexpr uint32_t DIRECT_SEND_IT = 1;
struct DirectWord {
    uint32_t magic = 0;
    uint32_t kind = 0;
    uint64_t seq = 0;
    uint64_t pid = 0;
    uint64_t addr = 0;
    uint64_t bytes = 0;
    uint32_t status = 0;
    uint32_t spare = 0;
};

// The words of the gathers whose senders write into the root's output
// (coll_gather_write.cc).
struct WriteWord {
    uint32_t magic = 0;
    uint32_t kind = 0;
    uint64_t seq = 0;
    uint64_t pid = 0;
    uint64_t addr = 0;
    uint64_t bytes = 0;
    uint32_t status = 0;
    uint32_t spare = 0;
    uint64_t claimAt = 0;  // the writer's claim word in the root's arena (0: none)
    uint64_t ticket = 0;   // what the root opened that word with
};

class GatherPool;
struct GatherArea;
struct GatherView;
struct WriteClaims;

struct TagRes {
    std::string tag;
    bool p2p = false;
    uint32_t p2pPeer = NO_RANK;
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};

    std::mutex opMutex;  // one operation (or one building step) of the tag at a time
    std::vector<std::shared_ptr<Binding>> links;   // guarded by opMutex; by rank
    std::vector<std::shared_ptr<PeerConn>> conns;  // guarded by opMutex; by rank
    bool poisoned = false;                         // guarded by opMutex
    uint64_t opSeq = 0;                            // guarded by opMutex
    // Reused from one operation to the next; guarded by opMutex.
    std::vector<WireReq> recv;
    std::vector<WireReq> send;
    std::vector<WireReq> ctsRecv;
    std::vector<WireReq> ctsSend;
    std::vector<CtsWord> ctsIn;
    std::vector<CtsWord> ctsOut;
    std::vector<DirectWord> dirIn;   // by rank
    std::vector<DirectWord> dirOut;  // by rank
    std::vector<WireReq *> waitList;
    // The wires the running operation polls (SetPolling), or that the last one left
    // polled for its grace period (coll_grace.h).
    std::vector<Wire *> polled;
    bool graceHeld = false;  // guarded by opMutex; the communicator's keeper holds the tag
    // Until when (GraceNowNs) the polled wires stay so; written with opMutex held.
    std::atomic<int64_t> graceUntilNs{0};
    std::vector<uint64_t> waitBytes;
    uint32_t chainRoot = NO_RANK;
    std::vector<uint32_t> chain;
    // Staged broadcasts (coll_stage.h); guarded by opMutex.
    std::shared_ptr<StagePool> stagePool;                // the communicator's
    std::shared_ptr<StageArea> stageOwn;                 // this rank's area as a writer
    std::vector<std::shared_ptr<StageView>> stageViews;  // by writer rank
    std::vector<StageWord> stageIn;                      // by rank
    std::vector<StageWord> stageOut;                     // by rank
    std::vector<WireReq> stageRecv;                      // by rank
    std::vector<WireReq> stageSend;                      // by rank
    // Gathers through areas (coll_gather_area.h); guarded by opMutex.
    std::shared_ptr<GatherPool> gatherPool;                // the communicator's
    std::shared_ptr<GatherArea> gatherOwn;                 // this rank's area as a root
    std::vector<std::shared_ptr<GatherView>> gatherViews;  // by root rank
    // Gathers by write; guarded by opMutex.
    std::vector<WriteWord> writeIn;            // by rank
    std::vector<WriteWord> writeOut;           // by rank
    std::shared_ptr<WriteClaims> writeClaims;  // this rank's claim words as a root
};

// One running operation of a tag; made with the tag's opMutex held.
class CollOp {
public:
    CollOp(const CommSpec &spec, const std::atomic<uint64_t> &breakEpoch, uint64_t epoch,
           TagRes &res, const char *what);
    ~CollOp();
    CollOp(const CollOp &) = delete;
    CollOp &operator=(const CollOp &) = delete;

    const CommSpec &Spec() const { return spec_; }
    TagRes &Res() { return res_; }
    const std::string &Tag() const { return res_.tag; }
    uint64_t Seq() const { return seq_; }
    // True when this operation waits for a clear-to-send before moving `bytes`.
    bool Rendezvous(uint64_t bytes) const;

    // Between two rounds of polls.  Looks at the control messages now and then, so that
    // a peer that gave up, or a connection that broke, ends the wait; runs the idle work
    // (SetIdle) first.
    PelkResult Pause(bool progress);
    // Work that every wait of this operation does between its polls while `idle` is set
    // (nullptr: none); it answers 0, or the code to give up with, and sets its argument
    // when it got something done.  The caller keeps `idle` alive until it clears it.
    void SetIdle(const std::function<PelkResult(bool &)> *idle) { idle_ = idle; }
    // The idle work once, for a wait that sleeps by other means between its polls.
    PelkResult Idle() {
        bool progress = false;
        return idle_ != nullptr ? (*idle_)(progress) : PELK_OK;
    }
    // For a wait that blocks by other means between its polls (a futex word in shared
    // memory): looks at the control messages and the break as Pause does, without
    // sleeping and without counting towards the time-out.  0, or the code to answer.
    PelkResult Check();
    // Tests one request; a completed one must have moved `expect` bytes (ANY_BYTES: any).
    PelkResult Test(WireReq &req, bool &done, uint64_t expect);
    // A clear-to-send word that arrived: it must belong to this operation.
    PelkResult CheckCts(const CtsWord &w);
    // Starts a new list of requests to wait for.
    void ClearWaits();
    void Wait(WireReq &req, uint64_t expect);
    // Waits for the listed requests (each must have moved the bytes it was listed with).
    PelkResult WaitListed();
    // After a failure: withdraws every request still posted (so that nothing touches
    // the caller's memory once the operation returned), marks the tag out of step and
    // tells the peers.  Answers the operation's code: 20 once the break reached it,
    // otherwise `ret`.
    PelkResult Fail(PelkResult ret);
    // The operation ended with a result every rank reached alike, with nothing posted:
    // the tag stays in step and the peers are not told.
    void SetAgreed() { agreed_ = true; }
    bool Agreed() const { return agreed_; }
    // The operation is one that not every rank runs (a refused call, or one that failed on
    // a peer's refusal): its number goes back to the tag's next operation, so that the
    // numbers the ranks' words carry stay those of the operations every rank ran.  Seq()
    // keeps answering it until the operation ends.
    void GiveBackNumber() { --res_.opSeq; }
    // The operation ended well: the wires it polls stay polled for the grace period
    // (the tag's keeper hands them back), instead of being handed back as it ends.
    void KeepPolled() { keepPolled_ = true; }

private:
    const CommSpec &spec_;
    TagRes &res_;
    // While the wait polls, this thread reads the messages of the wires it tests itself;
    // once it sleeps (and when the operation ends), their readers take over again.
    void PollWire(Wire *wire);
    void StopPolling();
    // The peers' control messages: 0, or the code of a peer that gave the operation up.
    PelkResult PumpPeers();

    const char *const what_;
    const uint64_t seq_;
    Waiter waiter_;
    bool agreed_ = false;
    bool keepPolled_ = false;
    const std::function<PelkResult(bool &)> *idle_ = nullptr;
};

inline PelkResult SendOn(Binding &link, const void *buf, uint64_t len, WireReq &req) {
    return link.wire->Isend(link.txChan.load(std::memory_order_acquire), buf, len, req);
}

inline PelkResult RecvOn(Binding &link, void *buf, uint64_t cap, WireReq &req) {
    return link.wire->Irecv(link.rxChan, buf, cap, req);
}

template <typename T>
void EnsureSize(std::vector<T> &v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
}

// The algorithms, each in its own file.  They run with the tag held and answer the
// first failing step's code; the frame cleans up after a failure.
PelkResult BcastFlat(CollOp &op, void *buf, uint64_t bytes, uint32_t root);
PelkResult BcastChain(CollOp &op, void *buf, uint64_t bytes, uint32_t root);
// Through staging areas: a chain of one rank per server, each of which writes its
// server's area while the others copy out of it (coll_stage.h).
PelkResult BcastStaged(CollOp &op, void *buf, uint64_t bytes, uint32_t root);
// Whether some server holds two ranks or more of the communicator.
bool SharesAServer(const CommSpec &spec);
PelkResult GatherRun(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root);
// Ranks of one server copy straight between their buffers (coll_direct.cc).
//   BcastDirect: every member but `src` copies the whole buffer out of src's one, then
//     src releases them all; `members` lists the ranks taking part, src included.
// A member whose copy the kernel refuses has the bytes sent over the link instead.
PelkResult BcastDirect(CollOp &op, void *buf, uint64_t bytes, uint32_t src,
                       const std::vector<uint32_t> &members);
// Whether rank `r` takes part in direct copies with the root of an operation of `bytes`.
bool DirectWithRoot(const CommSpec &spec, uint32_t r, uint32_t root, uint64_t bytes);
// The server of rank r (0 when the communicator's description gives it none).
uint32_t ServerOf(const CommSpec &spec, uint32_t r);
// A control word of the direct copies or the staging areas: `magic` and `kind`, this
// operation, this process; the other fields are the caller's.
template <typename Word>
Word MakeOpWord(const CollOp &op, uint32_t magic, uint32_t kind) {
    Word w;
    w.magic = magic;
    w.kind = kind;
    w.seq = op.Seq();
    w.pid = static_cast<uint64_t>(getpid());
    return w;
}
// 0 when a word (its magic, kind and operation) is one of `kind` of this operation; 4
// otherwise (the ranks are out of step), logged under `road`.
PelkResult CheckOpWordFields(const CollOp &op, const char *road, uint32_t magic, uint32_t kind,
                             uint32_t gotMagic, uint32_t gotKind, uint64_t gotSeq);
// A peer whose chunk or counter this rank waits for: 0 while its connection is up, 19
// once it broke (a killed process fails the wait at once instead of at the time-out),
// logged under `road`.
PelkResult CheckPeer(CollOp &op, uint32_t r, const char *road);
template <typename Word>
PelkResult CheckOpWord(const CollOp &op, const char *road, const Word &w, uint32_t magic,
                       uint32_t kind) {
    return CheckOpWordFields(op, road, magic, kind, w.magic, w.kind, w.seq);
}
inline DirectWord MakeDirectWord(const CollOp &op, DirectKind kind) {
    return MakeOpWord<DirectWord>(op, DIRECT_MAGIC, kind);
}
inline PelkResult CheckDirectWord(const CollOp &op, const DirectWord &w, DirectKind kind) {
    return CheckOpWord(op, "Direct", w, DIRECT_MAGIC, kind);
}
// Moves `bytes` between `local` and the range a word names in its process (into it when
// `write`, out of it otherwise), however many calls the kernel takes: 0, or the errno
// of the call that failed (never EINTR).
int CopyRemote(const DirectWord &at, void *local, uint64_t bytes, bool write);
// Copies `bytes` out of the buffer an offer names into `local`.  0; 19 when the owner
// is gone; 5 when the kernel refuses the read (the caller has the link carry them).
PelkResult CopyOut(const DirectWord &offer, void *local, uint64_t bytes);
PelkResult SendRun(CollOp &op, const void *buf, uint64_t bytes, uint32_t peer);
PelkResult RecvRun(CollOp &op, void *buf, uint64_t bytes, uint32_t peer);

template <typename Check, typename Run>
PelkResult CollComm::RunOp(const char *what, const std::string &tag, Check check, bool nothing,
                           Run run) {
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    std::shared_ptr<TagRes> res = Find(tag);
    if (res == nullptr || !res->ready.load(std::memory_order_acquire)) {
        PLAT_ERROR("[Coll][%s]tag[%s] has no links", what, tag.c_str());
        return PELK_E_MISSING;
    }
    PelkResult ret = check(*res);
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(res->opMutex);
    if (res->poisoned) {
        PLAT_ERROR("[Coll][%s]tag[%s] is out of step after a failed operation", what, tag.c_str());
        return PELK_E_NET;
    }
    if (nothing) {
        return PELK_OK;
    }
    CollOp op(spec_, breakEpoch_, epoch, *res, what);
    ret = run(op);
    if (ret == PELK_OK) {
        HoldPolled(res, op);
        return ret;
    }
    return op.Agreed() ? ret : op.Fail(ret);
}

}  // namespace coll
}  // namespace pelk

#endif
