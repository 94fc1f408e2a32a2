// Gathers whose senders write their blocks straight into the root's output: the ranks of
// the root's server each copy their block once, all at once, with process_vm_writev.
//
// The root names every writer the range of its block (a WRITE_TO word: its process, the
// address and the length, exactly the writer's block of the output) and the writer's
// claim word in the root's arena (WriteClaims, coll_gather_area.h), opened with a ticket
// of this naming.  The writer checks that the range is as long as its block, takes the
// claim, writes the range, marks the claim done and answers WRITTEN; or SEND_IT when the
// kernel refuses the write, in which case the root posts the block's receive and sends a
// clear-to-send, and the link carries it.  A writer that does not map the root's arena
// yet answers MAP_ME instead of writing: the root grants its process the arena, the
// writer maps it once the clear-to-send came and sends the block over the link; its
// next gathers to that root write.  A writer writes nothing but the range of this
// operation's WRITE_TO, and only while it holds the claim: a root that gives the
// operation up revokes every claim still open (the writer that comes later, or that
// stopped between its last look at the root's abort and its write, finds the claim
// revoked and writes nothing), and does not return before every claim taken was done
// (or the link time-out passed).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "coll_gather_area.h"
#include "coll_hooks.h"
#include "coll_op.h"
#include "runtime/orla_arena.h"

