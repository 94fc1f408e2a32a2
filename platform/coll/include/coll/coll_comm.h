// The data movement of one communicator: per-tag links and the operations on them.
//
// A collective tag is linked with every other rank of the communicator (CreateComm
// blocks until each link is bound); a point-to-point tag with one peer, built without
// blocking (StartP2P, then QueryP2P until the status reads 0).  The operations move
// bytes straight between the callers' buffers:
//   broadcast  up to `flatMax` bytes: the root sends to every rank at once (each
//              link has a writer of its own, so the sends run in parallel);
//              above: a pipelined chain (root, the rest of its server, then the other
//              servers), cut into chunks sized from the buffer and the rank count, each
//              rank forwarding a chunk as soon as it arrived;
//              from `stageMin` bytes, and up to `stageSmallMax` (when some server holds
//              two ranks or more): one rank per server (the root for its own) gets the
//              buffer from the root (at once up to `flatMax`, along a pipelined chain
//              above) and copies it chunk by chunk into a staging area of its shared
//              arena while the other ranks of its server copy the chunks out, all at
//              once: every rank copies each byte once; a broadcast that fits in one
//              line slot of the area travels in the words that publish it;
//   gather     every rank sends its block to the root, all at once; the root receives
//              them in parallel straight into the output;
//              up to `gatherAreaMax` bytes per rank (and `gatherAreaTotalMax` for the
//              blocks of all the root's server's ranks, unless it holds one sender): the
//              ranks of the root's server copy their blocks into their rings of an area
//              of the root's shared arena, all at once, and the root copies each chunk
//              into the output as it arrives;
//              otherwise, from `gatherWriteMin` to `gatherWriteMax` bytes per rank, the
//              ranks of the root's server write their blocks straight into the root's
//              output, all at once;
//   send/recv  one message.
// From `directMin` bytes (when set), ranks of one server copy straight between the callers'
// buffers, one copy per byte and rank (process_vm_readv; the link carries only small
// words, and the bytes where the kernel refuses): a broadcast's ranks each copy out of
// the root's buffer (across servers: a chain of one rank per server first, then the
// same inside every server from that rank); a gather's root copies each block out of
// its rank's buffer.  Only the rank that owns a buffer writes it, and a rank whose
// buffer is copied from does not return before the copies ended.
// Above `eagerMax` bytes a receiver first posts its receives and then tells the sender
// to go (a clear-to-send word), so no large message ever waits in a staging buffer.
// Smaller messages go at once, except every `eagerWindow`-th operation of a tag, which
// waits for its clear-to-send too: a sender never runs more than that many operations
// ahead of its receivers.
//
// One operation of a tag runs at a time; operations of different tags, and the
// point-to-point building of other tags, may run on other threads.  Break, from any
// thread, makes every operation and every link wait that runs at that moment answer 20.
// An operation that was broken or failed leaves its tag's links out of step: later
// operations on the tag fail (5) until the tag is prepared again.  A failed operation
// tells its peers, whose operations on the tag then fail instead of waiting.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_COLL_COMM_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_COLL_COMM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coll/peer_hub.h"
#include "coll/wire.h"

