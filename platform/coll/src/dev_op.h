// What the device collectives share: the header round and the bookkeeping of the data
// requests of one operation (see coll/dev_coll.h).
#ifndef PELK_PLATFORM_COLL_SRC_DEV_OP_H
#define PELK_PLATFORM_COLL_SRC_DEV_OP_H

#include <cstdint>
#include <string>
#include <vector>

#include "coll/dev_coll.h"
#include "coll/reduce.h"
#include "coll_op.h"

namespace pelk {
namespace coll {

// The words of a header, in order.
enum HeaderWord : size_t {
    H_MAGIC,
    H_KIND,
    H_TAG,
    H_COUNT,
    H_TYPE,
    H_OP,
    H_ROOT,
    H_STATUS,
    H_SAME,
    H_NARR,
    H_INLINE,  // bytes of data that follow the header in its message
    H_BLOCK,
    H_FIXED,
};

// The first word of a header, of a verdict on a call its rank does not run (DevRefuse),
// and of the line record that opens a run of verdicts sent as header messages (and of
// the message that ends the run).
constexpr uint64_t DEV_MAGIC = 0x3156454424b4c45ULL;
constexpr uint64_t DEV_VERDICT = 0x3154524424b4c45ULL;
constexpr uint64_t DEV_VERDICT_RUN = 0x3155524424b4c45ULL;

// Bytes of data that may ride in one message with a header: a small operation that moves
// one block per peer sends it with its header, in one exchange instead of two.
constexpr uint64_t DEV_INLINE_BYTES = 2048;

// Fields that must be equal in every header of an operation.
constexpr uint32_t SAME_COUNT = 1U << 0;
constexpr uint32_t SAME_TYPE = 1U << 1;
constexpr uint32_t SAME_OP = 1U << 2;
constexpr uint32_t SAME_ROOT = 1U << 3;
// Every rank sends the same number of bytes with its header.
constexpr uint32_t SAME_INLINE = 1U << 4;

// What rides with the header to one peer: `bytes` (at most DEV_INLINE_BYTES) at `buf`.
struct DevInline {
    const char *buf = nullptr;
    uint64_t bytes = 0;
};

constexpr uint64_t DEV_WHOLE = ~0ULL;

// This rank's header.  With `blocks`, sendBytes[r] and recvBytes[r] are the bytes this
// rank sends to and expects from rank r (the pairs must match across the ranks).
struct DevHeader {
    DevKind kind = DEV_ALLREDUCE;
    uint32_t same = 0;
    uint64_t count = 0;
    uint64_t type = 0;
    uint64_t op = 0;
    uint64_t root = 0;
    // The largest block this rank moves in one message, when the operation splits its
    // buffer (DEV_WHOLE: count x element size); it decides whether ready words go first.
    uint64_t block = DEV_WHOLE;
    PelkResult status = PELK_OK;  // this rank's own verdict on its arguments
    bool blocks = false;
    std::vector<uint64_t> sendBytes;
    std::vector<uint64_t> recvBytes;
};

// One operation's requests.  Begin sizes the headers; Agree posts the header receives
// from `peers`, sends the header and judges every header; the algorithm then calls
// Ready, posts its data receives, calls Go and posts its sends, and waits.  When any
// block of the operation is larger than the engine's eager size, Ready and Go exchange
// a ready word with every peer, so that no large block is sent before its receive is
// posted; smaller blocks go at once (a block that arrives before its receive waits on
// the wire).
//
// A small operation may have its block for a peer ride with the header (Agree's
// `data`): a rank whose header carries bytes sends that block in no other message, and
// its peer takes the block from InlineFrom instead of posting a receive.  Every header
// receive takes a header with such bytes, whatever the receiving rank's own operation,
// so that ranks that disagree stay in step.
class DevRun {
public:
    DevRun(CollOp &op, DevState &state, const std::string &tag, std::vector<uint32_t> peers);

    PelkResult Begin();
    // Tells every peer this rank's verdict `code` on a call of `kind` that it does not run
    // (see Refusals in coll/dev_coll.h): this rank's half of a header round, which waits
    // for no peer.  The operation takes no number.
    PelkResult Tell(DevKind kind, PelkResult code);
    // The same for the verdicts that wait (DevState::unsent) alone.
    PelkResult TellUnsent();
    // The header round; 0 when every header agrees, otherwise the agreed code (this
    // rank's own refusal, else 1).  Nothing else is posted before it.  On the collective
    // channel a header that refuses this rank's own arguments goes out as a verdict
    // (Tell) and its code is answered at once.
    // `dataBytes` of `data` go to every peer with the header (0: none).
    PelkResult Agree(DevHeader &mine, const void *data = nullptr, uint64_t dataBytes = 0);
    // `data[p]` goes to peer p with the header (by rank; an entry of 0 bytes: none).
    PelkResult Agree(DevHeader &mine, const std::vector<DevInline> &data);
    // The bytes peer r sent with its header, and how many (valid after Agree answered 0).
    const char *InlineFrom(uint32_t r) const;
    uint64_t InlineBytesFrom(uint32_t r) const;
    // Before the data receives: posts the ready-word receives (large operations).
    PelkResult Ready();
    // After the data receives: sends the ready words and waits for the peers' (large
    // operations).
    PelkResult Go();
    // Posts a receive of exactly `bytes` from `peer`; answers the request's slot.
    PelkResult PostRecv(uint32_t peer, void *buf, uint64_t bytes, size_t &slot);
    PelkResult PostSend(uint32_t peer, const void *buf, uint64_t bytes);
    // Waits for the receives in `slots`.
    PelkResult WaitRecv(const std::vector<size_t> &slots);
    PelkResult WaitRecv(size_t slot) { return WaitRecv(std::vector<size_t>{slot}); }
    // Waits for every request posted so far.
    PelkResult WaitAll();

