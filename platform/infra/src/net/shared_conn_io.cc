// The traffic of a shared connection: writing frames of its channels, and its reader,
// which serves each frame to the channel's link and answers the control records.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/shared_conn.h"
#include "net/shared_conn_chan.h"

namespace pelk {
namespace fabric {
namespace {

// When the receive buffer is empty and the caller asks for at least 16 KiB, ReadUpTo receives
// straight into the caller's memory instead of copying through the 64 KiB buffer; smaller reads go
// through the buffer, so that one recv can take in many small frames.
constexpr size_t DIRECT_MIN = 16 * 1024;
// How long Serve keeps polling for more bytes after it has drained the buffer before it returns
// and lets go of the thread.
constexpr auto SPIN = std::chrono::microseconds(50);

// The connection whose reader runs on this thread.
thread_local const SharedConn *tlsReading = nullptr;

// Nothing to read right now, or an interrupted call: the read loops poll and retry on these, while
// a zero-byte recv or any other error ends the read.
bool Again(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

// ------------------------------------------------------------------------ writing
PelkResult SharedConn::WriteFrame(uint32_t chan, const struct iovec *iov, int iovcnt,
                                  const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                                  uint64_t epoch, uint64_t &written, Chan *of, bool withdraw) {
    written = 0;
    // The local array v holds 8 entries: the channel header plus at most 7 of the caller's pieces.
    if (iovcnt > 7) {
        return PELK_E_INNER;
    }
    std::unique_lock<SliceLock> w(wmu_, std::defer_lock);
    // Trying in 20 ms slices lets a writer that is stuck behind another frame notice a changed
    // abort epoch, its deadline or a failed connection, instead of blocking.
    while (!w.try_lock_for(std::chrono::milliseconds(WAIT_SLICE_MS))) {
        if (abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch) {
            return PELK_E_RETRY;
        }
        if (deadline.Expired() || failed_.load()) {
            return PELK_E_NET;
        }
    }
    // Under the writer's lock: no frame of a channel follows its withdrawal.
    if (of != nullptr && (withdraw ? of->writeEnded.exchange(true) : of->writeEnded.load())) {
        return PELK_E_NET;
    }
    // Close closes fd_ under wmu_, so checking it while holding the writer's lock sees the current
    // descriptor.
    if (fd_ < 0 || failed_.load()) {
        return PELK_E_NET;
    }
    // len is the sum of the pieces: for example, a 12-byte ChanCtrl plus an 80-byte hello gives
    // len 92 and a total of 108 bytes on the wire.
    ChanHeader h{CHAN_MAGIC, chan, 0};
    struct iovec v[8];
    v[0] = {&h, sizeof(h)};
    for (int i = 0; i < iovcnt; ++i) {
        v[i + 1] = iov[i];
        h.len += iov[i].iov_len;
    }
    const uint64_t total = sizeof(h) + h.len;
    uint64_t all = 0;
    PelkResult ret = WriteAllFd(fd_, v, iovcnt + 1, deadline, abortEpoch, epoch, all);
    // Aborted before any byte went out: the stream is still at a frame boundary, so the abort is
    // simply reported.
    if (ret == PELK_E_RETRY && all == 0) {
        return ret;
    }
    // Aborted in mid-frame: the unsent tail is rebuilt and written without the abort epoch. For
    // example, with a 16-byte header and one 100-byte piece and all at 20, the header is skipped
    // entirely and rest is the piece from offset 4, 96 bytes long.
    if (ret == PELK_E_RETRY) {
        // Begun frames are finished: the other channels' frames come after it.
        struct iovec rest[8];
        int n = 0;
        uint64_t skip = all;
        for (int i = 0; i < iovcnt + 1; ++i) {
            if (skip >= v[i].iov_len) {
                skip -= v[i].iov_len;
                continue;
            }
            rest[n++] = {static_cast<char *>(v[i].iov_base) + skip, v[i].iov_len - skip};
            skip = 0;
        }
        uint64_t more = 0;
        // This result replaces the RETRY, so a frame that is finished here returns PELK_OK even
        // though the caller asked to abort.
        ret = WriteAllFd(fd_, rest, n, deadline, nullptr, 0, more);
        all += more;
    }
    if (ret != PELK_OK) {
        // A failure with nothing sent leaves the connection usable. A partial frame desynchronises
        // the stream, so failed_ stops every other writer and shutdown makes the reader end the
        // connection.
        if (all > 0 && all < total) {
            // Half a frame is on the wire: nothing more can follow it.
            failed_.store(true, std::memory_order_release);
            (void)shutdown(fd_, SHUT_RDWR);
        }
        return PELK_E_NET;
    }
    // written counts only the payload bytes, not the channel header.
    written = all - sizeof(h);
    return PELK_OK;
}

// The encoded record begins with a channel header of its own; WriteFrame builds that header again,
// so only the bytes after it are passed on.
void SharedConn::SendCtrl(uint16_t type, uint32_t chan, uint32_t status, int64_t ms, Chan *of) {
    const std::string rec = EncodeChanCtrl(type, chan, status);
    // The record's bytes past the channel header are the frame's payload.
    struct iovec iov {
        const_cast<char *>(rec.data()) + sizeof(ChanHeader), rec.size() - sizeof(ChanHeader)
    };
    uint64_t written = 0;
    // The reader waits for room only briefly: while it waits nothing of the connection is
    // read, and a peer whose reader waits the same way would never read again.
    if (tlsReading == this) {
        ms = std::min<int64_t>(ms, CTRL_WRITE_MS);
    }
    (void)WriteFrame(0, &iov, 1, Deadline::AfterMs(ms), nullptr, 0, written, of,
                     type == CHAN_WITHDRAW && of != nullptr);
}

void SharedConn::Withdraw(Chan &ch) {
    // This is a cheap early exit; the binding check is the exchange that WriteFrame makes under
    // wmu_.
    if (!ch.writeEnded.load()) {
        SendCtrl(CHAN_WITHDRAW, ch.id, 0, 2000, &ch);
    }
}

// ------------------------------------------------------------------------ reading
bool SharedConn::Fill(const std::atomic<bool> *stop) {
    while (true) {
        // Fill is only called once the buffer is drained, so it refills the buffer from offset 0.
        // It returns false on the peer's end, on a hard error, on closing_ or on stop.
        const ssize_t r = recv(fd_, rx_.get(), RX_BYTES, MSG_DONTWAIT);
        if (r > 0) {
            rxBegin_ = 0;
            rxEnd_ = static_cast<size_t>(r);
            return true;
        }
        if (r == 0 || !Again(errno)) {
            return false;
        }
        if (closing_.load() || (stop != nullptr && stop->load(std::memory_order_acquire))) {
            return false;
        }
        // The result of poll is ignored: the next recv shows whether anything arrived, and the 20
        // ms bound makes sure closing_ and stop are checked again.
        pollfd p{fd_, POLLIN, 0};
        (void)poll(&p, 1, WAIT_SLICE_MS);
    }
}

ssize_t SharedConn::ReadUpTo(void *dst, size_t len, const std::atomic<bool> *stop) {
    // A direct recv takes at most len bytes, so callers must not ask for more than what is left of
    // the current frame. The buffered path may read past the frame, but those bytes wait in rx_
    // for the next read.
    if (rxEnd_ == rxBegin_ && len >= DIRECT_MIN) {
        while (true) {
            const ssize_t r = recv(fd_, dst, len, MSG_DONTWAIT);
            if (r > 0) {
                return r;
            }
            if (r == 0 || !Again(errno)) {
                return -1;
            }
            if (closing_.load() || (stop != nullptr && stop->load(std::memory_order_acquire))) {
                return -1;
            }
            pollfd p{fd_, POLLIN, 0};
            (void)poll(&p, 1, WAIT_SLICE_MS);
        }
    }
    if (rxEnd_ == rxBegin_ && !Fill(stop)) {
        return -1;
    }
    const size_t n = std::min(len, rxEnd_ - rxBegin_);
    std::memcpy(dst, rx_.get() + rxBegin_, n);
    rxBegin_ += n;
    return static_cast<ssize_t>(n);
}

// No stop flag is passed: this waits until all len bytes have arrived, the connection ends or
// closing_ is set; a short count means failure.
bool SharedConn::ReadExact(void *dst, size_t len) {
    char *d = static_cast<char *>(dst);
    while (len > 0) {
        const ssize_t r = ReadUpTo(d, len, nullptr);
        if (r <= 0) {
            return false;
        }
        d += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

// Reads are at most 4096 bytes, below DIRECT_MIN, so skipping always goes through the buffer. For
// example, 10000 bytes take three or more reads.
bool SharedConn::Skip(uint64_t len) {
    char sink[4096];
    while (len > 0) {
        const ssize_t r =
            ReadUpTo(sink, static_cast<size_t>(std::min<uint64_t>(len, sizeof(sink))), nullptr);
        if (r <= 0) {
            return false;
        }
        len -= static_cast<uint64_t>(r);
    }
    return true;
}

// Serve calls this only once the buffer is empty. It returns true on data, and also on an end or
// an error, so that Serve calls ServeFrame again and its failing read ends the connection.
bool SharedConn::SpinForMore() {
    const auto end = Clock::now() + SPIN;
    while (Clock::now() < end && !closing_.load(std::memory_order_relaxed)) {
        const ssize_t r = recv(fd_, rx_.get(), RX_BYTES, MSG_DONTWAIT);
        if (r > 0) {
            rxBegin_ = 0;
            rxEnd_ = static_cast<size_t>(r);
            return true;
        }
        if (r == 0 || !Again(errno)) {
            return true;  // the next read learns how it ended
        }
    }
    return false;
}

bool SharedConn::Serve() {
    // tlsReading marks this thread as the connection's reader for SendCtrl's shorter write bound.
    tlsReading = this;
    bool alive = true;
    while (alive) {
        if (!ServeFrame()) {
            alive = false;
            break;
        }
        // Frames already in the buffer are served without another system call.
        if (rxEnd_ > rxBegin_) {
            continue;
        }
        if (!SpinForMore()) {
            break;
        }
    }
    tlsReading = nullptr;
    // false: the connection ended, and ServeFrame has already called End; true: nothing more
    // arrived during the spin.
    return alive;
}

bool SharedConn::ServeFrame() {
    ChanHeader h{};
    if (!ReadExact(&h, sizeof(h))) {
        End(closing_.load() ? "closed" : "the peer ended it or it failed");
        return false;
    }
    if (h.magic != CHAN_MAGIC) {
        PLAT_WARNING("[Fabric][Conn]the peer at %s sent bytes that are not a channel frame",
                     peer_.c_str());
        End("garbled");
        return false;
    }
    if (h.chan == 0) {
        // A record holds at least a ChanCtrl (12 bytes) and at most CHAN_CTRL_MAX; the cap limits
        // the body string that is allocated from a length the peer chose.
        if (h.len < sizeof(ChanCtrl) || h.len > CHAN_CTRL_MAX) {
            PLAT_WARNING("[Fabric][Conn]the peer at %s sent a record of %llu bytes", peer_.c_str(),
                         static_cast<unsigned long long>(h.len));
            End("garbled");
            return false;
        }
        ChanCtrl c{};
        std::string body(h.len - sizeof(c), '\0');
        if (!ReadExact(&c, sizeof(c)) || (!body.empty() && !ReadExact(&body[0], body.size()))) {
            End("the peer ended it or it failed");
            return false;
        }
        if (!OnCtrl(c, body)) {
            End("garbled");
            return false;
        }
        return true;
    }
    std::shared_ptr<Chan> ch;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = chans_.find(h.chan);
        if (it != chans_.end()) {
            ch = it->second;
        }
        // Ids only grow, so the listening side has seen every id up to the highest OPEN it read,
        // and the connecting side every id below nextChan_. A known id that is missing from chans_
        // was left by this side: ch stays null and its bytes are skipped below.
        known = acceptor_ ? h.chan <= highestOpened_ : h.chan < nextChan_;
    }
    // Bytes after the peer's own WITHDRAW break the rule that nothing of a channel follows its
    // withdrawal.
    if (!known || (ch != nullptr && ch->peerEnded.load())) {
        PLAT_WARNING("[Fabric][Conn]the peer at %s sent bytes on channel %u it %s", peer_.c_str(),
                     h.chan, known ? "left" : "never opened");
        End("garbled");
        return false;
    }
    if (acceptor_ && ch != nullptr && !ch->confirmed.load(std::memory_order_acquire)) {
        // No link reads it yet, and none would before the peer confirms it.
        PLAT_WARNING("[Fabric][Conn]the peer at %s sent bytes on channel %u before confirming it",
                     peer_.c_str(), h.chan);
        End("garbled");
        return false;
    }
    // The link's reading consumes remaining_; ServeChannel treats the frame as read only when it
    // reaches 0.
    remaining_ = h.len;
    if (ch != nullptr && !ServeChannel(ch)) {
        PLAT_WARNING("[Fabric][Conn]the peer at %s sent channel %u what its link cannot read",
                     peer_.c_str(), h.chan);
        End("garbled");
        return false;
    }
    // What a link that went away left unread (or a channel this side already left).
    const uint64_t left = remaining_;
    remaining_ = 0;
    if (!Skip(left)) {
        End("the peer ended it or it failed");
        return false;
    }
    return true;
}

bool SharedConn::ServeChannel(const std::shared_ptr<Chan> &ch) {
    // Waits on cv_ for up to waitMs_. On a timeout it carries on, and with no serve set the bytes
    // are then skipped.
    if (!ch->attached.load(std::memory_order_acquire)) {
        // The peer's link started before ours: wait for ours, briefly in all sound cases.
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(waitMs_), [&] {
            return ch->attached.load() || ch->detached.load() || ch->down.load() || closing_.load();
        });
    }
    bool ok = true;
    {
        std::lock_guard<std::mutex> s(ch->serveMu);
        // servedEnd means the link's reading already answered false, so any later bytes for it are
        // skipped.
        if (!ch->serve || ch->detached.load() || ch->servedEnd || ch->down.load()) {
            return true;  // nobody reads it: the bytes are skipped
        }
        ch->current.store(true, std::memory_order_release);
        ok = RunServeLocked(*ch);
        ch->current.store(false, std::memory_order_release);
    }
    // Recheck runs after serveMu is released, since it may need to run the link's reading itself.
    Recheck(ch);
    if (!ok) {
        // The link gave up on bytes the peer sent, unless it shut down meanwhile.
        return ch->down.load() && !ch->overrun.load();
    }
    // Bytes left unread by a link that returned true mean its frames do not line up with the
    // peer's channel frame, so the connection ends.
    return remaining_ == 0;
}

bool SharedConn::OnCtrl(const ChanCtrl &c, const std::string &body) {
    switch (c.type) {
        case CHAN_OPEN: {
            if (!acceptor_ || c.chan == 0) {
                PLAT_WARNING("[Fabric][Conn]the peer at %s asked for channel %u", peer_.c_str(),
                             c.chan);
                return false;
            }
            std::shared_ptr<Chan> ch;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Each OPEN must name a higher id than the last one: after OPEN 3, an OPEN of 2 or
                // 3 ends the connection. After OPEN 5, id 4 also counts as known, and its bytes
                // are skipped.
                if (c.chan <= highestOpened_) {
                    PLAT_WARNING("[Fabric][Conn]the peer at %s opened channel %u again",
                                 peer_.c_str(), c.chan);
                    return false;
                }
                // The channel is registered before the handler runs, so a WITHDRAW or CONFIRM that
                // arrives for it finds it.
                highestOpened_ = c.chan;
                ch = std::make_shared<Chan>(c.chan);
                chans_[c.chan] = ch;
            }
            Hello hello;
            size_t used = 0;
            bool later = false;
            // HELLO_BAD stands unless the hello decodes with no trailing bytes, names this road
            // and a handler exists.
            uint32_t status = HELLO_BAD;
            if (DecodeHello(body.data(), body.size(), hello, used) == 1 && used == body.size() &&
                hello.road == road_ && onOpen_) {
                onOpen_(shared_from_this(), c.chan, hello, later, status);
            }
            // Answered now: a refused channel is forgotten first, so a later CONFIRM of it returns
            // true and any bytes sent on it are skipped.
            if (!later) {
                if (status != HELLO_OK) {
                    Leave(c.chan);
                }
                SendCtrl(CHAN_OPEN_ACK, c.chan, status);
            }
            return true;
        }
        case CHAN_OPEN_ACK: {
            if (acceptor_) {
                return false;
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (c.chan == 0 || c.chan >= nextChan_) {
                return false;
            }
            auto it = chans_.find(c.chan);
            // Only the first answer counts: a WITHDRAW that came first has already set
            // HELLO_NO_LINK. notify_all wakes the build that is waiting in Open.
            if (it != chans_.end() && !it->second->answered) {
                it->second->answered = true;
                it->second->status = c.status;
                cv_.notify_all();
            }
            return true;
        }
        case CHAN_CONFIRM: {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (!acceptor_ || c.chan == 0 || c.chan > highestOpened_) {
                    PLAT_WARNING(
                        "[Fabric][Conn]the peer at %s confirmed channel %u it never opened",
                        peer_.c_str(), c.chan);
                    return false;
                }
                auto it = chans_.find(c.chan);
                if (it == chans_.end()) {
                    return true;  // refused, or left by this side meanwhile
                }
                Chan &ch = *it->second;
                // A CONFIRM is valid only once, and only for a channel that was adopted and not
                // withdrawn; the exchange makes a second CONFIRM fail.
                if (!ch.adopted.load() || ch.peerEnded.load() || ch.confirmed.exchange(true)) {
                    PLAT_WARNING(
                        "[Fabric][Conn]the peer at %s confirmed channel %u that was not accepted",
                        peer_.c_str(), c.chan);
                    return false;
                }
            }
            // Called after mu_ is released, as SettleHandler requires.
            if (onSettle_) {
                onSettle_(this, c.chan, true);
            }
            return true;
        }
        case CHAN_WITHDRAW: {
            std::shared_ptr<Chan> ch;
            bool unsettled = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                const bool known = acceptor_ ? c.chan <= highestOpened_ : c.chan < nextChan_;
                if (c.chan == 0 || !known) {
                    PLAT_WARNING("[Fabric][Conn]the peer at %s withdrew channel %u it never opened",
                                 peer_.c_str(), c.chan);
                    return false;
                }
                auto it = chans_.find(c.chan);
                if (it == chans_.end()) {
                    return true;
                }
                ch = it->second;
                // From now on, a data frame on this channel ends the connection.
                ch->peerEnded.store(true, std::memory_order_release);
                // Accepted, not yet confirmed: the listener holds it for a link.
                unsettled = acceptor_ && ch->adopted.load() && !ch->confirmed.load();
                // A build still waiting for an answer sees HELLO_NO_LINK.
                if (!ch->answered) {
                    ch->answered = true;
                    ch->status = HELLO_NO_LINK;
                }
                cv_.notify_all();
            }
            WakeChannel(ch);
            // false: the listener drops the channel, and the link it was accepted for goes on
            // waiting.
            if (unsettled && onSettle_) {
                onSettle_(this, c.chan, false);
            }
            return true;
        }
        default:
            // A record of any other type ends the connection.
            PLAT_WARNING("[Fabric][Conn]the peer at %s sent a record of unknown kind %u",
                         peer_.c_str(), c.type);
            return false;
    }
}

}  // namespace fabric
}  // namespace pelk
