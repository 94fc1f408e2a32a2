// All-gather and its V form: a block exchange in which every rank sends the same block
// to every rank.
#include "dev_op.h"

namespace pelk {
namespace coll {

// Every rank sends the same block, from offset 0, to every rank and receives rank r's block at
// r*bytes. For example, count 3 of a 4-byte type with n=4 gives bytes=12 and rOff 0,12,24,36. The
// product bytes*n is stored in rOff[0] only to check it for overflow; the loop then overwrites it.
// On a bad parameter the blocks are zero and the status travels in the header.
PelkResult DevAllGather(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                        uint64_t count, PelkDataType type) {
    const uint32_t n = ch.comm.Spec().size;
    DevHeader hdr;
    hdr.kind = DEV_ALLGATHER;
    hdr.same = SAME_COUNT | SAME_TYPE;
    hdr.count = count;
    hdr.type = type;
    uint64_t bytes = 0;
    std::vector<uint64_t> rOff(n, 0);
    if (DevTypeSize(type) == 0 || !DevMul(count, DevTypeSize(type), bytes) ||
        !DevMul(bytes, n, rOff[0])) {
        hdr.status = PELK_E_BAD_PARAM;
        bytes = 0;
    }
    for (uint32_t r = 0; r < n; ++r) {
        rOff[r] = bytes * r;
    }
    return DevExchangeV(ch, tag, hdr, static_cast<const char *>(in), std::vector<uint64_t>(n, 0),
                        std::vector<uint64_t>(n, bytes), static_cast<char *>(out), rOff,
                        std::vector<uint64_t>(n, bytes));
}

// Bad pointers or an overflow set hdr.status instead of returning early, and the header carrying
// that status still goes to DevExchangeV.
PelkResult DevAllGatherV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                         uint64_t sendCount, void *recvBuf, const uint64_t *recvCounts,
                         const uint64_t *rdispls, PelkDataType type) {
    const uint32_t n = ch.comm.Spec().size;
    const uint64_t esize = DevTypeSize(type);
    DevHeader hdr;
    hdr.kind = DEV_ALLGATHER_V;
    hdr.same = SAME_TYPE;
    hdr.type = type;
    uint64_t bytes = 0;
    std::vector<uint64_t> rOff(n, 0), rBytes(n, 0);
    if (recvCounts == nullptr || rdispls == nullptr) {
        hdr.status = PELK_E_PTR;
    } else if (esize == 0 || !DevMul(sendCount, esize, bytes)) {
        hdr.status = PELK_E_BAD_PARAM;
    } else {
        for (uint32_t r = 0; r < n && hdr.status == PELK_OK; ++r) {
            uint64_t end = 0;
            // end is computed only to check that offset plus size does not overflow.
            if (!DevMul(recvCounts[r], esize, rBytes[r]) || !DevMul(rdispls[r], esize, rOff[r]) ||
                __builtin_add_overflow(rOff[r], rBytes[r], &end)) {
                hdr.status = PELK_E_BAD_PARAM;
            }
        }
    }
    return DevExchangeV(ch, tag, hdr, static_cast<const char *>(sendBuf),
                        std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, bytes),
                        static_cast<char *>(recvBuf), rOff, rBytes);
}

}  // namespace coll
}  // namespace pelk