    uint32_t Rank() const { return op_.Spec().rank; }
    uint32_t Size() const { return op_.Spec().size; }

private:
    // The sizes of the headers and the road they take; nothing posted.
    void Shape();
    // Whether the entry `h` that peer p sent in place of a header belongs to no operation
    // of this rank's: a verdict on another call, or a header of a call that p failed with
    // a verdict of this rank's (see Refusals in coll/dev_coll.h).  Takes the verdicts p
    // is seen to have taken off the untaken list.  A round drops any number of p's own
    // verdicts, and of its headers at most as many as this rank's verdicts it had not
    // taken: every entry read came from p, so a stream out of step ends in a
    // disagreement or the link time-out, never in a loop.
    bool Drops(uint32_t p, const uint64_t *h);
    PelkResult Judge(const DevHeader &mine);
    // Fills the header words of this rank into `h`.
    void FillHeader(DevHeader &mine, uint64_t *h) const;
    // Sends the headers (the one at the front of hdrOut; with `perPeer`, a peer that
    // gets bytes its own copy at (p + 1) x stride_) and judges them.
    PelkResult Exchange(DevHeader &mine, const std::vector<DevInline> *perPeer);
    // Posts this rank's header message to every peer and lists the sends (op_.Wait).
    PelkResult PostHeaders(const std::vector<DevInline> *perPeer);
    // Posts this rank's header messages to every peer when `send`, and waits for them and
    // for the header messages of `from`, whose receives are posted (their sizes checked).
    PelkResult Messages(const std::vector<DevInline> *perPeer, bool send,
                        const std::vector<uint32_t> &from);
    // The header round through the line slots of the ranks' staging areas
    // (coll_dev_line.cc): every header lands in hdrIn as a header message would.
    PelkResult ExchangeLines(const std::vector<DevInline> *perPeer);
    // After the road's first operation that every rank ran and agreed on (its header
    // round went in header messages): makes the staging areas, one writer after the
    // other, each publishing one record that every peer takes.
    PelkResult MakeLines();
    // This rank's verdicts that wait (DevState::unsent) go out, oldest first, as header
    // messages (SendUnsent).  On the line road, PublishUnsent publishes each as a record
    // of its own while that leaves a line slot free (LineRoom), then opens a run (a run
    // record in the free slot) whose entries go on the links as header messages
    // (SendVerdicts, and the headers of this rank's operations), at once, until an
    // operation of this rank finds room again and ends it (EndRun).  None waits for a
    // reader.
    PelkResult SendUnsent();
    PelkResult PublishUnsent();
    // Whether a record other than a run's leaves LINE_RESERVE line slots free.
    bool LineRoom();
    PelkResult OpenRun();
    PelkResult EndRun();
    PelkResult SendVerdicts(const std::vector<DevRefusal> &verdicts);
    // Sends one message of a header's size (no bytes ride with it) to every peer and
    // waits for the sends.
    PelkResult SendHeaderToPeers(const uint64_t *h);
    // Peer p's next entry on the line road into `in` (LINE_WORDS): an entry of p's open
    // run from its link (DevState::runFrom; a verdict, or a header, which lands in hdrIn
    // whole), else its next record (DevState::ahead first); a run record, and the message
    // that ends the run, are read past.
    PelkResult NextLine(uint32_t p, uint64_t *in);
    // Takes every record in the line slots of the peers but reading_ into DevState::ahead
    // (`progress`: one was taken).  Every wait of the header round after the road's
    // first operation does this between its polls, so that no writer waits for a free
    // slot on a rank that waits itself.
    PelkResult DrainLines(bool &progress);
    // The words of verdict `v`, `words` of them at `h`.
    void VerdictWords(const DevRefusal &v, uint64_t *h, size_t words) const;
    // Verdict `v` went to every peer.
    void Told(const DevRefusal &v);

