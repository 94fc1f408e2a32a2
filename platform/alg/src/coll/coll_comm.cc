/*
 * Runs the collectives of one communicator over per-tag link sets. Each tag owns a TagRes with one
 * Binding per peer rank, made on connections taken from the shared PeerHub. CreateComm builds all
 * of them in one blocking loop, while StartP2P and QueryP2P advance a single peer's link one
 * non-blocking step per call. Broadcast, Gather, Send and Receive look the tag up, lock its
 * opMutex and run inside an Op. The Op numbers the operation, bounds its waits by the link
 * time-out and the break epoch, and on failure cancels what is posted, poisons the tag and tells
 * the peers.
 */
#include "coll/coll_comm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "coll/coll_log.h"
#include "coll/waiter.h"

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
namespace {

// Marks a clear-to-send word. Together with the sequence number it lets CheckCts reject a word
// that belongs to another operation.
constexpr uint32_t CTS_MAGIC = 0x5354434bU;  // "KCTS"
// Expected size passed to Op::Test when any completed length is accepted, as for sends and
// clear-to-send sends.
constexpr uint64_t ANY_BYTES = ~0ULL;
// Marks an absent rank: no predecessor or successor in the chain, no point-to-point peer, no
// cached chain root.
constexpr uint32_t NO_RANK = 0xFFFFFFFFU;
// Control messages (bindings, aborts) are looked at this often while an operation waits.
constexpr int64_t PUMP_EVERY_MS = 2;
// A pipeline chunk costs about as much as this many bytes on the link, whatever its size.
constexpr double CHUNK_OVERHEAD_BYTES = 128.0 * 1024.0;
// Every pipeline chunk size is rounded up to a multiple of this.
constexpr uint64_t CHUNK_ALIGN = 4096;

// Travels as sizeof(CtsWord) raw bytes. The receiving side of a transfer sends it once its data
// buffer is posted, carrying the operation's sequence number.
struct CtsWord {
    uint32_t magic = 0;
    uint32_t spare = 0;
    uint64_t seq = 0;
};

}  // namespace

// Per-tag state. ready is atomic so IsExist and BeginOp can read it without opMutex. failed marks
// a point-to-point tag that StartP2P must rebuild. links and conns have one slot per rank, and the
// own rank's slot stays null.
struct CollComm::TagRes {
    std::string tag;
    bool p2p = false;
    uint32_t p2pPeer = NO_RANK;
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};

    std::mutex opMutex;  // one operation (or one building step) of the tag at a time
    std::vector<std::shared_ptr<Binding>> links;   // guarded by opMutex; by rank
    std::vector<std::shared_ptr<PeerConn>> conns;  // guarded by opMutex; by rank
    bool poisoned = false;                         // guarded by opMutex
    // Incremented only when an Op is constructed, that is, after the early returns. Every rank
    // must run the same non-trivial operations on a tag in the same order, or CheckCts sees
    // different numbers.
    uint64_t opSeq = 0;                            // guarded by opMutex
    // Reused from one operation to the next; guarded by opMutex.
    std::vector<WireReq> recv;
    std::vector<WireReq> send;
    std::vector<WireReq> ctsRecv;
    std::vector<WireReq> ctsSend;
    std::vector<CtsWord> ctsIn;
    std::vector<CtsWord> ctsOut;
    std::vector<WireReq *> waitList;
    std::vector<uint64_t> waitBytes;
    // Chain order cached for chainRoot. It is recomputed only when a broadcast uses a different
    // root.
    uint32_t chainRoot = NO_RANK;
    std::vector<uint32_t> chain;
};

// One running operation: its pauses, its request checks and its clean-up.
class CollComm::Op {
public:
    // The Waiter gets the break epoch that the operation read before taking opMutex. A Break
    // issued while the operation still waited for the lock therefore ends it too. PELK_E_NET is
    // the result it passes the Waiter for a wait without progress.
    Op(CollComm &comm, TagRes &res, uint64_t epoch, const char *what)
        : comm_(comm),
          res_(res),
          what_(what),
          seq_(++res.opSeq),
          waiter_(comm.breakEpoch_, epoch, comm.spec_.linkTimeoutMs, PELK_E_NET) {}

    TagRes &Res() { return res_; }
    uint64_t Seq() const { return seq_; }

    // Between two rounds of polls.  Looks at the control messages now and then, so that
    // a peer that gave up, or a connection that broke, ends the wait.
    PelkResult Pause(bool progress) {
        // Pumping every connection on each pause would cost a pass over all links per poll round,
        // so it happens at most every PUMP_EVERY_MS.
        if (waiter_.Every(PUMP_EVERY_MS)) {
            for (auto &link : res_.links) {
                if (link == nullptr) {
                    continue;
                }
                // A connection that ended fails the requests posted on it by itself; one
                // to a peer this operation no longer needs (it finished and left) must
                // not fail the operation.
                (void)link->conn->Pump();
                if (link->peerAborted.load(std::memory_order_acquire)) {
                    COLL_ERROR("[Coll][%s]tag[%s] peer %s gave the operation up", what_,
                               res_.tag.c_str(), link->conn->Spec().key.c_str());
                    return PELK_E_NET;
                }
            }
        }
        const PelkResult ret = waiter_.Pause(progress);
        if (ret == PELK_E_NET) {
            COLL_ERROR("[Coll][%s]tag[%s] no progress for %lld ms", what_, res_.tag.c_str(),
                       static_cast<long long>(comm_.spec_.linkTimeoutMs));
        }
        return ret;
    }