namespace pelk {
namespace coll {
namespace {

constexpr uint32_t WRITE_MAGIC = 0x5257474bU;  // "KGWR"
enum WriteKind : uint32_t {
    WRITE_TO = 1,  // root -> writer: "write your block at pid/addr, bytes long"
    WRITTEN = 2,   // writer -> root: "written" (status 0), "send it instead" (1), "map me" (2)
};
constexpr uint32_t WRITE_DONE = 0;
constexpr uint32_t WRITE_SEND_IT = 1;
constexpr uint32_t WRITE_MAP_ME = 2;  // the block comes over the link; grant my process

// Tickets of the claim words: never the same twice in the process, so that a writer of
// an earlier naming never takes a word opened for a later one.
std::atomic<uint64_t> g_nextTicket{1};

bool SameServer(const CommSpec &spec, uint32_t r, uint32_t root) {
    return ServerOf(spec, r) == ServerOf(spec, root);
}

WriteWord MakeWriteWord(const CollOp &op, WriteKind kind) {
    return MakeOpWord<WriteWord>(op, WRITE_MAGIC, kind);
}

// Writes `bytes` of `src` at the address of process `pid` that `to` names.  0; 19 when
// the process is gone; 5 when the kernel refuses the write (the caller has the link
// carry the block, `err` says why); 4 when the range is not the process's memory.
PelkResult WriteInto(const CollOp &op, const WriteWord &to, const void *src, uint64_t bytes,
                     int &err) {
    DirectWord at;
    at.pid = to.pid;
    at.addr = to.addr;
    err = CopyRemote(at, const_cast<void *>(src), bytes, true);
    if (err == 0) {
        return PELK_OK;
    }
    if (err == ESRCH) {
        PLAT_ERROR("[Coll][Gather]tag[%s] process %llu of the root is gone", op.Tag().c_str(),
                   static_cast<unsigned long long>(to.pid));
        return PELK_E_NET;
    }
    if (err == EFAULT) {
        PLAT_ERROR("[Coll][Gather]tag[%s] the root's range of %llu bytes is not its memory",
                   op.Tag().c_str(), static_cast<unsigned long long>(bytes));
        return PELK_E_BAD_PARAM;
    }
    return PELK_E_UNSUPPORTED;
}

// After a failure of the root (it tells its peers so): revokes the claim of every writer
// it named that did not answer yet, and waits until each claim a writer took before is
// done, the writer's connection ended, or the link time-out passed.  A writer whose claim
// was revoked writes nothing.  The break does not end this wait: a writer already writing
// goes on until it is done.
void RevokeWriters(CollOp &op, const std::vector<uint8_t> &named) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    WriteClaims *claims = res.writeClaims.get();
    if (claims == nullptr || claims->words == nullptr) {
        return;  // no claim was opened: no writer writes
    }
    std::vector<uint64_t> taken(named.size(), 0);  // the words of writers still writing
    bool left = false;
    for (uint32_t r = 0; r < named.size(); ++r) {
        if (named[r] == 0) {
            continue;
        }
        const uint64_t ticket = res.writeOut[r].ticket;
        uint64_t word = ClaimWord(ticket, CLAIM_OPEN);
        if (claims->words[r].word.compare_exchange_strong(word, ClaimWord(ticket, CLAIM_REVOKED),
                                                          std::memory_order_seq_cst)) {
            continue;
        }
        if (word == ClaimWord(ticket, CLAIM_TAKEN)) {
            taken[r] = word;
            left = true;
        }
    }
    if (!left) {
        return;
    }
    const std::atomic<uint64_t> never{0};
    Waiter waiter(never, 0, spec.linkTimeoutMs, PELK_E_NET);
    const auto deadline = Waiter::Clock::now() + std::chrono::milliseconds(spec.linkTimeoutMs);
    for (;;) {
        left = false;
        for (uint32_t r = 0; r < taken.size(); ++r) {
            if (taken[r] == 0) {
                continue;
            }
            if (claims->words[r].word.load(std::memory_order_seq_cst) != taken[r] ||
                res.links[r]->wire->Broken()) {
                taken[r] = 0;
                continue;
            }
            left = true;
        }
        if (!left) {
            return;
        }
        if (Waiter::Clock::now() >= deadline || waiter.Pause(false) != PELK_OK) {
            PLAT_ERROR("[Coll][Gather]tag[%s] a writer did not end its write within %lld ms",
                       op.Tag().c_str(), static_cast<long long>(spec.linkTimeoutMs));
            return;
        }
    }
}

// The claim words of the tag as a root, made at its first gather by write.
WriteClaims *ClaimsOf(CollOp &op) {
    TagRes &res = op.Res();
    if (res.writeClaims == nullptr) {
        auto claims = std::make_shared<WriteClaims>();
        claims->pool = res.gatherPool;
        claims->ranks = op.Spec().size;
        claims->words = claims->pool->TakeClaims(claims->ranks);
        if (claims->words == nullptr) {
            PLAT_INFO(
                "[Coll][Gather]tag[%s] no claim words in the arena: the links carry the "
                "blocks",
                op.Tag().c_str());
        }
        res.writeClaims = std::move(claims);
    }
    return res.writeClaims.get();
}

PelkResult RootCollect(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root,
                       std::vector<uint8_t> &named, std::vector<pid_t> &grants) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    char *const base = static_cast<char *>(out);
    const bool rendezvous = op.Rendezvous(bytes);
    WriteClaims *claims = ClaimsOf(op);
    op.ClearWaits();
    for (uint32_t r = 0; r < n; ++r) {
        if (r == root) {
            continue;
        }
        Binding &link = *res.links[r];
        if (SameServer(spec, r, root)) {
            WriteWord &w = res.writeOut[r];
            w = MakeWriteWord(op, WRITE_TO);
            w.addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base + r * bytes));
            w.bytes = bytes;
            if (claims->words != nullptr) {
                w.ticket = g_nextTicket.fetch_add(1, std::memory_order_relaxed);
                claims->words[r].word.store(ClaimWord(w.ticket, CLAIM_OPEN),
                                            std::memory_order_seq_cst);
                w.claimAt = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&claims->words[r]));
            }
            PELK_COLL_RET(RecvOn(link, &res.writeIn[r], sizeof(WriteWord), res.recv[r]));
            op.Wait(res.recv[r], sizeof(WriteWord));
            named[r] = 1;
            PELK_COLL_RET(SendOn(link, &w, sizeof(WriteWord), res.send[r]));
            op.Wait(res.send[r], ANY_BYTES);
            continue;
        }
        PELK_COLL_RET(RecvOn(link, base + r * bytes, bytes, res.recv[r]));
        op.Wait(res.recv[r], bytes);
        if (rendezvous) {
            res.ctsOut[r] = CtsWord{CTS_MAGIC, 0, op.Seq()};
            PELK_COLL_RET(SendOn(link, &res.ctsOut[r], sizeof(CtsWord), res.ctsSend[r]));
            op.Wait(res.ctsSend[r], ANY_BYTES);
        }
    }
    char *const own = base + static_cast<uint64_t>(root) * bytes;
    if (own != in) {
        std::memmove(own, in, bytes);
    }
    PELK_COLL_RET(op.WaitListed());
    // Every writer answered: none writes any more.
    std::fill(named.begin(), named.end(), 0);
    op.ClearWaits();
    for (uint32_t r = 0; r < n; ++r) {
        if (r == root || !SameServer(spec, r, root)) {
            continue;
        }
        const WriteWord &answer = res.writeIn[r];
        PELK_COLL_RET(CheckOpWord(op, "Gather", answer, WRITE_MAGIC, WRITTEN));
        if (answer.status == WRITE_DONE) {
            continue;
        }
        if (answer.status == WRITE_MAP_ME) {
            const auto pid = static_cast<pid_t>(answer.pid);
            // The writer maps the arena before it sends its block: the grant ends once the
            // operation did.
            if (pid > 0 && static_cast<uint64_t>(pid) == answer.pid && pid != getpid() &&
                orla_arena::ArenaGrant(pid) == PELK_OK) {
                grants.push_back(pid);
            }
        } else if (answer.status != WRITE_SEND_IT) {
            PLAT_ERROR("[Coll][Gather]tag[%s] rank %u answered its write with status %u",
                       op.Tag().c_str(), r, answer.status);
            return PELK_E_INNER;
        }
        Binding &link = *res.links[r];
        PELK_COLL_RET(RecvOn(link, base + r * bytes, bytes, res.ctsRecv[r]));
        op.Wait(res.ctsRecv[r], bytes);
        res.ctsOut[r] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(link, &res.ctsOut[r], sizeof(CtsWord), res.ctsSend[r]));
        op.Wait(res.ctsSend[r], ANY_BYTES);
    }
    return op.WaitListed();
}

