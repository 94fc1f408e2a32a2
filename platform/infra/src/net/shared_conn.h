// One TCP connection per pair of processes and road, carrying the links between them as
// channels.
//
// The side that connects sends a connection hello that names no link (only the road)
// and waits for the listener's acknowledgement.  From then on both sides write frames:
// a 16-byte channel header (magic, channel id, length) followed by that many bytes.
// Channel 0 carries the connection's own records:
//   OPEN      the connecting side asks for channel `chan`: the link hello (tag, road,
//             ranks, end points, stream index and count, build nonce) follows; the
//             listener checks its white list here and hands the channel to the link
//             that waits under the hello's name
//   OPEN_ACK  the listener's answer to an OPEN (a HelloStatus)
//   CONFIRM   the connecting side's build took the accepted channel `chan`: only now
//             does the listener hand it to the waiting link, and only now may bytes
//             flow on it
//   WITHDRAW  the sender writes nothing more on `chan` and leaves it (a link that
//             closes, or a build that gave up; before its CONFIRM, the listener drops
//             the channel and the link it was answered for goes on waiting)
// A build that gives up may have been answered already (this process was stopped, say,
// with the answer unread): the connecting side sends exactly one of CONFIRM and WITHDRAW
// for every accepted channel, and the listener reads them in that order, so no link is
// ever handed a channel its peer left, whatever the order in which the listener read
// the OPEN, the link's start and the WITHDRAW.
// Channel ids are picked by the connecting side, in increasing order, so either side
// knows which ids were ever opened: bytes for a channel that was opened and has been
// left are skipped, bytes for a channel that was never opened (or a frame that is not a
// channel frame) drop the connection and every channel on it.
//
// Every write of a link (one call of ByteStream::WriteAll: whole link frames) is one
// channel frame, so a channel's frames never straddle another channel's.  The
// connection is read by the process's reader pool: the thread serving it reads a
// channel header and lets that channel's link read its own frames straight from the
// connection, so bytes go from the socket to the link with no copy in between.  A link
// closed by one side withdraws its channel.  The connecting side closes a connection
// once no channel is left on it; the listening side keeps it until the peer closed it
// (or it failed) and no link holds a channel of it any more, or until the listener
// closes.  A connection that fails fails every channel on it.
//
// A pair of processes may hold a small bundle of such connections (ConnTable lanes):
// links with several streams put them on different connections, so that a large message
// striped over the streams moves over parallel sockets.  The connections that carry the
// streams of one link share one fate (TieChannels): once one of them fails -- a garbled
// or cut frame, a reset, the peer's end while channels are open on it -- the others are
// shut down too, so every link of the pair fails and nothing more is read from the rest
// of the bundle.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_SHARED_CONN_H
#define PELK_PLATFORM_INFRA_SRC_NET_SHARED_CONN_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/byte_stream.h"
#include "net/handshake.h"
#include "net/net_util.h"
#include "net/read_pump.h"

