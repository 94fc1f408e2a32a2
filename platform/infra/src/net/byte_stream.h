// One ordered, reliable byte stream between two link ends: a channel of a TCP connection
// shared by the links of two processes, or a pair of rings in POSIX shared memory between
// two processes of one server.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_BYTE_STREAM_H
#define PELK_PLATFORM_INFRA_SRC_NET_BYTE_STREAM_H

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/listener.h"
#include "net/net_util.h"

namespace pelk {
namespace fabric {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Blocks until some bytes arrived.  Answers their count, 0 when the peer closed its
    // end in order, -1 on failure or after Shutdown.  One reader thread per stream.
    // Streams whose reads are bounded (BoundReads) fail after the bound instead.
    virtual ssize_t ReadSome(void *buf, size_t len) = 0;
    // Streams a caller reads (CallerReads) are read only once bytes wait, or in the middle
    // of a frame: from now on ReadSome waits for the peer's next bytes at most `*ms`
    // milliseconds (read at every wait) and then fails the stream, so that a peer that
    // stops or dies half way through a frame ends the reading within the link time-out.
    // `ms` must outlive the stream.  Call before the stream is read.  Others ignore it.
    virtual void BoundReads(const std::atomic<int64_t> *ms) { (void)ms; }
    // Writes every byte.  Waits for room in slices until the deadline (PELK_E_NET) or
    // until `abortEpoch` leaves `epoch` (PELK_E_RETRY).  `written` counts what left.
    // One writer at a time (the caller serialises).
    virtual PelkResult WriteAll(const struct iovec *iov, int iovcnt, const Deadline &deadline,
                                const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                                uint64_t &written) = 0;
    // Ends the stream: a blocked ReadSome returns, later ones fail; the peer sees the end.
    virtual void Shutdown() = 0;
    // Ends this side's direction only: the peer reads what was written and then the end;
    // this side goes on reading until the peer ends its direction too.
    virtual void ShutdownWrite() = 0;
    virtual std::string Describe() const = 0;

    // Streams whose reads any thread may make in turn (one at a time, the caller
    // serialises), so that a thread waiting for a message can read it itself.  Only such
    // streams answer WaitReadable.
    virtual bool CallerReads() const { return false; }
    // Whether bytes (or the end of the stream) wait to be read now; never blocks.  Streams
    // that cannot tell answer false.
    virtual bool Readable() const { return false; }
    // Blocks until bytes wait (true) or the stream ended or failed (false); reads nothing.
    virtual bool WaitReadable() { return true; }
    // A thread of this end polls the stream itself for the message it waits for (true),
    // or no longer does (false); calls nest.  While one polls, the peer's writes do not
    // ring the doorbell: the poller reads.  Answers true when the last poller stopped
    // with bytes waiting that rang no bell: the caller then reads them (no one else is
    // told).  Streams that no caller reads ignore it (false).
    virtual bool SetPolling(bool on) {
        (void)on;
        return false;
    }
    // Whether a thread of this end polls the stream now (SetPolling); never blocks.
    virtual bool Polled() const { return false; }

    // Streams between processes of one host that may read each other's memory by
    // reference (process_vm_readv): the peer's process id, 0 when the peer cannot be
    // read (another road, or the kernel refused the trial read at set-up).
    virtual int32_t PeerToRead() const { return 0; }
    // Whether the peer can read this end's memory (its own trial read succeeded).
    virtual bool PeerReadsMe() const { return false; }
    // True once the peer ended its sending direction or shut its end down.
    virtual bool PeerEnded() const { return false; }
    // A descriptor that polls readable when bytes wait or the stream ended, so that the
    // process's reader pool may read the stream instead of a thread of its own (-1: none).
    // For a stream with a doorbell it polls readable only once the pool asked for a ring
    // (ArmBell), and stays so until the pool takes the rings (TakeBell).
    virtual int PollFd() const { return -1; }
    // Streams whose bytes arrive on a connection another reader serves (channels of a
    // shared connection): that reader calls `serve` on the thread that has the bytes, and
    // once more when the stream ended or failed; `serve` reads what waits and answers
    // false once the stream ended.  True when the stream takes it (no reader of its own is
    // then needed).
    virtual bool ServeOnArrival(std::function<bool()> serve) {
        (void)serve;
        return false;
    }
    // Once it returns, `serve` runs no more and is not running (shut the stream down
    // first, so that a reading under way ends).
    virtual void StopServing() {}
    // The pool's turn on a stream begins: takes the rings waiting on PollFd.
    virtual void TakeBell() {}
    // The pool is about to wait on PollFd again: asks the peer to ring for its next bytes.
    // False when bytes (or the end) wait already, so that the turn goes on instead --
    // unless a thread of this end polls the stream, which reads them.
    virtual bool ArmBell() { return true; }
    // The peer sent bytes on this stream that no sound peer sends: a connection that
    // carries it and other streams ends, with every connection tied to it, so that nothing
    // more from that peer is trusted.  Streams of their own ignore it (the link ends them).
    virtual void Condemn() {}
    // What carries the stream's bytes: streams with the same carrier share one connection
    // (and one order of bytes), streams with different carriers move in parallel.
    virtual const void *Carrier() const { return this; }
    // Whether `len` bytes can be written now without waiting (the writer's view; false
    // when the stream cannot tell).
    virtual bool Writable(size_t len) const {
        (void)len;
        return false;
    }
};

// Takes ownership of a connected TCP descriptor.
std::unique_ptr<ByteStream> MakeTcpStream(int fd, std::shared_ptr<ConnToken> token);

// Shared-memory stream between two processes (or two threads) of one host.
struct ShmStreamParams {
    std::string name;        // both ends compute the same name (it names the hand-out socket)
    bool creator = false;    // exactly one end creates the segment and hands it out
    uint64_t ringBytes = 0;  // bytes of each direction's ring
};
// Creates or attaches and waits for the other end until the deadline.  Success:
// PELK_OK and the stream; PELK_E_LINK_SETUP when the peer did not show up in time;
// PELK_E_RETRY when aborted.
PelkResult MakeShmStream(const ShmStreamParams &params, const Deadline &deadline,
                         const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                         std::unique_ptr<ByteStream> &out);

}  // namespace fabric
}  // namespace pelk

#endif
