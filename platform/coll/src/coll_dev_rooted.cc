// Broadcast and gather with a root.  Broadcast: small buffers go from the root to every
// rank at once (the smallest with its header); large ones as a scatter of blocks from the root
// followed by an all-gather of the blocks among the other ranks.  Gather: every rank's block
// straight into the root's output (a small one with the header).
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {
namespace {

// Broadcasts up to this go from the root to every rank at once.
constexpr uint64_t DEV_FLAT_BCAST_BYTES = 256ULL << 10;

// Shared by broadcast and gather, which both mark count, type and root in same.
DevHeader RootedHeader(DevKind kind, uint64_t count, PelkDataType type, uint32_t root) {
    DevHeader hdr;
    hdr.kind = kind;
    hdr.same = SAME_COUNT | SAME_TYPE | SAME_ROOT;
    hdr.count = count;
    hdr.type = type;
    hdr.root = root;
    return hdr;
}

}  // namespace

PelkResult DevBroadcast(const DevChannel &ch, const std::string &tag, void *buf, uint64_t count,
                        PelkDataType type, uint32_t root) {
    // Invalid arguments go into hdr.status rather than a return, so every rank still runs Agree.
    return DevRunOp(ch, "Broadcast", [&](CollOp &cop) -> PelkResult {
        const uint32_t n = cop.Spec().size;
        const uint32_t me = cop.Spec().rank;
        const uint64_t esize = DevTypeSize(type);
        char *data = static_cast<char *>(buf);
        DevRun run(cop, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        DevHeader hdr = RootedHeader(DEV_BROADCAST, count, type, root);
        uint64_t bytes = 0;
        if (root >= n || esize == 0 || !DevMul(count, esize, bytes)) {
            PLAT_ERROR("[Coll][Broadcast]tag[%s] root[%u] of %u ranks, type[%d]", tag.c_str(), root,
                       n, type);
            hdr.status = PELK_E_BAD_PARAM;
        } else if (count != 0 && buf == nullptr) {
            hdr.status = PELK_E_PTR;
        }
        const bool isRoot = me == root;
        // Flat when the data is at most 256 KiB or there are at most two ranks. With n = 2, the
        // non-root rank would have no other rank to forward a block to.
        const bool flat = bytes <= DEV_FLAT_BCAST_BYTES || n <= 2;
        // A small buffer rides with the root's header.
        const bool rides = isRoot && hdr.status == PELK_OK && bytes <= DEV_INLINE_BYTES;
        PELK_COLL_RET(run.Agree(hdr, data, rides ? bytes : 0));
        if (bytes == 0 || rides) {
            return PELK_OK;
        }
        // A non-root rank that got the data inline copies it and is done. A size that differs from
        // its own is an inner error.
        if (!isRoot && run.InlineBytesFrom(root) != 0) {
            if (run.InlineBytesFrom(root) != bytes) {
                PLAT_ERROR("[Coll][Broadcast]tag[%s] the root sent %llu bytes with its header",
                           tag.c_str(), static_cast<unsigned long long>(run.InlineBytesFrom(root)));
                return PELK_E_INNER;
            }
            std::memcpy(data, run.InlineFrom(root), bytes);
            return PELK_OK;
        }
        PELK_COLL_RET(run.Ready());
        std::vector<uint64_t> first, num;
        DevSplitAll(count, n, first, num);
        size_t ownSlot = 0;
        if (!isRoot) {
            if (flat) {
                PELK_COLL_RET(run.PostRecv(root, data, bytes, ownSlot));
            } else {
                // From the root: this rank's block, then the root's; from every other
                // rank: its block.
                size_t slot = 0;
                // The two receives from the root are posted in the order the root sends them:
                // block me from its first loop, then the root's own block from its second. The own
                // block gets ownSlot so it can be waited on alone before forwarding.
                for (uint32_t r = 0; r < n; ++r) {
                    if (r == me) {
                        continue;
                    }
                    if (r == root) {
                        if (num[me] != 0) {
                            PELK_COLL_RET(run.PostRecv(r, data + first[me] * esize, num[me] * esize,
                                                       ownSlot));
                        }
                        if (num[r] != 0) {
                            PELK_COLL_RET(
                                run.PostRecv(r, data + first[r] * esize, num[r] * esize, slot));
                        }
                    } else if (num[r] != 0) {
                        PELK_COLL_RET(
                            run.PostRecv(r, data + first[r] * esize, num[r] * esize, slot));
                    }
                }
            }
        }
        PELK_COLL_RET(run.Go());
        if (flat) {
            if (isRoot) {
                for (uint32_t k = 1; k < n; ++k) {
                    PELK_COLL_RET(run.PostSend((me + k) % n, data, bytes));
                }
            }
            return run.WaitAll();
        }
        // The root first scatters block r to each rank r, starting after itself, then sends its
        // own block to every rank.
        if (isRoot) {
            for (uint32_t k = 1; k < n; ++k) {
                const uint32_t r = (me + k) % n;
                if (num[r] != 0) {
                    PELK_COLL_RET(run.PostSend(r, data + first[r] * esize, num[r] * esize));
                }
            }
            for (uint32_t k = 1; k < n; ++k) {
                if (num[me] != 0) {
                    PELK_COLL_RET(
                        run.PostSend((me + k) % n, data + first[me] * esize, num[me] * esize));
                }
            }
            return run.WaitAll();
        }
        // Once its own block is in, a rank forwards it to every rank but the root and itself. With
        // n = 4 and root 0, rank 2 gets blocks 2 and 0 from rank 0 and blocks 1 and 3 from ranks 1
        // and 3, and it sends block 2 to ranks 3 and 1.
        if (num[me] != 0) {
            PELK_COLL_RET(run.WaitRecv(ownSlot));
            for (uint32_t k = 1; k < n; ++k) {
                const uint32_t r = (me + k) % n;
                if (r != root) {
                    PELK_COLL_RET(run.PostSend(r, data + first[me] * esize, num[me] * esize));
                }
            }
        }
        return run.WaitAll();
    });
}

PelkResult DevGather(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                     uint64_t count, PelkDataType type, uint32_t root) {
    return DevRunOp(ch, "Gather", [&](CollOp &cop) -> PelkResult {
        const uint32_t n = cop.Spec().size;
        const uint32_t me = cop.Spec().rank;
        const uint64_t esize = DevTypeSize(type);
        char *dst = static_cast<char *>(out);
        DevRun run(cop, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        DevHeader hdr = RootedHeader(DEV_GATHER, count, type, root);
        uint64_t bytes = 0;
        uint64_t total = 0;
        // The root's output spans n blocks, so bytes * n must also fit in 64 bits.
        if (root >= n || esize == 0 || !DevMul(count, esize, bytes) || !DevMul(bytes, n, total)) {
            PLAT_ERROR("[Coll][Gather]tag[%s] root[%u] of %u ranks, type[%d]", tag.c_str(), root, n,
                       type);
            hdr.status = PELK_E_BAD_PARAM;
        } else if (count != 0 && (in == nullptr || (me == root && out == nullptr))) {
            PLAT_ERROR("[Coll][Gather]tag[%s] null %s on rank[%u]", tag.c_str(),
                       in == nullptr ? "input" : "output", me);
            hdr.status = PELK_E_PTR;
        }
        const bool isRoot = me == root;
        // A small block rides with the header to the root.
        std::vector<DevInline> rides(n);
        if (!isRoot && hdr.status == PELK_OK && bytes <= DEV_INLINE_BYTES) {
            rides[root] = DevInline{static_cast<const char *>(in), bytes};
        }
        PELK_COLL_RET(run.Agree(hdr, rides));
        // With zero bytes, nothing follows Agree on any rank.
        if (bytes == 0) {
            return PELK_OK;
        }
        PELK_COLL_RET(run.Ready());
        if (isRoot) {
            for (uint32_t r = 0; r < n; ++r) {
                size_t slot = 0;
                if (r == me) {
                    continue;
                }
                // Rank r's block lands at dst + bytes * r, either through a receive posted before
                // Go or copied from its header. Inline data of any other size is an inner error.
                if (run.InlineBytesFrom(r) == 0) {
                    PELK_COLL_RET(run.PostRecv(r, dst + bytes * r, bytes, slot));
                } else if (run.InlineBytesFrom(r) == bytes) {
                    std::memcpy(dst + bytes * r, run.InlineFrom(r), bytes);
                } else {
                    PLAT_ERROR("[Coll][Gather]tag[%s] rank[%u] sent %llu bytes with its header",
                               tag.c_str(), r,
                               static_cast<unsigned long long>(run.InlineBytesFrom(r)));
                    return PELK_E_INNER;
                }
            }
        }
        PELK_COLL_RET(run.Go());
        if (!isRoot) {
            // A rank whose block rode has nothing left to send.
            if (rides[root].bytes == 0) {
                PELK_COLL_RET(run.PostSend(root, in, bytes));
            }
        } else if (dst + bytes * me != in) {
            std::memmove(dst + bytes * me, in, bytes);
        }
        return run.WaitAll();
    });
}

}  // namespace coll
}  // namespace pelk
