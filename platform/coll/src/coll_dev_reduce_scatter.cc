// Reduce-scatter and its V form, and the reduce-scatter step the all-reduce and the
// reduce also run: every rank sends block r of its input to rank r at once, and rank r
// combines the blocks in rank order.  Small blocks ride with the header.
#include <cstring>

#include "dev_op.h"

namespace pelk {
namespace coll {

// The block bounds are moved in, and the element size is taken once from the type.
DevRsStep::DevRsStep(DevRun &run, DevState &state, PelkDataType type, PelkReduceOp op,
                     std::vector<uint64_t> first, std::vector<uint64_t> num)
    : run_(run),
      state_(state),
      type_(type),
      op_(op),
      first_(std::move(first)),
      num_(std::move(num)),
      esize_(DevTypeSize(type)) {}

// Scratch is cut into n slots of this rank's block size: with num[me] = 5 and 4-byte elements,
// slot 3 starts at byte 60. Slot(me) never receives, so it is free to serve as an accumulator.
char *DevRsStep::Slot(uint32_t r) {
    return state_.scratch.data() + static_cast<uint64_t>(r) * num_[run_.Rank()] * esize_;
}

// Needs Agree to have run, since it reads what each rank sent inline, and runs between Ready and
// Go. The receive slot ids it keeps are what Combine waits on.
PelkResult DevRsStep::Post() {
    const uint32_t n = run_.Size();
    const uint32_t me = run_.Rank();
    const uint64_t bytes = num_[me] * esize_;
    // Scratch lives in the shared state and only grows, so a later, smaller step reuses the
    // buffer.
    if (state_.scratch.size() < bytes * n) {
        state_.scratch.resize(bytes * n);
    }
    // Clearing means Combine never waits on ids from an earlier Post call.
    slots_.clear();
    for (uint32_t r = 0; r < n; ++r) {
        if (r == me || bytes == 0) {
            continue;
        }
        const uint64_t rode = run_.InlineBytesFrom(r);
        // Inline data must be exactly this rank's block size; any other size is an inner error.
        if (rode == 0) {
            size_t slot = 0;
            PELK_COLL_RET(run_.PostRecv(r, Slot(r), bytes, slot));
            slots_.push_back(slot);
        } else if (rode == bytes) {
            std::memcpy(Slot(r), run_.InlineFrom(r), bytes);
        } else {
            PLAT_ERROR("[Coll][Dev]rank[%u] sent %llu bytes with its header, not its block", r,
                       static_cast<unsigned long long>(rode));
            return PELK_E_INNER;
        }
    }
    return PELK_OK;
}

// Builds the inline entries for Agree and records in rode_ which destinations they covered, so
// Send skips them. With ok false, nothing rides.
std::vector<DevInline> DevRsStep::Rides(const char *in, bool ok) {
    const uint32_t n = run_.Size();
    std::vector<DevInline> rides(n);
    rode_.assign(n, false);
    for (uint32_t r = 0; r < n && ok; ++r) {
        const uint64_t bytes = num_[r] * esize_;
        // The sender tests the receiver's block size num_[r] here, the same size Post on rank r
        // compares against.
        if (r != run_.Rank() && bytes != 0 && bytes <= DEV_INLINE_BYTES) {
            rides[r] = DevInline{in + first_[r] * esize_, bytes};
            rode_[r] = true;
        }
    }
    return rides;
}

// Each rank starts at its next neighbour: with n = 4, rank 2 sends to 3, then 0, then 1. An empty
// rode_ means Rides never ran, so every block goes by PostSend.
PelkResult DevRsStep::Send(const char *in) {
    const uint32_t n = run_.Size();
    const uint32_t me = run_.Rank();
    for (uint32_t k = 1; k < n; ++k) {
        const uint32_t r = (me + k) % n;
        if (num_[r] != 0 && (rode_.empty() || !rode_[r])) {
            PELK_COLL_RET(run_.PostSend(r, in + first_[r] * esize_, num_[r] * esize_));
        }
    }
    return PELK_OK;
}

// Waits for the receives that Post posted, then reduces the n parts of this rank's block in rank
// order into out.
PelkResult DevRsStep::Combine(const char *in, char *out) {
    const uint32_t n = run_.Size();
    const uint32_t me = run_.Rank();
    PELK_COLL_RET(run_.WaitRecv(slots_));
    const uint64_t count = num_[me];
    if (count == 0) {
        return PELK_OK;
    }
    std::vector<const void *> parts(n);
    for (uint32_t r = 0; r < n; ++r) {
        parts[r] = r == me ? static_cast<const void *>(in + first_[me] * esize_) : Slot(r);
    }
    // A result that lands on a part other than the first would overwrite it before use.
    bool aliased = false;
    // With me = 2 and out pointing at in + first[2] * esize, parts[2] equals out. The sum is then
    // built in Slot(me) and copied to out afterwards.
    for (uint32_t r = 1; r < n; ++r) {
        aliased = aliased || parts[r] == out;
    }
    char *acc = aliased ? Slot(me) : out;
    PELK_COLL_RET(DevCombine(parts, acc, count, type_, op_));
    if (acc != out) {
        std::memcpy(out, acc, count * esize_);
    }
    return PELK_OK;
}

namespace {

// Reduce-scatter with block r of `in` at element first[r], num[r] elements; this rank's
// result goes to `out`.  `hdr` has the kind and fields to compare filled in.
PelkResult RunReduceScatter(const DevChannel &ch, const std::string &tag, DevHeader hdr,
                            const char *in, char *out, PelkDataType type, PelkReduceOp op,
                            std::vector<uint64_t> first, std::vector<uint64_t> num) {
    return DevRunOp(ch, "ReduceScatter", [&](CollOp &cop) -> PelkResult {
        const uint32_t n = cop.Spec().size;
        const uint32_t me = cop.Spec().rank;
        DevRun run(cop, ch.state, tag, DevOthers(me, n));
        PELK_COLL_RET(run.Begin());
        // Pointers are checked only on a good header. A null in or out passes when the blocks it
        // would hold are empty.
        if (hdr.status == PELK_OK) {
            for (uint32_t r = 0; r < n; ++r) {
                if ((num[r] != 0 && in == nullptr) || (r == me && num[r] != 0 && out == nullptr)) {
                    PLAT_ERROR("[Coll][Dev]tag[%s] null input or output", tag.c_str());
                    hdr.status = PELK_E_PTR;
                }
            }
        }
        DevRsStep step(run, ch.state, type, op, first, num);
        // Rides gets the status, so a rank that failed its checks sends no data inline.
        PELK_COLL_RET(run.Agree(hdr, step.Rides(in, hdr.status == PELK_OK)));
        PELK_COLL_RET(run.Ready());
        PELK_COLL_RET(step.Post());
        PELK_COLL_RET(run.Go());
        PELK_COLL_RET(step.Send(in));
        PELK_COLL_RET(step.Combine(in, out));
        return run.WaitAll();
    });
}

// Fills the fields every reduction shares. An op that the type does not support marks the header
// bad.
DevHeader ReductionHeader(DevKind kind, PelkDataType type, PelkReduceOp op) {
    DevHeader hdr;
    hdr.kind = kind;
    hdr.type = type;
    hdr.op = op;
    hdr.same = SAME_TYPE | SAME_OP;
    if (!ReduceSupported(op, type)) {
        hdr.status = PELK_E_BAD_PARAM;
    }
    return hdr;
}

}  // namespace

PelkResult DevReduceScatter(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                            uint64_t count, PelkDataType type, PelkReduceOp op) {
    const uint32_t n = ch.comm.Spec().size;
    DevHeader hdr = ReductionHeader(DEV_REDUCE_SCATTER, type, op);
    hdr.count = count;
    hdr.same |= SAME_COUNT;
    uint64_t total = 0;
    uint64_t bytes = 0;
    // The whole input of count * n elements must fit in bytes. On failure count becomes 0, so
    // every block is empty and no buffer is touched.
    if (!DevMul(count, n, total) || !DevMul(total, DevTypeSize(type), bytes)) {
        hdr.status = PELK_E_BAD_PARAM;
        count = 0;
    }
    // The blocks sit side by side: with count = 3 and n = 4, first is 0, 3, 6, 9.
    std::vector<uint64_t> first(n), num(n, count);
    for (uint32_t r = 0; r < n; ++r) {
        first[r] = count * r;
    }
    return RunReduceScatter(ch, tag, hdr, static_cast<const char *>(in), static_cast<char *>(out),
                            type, op, first, num);
}

PelkResult DevReduceScatterV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                             const uint64_t *sendCounts, const uint64_t *sdispls, void *recvBuf,
                             uint64_t recvCount, PelkDataType type, PelkReduceOp op) {
    const uint32_t n = ch.comm.Spec().size;
    const uint32_t me = ch.comm.Spec().rank;
    DevHeader hdr = ReductionHeader(DEV_REDUCE_SCATTER_V, type, op);
    hdr.blocks = true;
    std::vector<uint64_t> first(n, 0), num(n, 0);
    const uint64_t esize = DevTypeSize(type);
    if (sendCounts == nullptr || sdispls == nullptr) {
        hdr.status = PELK_E_PTR;
    } else if (hdr.status == PELK_OK) {
        hdr.sendBytes.assign(n, 0);
        hdr.recvBytes.assign(n, 0);
        for (uint32_t r = 0; r < n && hdr.status == PELK_OK; ++r) {
            uint64_t end = 0;
            uint64_t off = 0;
            // Each rank's send bytes, its offset and their sum must fit in 64 bits, and so must
            // recvCount's bytes. The first failure ends the loop.
            if (!DevMul(sendCounts[r], esize, hdr.sendBytes[r]) ||
                !DevMul(sdispls[r], esize, off) ||
                __builtin_add_overflow(off, hdr.sendBytes[r], &end) ||
                !DevMul(recvCount, esize, hdr.recvBytes[r])) {
                hdr.status = PELK_E_BAD_PARAM;
            }
            first[r] = sdispls[r];
            num[r] = sendCounts[r];
        }
    }
    // A bad header gets all-empty blocks, so the exchange moves no data.
    if (hdr.status != PELK_OK) {
        first.assign(n, 0);
        num.assign(n, 0);
    }
    (void)me;
    return RunReduceScatter(ch, tag, hdr, static_cast<const char *>(sendBuf),
                            static_cast<char *>(recvBuf), type, op, first, num);
}

}  // namespace coll
}  // namespace pelk
