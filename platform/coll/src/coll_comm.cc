// The tags of a communicator: the links a collective tag has with every rank, the
// point-to-point building of a tag linked with one peer, and their release.
#include "coll/coll_comm.h"

#include <utility>

#include "coll_gather_area.h"
#include "coll_op.h"

namespace pelk {
namespace coll {
namespace {

// Ids start at 1, so a FoundTag entry whose commId is still its default 0 never matches a
// communicator; relaxed ordering is enough because only the uniqueness of each id counts.
std::atomic<uint64_t> g_nextCommId{1};

// The tags a thread found last, so that a caller running operations back to back finds
// its tag without the communicator's lock and a look-up by name.  An entry counts only
// while its communicator's tag generation has not moved on: a tag cleared or made again
// meanwhile is looked up afresh, and an entry never keeps a tag's links alive.
constexpr size_t FOUND_ENTRIES = 4;
// One cached look-up: it is used only when the communicator id, the tag generation and the tag
// name all match. The weak_ptr lets Clear and Release free a tag that is still cached.
struct FoundTag {
    uint64_t commId = 0;
    uint64_t gen = 0;
    std::string tag;
    std::weak_ptr<TagRes> res;
};
// Four entries replaced round robin: after five finds of different tags, the fifth has overwritten
// the first.
struct FoundTags {
    FoundTag entries[FOUND_ENTRIES];
    size_t next = 0;  // the entry a new find replaces
};
// Each thread has its own cache, so reading and writing it needs no lock.
thread_local FoundTags t_found;

}  // namespace

// Each communicator gets its own id for the thread caches. The stage and gather pools made here
// are shared by every tag it creates: CreateComm copies both into its TagRes, and StartP2P copies
// only the stage pool.
CollComm::CollComm(CommSpec spec, std::shared_ptr<PeerHub> hub)
    : spec_(std::move(spec)),
      hub_(std::move(hub)),
      id_(g_nextCommId.fetch_add(1, std::memory_order_relaxed)),
      stagePool_(std::make_shared<StagePool>()),
      sharesAServer_(SharesAServer(spec_)),
      gatherPool_(std::make_shared<GatherPool>()),
      grace_(std::make_unique<PollGrace>()) {}

// grace_, which HoldPolled hands tags to, is stopped before ClearAll releases every tag;
// ClearAll's result is dropped because a destructor cannot return it.
CollComm::~CollComm() {
    grace_->Stop();
    (void)ClearAll();
}

// Does nothing when the tag has no polled entries or the grace is zero or negative. Otherwise it
// moves the deadline to now plus the grace, for example 200 us gives GraceNowNs() + 200000 ns.
// Only the first call hands the tag to grace_; later calls just push the deadline on, until
// Release clears graceHeld.
void CollComm::HoldPolled(const std::shared_ptr<TagRes> &res, CollOp &op) {
    const int64_t us = PollGraceUs();
    if (res->polled.empty() || us <= 0) {
        return;
    }
    res->graceUntilNs.store(GraceNowNs() + us * 1000, std::memory_order_release);
    op.KeepPolled();
    if (!res->graceHeld) {
        res->graceHeld = true;
        grace_->Hold(res);
    }
}

// Every change to tags_ calls this while holding mutex_, so a bump invalidates every thread's
// cached entries for this communicator.
void CollComm::TagsChanged() {
    tagsGen_.fetch_add(1, std::memory_order_release);
}

// A cache hit needs the same communicator, the current generation and the same tag. On a miss the
// tag is looked up under mutex_, and an unknown tag returns nullptr without being cached.
std::shared_ptr<TagRes> CollComm::Find(const std::string &tag) {
    FoundTags &found = t_found;
    const uint64_t gen = tagsGen_.load(std::memory_order_acquire);
    for (FoundTag &e : found.entries) {
        if (e.commId == id_ && e.gen == gen && e.tag == tag) {
            // Null only when the tag was cleared and freed while the generation stayed:
            // it cannot be, but the map is the judge then.
            if (std::shared_ptr<TagRes> res = e.res.lock()) {
                return res;
            }
        }
    }
    std::shared_ptr<TagRes> res;
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tags_.find(tag);
        if (it == tags_.end()) {
            return nullptr;
        }
        res = it->second;
        // The generation is read under the lock rather than reusing gen from above. Every map
        // change bumps it under the same lock, so the cached entry's generation matches the map
        // state it came from.
        seen = tagsGen_.load(std::memory_order_relaxed);
    }
    FoundTag &e = found.entries[found.next];
    found.next = (found.next + 1) % FOUND_ENTRIES;
    e.commId = id_;
    e.gen = seen;
    e.tag = tag;
    e.res = res;
    return res;
}

// A tag counts only if it is in the map and ready, so a P2P tag that is still building reports
// false.
bool CollComm::IsExist(const std::string &tag) {
    auto res = Find(tag);
    return res != nullptr && res->ready.load(std::memory_order_acquire);
}

// Counts every entry in the map, including P2P tags that are not yet ready.
size_t CollComm::TagCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_.size();
}