// The writer's claim word in the root's arena, as this process reaches it: null when this
// process does not map that arena yet.  Fails when the root named a word outside its
// arena.
PelkResult LocateClaim(CollOp &op, const WriteWord &to, std::atomic<uint64_t> *&word) {
    TagRes &res = op.Res();
    word = nullptr;
    void *local = nullptr;
    if (to.pid == static_cast<uint64_t>(getpid())) {
        local = reinterpret_cast<void *>(static_cast<uintptr_t>(to.claimAt));
        if (!orla_arena::ArenaHolds(local, sizeof(WriteClaim))) {
            local = nullptr;
        }
    } else {
        orla_arena::PeerArena *arena = res.stagePool->Mapped(static_cast<pid_t>(to.pid));
        if (arena == nullptr) {
            return PELK_OK;
        }
        if (orla_arena::ArenaTranslate(arena, to.claimAt, sizeof(WriteClaim), &local) != PELK_OK) {
            local = nullptr;
        }
    }
    if (local == nullptr || reinterpret_cast<uintptr_t>(local) % alignof(WriteClaim) != 0) {
        PLAT_ERROR("[Coll][Gather]tag[%s] the root's claim word lies outside its arena",
                   op.Tag().c_str());
        return PELK_E_BAD_PARAM;
    }
    word = &static_cast<WriteClaim *>(local)->word;
    return PELK_OK;
}