namespace pelk {
namespace coll {

struct CollTuning {
    uint64_t eagerMax = 256ULL << 10;  // bytes sent without a clear-to-send
    uint32_t eagerWindow = 16;         // every this many operations of a tag wait for one
    uint64_t flatMax = 512ULL << 10;   // broadcasts up to this go from the root to all at once
    uint64_t minChunk = 256ULL << 10;  // pipeline chunk bounds
    uint64_t maxChunk = 4ULL << 20;
    uint64_t maxChunks = 1024;
    // Broadcasts and gathers of at least this many bytes copy straight between the
    // buffers of ranks of one server (0: never).  Off by default: on buffers of 4 KiB
    // pages process_vm_readv moves 3-4 GB/s at best (about 0.2 GB/s over pages it reads
    // for the first time, less again when several ranks read one buffer at once), which
    // is slower than the shared-memory rings' pipeline.
    uint64_t directMin = 0;
    // Broadcasts of at least this many bytes go through staging areas (0: never), of
    // `stageSlots` slots of `stageSlotBytes` bytes (a multiple of 4 KiB) each.
    uint64_t stageMin = 64ULL << 10;
    uint32_t stageSlots = 8;
    uint64_t stageSlotBytes = 256ULL << 10;
    // Broadcasts of at most this many bytes go through the staging areas too (when they
    // are on): a reader takes a small message straight out of the writer's slot.
    uint64_t stageSmallMax = 64ULL << 10;
    // Gathers of up to this many bytes per rank bring the blocks of the root's server's
    // ranks through an area of the root's shared arena (0: never), of `gatherSlots` slots
    // of `gatherSlotBytes` bytes (a multiple of 4 KiB) per rank...
    uint64_t gatherAreaMax = 16ULL << 20;
    uint32_t gatherSlots = 8;
    uint64_t gatherSlotBytes = 128ULL << 10;
    // ...when the root's server holds one sender, or the blocks of all its senders
    // together are at most this many bytes: the root copies them out of the area alone,
    // while the links' readers receive the blocks of several senders in parallel.
    uint64_t gatherAreaTotalMax = 4ULL << 20;
    // Staged broadcasts small enough for one line slot of the staging area (a few cache
    // lines: the words that publish a message and its bytes) go through a ring of this
    // many line slots instead of the chunk slots (0: never), so a writer runs up to that
    // many small broadcasts ahead of its slowest reader.
    uint32_t stageLines = 64;
    // A rank that waits for its server's writer polls for this many microseconds (for
    // the next chunk of a large broadcast: a millisecond at least), then sleeps on a word
    // of the staging area until the writer wakes it.
    uint32_t stageSpinUs = 20;
    // A sleep lasts this many microseconds at most: a break, a peer's abort and the
    // time-out are looked at between two sleeps.
    uint32_t stageSleepUs = 1000;
    // Gathers of `gatherWriteMin` to `gatherWriteMax` bytes per rank that do not go
    // through the area: the ranks of the root's server write their blocks straight into
    // the root's output, all at once (process_vm_writev into the range the root names;
    // the link carries a block where the kernel refuses).  0: never.  Measured on this
    // host (one server, medians under load): at 8 ranks 1 MiB per rank takes 0.38 ms
    // written against 1.4 ms over the links, 8 MiB 4.0 against 6.8 ms; from 16 MiB on,
    // seven writers into one process fall behind the links' readers (64 MiB at 4 ranks:
    // 21 against 13 ms).
    uint64_t gatherWriteMin = 64ULL << 10;
    uint64_t gatherWriteMax = 8ULL << 20;
};

struct CommSpec {
    uint32_t rank = 0;               // this process's rank in the communicator
    uint32_t size = 0;               // ranks in the communicator
    std::vector<PeerSpec> peers;     // by communicator rank; this rank's entry is not used
    std::vector<uint32_t> serverOf;  // server index of every rank
    int64_t linkTimeoutMs = 120000;  // link set-up, and every wait without progress
    CollTuning tuning;
};

struct TagRes;     // the links and reusable requests of one tag
class StagePool;   // the staging areas and peer mappings of the communicator
class GatherPool;  // the idle gather areas of the communicator
class CollOp;      // one running operation
class PollGrace;   // hands the tags' polled wires back after their grace period

// Statuses of a point-to-point link.
constexpr uint32_t P2P_READY = 0;
constexpr uint32_t P2P_BUILDING = 1;

class CollComm {
public:
    CollComm(CommSpec spec, std::shared_ptr<PeerHub> hub);
    ~CollComm();
    CollComm(const CollComm &) = delete;
    CollComm &operator=(const CollComm &) = delete;