    // Tests one request; a completed one must have moved `expect` bytes (ANY_BYTES: any).
    PelkResult Test(WireReq &req, bool &done, uint64_t expect) {
        // A slot that is not pending, or has no owner, was never posted in this operation or
        // already finished. It counts as done, so loops may test it again harmlessly.
        if (!req.pending || req.owner == nullptr) {
            done = true;
            return PELK_OK;
        }
        PelkResult ret = req.owner->Test(req, done);
        if (ret != PELK_OK || !done) {
            return ret;
        }
        if (req.error != PELK_OK) {
            COLL_ERROR("[Coll][%s]tag[%s] transfer failed, ret[%d]", what_, res_.tag.c_str(),
                       req.error);
            return req.error;
        }
        // A receive that completed with another length means the ranks passed different sizes, and
        // this is answered as a bad parameter rather than a network fault.
        if (expect != ANY_BYTES && req.bytes != expect) {
            COLL_ERROR(
                "[Coll][%s]tag[%s] received %llu bytes, expected %llu: the ranks "
                "disagree on the size",
                what_, res_.tag.c_str(), static_cast<unsigned long long>(req.bytes),
                static_cast<unsigned long long>(expect));
            return PELK_E_BAD_PARAM;
        }
        return PELK_OK;
    }

    // A clear-to-send word that arrived: it must belong to this operation.
    PelkResult CheckCts(const CtsWord &w) {
        // Example: a word with seq 7 arriving while this operation is number 8 means one rank ran
        // an operation the other skipped, so the tag is out of step.
        if (w.magic != CTS_MAGIC || w.seq != seq_) {
            COLL_ERROR(
                "[Coll][%s]tag[%s] clear-to-send of operation %llu arrived in "
                "operation %llu: the ranks are out of step",
                what_, res_.tag.c_str(), static_cast<unsigned long long>(w.seq),
                static_cast<unsigned long long>(seq_));
            return PELK_E_INNER;
        }
        return PELK_OK;
    }

    // Waits for the requests of res_.waitList (with res_.waitBytes).
    PelkResult WaitListed() {
        // waitBytes[i] is the expected size of waitList[i]. Finished entries are set to null so
        // they are tested once, and the loop pauses only while some remain, telling Pause whether
        // this round finished any.
        size_t left = res_.waitList.size();
        std::vector<WireReq *> &list = res_.waitList;
        while (left > 0) {
            bool progress = false;
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i] == nullptr) {
                    continue;
                }
                bool done = false;
                PELK_COLL_RET(Test(*list[i], done, res_.waitBytes[i]));
                if (done) {
                    list[i] = nullptr;
                    --left;
                    progress = true;
                }
            }
            if (left > 0) {
                PELK_COLL_RET(Pause(progress));
            }
        }
        return PELK_OK;
    }

    // Only queues the request; the caller posts first. Both lists grow together, so callers clear
    // both before starting a new phase.
    void Wait(WireReq &req, uint64_t expect) {
        res_.waitList.push_back(&req);
        res_.waitBytes.push_back(expect);
    }

    // After a failure: withdraws every request still posted (so that nothing touches
    // the caller's memory once the operation returned), marks the tag out of step and
    // tells the peers.
    void Fail(PelkResult ret) {
        // Cancels every pending request of the four vectors, so the caller's buffers are not
        // written after return. poisoned makes later operations on the tag answer PELK_E_NET until
        // it is rebuilt.
        for (auto *v : {&res_.recv, &res_.send, &res_.ctsRecv, &res_.ctsSend}) {
            for (auto &req : *v) {
                if (req.pending && req.owner != nullptr) {
                    req.owner->Cancel(req);
                }
            }
        }
        res_.poisoned = true;
        for (auto &link : res_.links) {
            if (link != nullptr) {
                link->conn->SendAbort(*link);
            }
        }
        // PELK_E_RETRY is what a Break produces, so it is logged as a warning and not as an error.
        if (ret == PELK_E_RETRY) {
            COLL_WARNING("[Coll][%s]tag[%s] broken off", what_, res_.tag.c_str());
        } else {
            COLL_ERROR("[Coll][%s]tag[%s] failed, ret[%d]", what_, res_.tag.c_str(), ret);
        }
    }

private:
    CollComm &comm_;
    TagRes &res_;
    const char *const what_;
    const uint64_t seq_;
    Waiter waiter_;
};

namespace {

inline PelkResult SendOn(Binding &link, const void *buf, uint64_t len, WireReq &req) {
    return link.wire->Isend(link.txChan.load(std::memory_order_acquire), buf, len, req);
}

inline PelkResult RecvOn(Binding &link, void *buf, uint64_t cap, WireReq &req) {
    return link.wire->Irecv(link.rxChan, buf, cap, req);
}

// Only grows, so the reused request vectors keep the largest size any operation of the tag needed.
template <typename T>
void EnsureSize(std::vector<T> &v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
}

}  // namespace

