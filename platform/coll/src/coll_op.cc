/*
 * Runs the steps that every collective operation of a tag shares. An algorithm builds a CollOp
 * under the tag's opMutex, posts its requests, checks them with Test or WaitListed, and sleeps
 * between rounds of polls in Pause, which pumps the peers' control messages every few
 * milliseconds. The operation's number comes from the tag's counter and is checked against every
 * word that arrives. The wires a wait polls are kept in the tag's polled list and handed back when
 * the wait sleeps or the operation ends, unless KeepPolled leaves them to the grace keeper. Fail
 * cancels whatever is still posted, poisons the tag and tells each linked peer.
 */
#include "coll_op.h"

namespace pelk {
namespace coll {
namespace {

// Control messages (bindings, aborts) are looked at this often while an operation waits.
constexpr int64_t PUMP_EVERY_MS = 2;

}  // namespace

// seq_ is the counter after the increment, so a tag's first operation is 1; GiveBackNumber undoes
// the increment for an operation that not every rank runs.
CollOp::CollOp(const CommSpec &spec, const std::atomic<uint64_t> &breakEpoch, uint64_t epoch,
               TagRes &res, const char *what)
    : spec_(spec),
      res_(res),
      what_(what),
      seq_(++res.opSeq),
      waiter_(breakEpoch, epoch, spec.linkTimeoutMs, PELK_E_NET) {}

CollOp::~CollOp() {
    // After KeepPolled the wires stay polled here, and RunOp's HoldPolled passes the tag to the
    // keeper, which hands them back later.
    if (!keepPolled_) {
        StopPolling();
    }
}

// Each wire enters the list at most once, so ReleasePolled turns polling off once for each
// SetPolling(true) made here; the scan is linear in the wires polled.
void CollOp::PollWire(Wire *wire) {
    for (Wire *w : res_.polled) {
        if (w == wire) {
            return;
        }
    }
    wire->SetPolling(true);
    res_.polled.push_back(wire);
}

void CollOp::StopPolling() {
    ReleasePolled(res_);
}

// Example: with eagerWindow 4, operation 8 of 100 bytes waits for clear-to-send because 8 % 4 ==
// 0, while operation 9 of 100 bytes goes eagerly; anything over eagerMax always waits. A window of
// 0 is treated as 1, which makes every operation wait.
bool CollOp::Rendezvous(uint64_t bytes) const {
    const uint32_t window = spec_.tuning.eagerWindow == 0 ? 1 : spec_.tuning.eagerWindow;
    return bytes > spec_.tuning.eagerMax || seq_ % window == 0;
}

PelkResult CollOp::PumpPeers() {
    for (auto &link : res_.links) {
        if (link == nullptr) {
            continue;
        }
        // A connection that ended fails the requests posted on it by itself; one to a
        // peer this operation no longer needs (it finished and left) must not fail the
        // operation.
        (void)link->conn->Pump();
        if (link->peerAborted.load(std::memory_order_acquire)) {
            // A peer that was broken off by the group's abort: so is this operation,
            // whether or not this end's own break came first.
            if (waiter_.Broken() ||
                link->peerAbortCode.load(std::memory_order_relaxed) == PELK_E_RETRY) {
                PLAT_WARNING("[Coll][%s]tag[%s] peer %s was broken off by the abort", what_,
                             res_.tag.c_str(), link->conn->Spec().key.c_str());
                return PELK_E_RETRY;
            }
            PLAT_ERROR("[Coll][%s]tag[%s] peer %s gave the operation up", what_, res_.tag.c_str(),
                       link->conn->Spec().key.c_str());
            return PELK_E_NET;
        }
    }
    return PELK_OK;
}

PelkResult CollOp::Check() {
    if (waiter_.Broken()) {
        return PELK_E_RETRY;
    }
    return PumpPeers();
}

// Order matters: a failure from the idle work ends the wait before any pump or sleep, and the pump
// runs before the waiter's own time-out check.
PelkResult CollOp::Pause(bool progress) {
    if (idle_ != nullptr) {
        PELK_COLL_RET((*idle_)(progress));
    }
    if (waiter_.Every(PUMP_EVERY_MS)) {
        PELK_COLL_RET(PumpPeers());
    }
    const PelkResult ret = waiter_.Pause(progress);
    // Once the waiter sleeps instead of polling, the wires go back to their readers, so a peer's
    // write rings the doorbell and wakes this thread.
    if (!waiter_.Polling()) {
        StopPolling();
    }
    if (ret == PELK_E_NET) {
        PLAT_ERROR("[Coll][%s]tag[%s] no progress for %lld ms", what_, res_.tag.c_str(),
                   static_cast<long long>(spec_.linkTimeoutMs));
    }
    return ret;
}

PelkResult CollOp::Test(WireReq &req, bool &done, uint64_t expect) {
    // A request that was never posted, or has no owning wire, counts as done at once.
    if (!req.pending || req.owner == nullptr) {
        done = true;
        return PELK_OK;
    }
    PelkResult ret = req.owner->Test(req, done);
    if (ret != PELK_OK) {
        return ret;
    }
    if (!done) {
        // Only a request that has to be waited for makes this thread poll its wire (a
        // send that left at once leaves the peer's writes to the wire's reader).
        if (waiter_.Polling()) {
            PollWire(req.owner);
        }
        return PELK_OK;
    }
    if (req.error != PELK_OK) {
        PLAT_ERROR("[Coll][%s]tag[%s] transfer failed, ret[%d]", what_, res_.tag.c_str(),
                   req.error);
        return req.error;
    }
    if (expect != ANY_BYTES && req.bytes != expect) {
        PLAT_ERROR(
            "[Coll][%s]tag[%s] received %llu bytes, expected %llu: the ranks "
            "disagree on the size",
            what_, res_.tag.c_str(), static_cast<unsigned long long>(req.bytes),
            static_cast<unsigned long long>(expect));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult CollOp::CheckCts(const CtsWord &w) {
    if (w.magic != CTS_MAGIC || w.seq != seq_) {
        PLAT_ERROR(
            "[Coll][%s]tag[%s] clear-to-send of operation %llu arrived in "
            "operation %llu: the ranks are out of step",
            what_, res_.tag.c_str(), static_cast<unsigned long long>(w.seq),
            static_cast<unsigned long long>(seq_));
        return PELK_E_INNER;
    }
    return PELK_OK;
}

void CollOp::ClearWaits() {
    res_.waitList.clear();
    res_.waitBytes.clear();
}

void CollOp::Wait(WireReq &req, uint64_t expect) {
    res_.waitList.push_back(&req);
    res_.waitBytes.push_back(expect);
}

// Finished entries are nulled so that they are not tested twice; waitBytes[i] stays the size
// expected of list[i]. An empty list returns OK at once. Because entries are nulled, a new wait
// must start with ClearWaits.
PelkResult CollOp::WaitListed() {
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
            // progress tells the waiter whether this round completed something, so that it can
            // tell an idle round from a busy one.
            PELK_COLL_RET(Pause(progress));
        }
    }
    return PELK_OK;
}

PelkResult CollOp::Fail(PelkResult ret) {
    // Whatever failed first (a peer's notice, a connection that its peer's abort ended),
    // an operation that the break reached meanwhile was broken off by the abort.
    if (waiter_.Broken()) {
        ret = PELK_E_RETRY;
    }
    for (auto *v :
         {&res_.recv, &res_.send, &res_.ctsRecv, &res_.ctsSend, &res_.stageRecv, &res_.stageSend}) {
        for (auto &req : *v) {
            if (req.pending && req.owner != nullptr) {
                req.owner->Cancel(req);
            }
        }
    }
    // Once poisoned, RunOp refuses every later operation of the tag with PELK_E_NET, since the
    // ranks' sequence numbers may no longer match.
    res_.poisoned = true;
    for (auto &link : res_.links) {
        if (link != nullptr) {
            link->conn->SendAbort(*link, ret);
        }
    }
    if (ret == PELK_E_RETRY) {
        PLAT_WARNING("[Coll][%s]tag[%s] broken off", what_, res_.tag.c_str());
    } else {
        PLAT_ERROR("[Coll][%s]tag[%s] failed, ret[%d]", what_, res_.tag.c_str(), ret);
    }
    return ret;
}

PelkResult CheckPeer(CollOp &op, uint32_t r, const char *road) {
    // r indexes links unchecked, so it must be below the communicator's size; a rank with no link
    // always passes.
    const auto &link = op.Res().links[r];
    if (link != nullptr && link->wire->Broken()) {
        PLAT_ERROR("[Coll][%s]tag[%s] the connection to rank %u broke", road, op.Tag().c_str(), r);
        return PELK_E_NET;
    }
    return PELK_OK;
}

PelkResult CheckOpWordFields(const CollOp &op, const char *road, uint32_t magic, uint32_t kind,
                             uint32_t gotMagic, uint32_t gotKind, uint64_t gotSeq) {
    // Magic, kind and sequence must all match; any one that differs means the ranks are out of
    // step, and PELK_E_INNER is returned.
    if (gotMagic != magic || gotKind != kind || gotSeq != op.Seq()) {
        PLAT_ERROR(
            "[Coll][%s]tag[%s] word of kind %u of operation %llu arrived where kind %u of "
            "operation %llu was due: the ranks are out of step",
            road, op.Tag().c_str(), gotKind, static_cast<unsigned long long>(gotSeq), kind,
            static_cast<unsigned long long>(op.Seq()));
        return PELK_E_INNER;
    }
    return PELK_OK;
}

}  // namespace coll
}  // namespace pelk