    const CommSpec &Spec() const { return spec_; }

    // Binds `tag` with every other rank; blocks until all are bound (0), the link
    // time-out passed (9), a connection failed (its code) or a Break came (20).  A tag
    // that is ready already answers 0.  On failure nothing of the tag is kept.
    PelkResult CreateComm(const std::string &tag);
    // True once CreateComm or the point-to-point building of `tag` completed.
    bool IsExist(const std::string &tag);

    PelkResult Broadcast(const std::string &tag, void *buf, uint64_t bytes, uint32_t root);
    // `bytes` per rank; `out` (the root's) holds size x bytes, rank r at r x bytes.
    PelkResult Gather(const std::string &tag, const void *in, void *out, uint64_t bytes,
                      uint32_t root);

    // Never block.  `status` is P2P_BUILDING until the link with `peer` is bound, then
    // P2P_READY.  A failure (the connection could not be built) answers its code; a tag
    // whose building failed starts again at the next StartP2P.
    PelkResult StartP2P(const std::string &tag, uint32_t peer, uint32_t &status);
    // A tag never started answers 6 (PELK_E_MISSING).
    PelkResult QueryP2P(const std::string &tag, uint32_t &status);
    PelkResult Send(const std::string &tag, const void *buf, uint64_t bytes, uint32_t peer);
    PelkResult Receive(const std::string &tag, void *buf, uint64_t bytes, uint32_t peer);

    // Runs `run` as one operation of `tag` under the frame the built-in operations share
    // (the device collectives of coll/dev_coll.h are such operations).
    PelkResult RunCustom(const char *what, const std::string &tag,
                         const std::function<PelkResult(CollOp &)> &run);

    // Frees the tag's links (an unknown tag: 0).
    PelkResult Clear(const std::string &tag);
    // Frees every tag's links.
    PelkResult ClearAll();
    // Makes the operations and link waits running now answer 20.
    void Break();

    size_t TagCount();

    // Chain of a pipelined broadcast from `root` (exposed for tests).
    std::vector<uint32_t> ChainOrder(uint32_t root) const;
    // Chunk size of a pipelined broadcast of `bytes` (exposed for tests).
    uint64_t ChunkBytes(uint64_t bytes) const;

private:
    std::shared_ptr<TagRes> Find(const std::string &tag);
    PelkResult AdvanceP2P(TagRes &res, uint32_t &status);
    void Release(TagRes &res);
    // The frame every operation shares: finds the tag's links, holds the tag for the
    // operation, refuses a tag that is out of step, and after a failure withdraws what is
    // still posted and tells the peers.  `check` looks at the arguments against the tag
    // (0 or the code to answer), `nothing` says the operation moves no bytes, `run` moves
    // them.
    template <typename Check, typename Run>
    PelkResult RunOp(const char *what, const std::string &tag, Check check, bool nothing, Run run);
    // After an operation of `res` ended well (its opMutex held): the wires it polls stay
    // polled for the grace period.
    void HoldPolled(const std::shared_ptr<TagRes> &res, CollOp &op);

    // Under mutex_: a change of tags_ moves tagsGen_ on, so that what a thread found
    // at one value of it is what the map still holds while it has that value.
    void TagsChanged();

    const CommSpec spec_;
    const std::shared_ptr<PeerHub> hub_;
    // This communicator among every one the process made (the key of the threads' finds).
    const uint64_t id_;
    std::atomic<uint64_t> breakEpoch_{0};
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TagRes>> tags_;  // guarded by mutex_
    // Written under mutex_, read without it: moves on with every change of tags_.
    std::atomic<uint64_t> tagsGen_{0};
    const std::shared_ptr<StagePool> stagePool_;
    const bool sharesAServer_;  // some server holds two ranks or more
    const std::shared_ptr<GatherPool> gatherPool_;
    const std::unique_ptr<PollGrace> grace_;
};

}  // namespace coll
}  // namespace pelk

#endif