CollComm::CollComm(CommSpec spec, std::shared_ptr<PeerHub> hub)
    : spec_(std::move(spec)), hub_(std::move(hub)) {}

// Releases the links of every tag still held. Release waits for a running operation of each tag
// through its opMutex.
CollComm::~CollComm() {
    (void)ClearAll();
}

// Returns a shared pointer, so a running operation keeps its TagRes alive after Clear has removed
// it from the map.
std::shared_ptr<CollComm::TagRes> CollComm::Find(const std::string &tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tags_.find(tag);
    return it == tags_.end() ? nullptr : it->second;
}

bool CollComm::IsExist(const std::string &tag) {
    auto res = Find(tag);
    return res != nullptr && res->ready.load(std::memory_order_acquire);
}

size_t CollComm::TagCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_.size();
}

void CollComm::Break() {
    breakEpoch_.fetch_add(1, std::memory_order_acq_rel);
}

// Taking opMutex makes release wait for a running operation of the tag. The poisoned flag is
// passed to each connection's Release. Clearing ready makes holders of the pointer see no links.
void CollComm::Release(TagRes &res) {
    std::lock_guard<std::mutex> lock(res.opMutex);
    for (auto &link : res.links) {
        if (link != nullptr) {
            link->conn->Release(*link, res.poisoned);
        }
    }
    res.links.clear();
    res.conns.clear();
    res.ready.store(false);
}

PelkResult CollComm::Clear(const std::string &tag) {
    std::shared_ptr<TagRes> res;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tags_.find(tag);
        if (it == tags_.end()) {
            return PELK_OK;
        }
        // The entry is taken out under mutex_ and released after the lock is dropped, so lookups
        // of other tags are not blocked while Release waits for this tag's operation. An unknown
        // tag answers 0.
        res = std::move(it->second);
        tags_.erase(it);
    }
    Release(*res);
    return PELK_OK;
}

PelkResult CollComm::ClearAll() {
    std::map<std::string, std::shared_ptr<TagRes>> tags;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the map in one step under the lock. Each tag is then released outside
        // it.
        tags.swap(tags_);
    }
    for (auto &t : tags) {
        Release(*t.second);
    }
    return PELK_OK;
}

// Puts the root first, then the other ranks of the root's server, then the remaining servers in
// index order. A rank past serverOf counts as server 0. Example: 6 ranks, serverOf {0,0,0,1,1,1},
// root 4 gives 4, 5, 3, 0, 1, 2.
std::vector<uint32_t> CollComm::ChainOrder(uint32_t root) const {
    const uint32_t n = spec_.size;
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t r = 0; r < n; ++r) {
        if (r != root) {
            order.push_back(r);
        }
    }
    auto server = [this](uint32_t r) { return r < spec_.serverOf.size() ? spec_.serverOf[r] : 0U; };
    const uint32_t rootServer = server(root);
    // The root's server first, then the others; inside a server in rank order after the
    // root, so that every server is entered once.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const bool aHome = server(a) == rootServer;
        const bool bHome = server(b) == rootServer;
        if (aHome != bHome) {
            return aHome;
        }
        if (server(a) != server(b)) {
            return server(a) < server(b);
        }
        // Rank order rotated to start after the root. With 6 ranks and root 4 the keys are 5→1,
        // 3→5, 0→2, so 5 precedes 3.
        return (a + n - root) % n < (b + n - root) % n;
    });
    order.insert(order.begin(), root);
    return order;
}

// Size of one chain chunk. Sizes up to minChunk travel as one chunk, and zero answers 1 so the
// chunk-count division stays defined. Example with 10 ranks, 16 MiB, minChunk 64 KiB, maxChunk 4
// MiB, maxChunks 1024: sqrt(8 × 128) = 32 chunks, giving 512 KiB, which every clamp and the
// alignment keep, so k is 32. With 2 ranks inner is 0, one chunk is wanted and maxChunk caps it.
uint64_t CollComm::ChunkBytes(uint64_t bytes) const {
    const CollTuning &t = spec_.tuning;
    if (bytes <= t.minChunk) {
        return bytes == 0 ? 1 : bytes;
    }
    // Chain time ~ (hops - 1 + chunks) x (overhead + chunk / rate): minimal for
    // chunks ~ sqrt((hops - 1) x bytes / overhead).
    const double inner = spec_.size > 2 ? static_cast<double>(spec_.size - 2) : 0.0;
    double chunks = std::sqrt(inner * static_cast<double>(bytes) / CHUNK_OVERHEAD_BYTES);
    if (chunks < 1.0) {
        chunks = 1.0;
    }
    uint64_t c = static_cast<uint64_t>(std::ceil(static_cast<double>(bytes) / chunks));
    c = std::max(c, t.minChunk);
    c = std::min(c, t.maxChunk);
    // Applied after the maxChunk clamp, so the chunk count ceil(bytes / c) never exceeds maxChunks
    // even when this makes a chunk larger than maxChunk. Alignment only enlarges c.
    c = std::max(c, (bytes + t.maxChunks - 1) / t.maxChunks);
    c = (c + CHUNK_ALIGN - 1) / CHUNK_ALIGN * CHUNK_ALIGN;
    return c;
}

