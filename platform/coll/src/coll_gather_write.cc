// Gathers whose senders write their blocks straight into the root's output: the ranks of
// the root's server each copy their block once, all at once, with process_vm_writev.
//
// The root names every writer the range of its block (a WRITE_TO word: its process, the
// address and the length, exactly the writer's block of the output); the writer checks
// that the range is as long as its block, writes it and answers WRITTEN, or SEND_IT when
// the kernel refuses the write, in which case the root posts the block's receive and
// sends a clear-to-send, and the link carries it.  A writer writes nothing but the range
// of this operation's WRITE_TO, and only once it arrived; the root, which cannot withdraw
// a write once it named the range, does not return from a failed operation before every
// writer it named a range answered, gave up or went away (or the link time-out passed).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "coll_gather_area.h"
#include "coll_op.h"

namespace pelk {
namespace coll {
namespace {

constexpr uint32_t WRITE_MAGIC = 0x5257474bU;  // "KGWR"
enum WriteKind : uint32_t {
    WRITE_TO = 1,  // root -> writer: "write your block at pid/addr, bytes long"
    WRITTEN = 2,   // writer -> root: "written" (status 0) or "send it instead" (status 1)
};
constexpr uint32_t WRITE_DONE = 0;
constexpr uint32_t WRITE_SEND_IT = 1;

// How often the root, draining the writers of a failed gather, looks at its links'
// control messages.
constexpr int64_t DRAIN_PUMP_MS = 2;

bool SameServer(const CommSpec &spec, uint32_t r, uint32_t root) {
    return ServerOf(spec, r) == ServerOf(spec, root);
}

// Writes `bytes` of `src` at the address of process `pid` that `to` names.  0; 19 when
// the process is gone; 5 when the kernel refuses the write (the caller has the link
// carry the block, `err` says why); 4 when the range is not the process's memory.
PelkResult WriteInto(const CollOp &op, const DirectWord &to, const void *src, uint64_t bytes,
                     int &err) {
    err = CopyRemote(to, const_cast<void *>(src), bytes, true);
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

// After a failure of the root (it told its peers so): waits until every writer that was
// named a range and did not answer yet answered, gave the operation up or lost its
// connection, or until the link time-out passed since the ranges were named (a writer
// that did not answer by then counts as gone: one that comes later finds the root's
// abort before it writes).  The break does not end this wait: a writer already writing
// goes on until it answers.
void DrainWriters(CollOp &op, const std::vector<uint8_t> &named,
                  Waiter::Clock::time_point namedAt) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const auto deadline = namedAt + std::chrono::milliseconds(spec.linkTimeoutMs);
    const std::atomic<uint64_t> never{0};
    Waiter waiter(never, 0, spec.linkTimeoutMs, PELK_E_NET);
    std::vector<uint8_t> open = named;
    for (;;) {
        bool left = false;
        bool progress = false;
        const bool pump = waiter.Every(DRAIN_PUMP_MS);
        for (uint32_t r = 0; r < open.size(); ++r) {
            if (open[r] == 0) {
                continue;
            }
            Binding &link = *res.links[r];
            if (pump) {
                (void)link.conn->Pump();
            }
            bool done = false;
            // A failed test (the connection ended) means the writer is gone, too.
            if (op.Test(res.recv[r], done, ANY_BYTES) != PELK_OK || done || link.wire->Broken() ||
                link.peerAborted.load(std::memory_order_acquire)) {
                open[r] = 0;
                progress = true;
                continue;
            }
            left = true;
        }
        if (!left) {
            return;
        }
        if (Waiter::Clock::now() >= deadline || waiter.Pause(progress) != PELK_OK) {
            PLAT_ERROR("[Coll][Gather]tag[%s] a writer did not answer within %lld ms",
                       op.Tag().c_str(), static_cast<long long>(spec.linkTimeoutMs));
            return;
        }
    }
}

PelkResult RootCollect(CollOp &op, const void *in, void *out, uint64_t bytes, uint32_t root,
                       std::vector<uint8_t> &named) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    char *const base = static_cast<char *>(out);
    const bool rendezvous = op.Rendezvous(bytes);
    op.ClearWaits();
    for (uint32_t r = 0; r < n; ++r) {
        if (r == root) {
            continue;
        }
        Binding &link = *res.links[r];
        if (SameServer(spec, r, root)) {
            DirectWord &w = res.dirOut[r];
            w = MakeOpWord<DirectWord>(op, WRITE_MAGIC, WRITE_TO);
            w.addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base + r * bytes));
            w.bytes = bytes;
            PELK_COLL_RET(RecvOn(link, &res.dirIn[r], sizeof(DirectWord), res.recv[r]));
            op.Wait(res.recv[r], sizeof(DirectWord));
            named[r] = 1;
            PELK_COLL_RET(SendOn(link, &w, sizeof(DirectWord), res.send[r]));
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
        const DirectWord &answer = res.dirIn[r];
        PELK_COLL_RET(CheckOpWord(op, "Gather", answer, WRITE_MAGIC, WRITTEN));
        if (answer.status == WRITE_DONE) {
            continue;
        }
        if (answer.status != WRITE_SEND_IT) {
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
    EnsureSize(res.dirIn, n);
    EnsureSize(res.dirOut, n);
    std::vector<uint8_t> named(n, 0);  // writers named a range that did not answer yet
    const auto namedAt = Waiter::Clock::now();
    const PelkResult ret = RootCollect(op, in, out, bytes, root, named);
    if (ret != PELK_OK && std::find(named.begin(), named.end(), 1) != named.end()) {
        DrainWriters(op, named, namedAt);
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
    EnsureSize(res.dirIn, spec.size);
    EnsureSize(res.dirOut, spec.size);
    if (res.gatherPool == nullptr) {
        res.gatherPool = std::make_shared<GatherPool>();
    }
    Binding &link = *res.links[root];
    op.ClearWaits();
    PELK_COLL_RET(RecvOn(link, &res.dirIn[root], sizeof(DirectWord), res.recv[root]));
    op.Wait(res.recv[root], sizeof(DirectWord));
    PELK_COLL_RET(op.WaitListed());
    const DirectWord to = res.dirIn[root];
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
    // may have waited on the link since long before this rank came.
    PELK_COLL_RET(op.Check());
    uint32_t status = WRITE_DONE;
    if (res.gatherPool->WriteRefused(pid)) {
        status = WRITE_SEND_IT;
    } else {
        int err = 0;
        const PelkResult ret = WriteInto(op, to, in, bytes, err);
        if (ret == PELK_E_UNSUPPORTED) {
            status = WRITE_SEND_IT;
            if (res.gatherPool->NoteWriteRefused(pid)) {
                PLAT_INFO(
                    "[Coll][Gather]tag[%s] process %d of rank %u cannot be written (errno %d): "
                    "the link carries the blocks",
                    op.Tag().c_str(), static_cast<int>(pid), root, err);
            }
        } else if (ret != PELK_OK) {
            return ret;
        }
    }
    DirectWord &answer = res.dirOut[root];
    answer = MakeOpWord<DirectWord>(op, WRITE_MAGIC, WRITTEN);
    answer.status = status;
    op.ClearWaits();
    if (status == WRITE_SEND_IT) {
        PELK_COLL_RET(RecvOn(link, &res.ctsIn[root], sizeof(CtsWord), res.ctsRecv[root]));
        op.Wait(res.ctsRecv[root], sizeof(CtsWord));
    }
    PELK_COLL_RET(SendOn(link, &answer, sizeof(DirectWord), res.send[root]));
    op.Wait(res.send[root], ANY_BYTES);
    PELK_COLL_RET(op.WaitListed());
    if (status == WRITE_DONE) {
        return PELK_OK;
    }
    PELK_COLL_RET(op.CheckCts(res.ctsIn[root]));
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

}  // namespace coll
}  // namespace pelk