// CreateComm reads breakEpoch_ before building its links and hands that value to its Waiter.
void CollComm::Break() {
    breakEpoch_.fetch_add(1, std::memory_order_acq_rel);
}

// Takes res.opMutex, the lock that CreateComm's link building and AdvanceP2P hold, so a release
// never runs in the middle of either. Each link goes back to its connection with the poisoned
// flag. Clearing ready makes IsExist false for any caller still holding the pointer.
void CollComm::Release(TagRes &res) {
    std::lock_guard<std::mutex> lock(res.opMutex);
    ReleasePolled(res);
    res.graceHeld = false;
    for (auto &link : res.links) {
        if (link != nullptr) {
            link->conn->Release(*link, res.poisoned);
        }
    }
    res.links.clear();
    res.conns.clear();
    res.stageOwn.reset();
    res.stageViews.clear();
    res.gatherOwn.reset();
    res.gatherViews.clear();
    res.writeClaims.reset();
    res.ready.store(false);
}

// An unknown tag is not an error. The entry is removed under mutex_, but its links are released
// after the lock is dropped, so other look-ups are not held up by that work.
PelkResult CollComm::Clear(const std::string &tag) {
    std::shared_ptr<TagRes> res;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tags_.find(tag);
        if (it == tags_.end()) {
            return PELK_OK;
        }
        res = std::move(it->second);
        tags_.erase(it);
        TagsChanged();
    }
    Release(*res);
    return PELK_OK;
}

// Empties the map under the lock with a single swap, then releases each tag outside the lock.
PelkResult CollComm::ClearAll() {
    std::map<std::string, std::shared_ptr<TagRes>> tags;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tags.swap(tags_);
        TagsChanged();
    }
    for (auto &t : tags) {
        Release(*t.second);
    }
    return PELK_OK;
}

// Returns at once if a ready tag of this name already exists. Otherwise it builds a new TagRes off
// the map and loops over the peers: a peer without a link is skipped while its connection is
// BUILDING, fails when the connection is FAILED with no wire, and is bound otherwise. Unbound
// links are pumped until every one is bound, an error occurs, or the Waiter ends the wait.
PelkResult CollComm::CreateComm(const std::string &tag) {
    const uint32_t n = spec_.size;
    const uint32_t me = spec_.rank;
    // This rank must be below size, and there must be a peer entry for every rank.
    if (me >= n || spec_.peers.size() < n) {
        PLAT_ERROR("[Coll][CreateComm]rank[%u] size[%u] peers[%zu] do not fit", me, n,
                   spec_.peers.size());
        return PELK_E_BAD_PARAM;
    }
    if (IsExist(tag)) {
        return PELK_OK;
    }
    const uint64_t epoch = breakEpoch_.load(std::memory_order_acquire);
    auto res = std::make_shared<TagRes>();
    res->tag = tag;
    res->stagePool = stagePool_;
    res->gatherPool = gatherPool_;
    std::unique_lock<std::mutex> opLock(res->opMutex);
    res->links.resize(n);
    res->conns.resize(n);
    for (uint32_t r = 0; r < n; ++r) {
        if (r != me) {
            // This rank's own slot in conns and links stays null.
            res->conns[r] = hub_->Get(spec_.peers[r], spec_.linkTimeoutMs);
        }
    }
    Waiter waiter(breakEpoch_, epoch, spec_.linkTimeoutMs, PELK_E_LINK_SETUP);
    PelkResult ret = PELK_OK;
    while (ret == PELK_OK) {
        // all stays true only if every peer's link is bound in this pass; progress, which is
        // passed to Pause, records any bind made.
        bool all = true;
        bool progress = false;
        for (uint32_t r = 0; r < n && ret == PELK_OK; ++r) {
            if (r == me) {
                continue;
            }
            auto &conn = res->conns[r];
            if (res->links[r] == nullptr) {
                PelkResult why = PELK_OK;
                const PeerConn::State st = conn->GetState(&why);
                if (st == PeerConn::BUILDING) {
                    all = false;
                    continue;
                }
                if (st == PeerConn::FAILED && !conn->HasWire()) {
                    PLAT_ERROR(
                        "[Coll][CreateComm]tag[%s] no connection to rank[%u] (%s), "
                        "ret[%d]",
                        tag.c_str(), r, conn->Spec().key.c_str(), why);
                    // A FAILED state that gives no reason is reported as PELK_E_LINK_SETUP.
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
                if (res->links[r]->Bound()) {
                    // An error from the pump is forgiven when the link became bound during it.
                    ret = PELK_OK;  // bound before the connection ended
                    progress = true;
                } else if (ret == PELK_OK) {
                    all = false;
                } else {
                    PLAT_ERROR(
                        "[Coll][CreateComm]tag[%s] connection to rank[%u] (%s) ended, "
                        "ret[%d]",
                        tag.c_str(), r, conn->Spec().key.c_str(), ret);
                }
            }
        }
        if (ret != PELK_OK || all) {
            break;
        }
        // The log below treats PELK_E_LINK_SETUP from Pause as the link time-out.
        ret = waiter.Pause(progress);
        if (ret == PELK_E_LINK_SETUP) {
            PLAT_ERROR("[Coll][CreateComm]tag[%s] the peers did not link within %lld ms",
                       tag.c_str(), static_cast<long long>(spec_.linkTimeoutMs));
        }
    }
    // On failure the links are given back without the poisoned flag; nothing was put in the map.
    if (ret != PELK_OK) {
        for (auto &link : res->links) {
            if (link != nullptr) {
                link->conn->Release(*link);
            }
        }
        res->links.clear();
        return ret;
    }
    res->ready.store(true, std::memory_order_release);
    opLock.unlock();
    std::shared_ptr<TagRes> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot may already hold a tag, such as a P2P one or one made by another thread after
        // the IsExist check. That tag is replaced here and released outside mutex_.
        auto &slot = tags_[tag];
        replaced = std::move(slot);
        slot = res;
        TagsChanged();
    }
    if (replaced != nullptr) {
        Release(*replaced);
    }
    PLAT_DEBUG("[Coll][CreateComm]tag[%s] linked with %u ranks", tag.c_str(), n - 1);
    return PELK_OK;
}