// Blocks until every peer's link of the tag is bound, a peer connection fails, or the Waiter ends
// the wait with PELK_E_LINK_SETUP or a break result. Only a tag whose links all bound is stored.
PelkResult CollComm::CreateComm(const std::string &tag) {
    const uint32_t n = spec_.size;
    const uint32_t me = spec_.rank;
    if (me >= n || spec_.peers.size() < n) {
        COLL_ERROR("[Coll][CreateComm]rank[%u] size[%u] peers[%zu] do not fit", me, n,
                   spec_.peers.size());
        return PELK_E_BAD_PARAM;
    }
    // A tag that is already ready is kept as it is.
    if (IsExist(tag)) {
        return PELK_OK;
    }
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    // The new TagRes is built outside tags_ while holding its own opMutex. Other threads keep
    // seeing the previous entry, or none, until it is complete.
    auto res = std::make_shared<TagRes>();
    res->tag = tag;
    std::unique_lock<std::mutex> opLock(res->opMutex);
    res->links.resize(n);
    res->conns.resize(n);
    for (uint32_t r = 0; r < n; ++r) {
        if (r != me) {
            // Each peer's connection comes from the hub, which shares it across tags and
            // communicators. The tag then binds its own channels on it.
            res->conns[r] = hub_->Get(spec_.peers[r], spec_.linkTimeoutMs);
        }
    }
    Waiter waiter(breakEpoch_, epoch, spec_.linkTimeoutMs, PELK_E_LINK_SETUP);
    PelkResult ret = PELK_OK;
    while (ret == PELK_OK) {
        bool all = true;
        bool progress = false;
        for (uint32_t r = 0; r < n && ret == PELK_OK; ++r) {
            if (r == me) {
                continue;
            }
            auto &conn = res->conns[r];
            if (res->links[r] == nullptr) {
                PelkResult why = PELK_OK;
                // A connection still being built is retried in the next round and does not count
                // as progress.
                const PeerConn::State st = conn->GetState(&why);
                if (st == PeerConn::BUILDING) {
                    all = false;
                    continue;
                }
                // A failed connection that still has its wire may hold the peer's BIND, so only
                // one without a wire ends the setup. Its reason is used as the result, or
                // PELK_E_LINK_SETUP when it gave none.
                if (st == PeerConn::FAILED && !conn->HasWire()) {
                    COLL_ERROR(
                        "[Coll][CreateComm]tag[%s] no connection to rank[%u] (%s), "
                        "ret[%d]",
                        tag.c_str(), r, conn->Spec().key.c_str(), why);
                    ret = why == PELK_OK ? PELK_E_LINK_SETUP : why;
                    break;
                }
                // A connection the peer ended may still hold the peer's BIND of this tag
                // (the peer finished the operation and left): the pump below decides.
                ret = conn->Bind(tag, res->links[r]);
                progress = true;
                if (ret != PELK_OK) {
                    break;
                }
            }
            if (!res->links[r]->Bound()) {
                ret = conn->Pump();
                // The binding decides: a link bound by this pump succeeds even if the same pump
                // reported the connection ended.
                if (res->links[r]->Bound()) {
                    ret = PELK_OK;  // bound before the connection ended
                    progress = true;
                } else if (ret == PELK_OK) {
                    all = false;
                } else {
                    COLL_ERROR(
                        "[Coll][CreateComm]tag[%s] connection to rank[%u] (%s) ended, "
                        "ret[%d]",
                        tag.c_str(), r, conn->Spec().key.c_str(), ret);
                }
            }
        }
        if (ret != PELK_OK || all) {
            break;
        }
        // Pauses between rounds. The Waiter ends the loop on time-out or break, and progress tells
        // it whether this round bound or built anything.
        ret = waiter.Pause(progress);
        if (ret == PELK_E_LINK_SETUP) {
            COLL_ERROR("[Coll][CreateComm]tag[%s] the peers did not link within %lld ms",
                       tag.c_str(), static_cast<long long>(spec_.linkTimeoutMs));
        }
    }
    // On failure the links already made are released, and nothing is stored in tags_.
    if (ret != PELK_OK) {
        for (auto &link : res->links) {
            if (link != nullptr) {
                link->conn->Release(*link);
            }
        }
        res->links.clear();
        return ret;
    }
    // Published only after all links are bound. An entry another thread installed under the same
    // tag meanwhile is replaced and then released outside mutex_.
    res->ready.store(true, std::memory_order_release);
    opLock.unlock();
    std::shared_ptr<TagRes> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &slot = tags_[tag];
        replaced = std::move(slot);
        slot = res;
    }
    if (replaced != nullptr) {
        Release(*replaced);
    }
    COLL_DEBUG("[Coll][CreateComm]tag[%s] linked with %u ranks", tag.c_str(), n - 1);
    return PELK_OK;
}