    CollOp &op_;
    DevState &state_;
    const std::string &tag_;
    const std::vector<uint32_t> peers_;
    size_t hdrWords_ = 0;
    size_t stride_ = 0;  // words of hdrIn per rank: a header and the bytes riding with it
    bool large_ = false;
    bool line_ = false;       // the channel's road is the line slots (DevLineRoad)
    bool viaLines_ = false;   // ... and its areas are made: this round goes through them
    uint32_t reading_ = ~0U;  // the peer whose line slot a wait waits for, if any
    size_t recvUsed_ = 0;
    size_t sendUsed_ = 0;
    std::vector<uint64_t> &recvExpect_;  // the channel's (DevState::recvExpect)
};

// Whether the header round of an operation goes through the line slots of the ranks'
// staging areas: every rank of the channel's communicator on one server and `peers`
// all of them.  The same answer on every rank of the channel.
bool DevLineRoad(CollOp &op, size_t peers);
// Whether the line road of the channel was set up (its first operation made the areas):
// this rank's area as a writer and its view of every peer's.
bool DevLinesMade(const TagRes &res, uint32_t n, uint32_t me);

// Element size of `type`; 0 for a type without one.
uint64_t DevTypeSize(PelkDataType type);
// a x b in bytes, false when it overflows.
bool DevMul(uint64_t a, uint64_t b, uint64_t &out);
// Rank r's share of `count` elements split over `size` ranks: first element and number.
void DevSplit(uint64_t count, uint32_t size, uint32_t r, uint64_t &first, uint64_t &num);
// Every rank's share at once: first[r] and num[r] for r in 0..size-1.
void DevSplitAll(uint64_t count, uint32_t size, std::vector<uint64_t> &first,
                 std::vector<uint64_t> &num);
// Every rank but `rank`, in rank order.
std::vector<uint32_t> DevOthers(uint32_t rank, uint32_t size);
// Runs `body` as one operation on the channel (the links of the channel exist).  The
// callable handed on holds only a reference to `body`, small enough for std::function to
// keep in place: an operation makes no allocation for it.
template <typename Body>
PelkResult DevRunOp(const DevChannel &ch, const char *what, Body &&body) {
    const std::function<PelkResult(CollOp &)> call = [&body](CollOp &op) { return body(op); };
    return ch.comm.RunCustom(what, ch.chan, call);
}
// Bytes of every part DevCombine takes at a time: the chunk and its parts stay in the
// cache between the steps of one element's combination.
constexpr uint64_t DEV_COMBINE_CHUNK = 64ULL << 10;
// Combines `parts` (one per rank, rank order) into `out` with `op`; `out` may alias no
// part but the first.
PelkResult DevCombine(const std::vector<const void *> &parts, void *out, uint64_t count,
                      PelkDataType type, PelkReduceOp op);

// Combines whole buffers of `count` elements in rank order into `dst`: this rank's is
// `src`, rank r's the scratch at r x its size.  In place (dst == src) the result is built
// in this rank's scratch slot first.
PelkResult DevCombineSlots(DevState &state, uint32_t n, uint32_t me, const char *src, char *dst,
                           uint64_t count, PelkDataType type, PelkReduceOp op);
// The same with the peers' buffers riding with their headers (DevRun::InlineFrom).
PelkResult DevCombineInline(const DevRun &run, DevState &state, const char *src, char *dst,
                            uint64_t count, PelkDataType type, PelkReduceOp op);

// The reduce-scatter step the reductions share.  Block r of every rank's input is
// `num[r]` elements from element `first[r]`; rank r ends with the combination of every
// rank's block r.  Post (before the header round) receives this rank's block of every
// peer into the scratch; Send (after it) sends block r to every peer r; Combine waits
// and combines this rank's block of every rank, in rank order, into `out` (which may be
// this rank's own input block).
class DevRsStep {
public:
    DevRsStep(DevRun &run, DevState &state, PelkDataType type, PelkReduceOp op,
              std::vector<uint64_t> first, std::vector<uint64_t> num);
    // The blocks of `in` small enough to ride with this rank's header (none unless `ok`);
    // Send then leaves them out.
    std::vector<DevInline> Rides(const char *in, bool ok);
    // Also takes the blocks the peers sent with their headers.
    PelkResult Post();
    PelkResult Send(const char *in);
    PelkResult Combine(const char *in, char *out);
    // The scratch slot of rank r (this rank's slot is free for a result).
    char *Slot(uint32_t r);

private:
    DevRun &run_;
    DevState &state_;
    const PelkDataType type_;
    const PelkReduceOp op_;
    const std::vector<uint64_t> first_;
    const std::vector<uint64_t> num_;
    const uint64_t esize_;
    std::vector<size_t> slots_;
    std::vector<bool> rode_;  // by rank: the block went with the header
};

// The V forms every block-exchanging collective is built on: this rank sends
// sendBytes[r] from sendOff[r] of `sendBuf` to rank r and receives recvBytes[r] into
// recvOff[r] of `recvBuf`; its own block is copied.  `hdr` carries the kind and the
// fields to compare; its blocks are filled here.
PelkResult DevExchangeV(const DevChannel &ch, const std::string &tag, DevHeader hdr,
                        const char *sendBuf, const std::vector<uint64_t> &sendOff,
                        const std::vector<uint64_t> &sendBytes, char *recvBuf,
                        const std::vector<uint64_t> &recvOff,
                        const std::vector<uint64_t> &recvBytes);

}  // namespace coll
}  // namespace pelk

#endif