// Takes the claim, writes the block and marks the claim done.  `status` tells the root
// what came of it.
PelkResult ClaimAndWrite(CollOp &op, const WriteWord &to, const void *in, uint64_t bytes,
                         uint32_t root, uint32_t &status) {
    TagRes &res = op.Res();
    const auto pid = static_cast<pid_t>(to.pid);
    status = WRITE_SEND_IT;
    if (res.gatherPool->WriteRefused(pid) || to.claimAt == 0) {
        return PELK_OK;
    }
    std::atomic<uint64_t> *claim = nullptr;
    PELK_COLL_RET(LocateClaim(op, to, claim));
    if (claim == nullptr) {
        status = WRITE_MAP_ME;
        return PELK_OK;
    }
    uint64_t word = ClaimWord(to.ticket, CLAIM_OPEN);
    if (!claim->compare_exchange_strong(word, ClaimWord(to.ticket, CLAIM_TAKEN),
                                        std::memory_order_seq_cst)) {
        PLAT_ERROR("[Coll][Gather]tag[%s] rank %u gave the operation up before this rank wrote",
                   op.Tag().c_str(), root);
        return PELK_E_NET;
    }
    int err = 0;
    const PelkResult ret = WriteInto(op, to, in, bytes, err);
    word = ClaimWord(to.ticket, CLAIM_TAKEN);
    (void)claim->compare_exchange_strong(word, ClaimWord(to.ticket, CLAIM_DONE),
                                         std::memory_order_seq_cst);
    if (ret == PELK_E_UNSUPPORTED) {
        if (res.gatherPool->NoteWriteRefused(pid)) {
            PLAT_INFO(
                "[Coll][Gather]tag[%s] process %d of rank %u cannot be written (errno %d): the "
                "link carries the blocks",
                op.Tag().c_str(), static_cast<int>(pid), root, err);
        }
        return PELK_OK;
    }
    PELK_COLL_RET(ret);
    status = WRITE_DONE;
    return PELK_OK;
}

}  // namespace

bool GatherByWrite(const CollOp &op, uint64_t bytes, uint32_t root) {
    const CommSpec &spec = op.Spec();
    const uint64_t min = spec.tuning.gatherWriteMin;
    if (min == 0 || bytes < min || bytes == 0 || bytes > spec.tuning.gatherWriteMax) {
        return false;
    }
    for (uint32_t r = 0; r < spec.size; ++r) {
        if (r != root && SameServer(spec, r, root)) {
            return true;
        }
    }
    return false;
}

PelkResult GatherWriteRoot(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const uint32_t n = op.Spec().size;
    for (auto *v : {&res.recv, &res.send, &res.ctsRecv, &res.ctsSend}) {
        EnsureSize(*v, n);
    }
    EnsureSize(res.ctsOut, n);
    EnsureSize(res.writeIn, n);
    EnsureSize(res.writeOut, n);
    if (res.gatherPool == nullptr) {
        res.gatherPool = std::make_shared<GatherPool>();
    }
    std::vector<uint8_t> named(n, 0);  // writers named a range that did not answer yet
    std::vector<pid_t> grants;         // writers' processes granted the arena
    const PelkResult ret = RootCollect(op, in, out, bytes, root, named, grants);
    if (ret != PELK_OK && std::find(named.begin(), named.end(), 1) != named.end()) {
        RevokeWriters(op, named);
    }
    for (pid_t pid : grants) {
        (void)orla_arena::ArenaRevoke(pid);
    }
    return ret;
}