// One non-blocking step of a point-to-point link. The status is written only on success. Each
// failure sets failed, so the next StartP2P for the tag starts over.
PelkResult CollComm::AdvanceP2P(TagRes &res, uint32_t &status) {
    std::lock_guard<std::mutex> lock(res.opMutex);
    if (res.ready.load(std::memory_order_acquire)) {
        status = P2P_READY;
        return PELK_OK;
    }
    const uint32_t peer = res.p2pPeer;
    auto &conn = res.conns[peer];
    // The connection is fetched lazily on the first step, so a fresh TagRes holds nothing until it
    // is advanced.
    if (conn == nullptr) {
        conn = hub_->Get(spec_.peers[peer], spec_.linkTimeoutMs);
    }
    if (res.links[peer] == nullptr) {
        PelkResult why = PELK_OK;
        const PeerConn::State st = conn->GetState(&why);
        if (st == PeerConn::BUILDING) {
            status = P2P_BUILDING;
            return PELK_OK;
        }
        if (st == PeerConn::FAILED) {
            res.failed.store(true);
            COLL_ERROR("[Coll][P2P]tag[%s] no connection to rank[%u] (%s), ret[%d]",
                       res.tag.c_str(), peer, conn->Spec().key.c_str(), why);
            return why == PELK_OK ? PELK_E_LINK_SETUP : why;
        }
        const PelkResult ret = conn->Bind(res.tag, res.links[peer]);
        if (ret != PELK_OK) {
            res.failed.store(true);
            return ret;
        }
    }
    const PelkResult ret = conn->Pump();
    if (ret != PELK_OK) {
        res.failed.store(true);
        COLL_ERROR("[Coll][P2P]tag[%s] connection to rank[%u] failed, ret[%d]", res.tag.c_str(),
                   peer, ret);
        return ret;
    }
    if (res.links[peer]->Bound()) {
        res.ready.store(true, std::memory_order_release);
        status = P2P_READY;
    } else {
        status = P2P_BUILDING;
    }
    return PELK_OK;
}

PelkResult CollComm::StartP2P(const std::string &tag, uint32_t peer, uint32_t &status) {
    // The peer must be another rank of the communicator, and the peer list must cover every rank
    // before any slot is indexed.
    if (peer >= spec_.size || peer == spec_.rank || spec_.peers.size() < spec_.size) {
        COLL_ERROR("[Coll][P2P]tag[%s] peer rank[%u] is not another rank of the %u", tag.c_str(),
                   peer, spec_.size);
        return PELK_E_BAD_PARAM;
    }
    std::shared_ptr<TagRes> res;
    std::shared_ptr<TagRes> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &slot = tags_[tag];
        // An existing entry is reused only if it is a live point-to-point link to the same peer. A
        // failed link, a collective entry, or a link to another peer is replaced and released.
        if (slot != nullptr && (slot->failed.load() || !slot->p2p || slot->p2pPeer != peer)) {
            stale = std::move(slot);
        }
        if (slot == nullptr) {
            // Unlike CreateComm, the entry goes into tags_ at once so QueryP2P can find it. Its
            // ready flag stays false until bound, so BeginOp refuses Send and Receive before then.
            slot = std::make_shared<TagRes>();
            slot->tag = tag;
            slot->p2p = true;
            slot->p2pPeer = peer;
            slot->links.resize(spec_.size);
            slot->conns.resize(spec_.size);
        }
        res = slot;
    }
    if (stale != nullptr) {
        Release(*stale);
    }
    return AdvanceP2P(*res, status);
}

PelkResult CollComm::QueryP2P(const std::string &tag, uint32_t &status) {
    auto res = Find(tag);
    if (res == nullptr || !res->p2p) {
        return PELK_E_MISSING;
    }
    return AdvanceP2P(*res, status);
}

// A tag that is absent, or whose links are not all bound, answers PELK_E_MISSING.
PelkResult CollComm::BeginOp(const std::string &tag, const char *what,
                             std::shared_ptr<TagRes> &res) {
    res = Find(tag);
    if (res == nullptr || !res->ready.load(std::memory_order_acquire)) {
        COLL_ERROR("[Coll][%s]tag[%s] has no links", what, tag.c_str());
        return PELK_E_MISSING;
    }
    return PELK_OK;
}

