// The device collectives of the engine: all-reduce, reduce, reduce-scatter (and its V
// form), broadcast, gather, all-gather (and its V form), the all-to-all family, send
// and receive, each run as one operation on a channel of a CollComm.
//
// The channel.  A collective channel is a tag of the CollComm linked with every rank
// (CollComm::CreateComm); a point-to-point channel a tag linked with one peer.  Every
// operation of a communicator runs on its one channel, one at a time, in the same order
// on every rank; the operation's own tag is not a link name, so a fresh tag per call
// leaves nothing behind.
//
// The header round.  Every operation begins with a header that each rank sends to every
// rank it exchanges data with: the kind of the operation, a hash of its tag, count,
// data type, reduction, root, this rank's own verdict on its arguments and, for the
// forms whose blocks differ per rank, the bytes it sends to and expects from every rank.
// Every rank judges the same set of headers the same way: when they disagree (another
// kind, tag, count, type, root, or blocks that do not match in bytes), or any rank
// refused its own arguments (see Refusals), every rank answers without moving data: the
// refusing rank its own code, every other rank 1 (PELK_E_BAD_PARAM).  The channel stays in step.  A
// rank posts its receives before it sends its header, so the data that follows never
// waits in a staging buffer.  A block of up to 2 KiB for a peer rides in the message of
// the header instead of following it, so a small operation is one exchange of messages;
// a block above the eager size waits for its receiver's ready word.  When every rank of
// the communicator sits on one server, the headers go through line slots of the ranks'
// staging areas instead of messages, with the blocks for every peer that fit beside
// them (a small operation is then one exchange of cache lines); a header that does not
// fit there still goes as a message.
//
// Refusals.  A rank that refuses its own arguments of a collective (its caller's checks
// before it came here, DevRefuse, or the local checks below) runs no operation: it tells
// the other ranks of the channel its verdict, with the kind and tag of the refused call,
// and answers at once, waiting for nobody.  A rank reads a peer's verdict where it reads
// the peer's header.  A verdict of the reader's own kind and tag is the peer's part in
// the reader's operation, which then fails on every rank that runs it (1) without moving
// data; a verdict on a call that the reader refused too takes the reader's own (each of
// the two ranks takes the other's alike); any other verdict is dropped and the peer's
// next header read, so a call that no other rank makes leaves nothing behind.  The
// refusing rank keeps, by peer, the verdicts the peer has not been seen to take, and
// reads the peer's next header as the peer read them: a header of the kind and tag of
// one of them is the call the peer failed with it, dropped with the verdicts before it;
// any other header drops them all and belongs to the running operation.  Neither a
// refused call nor an operation that failed on a verdict takes an operation number, so
// the numbers that the ready words and the line slots carry stay in step.  A refused
// call and a later call of the same kind and tag cannot be told apart: the other ranks'
// next call of that kind and tag fails with 1 at once, and the refusing rank's own next
// call of it runs with their call after that (their retry, say).  A verdict goes out as
// the call is refused, whatever the refusing rank does next (another call, a wait on the
// host): in a header message on the link road, and on the line road in a line slot of
// its own while that leaves one free, otherwise on the links behind a run record
// (coll_dev_line.cc); before the line road's areas are made (at the first operation that
// every rank ran and agreed on), its header rounds go in header messages too.  So a
// rank that makes the refused call fails with 1 at once, after a run of refusals of any
// length and at the channel's first operation alike.  A verdict on a call refused before
// the channel exists (the communicator's first call, refused before it came here, so
// its ranks are not linked) waits in the channel's state (DevRefuseUnlinked) until the
// caller has linked them (DevTellUnsent), or goes out before the refusing rank's next
// header.  No verdict goes to nobody, so a run of refusals of any length keeps the
// channel in step.  A refusal never waits for a reader.  The lists (DevState) hold only
// what a peer can still read or pair: the untaken list of a peer empties at the peer's
// next header, the waiting verdicts at the next operation, so they grow with the
// refusals since the last operation every rank ran and stay flat for a program that
// refuses a call at every step between operations.
//
// Layouts (counts, displacements and sizes in elements; byte sizes are computed in 64
// bits and refused (1) when they overflow):
//   ReduceScatter   `in` holds size x count elements, block r at r x count; `out` count.
//   ReduceScatterV  block r of `in` is sendCounts[r] elements at sdispls[r] (arrays of
//                   size entries, equal on every rank); rank r's recvCount must equal
//                   sendCounts[r].
//   AllGather       `out` holds size x count elements, rank r's at r x count.
//   AllGatherV      rank r's sendCount elements land at rdispls[r] of `recvBuf`, and
//                   recvCounts[r] must equal rank r's sendCount.
//   AlltoAllV       to rank r: sendCounts[r] at sdispls[r]; from rank r: recvCounts[r]
//                   at rdispls[r]; the bytes rank a sends to b equal the bytes b expects
//                   from a.
//   AlltoAllVC      the size x size matrix (row i: what rank i sends to each rank), the
//                   same on every rank; blocks are packed in rank order on both sides.
//   AlltoAll        sendCount to, and recvCount from, every rank, packed in rank order.
//   Gather          the root's `out` holds size x count elements; other ranks' `out` is
//                   not used.  Reduce: only the root's `out` is written.
//
// Reductions combine the ranks' contributions in rank order (coll/reduce.h), and each
// result block is computed once and copied to every rank that needs it, so every rank
// ends byte-identical.  Small buffers go in one round (every rank sends its whole
// buffer); large ones as reduce-scatter then all-gather, (size - 1) / size of the buffer
// per rank and direction.  Broadcast of a large buffer: the root scatters blocks and
// the ranks all-gather them.
//
// Local checks answered before anything moves (and told to the peers as a verdict on the
// collective channel, in the header on a point-to-point one): a root or peer not below
// the size 1; a peer equal to this rank 1 (no channel needed); a null buffer this rank
// reads or writes under a non-zero size 2.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_DEV_COLL_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_DEV_COLL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coll/coll_comm.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {
namespace coll {

// The kind of an operation, as its header carries it.
enum DevKind : uint64_t {
    DEV_ALLREDUCE = 1,
    DEV_REDUCE,
    DEV_REDUCE_SCATTER,
    DEV_REDUCE_SCATTER_V,
    DEV_BROADCAST,
    DEV_GATHER,
    DEV_ALLGATHER,
    DEV_ALLGATHER_V,
    DEV_ALLTOALL_V,
    DEV_ALLTOALL_VC,
    DEV_ALLTOALL,
    DEV_SEND,
    DEV_RECEIVE,
};

// A refused call, as a verdict names it: its kind and the hash of its tag, and the
// refusing rank's code (for the readers' lines).
struct DevRefusal {
    uint64_t kind = 0;
    uint64_t tag = 0;
    PelkResult code = PELK_OK;
};

// Buffers an operation of one channel uses (header words and reduction scratch); one
// operation at a time, kept from one operation to the next.
struct DevState {
    std::vector<uint64_t> hdrOut;
    std::vector<uint64_t> hdrIn;
    std::vector<char> scratch;
    // By receive slot: the bytes the running operation's receive must move.
    std::vector<uint64_t> recvExpect;
    // By peer: this rank's verdicts on the collective channel that the peer was told and
    // has not been seen to take, oldest first (emptied by the peer's next header).
    std::vector<std::vector<DevRefusal>> untaken;
    // This rank's verdicts on the collective channel that could not go out yet (refused
    // before its ranks were linked), oldest first: they go out once the channel is linked
    // (DevTellUnsent), or at this rank's next entry on the channel.
    std::vector<DevRefusal> unsent;
    // On the line road: this rank's entries (verdicts, headers) go on the links behind a
    // run record it published, until an operation of its finds room in the line slots.
    bool runOpen = false;
    // By peer, on the line road: whether the peer's entries come from its link (a run
    // record was read and the run's end not yet), and the records taken out of its line
    // slots ahead of their operation, oldest first from word aheadAt (each the operation
    // number it was published in, then the record's words).
    std::vector<uint8_t> runFrom;
    std::vector<std::vector<uint64_t>> ahead;
    std::vector<size_t> aheadAt;
};

// Where an operation runs: the communicator, its channel tag and the channel's buffers.
struct DevChannel {
    CollComm &comm;
    const std::string &chan;
    DevState &state;
};

// Collective and point-to-point channel names of a communicator named `id`.
std::string DevCollChannel(const std::string &id);
std::string DevP2PChannel(const std::string &id, uint32_t rankA, uint32_t rankB);

// Byte count at or below which an all-reduce or reduce goes in one round.
constexpr uint64_t DEV_SMALL_BYTES = 32ULL << 10;

PelkResult DevAllReduce(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                        uint64_t count, PelkDataType type, PelkReduceOp op);
PelkResult DevReduce(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                     uint64_t count, PelkDataType type, PelkReduceOp op, uint32_t root);
PelkResult DevReduceScatter(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                            uint64_t count, PelkDataType type, PelkReduceOp op);
PelkResult DevReduceScatterV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                             const uint64_t *sendCounts, const uint64_t *sdispls, void *recvBuf,
                             uint64_t recvCount, PelkDataType type, PelkReduceOp op);
