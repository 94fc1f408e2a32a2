// Direct copies between the buffers of ranks of one server: the rank that needs bytes
// reads them out of the owner's buffer with process_vm_readv, so every byte is copied
// once and only a buffer's own rank ever writes it.  The owner names its buffer in an
// offer word; the reader answers with a done word; the owner then releases the readers,
// which proves that its buffer was still held while they read.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "coll_op.h"

namespace pelk {
namespace coll {

uint32_t ServerOf(const CommSpec &spec, uint32_t r) {
    return r < spec.serverOf.size() ? spec.serverOf[r] : 0U;
}

// Direct copying needs a nonzero directMin, because 0 turns it off, a block of at least directMin
// bytes, and r on root's server; for example directMin 4096, bytes 8192, with r and root both on
// server 2, gives true.
bool DirectWithRoot(const CommSpec &spec, uint32_t r, uint32_t root, uint64_t bytes) {
    return spec.tuning.directMin != 0 && bytes >= spec.tuning.directMin &&
           ServerOf(spec, r) == ServerOf(spec, root);
}

// Copies between local memory and another process's memory at at.addr, with write choosing
// process_vm_writev over process_vm_readv. Each pass asks for the rest and advances both addresses
// by done, since one call may move fewer bytes than asked. Returns 0 once every byte has moved,
// otherwise an errno value; EINTR retries.
int CopyRemote(const DirectWord &at, void *local, uint64_t bytes, bool write) {
    uint64_t done = 0;
    while (done < bytes) {
        iovec l{static_cast<char *>(local) + done, static_cast<size_t>(bytes - done)};
        iovec r{reinterpret_cast<void *>(static_cast<uintptr_t>(at.addr + done)),
                static_cast<size_t>(bytes - done)};
        const auto pid = static_cast<pid_t>(at.pid);
        const ssize_t n = write ? process_vm_writev(pid, &l, 1, &r, 1, 0)
                                : process_vm_readv(pid, &l, 1, &r, 1, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        // A call that returns 0 moved nothing and sets no errno, so it is reported as EIO rather
        // than looping forever.
        const int err = n < 0 ? errno : 0;
        if (err != EINTR) {
            return err == 0 ? EIO : err;  // no byte moved: the range ends early
        }
    }
    return 0;
}

// ESRCH means the owner's process has exited and is a hard PELK_E_NET. Any other refusal becomes
// PELK_E_UNSUPPORTED, which callers answer by having the owner send the block over the link
// instead.
PelkResult CopyOut(const DirectWord &offer, void *local, uint64_t bytes) {
    const int err = CopyRemote(offer, local, bytes, false);
    if (err == 0) {
        return PELK_OK;
    }
    if (err == ESRCH) {
        PLAT_ERROR("[Coll][Direct]process %llu whose buffer is read is gone",
                   static_cast<unsigned long long>(offer.pid));
        return PELK_E_NET;
    }
    PLAT_INFO("[Coll][Direct]reading process %llu refused (errno %d): the link carries it",
              static_cast<unsigned long long>(offer.pid), err);
    return PELK_E_UNSUPPORTED;
}

// Broadcast among the same-server members: src offers buf and each other member copies out of it.
// dirOut[src] holds the offer or a reader's done word, and dirOut[n] holds the release.
PelkResult BcastDirect(CollOp &op, void *buf, uint64_t bytes, uint32_t src,
                       const std::vector<uint32_t> &members) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    EnsureSize(res.send, n);
    EnsureSize(res.recv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.dirIn, n);
    EnsureSize(res.dirOut, n + 1);  // the last one: the release word
    op.ClearWaits();
    // Reader side: receive and check the offer, copy, answer with the done word, then wait for the
    // release.
    if (spec.rank != src) {
        Binding &link = *res.links[src];
        PELK_COLL_RET(RecvOn(link, &res.dirIn[src], sizeof(DirectWord), res.recv[src]));
        op.Wait(res.recv[src], sizeof(DirectWord));
        PELK_COLL_RET(op.WaitListed());
        const DirectWord offer = res.dirIn[src];
        PELK_COLL_RET(CheckDirectWord(op, offer, DIRECT_OFFER));
        if (offer.bytes != bytes) {
            PLAT_ERROR("[Coll][Broadcast]tag[%s] root moves %llu bytes, this rank %llu",
                       op.Tag().c_str(), static_cast<unsigned long long>(offer.bytes),
                       static_cast<unsigned long long>(bytes));
            return PELK_E_BAD_PARAM;
        }
        PelkResult ret = CopyOut(offer, buf, bytes);
        if (ret != PELK_OK && ret != PELK_E_UNSUPPORTED) {
            return ret;
        }
        op.ClearWaits();
        res.dirOut[src] = MakeDirectWord(op, DIRECT_DONE);
        // On a refusal, the done word asks for the bytes over the link. The receive into buf is
        // posted before the answer goes out, so the owner's send finds it waiting.
        if (ret == PELK_E_UNSUPPORTED) {
            res.dirOut[src].status = DIRECT_SEND_IT;
            PELK_COLL_RET(RecvOn(link, buf, bytes, res.ctsRecv[src]));
            op.Wait(res.ctsRecv[src], bytes);
        }
        // The release receive is posted before the done word is sent, so the owner's release
        // always has a receive ready.
        PELK_COLL_RET(RecvOn(link, &res.dirIn[src], sizeof(DirectWord), res.recv[src]));
        op.Wait(res.recv[src], sizeof(DirectWord));
        PELK_COLL_RET(SendOn(link, &res.dirOut[src], sizeof(DirectWord), res.send[src]));
        op.Wait(res.send[src], ANY_BYTES);
        PELK_COLL_RET(op.WaitListed());
        return CheckDirectWord(op, res.dirIn[src], DIRECT_RELEASE);
    }
    res.dirOut[src] = MakeDirectWord(op, DIRECT_OFFER);
    res.dirOut[src].addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf));
    res.dirOut[src].bytes = bytes;
    for (uint32_t m : members) {
        if (m == src) {
            continue;
        }
        // Each member's done-word receive is posted before the offer reaches it.
        PELK_COLL_RET(RecvOn(*res.links[m], &res.dirIn[m], sizeof(DirectWord), res.recv[m]));
        op.Wait(res.recv[m], sizeof(DirectWord));
        PELK_COLL_RET(SendOn(*res.links[m], &res.dirOut[src], sizeof(DirectWord), res.send[m]));
        op.Wait(res.send[m], ANY_BYTES);
    }
    PELK_COLL_RET(op.WaitListed());
    op.ClearWaits();
    for (uint32_t m : members) {
        if (m == src) {
            continue;
        }
        PELK_COLL_RET(CheckDirectWord(op, res.dirIn[m], DIRECT_DONE));
        // This reader could not read the buffer, so the owner sends all of it over the link before
        // releasing anyone.
        if (res.dirIn[m].status == DIRECT_SEND_IT) {
            PELK_COLL_RET(SendOn(*res.links[m], buf, bytes, res.ctsSend[m]));
            op.Wait(res.ctsSend[m], ANY_BYTES);
        }
    }
    PELK_COLL_RET(op.WaitListed());
    // Every reader is done with this buffer: release them.
    op.ClearWaits();
    // The release is kept apart from dirOut[src], which still holds the offer, and one word serves
    // every member.
    res.dirOut[n] = MakeDirectWord(op, DIRECT_RELEASE);
    for (uint32_t m : members) {
        if (m == src) {
            continue;
        }
        PELK_COLL_RET(SendOn(*res.links[m], &res.dirOut[n], sizeof(DirectWord), res.send[m]));
        op.Wait(res.send[m], ANY_BYTES);
    }
    return op.WaitListed();
}

}  // namespace coll
}  // namespace pelk