PelkResult CollComm::Broadcast(const std::string &tag, void *buf, uint64_t bytes, uint32_t root) {
    // The epoch is read before the lookup and the lock, so a Break from then on ends this
    // broadcast.
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    std::shared_ptr<TagRes> res;
    PelkResult ret = BeginOp(tag, "Broadcast", res);
    if (ret != PELK_OK) {
        return ret;
    }
    if (root >= spec_.size || (buf == nullptr && bytes != 0)) {
        COLL_ERROR("[Coll][Broadcast]tag[%s] root[%u] of %u ranks, buf[%p]", tag.c_str(), root,
                   spec_.size, buf);
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(res->opMutex);
    if (res->poisoned) {
        COLL_ERROR("[Coll][Broadcast]tag[%s] is out of step after a failed operation", tag.c_str());
        return PELK_E_NET;
    }
    // Returns without constructing an Op, so the sequence number does not advance. Every rank must
    // pass the same size for the numbers to stay equal.
    if (bytes == 0 || spec_.size == 1) {
        return PELK_OK;
    }
    Op op(*this, *res, epoch, "Broadcast");
    // Buffers up to flatMax go from the root to all ranks at once; larger ones follow the chain.
    ret = bytes <= spec_.tuning.flatMax ? BcastFlat(op, buf, bytes, root)
                                        : BcastChain(op, buf, bytes, root);
    if (ret != PELK_OK) {
        op.Fail(ret);
    }
    return ret;
}

// Whether this transfer waits for a clear-to-send. Example with eagerMax 64 KiB and eagerWindow 4:
// 1 KiB as operation 8 waits, as operation 9 it does not, and 1 MiB always waits. A window of 0
// acts as 1, so every operation waits.
bool CollComm::Rendezvous(uint64_t bytes, uint64_t seq) const {
    const uint32_t window = spec_.tuning.eagerWindow == 0 ? 1 : spec_.tuning.eagerWindow;
    return bytes > spec_.tuning.eagerMax || seq % window == 0;
}

// Each non-root posts one receive from the root. The root sends its whole buffer over each link,
// and every completed receive must hold exactly bytes.
PelkResult CollComm::BcastFlat(Op &op, void *buf, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const uint32_t n = spec_.size;
    const bool rendezvous = Rendezvous(bytes, op.Seq());
    EnsureSize(res.send, n);
    EnsureSize(res.recv, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    res.waitList.clear();
    res.waitBytes.clear();
    if (spec_.rank != root) {
        Binding &link = *res.links[root];
        // The receive is posted before the clear-to-send leaves, so the root's data always finds a
        // posted buffer.
        PELK_COLL_RET(RecvOn(link, buf, bytes, res.recv[root]));
        op.Wait(res.recv[root], bytes);
        if (rendezvous) {
            res.ctsOut[root] = CtsWord{CTS_MAGIC, 0, op.Seq()};
            PELK_COLL_RET(SendOn(link, &res.ctsOut[root], sizeof(CtsWord), res.ctsSend[root]));
            op.Wait(res.ctsSend[root], ANY_BYTES);
        }
        return op.WaitListed();
    }
    // The root first collects every peer's clear-to-send and checks its number, then clears the
    // lists and sends to all.
    if (rendezvous) {
        for (uint32_t r = 0; r < n; ++r) {
            if (r != root) {
                PELK_COLL_RET(
                    RecvOn(*res.links[r], &res.ctsIn[r], sizeof(CtsWord), res.ctsRecv[r]));
                op.Wait(res.ctsRecv[r], sizeof(CtsWord));
            }
        }
        PELK_COLL_RET(op.WaitListed());
        for (uint32_t r = 0; r < n; ++r) {
            if (r != root) {
                PELK_COLL_RET(op.CheckCts(res.ctsIn[r]));
            }
        }
        res.waitList.clear();
        res.waitBytes.clear();
    }
    for (uint32_t r = 0; r < n; ++r) {
        if (r != root) {
            PELK_COLL_RET(SendOn(*res.links[r], buf, bytes, res.send[r]));
            op.Wait(res.send[r], ANY_BYTES);
        }
    }
    return op.WaitListed();
}

// Pipelines the buffer along ChainOrder. Each rank receives chunks from its predecessor and
// forwards each completed chunk to its successor while later ones are still arriving. Chunks are
// completed and forwarded strictly in index order.
PelkResult CollComm::BcastChain(Op &op, void *buf, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const uint32_t n = spec_.size;
    if (res.chainRoot != root) {
        res.chain = ChainOrder(root);
        res.chainRoot = root;
    }
    // The root has position 0 and no predecessor; the last rank has no successor.
    const auto pos = static_cast<uint32_t>(
        std::find(res.chain.begin(), res.chain.end(), spec_.rank) - res.chain.begin());
    const uint32_t prev = pos > 0 ? res.chain[pos - 1] : NO_RANK;
    const uint32_t next = pos + 1 < n ? res.chain[pos + 1] : NO_RANK;
    const uint64_t chunk = ChunkBytes(bytes);
    // Number of chunks, with a shorter last one. Example: 10 MiB in 4 MiB chunks gives k = 3, and
    // lenOf(2) is 2 MiB.
    const uint64_t k = (bytes + chunk - 1) / chunk;
    auto lenOf = [&](uint64_t i) { return std::min(chunk, bytes - i * chunk); };
    char *const base = static_cast<char *>(buf);

    EnsureSize(res.recv, k);
    EnsureSize(res.send, k);
    EnsureSize(res.ctsRecv, 1);
    EnsureSize(res.ctsSend, 1);
    EnsureSize(res.ctsIn, 1);
    EnsureSize(res.ctsOut, 1);

    // The root starts with all k chunks received. Every other rank posts all k receives at once
    // and tells its predecessor with a clear-to-send, which here is sent on every operation, not
    // only for rendezvous sizes.
    uint64_t received = k;
    bool ctsOutDone = true;
    if (prev != NO_RANK) {
        Binding &in = *res.links[prev];
        for (uint64_t i = 0; i < k; ++i) {
            PELK_COLL_RET(RecvOn(in, base + i * chunk, lenOf(i), res.recv[i]));
        }
        received = 0;
        res.ctsOut[0] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(in, &res.ctsOut[0], sizeof(CtsWord), res.ctsSend[0]));
        ctsOutDone = false;
    }
    bool nextReady = true;
    // Nothing is forwarded until the successor's clear-to-send arrived and matched, so its
    // receives are posted first.
    if (next != NO_RANK) {
        PELK_COLL_RET(RecvOn(*res.links[next], &res.ctsIn[0], sizeof(CtsWord), res.ctsRecv[0]));
        nextReady = false;
    }
    uint64_t sent = 0;
    uint64_t sendDone = 0;
    const uint64_t toSend = next == NO_RANK ? 0 : k;
    // Ends when all chunks are in, every forward has completed (none for the last rank), and the
    // own clear-to-send has gone out.
    while (received < k || sendDone < toSend || !ctsOutDone) {
        bool progress = false;
        bool done = false;
        if (!nextReady) {
            PELK_COLL_RET(op.Test(res.ctsRecv[0], done, sizeof(CtsWord)));
            if (done) {
                PELK_COLL_RET(op.CheckCts(res.ctsIn[0]));
                nextReady = true;
                progress = true;
            }
        }
        // Stops at the first chunk still in flight, which keeps received a count of a complete
        // prefix.
        while (received < k) {
            PELK_COLL_RET(op.Test(res.recv[received], done, lenOf(received)));
            if (!done) {
                break;
            }
            ++received;
            progress = true;
        }
        if (nextReady && next != NO_RANK) {
            Binding &out = *res.links[next];
            // Forwards each chunk once, since sent only rises, and at most up to the received
            // prefix.
            for (; sent < received; ++sent) {
                PELK_COLL_RET(SendOn(out, base + sent * chunk, lenOf(sent), res.send[sent]));
                progress = true;
            }
        }
        while (sendDone < sent) {
            PELK_COLL_RET(op.Test(res.send[sendDone], done, ANY_BYTES));
            if (!done) {
                break;
            }
            ++sendDone;
            progress = true;
        }
        if (!ctsOutDone) {
            PELK_COLL_RET(op.Test(res.ctsSend[0], done, ANY_BYTES));
            ctsOutDone = done;
            progress = progress || done;
        }
        // Pauses only if work remains, and passes whether this round moved anything.
        if (received < k || sendDone < toSend || !ctsOutDone) {
            PELK_COLL_RET(op.Pause(progress));
        }
    }
    return PELK_OK;
}

PelkResult CollComm::Gather(const std::string &tag, const void *in, void *out, uint64_t bytes,
                            uint32_t root) {
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    std::shared_ptr<TagRes> res;
    PelkResult ret = BeginOp(tag, "Gather", res);
    if (ret != PELK_OK) {
        return ret;
    }
    // A zero-byte gather needs no buffers. Otherwise every rank needs an input, and the root also
    // needs an output.
    if (root >= spec_.size || (bytes != 0 && in == nullptr) ||
        (bytes != 0 && spec_.rank == root && out == nullptr)) {
        COLL_ERROR("[Coll][Gather]tag[%s] root[%u] of %u ranks, in[%p], out[%p]", tag.c_str(), root,
                   spec_.size, in, out);
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(res->opMutex);
    if (res->poisoned) {
        COLL_ERROR("[Coll][Gather]tag[%s] is out of step after a failed operation", tag.c_str());
        return PELK_E_NET;
    }
    // A single rank is not short-circuited: GatherRun then just copies the root's block.
    if (bytes == 0) {
        return PELK_OK;
    }
    Op op(*this, *res, epoch, "Gather");
    ret = GatherRun(op, in, out, bytes, root);
    if (ret != PELK_OK) {
        op.Fail(ret);
    }
    return ret;
}

// The root posts one receive per peer straight into its slot of out. Example: 256 bytes per rank
// and 4 ranks put rank 3's block at out + 768, and the root's own at out + 512. Each non-root
// sends its block once to the root.
PelkResult CollComm::GatherRun(Op &op, const void *in, void *out, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const uint32_t n = spec_.size;
    const bool rendezvous = Rendezvous(bytes, op.Seq());
    EnsureSize(res.recv, n);
    EnsureSize(res.send, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    res.waitList.clear();
    res.waitBytes.clear();
    if (spec_.rank == root) {
        char *const base = static_cast<char *>(out);
        for (uint32_t r = 0; r < n; ++r) {
            if (r == root) {
                continue;
            }
            PELK_COLL_RET(RecvOn(*res.links[r], base + r * bytes, bytes, res.recv[r]));
            op.Wait(res.recv[r], bytes);
            if (rendezvous) {
                res.ctsOut[r] = CtsWord{CTS_MAGIC, 0, op.Seq()};
                PELK_COLL_RET(
                    SendOn(*res.links[r], &res.ctsOut[r], sizeof(CtsWord), res.ctsSend[r]));
                op.Wait(res.ctsSend[r], ANY_BYTES);
            }
        }
        // memmove because in may overlap out. A block already in its slot is not copied.
        char *const own = base + static_cast<uint64_t>(root) * bytes;
        if (own != in) {
            std::memmove(own, in, bytes);
        }
        return op.WaitListed();
    }
    Binding &link = *res.links[root];
    // For a rendezvous size, the block is sent only after the root's clear-to-send arrived and
    // matched this operation.
    if (rendezvous) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[root], sizeof(CtsWord), res.ctsRecv[root]));
        op.Wait(res.ctsRecv[root], sizeof(CtsWord));
        PELK_COLL_RET(op.WaitListed());
        PELK_COLL_RET(op.CheckCts(res.ctsIn[root]));
        res.waitList.clear();
        res.waitBytes.clear();
    }
    PELK_COLL_RET(SendOn(link, in, bytes, res.send[root]));
    op.Wait(res.send[root], ANY_BYTES);
    return op.WaitListed();
}