PelkResult DevBroadcast(const DevChannel &ch, const std::string &tag, void *buf, uint64_t count,
                        PelkDataType type, uint32_t root);
PelkResult DevGather(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                     uint64_t count, PelkDataType type, uint32_t root);
PelkResult DevAllGather(const DevChannel &ch, const std::string &tag, const void *in, void *out,
                        uint64_t count, PelkDataType type);
PelkResult DevAllGatherV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                         uint64_t sendCount, void *recvBuf, const uint64_t *recvCounts,
                         const uint64_t *rdispls, PelkDataType type);
PelkResult DevAlltoAllV(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                        const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
                        void *recvBuf, const uint64_t *recvCounts, const uint64_t *rdispls,
                        PelkDataType recvType);
PelkResult DevAlltoAllVC(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                         const uint64_t *sendCountMatrix, PelkDataType sendType, void *recvBuf,
                         PelkDataType recvType);
PelkResult DevAlltoAll(const DevChannel &ch, const std::string &tag, const void *sendBuf,
                       uint64_t sendCount, PelkDataType sendType, void *recvBuf, uint64_t recvCount,
                       PelkDataType recvType);
// The caller refused its own arguments of a call of `kind` and `tag` on the collective
// channel before it came here: tells the other ranks of the channel the verdict `code`
// (see Refusals above) and answers at once.  `code`, or the failure of a send (a broken
// connection).
PelkResult DevRefuse(const DevChannel &ch, const std::string &tag, DevKind kind, PelkResult code);
// The same before the collective channel exists (its ranks are not linked yet): the
// verdict waits in `state` (DevState::unsent).  Answers `code`.
PelkResult DevRefuseUnlinked(DevState &state, const std::string &tag, DevKind kind,
                             PelkResult code);
// Once the channel exists: tells the other ranks the verdicts that wait in its state, as
// DevRefuse tells one, and answers 0 (or the failure of a send).
PelkResult DevTellUnsent(const DevChannel &ch);
// On a point-to-point channel linked with `peer` (CollComm::StartP2P).
PelkResult DevSend(const DevChannel &ch, const std::string &tag, const void *buf, uint64_t count,
                   PelkDataType type, uint32_t peer);
PelkResult DevReceive(const DevChannel &ch, const std::string &tag, void *buf, uint64_t count,
                      PelkDataType type, uint32_t peer);

}  // namespace coll
}  // namespace pelk

#endif