namespace pelk {
namespace fabric {

constexpr uint32_t CONN_MAGIC = 0x504c4b43;  // "PLKC": the connection hello
constexpr uint32_t CHAN_MAGIC = 0x504c4b4d;  // "PLKM": a channel frame
constexpr uint16_t CONN_VERSION = 1;
constexpr uint64_t CHAN_CTRL_MAX = 4 * HELLO_MAX_TEXT;

#pragma pack(push, 1)
struct ConnHello {
    uint32_t magic;
    uint16_t version;
    uint16_t road;
};
struct ChanHeader {
    uint32_t magic;
    uint32_t chan;
    uint64_t len;
};
struct ChanCtrl {
    uint16_t type;
    uint16_t reserved;
    uint32_t status;
    uint32_t chan;
};
#pragma pack(pop)
static_assert(sizeof(ChanHeader) == 16, "channel header is 16 bytes");

enum ChanCtrlType : uint16_t {
    CHAN_OPEN = 1,
    CHAN_OPEN_ACK = 2,
    CHAN_WITHDRAW = 3,
    CHAN_CONFIRM = 4,
};

std::string EncodeConnHello(uint16_t road);
// A channel-0 record: the control words and, for OPEN, the encoded link hello.
std::string EncodeChanCtrl(uint16_t type, uint32_t chan, uint32_t status,
                           const std::string &body = std::string());

class SharedConn;
class ChannelStream;

// A lock whose waits can give up at a deadline (std::timed_mutex's waits are invisible to
// the thread sanitizer).
class SliceLock {
public:
    void lock() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !held_; });
        held_ = true;
    }
    template <typename Clock, typename Dur>
    bool try_lock_until(const std::chrono::time_point<Clock, Dur> &at) {
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_until(l, at, [&] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    template <typename Rep, typename Per>
    bool try_lock_for(const std::chrono::duration<Rep, Per> &d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(mu_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;  // guarded by mu_
};

// What the listening side does with an OPEN: the refusal to send back now, or `later`
// true when it answered itself (it took the channel) or will answer (parked).
using OpenHandler = std::function<void(const std::shared_ptr<SharedConn> &conn, uint32_t chan,
                                       const Hello &hello, bool &later, uint32_t &status)>;
// What the listening side does once the peer settled a channel it accepted: `confirmed`
// true when the peer's build took it (CONFIRM), false when the peer withdrew it first.
// Runs on the connection's reader, without the connection's locks.
using SettleHandler = std::function<void(SharedConn *conn, uint32_t chan, bool confirmed)>;

class SharedConn : public std::enable_shared_from_this<SharedConn> {
public:
    // Takes the connected descriptor.  `acceptor`: this side listened (it is asked for
    // channels); otherwise it opens them.  `waitMs` bounds how long a channel's bytes may
    // wait for its link to start reading it.
    SharedConn(int fd, bool acceptor, uint16_t road, int64_t waitMs);
    ~SharedConn();
    SharedConn(const SharedConn &) = delete;
    SharedConn &operator=(const SharedConn &) = delete;
    struct Chan;

    // Registers at the reader pool.  `onEnd` runs once when the connection is closed, so
    // that the owner drops it; `onDead` when it ended and no channel is left on it (on the
    // thread that saw it last), so that the owner closes it soon.  The listening side
    // passes `onOpen` and `onSettle`.
    PelkResult Start(OpenHandler onOpen, SettleHandler onSettle,
                     std::function<void(SharedConn *)> onEnd,
                     std::function<void()> onDead = nullptr);
    // Ends the connection: every channel fails, the reader is unregistered and the
    // descriptor closed.  Idempotent; not from a thread of the reader pool.  A connection
    // whose reader found it ended (Ended) is closed by its owner.
    void Close();
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    // No channel is open on it.
    bool Unused() const;
    // The peer has shut the connection down (its end arrived, even with bytes before it
    // still unread), so no channel it opened earlier will ever be used: a channel parked
    // before a link waited for it must not be handed to one.  False while a write holds
    // the connection (it is alive enough to be read to its end).
    bool PeerHungUp();
    std::string Describe() const { return peer_; }
    const SockAddr &PeerAddr() const { return peerAddr_; }
    // Shuts the socket down: the reader then ends the connection and fails every channel
    // on it.  Never waits; any thread.
    void Sever();
    // The peer sent garbage on a channel: severs this connection and its bundle.
    void Condemn();

    // Connecting side: opens one channel per hello (the hellos of one build), waits for
    // every answer and confirms the channels once all were accepted.  PELK_OK and the
    // streams in hello order; otherwise the channels are withdrawn and PELK_E_NET with the
    // first refusal in `status` (HELLO_NO_LINK when the connection ended or the deadline
    // passed), or PELK_E_RETRY when aborted.
    PelkResult Open(const std::vector<Hello> &hellos, const Deadline &deadline,
                    const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                    std::vector<std::unique_ptr<ByteStream>> &out, uint32_t &status);
    // Listening side: the stream of a channel the peer opened (before it is answered);
    // null when the peer has withdrawn it meanwhile or it was taken already.  The peer
    // settles an adopted channel later (SettleHandler); no bytes flow on it before.
    std::unique_ptr<ByteStream> Adopt(uint32_t chan, std::shared_ptr<ConnToken> token);
    // Forgets a channel this side no longer reads (its later bytes are skipped).
    void Leave(uint32_t chan);
    // Sends a channel-0 record (best effort, bounded by `ms`).  `of`: the channel a
    // WITHDRAW ends; nothing of it is written after.
    void SendCtrl(uint16_t type, uint32_t chan, uint32_t status, int64_t ms = 2000,
                  Chan *of = nullptr);

private:
    friend class ChannelStream;
    friend void TieChannels(const std::vector<std::unique_ptr<ByteStream>> &streams);
    struct Bundle;

    // The reader found the connection failed: the other connections of its bundle go too.
    void SeverBundle();
    bool Serve();
    // One channel frame.  False when the connection is to end.
    bool ServeFrame();
    bool OnCtrl(const ChanCtrl &c, const std::string &body);
    // Hands the bytes of the current frame to channel `ch` (its link reads them).
    bool ServeChannel(const std::shared_ptr<Chan> &ch);
    // Runs the link's reading of a channel that ended or failed, so that it learns.
    void WakeChannel(const std::shared_ptr<Chan> &ch);
    void WakeAfterShutdown(const std::shared_ptr<Chan> &ch);
    // Lets the link learn a shut-down of its channel unless another thread reads it now.
    void Recheck(const std::shared_ptr<Chan> &ch);
    // Runs the link's reading with the channel's serveMu held.  False once it ended.
    bool RunServeLocked(Chan &ch);
    void FailAll();
    void End(const char *why);
    // Reads from the connection: exactly `len` bytes; or up to `len` of the current
    // frame.  Wait in slices while nothing arrived; `stop` ends a wait early.
    bool ReadExact(void *dst, size_t len);
    ssize_t ReadUpTo(void *dst, size_t len, const std::atomic<bool> *stop);
    bool Fill(const std::atomic<bool> *stop);
    bool Skip(uint64_t len);
    // A look for more bytes without waiting long (the reader's spin before it lets go).
    bool SpinForMore();
    // One frame of channel `chan` (0: a record).  `of`: the channel whose frame it is (a
    // withdrawn one writes nothing), or whose withdrawal it is (`withdraw`).
    PelkResult WriteFrame(uint32_t chan, const struct iovec *iov, int iovcnt,
                          const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                          uint64_t epoch, uint64_t &written, Chan *of = nullptr,
                          bool withdraw = false);
    void Withdraw(Chan &ch);
    // Channel stream side.
    bool Attach(const std::shared_ptr<Chan> &ch, std::function<bool()> serve);
    void Detach(const std::shared_ptr<Chan> &ch);

    const bool acceptor_;
    const uint16_t road_;
    const int64_t waitMs_;
    std::string peer_;
    SockAddr peerAddr_;
    int fd_;                                   // closed by Close, under wmu_ and fdMu_
    std::mutex fdMu_;                          // held while fd_ is shut down by Sever or closed
    std::shared_ptr<Bundle> bundle_;           // guarded by the bundles' mutex (TieChannels)
    std::shared_ptr<ReadPump::Entry> pumped_;  // set by Start
    OpenHandler onOpen_;                       // set by Start
    SettleHandler onSettle_;                   // set by Start
    std::function<void(SharedConn *)> onEnd_;  // set by Start
    std::function<void()> onDead_;             // set by Start
    std::atomic<bool> ended_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};  // the connection failed (not a withdraw)
    std::atomic<bool> broke_{false};   // its reader found it failed (its bundle goes too)

    // Writing: one frame at a time.
    SliceLock wmu_;
    // Held while a build opens its channels (ids go out in increasing order).
    SliceLock openMu_;

    // Reader state: only the thread serving the connection touches it.
    std::unique_ptr<char[]> rx_;
    size_t rxBegin_ = 0;
    size_t rxEnd_ = 0;
    uint64_t remaining_ = 0;  // bytes of the current channel frame not yet read

    mutable std::mutex mu_;
    std::condition_variable cv_;                       // answers, attachments, the end
    std::map<uint32_t, std::shared_ptr<Chan>> chans_;  // guarded by mu_
    uint32_t nextChan_ = 1;                            // guarded by mu_; connecting side
    uint32_t highestOpened_ = 0;  // guarded by mu_; every id up to it was opened
};

// Ties the connections that carry `streams` (one link's) into one bundle: when one fails,
// every other is severed (see the head of this file).  Streams that are not channels of a
// shared connection are left alone.
void TieChannels(const std::vector<std::unique_ptr<ByteStream>> &streams);

// The connecting side's connections, one per (road, local host, peer end point, lane).
class ConnTable {
public:
    static ConnTable &Instance();
    // The live connection, or a new one made now (bounded by the deadline).  PELK_E_NET
    // with `status` (HELLO_NO_LINK: nobody listens yet; other: the listener refused).
    // `lane`: which connection of the pair's bundle (0: the one every link uses; the
    // others carry the further streams of links that stripe large messages).
    PelkResult Get(uint16_t road, const SockAddr &local, const SockAddr &peer,
                   const Deadline &deadline, int64_t waitMs, std::shared_ptr<SharedConn> &out,
                   uint32_t &status, uint32_t lane = 0);
    // Drops a connection that ended (it is closed by its reader).
    void Forget(SharedConn *conn);
    // Connections held now (for tests).
    size_t Count();

private:
    ConnTable() = default;
    ~ConnTable() = delete;
    struct Slot {
        SliceLock build;                   // one build at a time
        std::shared_ptr<SharedConn> conn;  // guarded by ConnTable::mu_
    };
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mu_
};

}  // namespace fabric
}  // namespace pelk

#endif