// Shared frame of Send and Receive. It does the lookup, checks, lock and poison test, then
// constructs an Op for a non-empty transfer and calls run, failing the Op on any error.
template <typename Run>
PelkResult CollComm::RunP2P(const char *what, const std::string &tag, const void *buf,
                            uint64_t bytes, uint32_t peer, Run run) {
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    std::shared_ptr<TagRes> res;
    PelkResult ret = BeginOp(tag, what, res);
    if (ret != PELK_OK) {
        return ret;
    }
    // The tag must have been built by StartP2P for exactly this peer.
    if (!res->p2p || res->p2pPeer != peer || (buf == nullptr && bytes != 0)) {
        COLL_ERROR("[Coll][%s]tag[%s] links rank[%u], not rank[%u]; buf[%p]", what, tag.c_str(),
                   res->p2pPeer, peer, buf);
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(res->opMutex);
    if (res->poisoned) {
        COLL_ERROR("[Coll][%s]tag[%s] is out of step after a failed operation", what, tag.c_str());
        return PELK_E_NET;
    }
    if (bytes == 0) {
        return PELK_OK;
    }
    Op op(*this, *res, epoch, what);
    ret = run(op);
    if (ret != PELK_OK) {
        op.Fail(ret);
    }
    return ret;
}

PelkResult CollComm::Send(const std::string &tag, const void *buf, uint64_t bytes, uint32_t peer) {
    return RunP2P("Send", tag, buf, bytes, peer,
                  [&](Op &op) { return SendRun(op, buf, bytes, peer); });
}

// Both sides compute Rendezvous from the same size and sequence number, so they agree on whether a
// clear-to-send is exchanged. When one is, the sender waits for it before sending.
PelkResult CollComm::SendRun(Op &op, const void *buf, uint64_t bytes, uint32_t peer) {
    TagRes &res = op.Res();
    Binding &link = *res.links[peer];
    EnsureSize(res.send, 1);
    EnsureSize(res.ctsRecv, 1);
    EnsureSize(res.ctsIn, 1);
    res.waitList.clear();
    res.waitBytes.clear();
    if (Rendezvous(bytes, op.Seq())) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[0], sizeof(CtsWord), res.ctsRecv[0]));
        op.Wait(res.ctsRecv[0], sizeof(CtsWord));
        PELK_COLL_RET(op.WaitListed());
        PELK_COLL_RET(op.CheckCts(res.ctsIn[0]));
        res.waitList.clear();
        res.waitBytes.clear();
    }
    PELK_COLL_RET(SendOn(link, buf, bytes, res.send[0]));
    op.Wait(res.send[0], ANY_BYTES);
    return op.WaitListed();
}

PelkResult CollComm::Receive(const std::string &tag, void *buf, uint64_t bytes, uint32_t peer) {
    return RunP2P("Receive", tag, buf, bytes, peer,
                  [&](Op &op) { return RecvRun(op, buf, bytes, peer); });
}

// The receive is posted before the clear-to-send leaves, so the sender's data always lands in the
// caller's buffer. That receive must complete with exactly bytes.
PelkResult CollComm::RecvRun(Op &op, void *buf, uint64_t bytes, uint32_t peer) {
    TagRes &res = op.Res();
    Binding &link = *res.links[peer];
    EnsureSize(res.recv, 1);
    EnsureSize(res.ctsSend, 1);
    EnsureSize(res.ctsOut, 1);
    res.waitList.clear();
    res.waitBytes.clear();
    PELK_COLL_RET(RecvOn(link, buf, bytes, res.recv[0]));
    op.Wait(res.recv[0], bytes);
    if (Rendezvous(bytes, op.Seq())) {
        res.ctsOut[0] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(link, &res.ctsOut[0], sizeof(CtsWord), res.ctsSend[0]));
        op.Wait(res.ctsSend[0], ANY_BYTES);
    }
    return op.WaitListed();
}

}  // namespace coll
}  // namespace pelk