// One non-blocking step of a P2P build, which reports P2P_READY or P2P_BUILDING through status.
// The connection is fetched on the first call. Every failure sets failed, so the next StartP2P for
// the tag replaces it.
PelkResult CollComm::AdvanceP2P(TagRes &res, uint32_t &status) {
    std::lock_guard<std::mutex> lock(res.opMutex);
    if (res.ready.load(std::memory_order_acquire)) {
        status = P2P_READY;
        return PELK_OK;
    }
    const uint32_t peer = res.p2pPeer;
    auto &conn = res.conns[peer];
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
            PLAT_ERROR("[Coll][P2P]tag[%s] no connection to rank[%u] (%s), ret[%d]",
                       res.tag.c_str(), peer, conn->Spec().key.c_str(), why);
            // A FAILED state that gives no reason is reported as PELK_E_LINK_SETUP.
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
        PLAT_ERROR("[Coll][P2P]tag[%s] connection to rank[%u] failed, ret[%d]", res.tag.c_str(),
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

// An existing entry is reused only if it is a P2P tag to the same peer that has not failed. A
// collective tag of the same name has p2p false, so it is replaced. links and conns are sized for
// every rank, but only the peer's slot is used.
PelkResult CollComm::StartP2P(const std::string &tag, uint32_t peer, uint32_t &status) {
    if (peer >= spec_.size || peer == spec_.rank || spec_.peers.size() < spec_.size) {
        PLAT_ERROR("[Coll][P2P]tag[%s] peer rank[%u] is not another rank of the %u", tag.c_str(),
                   peer, spec_.size);
        return PELK_E_BAD_PARAM;
    }
    std::shared_ptr<TagRes> res;
    std::shared_ptr<TagRes> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &slot = tags_[tag];
        if (slot != nullptr && (slot->failed.load() || !slot->p2p || slot->p2pPeer != peer)) {
            stale = std::move(slot);
        }
        if (slot == nullptr) {
            // The generation is bumped because a new entry is about to be placed in the map.
            TagsChanged();
            slot = std::make_shared<TagRes>();
            slot->tag = tag;
            slot->p2p = true;
            slot->p2pPeer = peer;
            slot->stagePool = stagePool_;
            slot->links.resize(spec_.size);
            slot->conns.resize(spec_.size);
        }
        res = slot;
    }
    if (stale != nullptr) {
        Release(*stale);
    }
    // Runs outside mutex_; AdvanceP2P takes the tag's own opMutex instead.
    return AdvanceP2P(*res, status);
}

// A missing tag, or a collective tag, gives PELK_E_MISSING.
PelkResult CollComm::QueryP2P(const std::string &tag, uint32_t &status) {
    auto res = Find(tag);
    if (res == nullptr || !res->p2p) {
        return PELK_E_MISSING;
    }
    return AdvanceP2P(*res, status);
}

}  // namespace coll
}  // namespace pelk