PelkResult GatherWriteSend(CollOp &op, const void *in, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    for (auto *v : {&res.recv, &res.send, &res.ctsRecv}) {
        EnsureSize(*v, spec.size);
    }
    EnsureSize(res.ctsIn, spec.size);
    EnsureSize(res.writeIn, spec.size);
    EnsureSize(res.writeOut, spec.size);
    if (res.gatherPool == nullptr) {
        res.gatherPool = std::make_shared<GatherPool>();
    }
    if (res.stagePool == nullptr) {
        res.stagePool = std::make_shared<StagePool>();
    }
    Binding &link = *res.links[root];
    op.ClearWaits();
    PELK_COLL_RET(RecvOn(link, &res.writeIn[root], sizeof(WriteWord), res.recv[root]));
    op.Wait(res.recv[root], sizeof(WriteWord));
    PELK_COLL_RET(op.WaitListed());
    const WriteWord to = res.writeIn[root];
    PELK_COLL_RET(CheckOpWord(op, "Gather", to, WRITE_MAGIC, WRITE_TO));
    if (to.bytes != bytes) {
        PLAT_ERROR(
            "[Coll][Gather]tag[%s] the root's range holds %llu bytes, this rank's block %llu",
            op.Tag().c_str(), static_cast<unsigned long long>(to.bytes),
            static_cast<unsigned long long>(bytes));
        return PELK_E_BAD_PARAM;
    }
    const auto pid = static_cast<pid_t>(to.pid);
    if (pid <= 0 || static_cast<uint64_t>(pid) != to.pid || to.addr == 0 ||
        to.addr + bytes < to.addr || !res.gatherPool->PinRoot(root, pid)) {
        PLAT_ERROR("[Coll][Gather]tag[%s] rank %u named a range in process %llu, not its own",
                   op.Tag().c_str(), root, static_cast<unsigned long long>(to.pid));
        return PELK_E_BAD_PARAM;
    }
    // A root whose connection ended may be gone, and its process id taken by another.
    if (link.wire->Broken()) {
        PLAT_ERROR("[Coll][Gather]tag[%s] the connection to rank %u broke", op.Tag().c_str(), root);
        return PELK_E_NET;
    }
    // A root that gave the operation up (or this end's break) may have handed its output
    // back to its caller: the range it named is not this operation's any more.  The word
    // may have waited on the link since long before this rank came.  (One that gives up
    // from here on finds the claim taken, or revokes it before this rank takes it.)
    PELK_COLL_RET(op.Check());
    hooks::Pass(hooks::WRITER_BEFORE_WRITE);
    uint32_t status = WRITE_DONE;
    PELK_COLL_RET(ClaimAndWrite(op, to, in, bytes, root, status));
    WriteWord &answer = res.writeOut[root];
    answer = MakeWriteWord(op, WRITTEN);
    answer.status = status;
    op.ClearWaits();
    if (status != WRITE_DONE) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[root], sizeof(CtsWord), res.ctsRecv[root]));
        op.Wait(res.ctsRecv[root], sizeof(CtsWord));
    }
    PELK_COLL_RET(SendOn(link, &answer, sizeof(WriteWord), res.send[root]));
    op.Wait(res.send[root], ANY_BYTES);
    PELK_COLL_RET(op.WaitListed());
    if (status == WRITE_DONE) {
        return PELK_OK;
    }
    PELK_COLL_RET(op.CheckCts(res.ctsIn[root]));
    if (status == WRITE_MAP_ME) {
        // The root granted this process its arena before its clear-to-send, and ends the
        // grant once the block arrived.  A mapping that fails leaves this rank's blocks to
        // that process on the link.
        const int64_t ms = std::min<int64_t>(std::max<int64_t>(spec.linkTimeoutMs, 1),
                                             std::numeric_limits<uint32_t>::max());
        orla_arena::PeerArena *arena = nullptr;
        if (res.stagePool->Map(pid, static_cast<uint32_t>(ms), arena) != PELK_OK &&
            res.gatherPool->NoteWriteRefused(pid)) {
            PLAT_INFO(
                "[Coll][Gather]tag[%s] the arena of rank %u (process %d) cannot be mapped: "
                "the link carries the blocks",
                op.Tag().c_str(), root, static_cast<int>(pid));
        }
    }
    op.ClearWaits();
    PELK_COLL_RET(SendOn(link, in, bytes, res.send[root]));
    op.Wait(res.send[root], ANY_BYTES);
    return op.WaitListed();
}

bool GatherPool::PinRoot(uint32_t rank, pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = rootPid_.emplace(rank, pid).first;
    return it->second == pid;
}

bool GatherPool::WriteRefused(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(writeRefused_.begin(), writeRefused_.end(), pid) != writeRefused_.end();
}

bool GatherPool::NoteWriteRefused(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(writeRefused_.begin(), writeRefused_.end(), pid) != writeRefused_.end()) {
        return false;
    }
    writeRefused_.push_back(pid);
    return true;
}

WriteClaim *GatherPool::TakeClaims(uint32_t ranks) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = idleClaims_.find(ranks);
        if (it != idleClaims_.end() && !it->second.empty()) {
            WriteClaim *words = it->second.back();
            it->second.pop_back();
            return words;
        }
    }
    // Zeroed: no word is open until the root opens it with a ticket (tickets start at 1).
    return static_cast<WriteClaim *>(
        orla_arena::ArenaShareAlloc(static_cast<uint64_t>(ranks) * sizeof(WriteClaim)));
}

void GatherPool::GiveBackClaims(WriteClaim *words, uint32_t ranks) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleClaims_[ranks].push_back(words);
}

WriteClaims::~WriteClaims() {
    if (words != nullptr) {
        pool->GiveBackClaims(words, ranks);
    }
}

}  // namespace coll
}  // namespace pelk
