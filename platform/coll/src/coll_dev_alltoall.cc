// The all-to-all family, and the block exchange it and the all-gathers are built on:
// every rank posts its receives, the header round checks that the blocks match, then
// every rank sends its blocks to every rank at once.  Blocks small enough ride with the
// header: an exchange of small blocks is one message to every peer.
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {
namespace {

// Counts and displacements (elements) to byte offsets and sizes; false on overflow.
bool ToBytes(const uint64_t *counts, const uint64_t *displs, uint32_t n, uint64_t esize,
             std::vector<uint64_t> &off, std::vector<uint64_t> &bytes) {
    // Counts and displacements are multiplied by the element size. For example, count 5 and
    // displacement 10 with 8-byte elements give bytes 40 at offset 80.
    off.assign(n, 0);
    bytes.assign(n, 0);
    for (uint32_t r = 0; r < n; ++r) {
        uint64_t end = 0;
        if (!DevMul(counts[r], esize, bytes[r]) || !DevMul(displs[r], esize, off[r]) ||
            __builtin_add_overflow(off[r], bytes[r], &end)) {
            return false;
        }
    }
    return true;
}

// Blocks packed in rank order.
bool Packed(const std::vector<uint64_t> &counts, uint64_t esize, std::vector<uint64_t> &off,
            std::vector<uint64_t> &bytes) {
    // Displacements are ignored here; offsets are the running sum of the block sizes. Counts 2,0,3
    // with 4-byte elements give offsets 0,8,8 and sizes 8,0,12.
    const size_t n = counts.size();
    off.assign(n, 0);
    bytes.assign(n, 0);
    uint64_t at = 0;
    for (size_t r = 0; r < n; ++r) {
        if (!DevMul(counts[r], esize, bytes[r])) {
            return false;
        }
        off[r] = at;
        // Fails if the running total overflows.
        if (__builtin_add_overflow(at, bytes[r], &at)) {
            return false;
        }
    }
    return true;
}

// `n` blocks of `count` elements each, packed in rank order.
bool PackedSame(uint64_t count, uint32_t n, uint64_t esize, std::vector<uint64_t> &off,
                std::vector<uint64_t> &bytes) {
    // Count 2 with 8-byte elements and n=3 gives offsets 0,16,32, each block 16 bytes.
    off.assign(n, 0);
    bytes.assign(n, 0);
    uint64_t block = 0;
    if (!DevMul(count, esize, block)) {
        return false;
    }
    uint64_t at = 0;
    for (uint32_t r = 0; r < n; ++r) {
        bytes[r] = block;
        off[r] = at;
        if (__builtin_add_overflow(at, block, &at)) {
            return false;
        }
    }
    return true;
}

// Only the kind is set; no same flags are set, so the ranks' blocks may differ.
DevHeader AlltoAllHeader(DevKind kind) {
    DevHeader hdr;
    hdr.kind = kind;
    return hdr;
}

}  // namespace

// Errors found here go into hdr.status and are still passed to run.Agree. Each peer's block either
// rides with the header, when it is at most DEV_INLINE_BYTES, or goes as its own message. The
// receive side accepts an inline block only if its size equals the whole expected block.
PelkResult DevExchangeV(const DevChannel &ch, const std::string &tag, DevHeader hdr,
                        const char *sendBuf, const std::vector<uint64_t> &sendOff,
                        const std::vector<uint64_t> &sendBytes, char *recvBuf,
                        const std::vector<uint64_t> &recvOff,
                        const std::vector<uint64_t> &recvBytes) {
    return DevRunOp(ch, "ExchangeV", [&](CollOp &op) -> PelkResult {
        const uint32_t n = op.Spec().size;
        const uint32_t me = op.Spec().rank;
        DevRun run(op, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        hdr.blocks = true;
        // There must be one send size and one receive size for every rank.
        if (hdr.status == PELK_OK && (sendBytes.size() != n || recvBytes.size() != n)) {
            hdr.status = PELK_E_BAD_PARAM;
        }
        if (hdr.status == PELK_OK) {
            hdr.sendBytes = sendBytes;
            hdr.recvBytes = recvBytes;
            for (uint32_t r = 0; r < n; ++r) {
                // A null buffer is an error only where a block of nonzero size uses it.
                if ((sendBytes[r] != 0 && sendBuf == nullptr) ||
                    (recvBytes[r] != 0 && recvBuf == nullptr)) {
                    PLAT_ERROR("[Coll][Dev]tag[%s] null buffer for a block of rank[%u]",
                               tag.c_str(), r);
                    hdr.status = PELK_E_PTR;
                    break;
                }
            }
        }
        // Small blocks ride with the header.
        std::vector<DevInline> rides(n);
        for (uint32_t r = 0; r < n && hdr.status == PELK_OK; ++r) {
            if (r != me && sendBytes[r] <= DEV_INLINE_BYTES) {
                rides[r] = DevInline{sendBuf + sendOff[r], sendBytes[r]};
            }
        }
        PELK_COLL_RET(run.Agree(hdr, rides));
        PELK_COLL_RET(run.Ready());
        for (uint32_t r = 0; r < n; ++r) {
            size_t slot = 0;
            // Nothing is received from this rank itself or for an empty block.
            if (r == me || recvBytes[r] == 0) {
                continue;
            }
            // Zero inline bytes means the block comes as a message, so a receive is posted for it.
            if (run.InlineBytesFrom(r) == 0) {
                PELK_COLL_RET(run.PostRecv(r, recvBuf + recvOff[r], recvBytes[r], slot));
            } else if (run.InlineBytesFrom(r) == recvBytes[r]) {
                std::memcpy(recvBuf + recvOff[r], run.InlineFrom(r), recvBytes[r]);
            } else {
                PLAT_ERROR(
                    "[Coll][Dev]tag[%s] rank[%u] sent %llu bytes with its header, not its "
                    "block",
                    tag.c_str(), r, static_cast<unsigned long long>(run.InlineBytesFrom(r)));
                return PELK_E_INNER;
            }
        }
        PELK_COLL_RET(run.Go());
        for (uint32_t k = 1; k < n; ++k) {
            // With n=4 and me=2 the sends go to ranks 3, 0 and 1 in that order.
            const uint32_t r = (me + k) % n;  // spread the first sends over the peers
            // Blocks that already rode with the header are not sent again.
            if (sendBytes[r] != 0 && rides[r].bytes == 0) {
                PELK_COLL_RET(run.PostSend(r, sendBuf + sendOff[r], sendBytes[r]));
            }
        }
        // memmove allows the send and receive areas to overlap; the copy is skipped entirely when
        // the two are the same address.
        if (sendBytes[me] != 0 && sendBuf + sendOff[me] != recvBuf + recvOff[me]) {
            std::memmove(recvBuf + recvOff[me], sendBuf + sendOff[me], sendBytes[me]);
        }
        return run.WaitAll();
    });
}

// All four arrays are required, and each side is converted with its own type's size.
PelkResult DevAlltoAllV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                        const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
                        void *recvBuf, const uint64_t *recvCounts, const uint64_t *rdispls,
                        PelkDataType recvType) {
    const uint32_t n = ch.comm.Spec().size;
    DevHeader hdr = AlltoAllHeader(DEV_ALLTOALL_V);
    std::vector<uint64_t> sOff, sBytes, rOff, rBytes;
    if (sendCounts == nullptr || sdispls == nullptr || recvCounts == nullptr ||
        rdispls == nullptr) {
        hdr.status = PELK_E_PTR;
    } else if (DevTypeSize(sendType) == 0 || DevTypeSize(recvType) == 0 ||
               !ToBytes(sendCounts, sdispls, n, DevTypeSize(sendType), sOff, sBytes) ||
               !ToBytes(recvCounts, rdispls, n, DevTypeSize(recvType), rOff, rBytes)) {
        hdr.status = PELK_E_BAD_PARAM;
    }
    return DevExchangeV(ch, tag, hdr, static_cast<const char *>(sendBuf), sOff, sBytes,
                        static_cast<char *>(recvBuf), rOff, rBytes);
}

// Row me of the matrix is what this rank sends and column me is what it receives. With n=3 and
// me=1, sendCounts are entries 3 to 5 and recvCounts are entries 1, 4 and 7; the offsets are
// packed from these counts.
PelkResult DevAlltoAllVC(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                         const uint64_t *sendCountMatrix, PelkDataType sendType, void *recvBuf,
                         PelkDataType recvType) {
    const uint32_t n = ch.comm.Spec().size;
    const uint32_t me = ch.comm.Spec().rank;
    DevHeader hdr = AlltoAllHeader(DEV_ALLTOALL_VC);
    std::vector<uint64_t> sOff, sBytes, rOff, rBytes;
    if (sendCountMatrix == nullptr) {
        hdr.status = PELK_E_PTR;
    } else {
        std::vector<uint64_t> sendCounts(n), recvCounts(n);
        for (uint32_t r = 0; r < n; ++r) {
            sendCounts[r] = sendCountMatrix[static_cast<uint64_t>(me) * n + r];
            recvCounts[r] = sendCountMatrix[static_cast<uint64_t>(r) * n + me];
        }
        if (DevTypeSize(sendType) == 0 || DevTypeSize(recvType) == 0 ||
            !Packed(sendCounts, DevTypeSize(sendType), sOff, sBytes) ||
            !Packed(recvCounts, DevTypeSize(recvType), rOff, rBytes)) {
            hdr.status = PELK_E_BAD_PARAM;
        }
    }
    return DevExchangeV(ch, tag, hdr, static_cast<const char *>(sendBuf), sOff, sBytes,
                        static_cast<char *>(recvBuf), rOff, rBytes);
}

// Every rank gets the same count, packed in rank order on both sides.
PelkResult DevAlltoAll(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                       uint64_t sendCount, PelkDataType sendType, void *recvBuf, uint64_t recvCount,
                       PelkDataType recvType) {
    const uint32_t n = ch.comm.Spec().size;
    DevHeader hdr = AlltoAllHeader(DEV_ALLTOALL);
    std::vector<uint64_t> sOff, sBytes, rOff, rBytes;
    if (DevTypeSize(sendType) == 0 || DevTypeSize(recvType) == 0 ||
        !PackedSame(sendCount, n, DevTypeSize(sendType), sOff, sBytes) ||
        !PackedSame(recvCount, n, DevTypeSize(recvType), rOff, rBytes)) {
        hdr.status = PELK_E_BAD_PARAM;
    }
    return DevExchangeV(ch, tag, hdr, static_cast<const char *>(sendBuf), sOff, sBytes,
                        static_cast<char *>(recvBuf), rOff, rBytes);
}

}  // namespace coll
}  // namespace pelk
