/*
 * Drives a link from its far side over one socket. ConnectBare sends the connection hello.
 * WriteOpens sends one channel-0 open record per stream, each carrying an encoded hello.
 * ReadAnswers waits for the matching OPEN_ACKs, and Confirm or Withdraw settles those channels;
 * Connect runs all of these in turn. After that, Write and its kin send each write as one channel
 * frame on the stream's channel, and Pump reads one channel frame at a time into the stream's
 * buffer. chans_, rx_ and withdrawn_ are parallel vectors indexed by the peer's stream number.
 */
#include "infra_testing/raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/handshake.h"
#include "net/link_engine.h"
#include "net/net_util.h"
#include "net/shared_conn.h"

namespace infra_testing {

namespace fabric = pelk::fabric;

// WriteRecord, Confirm and Withdraw pass these kinds straight through as the connection's record
// types, so the two enums must agree.
static_assert(uint16_t{RAW_OPEN} == uint16_t{fabric::CHAN_OPEN} &&
                  uint16_t{RAW_OPEN_ACK} == uint16_t{fabric::CHAN_OPEN_ACK} &&
                  uint16_t{RAW_WITHDRAW} == uint16_t{fabric::CHAN_WITHDRAW} &&
                  uint16_t{RAW_CONFIRM} == uint16_t{fabric::CHAN_CONFIRM},
              "the test peer's record kinds are the connection's");

namespace {

fabric::SockAddr Addr(const std::string &text, uint16_t port) {
    fabric::SockAddr a;
    (void)fabric::SockAddr::FromText(text, port, a);
    return a;
}

uint16_t RoadOf(const RawHello &h) {
    return h.rdma ? fabric::ROAD_RDMA : fabric::ROAD_TCP;
}

// Every channel of one WriteOpens shares the nonce, which ties them to one build; streamIdx is the
// stream's place in the link and streamCount the link's total.
fabric::Hello MakeHello(const RawHello &h, uint16_t idx, uint64_t nonce) {
    fabric::Hello out;
    out.road = RoadOf(h);
    out.streamIdx = idx;
    out.streamCount = h.streams;
    out.srcRank = h.srcRank;
    out.dstRank = h.dstRank;
    out.nonce = nonce;
    out.tag = h.tag;
    out.srcEp = Addr(h.fromAddr, h.fromPort).Text();
    out.dstEp = Addr(h.toAddr, h.toPort).Text();
    return out;
}

std::string OpenBytes(const RawHello &h, uint16_t idx, uint64_t nonce) {
    // Channel 0 carries the connection's records, so stream idx opens on channel idx + 1: stream 2
    // opens channel 3.
    return fabric::EncodeChanCtrl(fabric::CHAN_OPEN, idx + 1u, 0,
                                  fabric::EncodeHello(MakeHello(h, idx, nonce)));
}

bool WriteAllTo(int fd, const void *bytes, size_t len) {
    struct iovec iov {
        const_cast<void *>(bytes), len
    };
    uint64_t written = 0;
    // Each write gets its own ten-second deadline, independent of the caller's timeouts.
    return fabric::WriteAllFd(fd, &iov, 1, fabric::Deadline::AfterMs(10000), nullptr, 0, written) ==
           PELK_OK;
}

// Reads channel frames until a record of channel 0 comes: its control words.
bool ReadRecord(int fd, const fabric::Deadline &deadline, fabric::ChanCtrl &out) {
    while (true) {
        fabric::ChanHeader h{};
        if (fabric::ReadFullFd(fd, &h, sizeof(h), deadline) != PELK_OK ||
            h.magic != fabric::CHAN_MAGIC || h.len > (64ULL << 20)) {
            return false;
        }
        std::string body(h.len, '\0');
        if (h.len > 0 && fabric::ReadFullFd(fd, &body[0], body.size(), deadline) != PELK_OK) {
            return false;
        }
        // Frames of other channels are read and dropped, not queued for their streams, as are
        // channel-0 bodies shorter than a control record.
        if (h.chan == 0 && body.size() >= sizeof(out)) {
            std::memcpy(&out, body.data(), sizeof(out));
            return true;
        }
    }
}

}  // namespace

RawLinkPeer::~RawLinkPeer() {
    Close();
}

// Retries the whole connect, open, answer and confirm sequence on a fresh connection every 10 ms
// while the failure is HELLO_NO_LINK and the deadline has not passed. Any other answer from the
// listener ends the call at once.
PelkResult RawLinkPeer::Connect(const RawHello &hello, int64_t timeoutMs,
                                std::unique_ptr<RawLinkPeer> &out, uint32_t &status) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    while (true) {
        std::unique_ptr<RawLinkPeer> peer;
        // Reset before each try, so a step that fails with no listener answer (WriteOpens or
        // Confirm) counts as retryable.
        status = fabric::HELLO_NO_LINK;
        // Each step is given the remaining time of the one shared deadline, so all tries together
        // stay within timeoutMs.
        bool ok = ConnectBare(hello, deadline.RemainingMs(1 << 30), peer, status) == PELK_OK &&
                  peer->WriteOpens(hello) &&
                  peer->ReadAnswers(deadline.RemainingMs(1 << 30), status) == PELK_OK &&
                  peer->Confirm();
        if (ok) {
            out = std::move(peer);
            return PELK_OK;
        }
        if (status != fabric::HELLO_NO_LINK || deadline.Expired()) {
            return PELK_E_NET;
        }
        usleep(10000);
    }
}

PelkResult RawLinkPeer::ConnectBare(const RawHello &hello, int64_t timeoutMs,
                                    std::unique_ptr<RawLinkPeer> &out, uint32_t &status) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    // The local port is left at 0 so the system picks one; hello.fromPort is only named inside the
    // hellos.
    const fabric::SockAddr from = Addr(hello.fromAddr, 0);
    const fabric::SockAddr to = Addr(hello.toAddr, hello.toPort);
    int fd = -1;
    if (fabric::ConnectWithBytes(from, to, fabric::EncodeConnHello(RoadOf(hello)), deadline, fd,
                                 status) != PELK_OK) {
        return PELK_E_NET;
    }
    out.reset(new RawLinkPeer());
    out->fd_ = fd;
    return PELK_OK;
}

// Replaces the stream vectors, so afterwards the peer's streams are only the channels just opened;
// OpenMore saves and rejoins the earlier ones. lastChan_ keeps counting, so ids never repeat on a
// connection: after channels 1 and 2, the next two are 3 and 4. With only = {1, 3} and streams =
// 4, two channels open carrying stream indices 1 and 3, and they become peer streams 0 and 1.
bool RawLinkPeer::WriteOpens(const RawHello &hello) {
    chans_.clear();
    rx_.clear();
    withdrawn_.clear();
    const uint64_t nonce = hello.nonce != 0 ? hello.nonce : fabric::RandomU64();
    std::vector<uint16_t> idx = hello.only;
    if (idx.empty()) {
        for (uint16_t i = 0; i < hello.streams; ++i) {
            idx.push_back(i);
        }
    }
    std::string opens;
    for (uint16_t i : idx) {
        const uint32_t chan = ++lastChan_;
        opens += fabric::EncodeChanCtrl(fabric::CHAN_OPEN, chan, 0,
                                        fabric::EncodeHello(MakeHello(hello, i, nonce)));
        chans_.push_back(chan);
        rx_.emplace_back();
        withdrawn_.push_back(false);
    }
    // All opening records go out in one write.
    return WriteRaw(opens.data(), opens.size());
}

// Counts only OPEN_ACKs of the channels just opened, skipping acks of earlier channels and other
// records. The first refusal ends the read even when later answers are still due.
PelkResult RawLinkPeer::ReadAnswers(int64_t timeoutMs, uint32_t &status) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    status = fabric::HELLO_OK;
    for (size_t answered = 0; answered < chans_.size();) {
        fabric::ChanCtrl c{};
        // A read failure and an expired deadline both report HELLO_NO_LINK, which Connect treats
        // as retryable.
        if (fd_ < 0 || !ReadRecord(fd_, deadline, c)) {
            status = fabric::HELLO_NO_LINK;
            return PELK_E_NET;
        }
        if (c.type != fabric::CHAN_OPEN_ACK ||
            std::find(chans_.begin(), chans_.end(), c.chan) == chans_.end()) {
            continue;  // the answer to an earlier opening, or another record
        }
        ++answered;
        if (c.status != fabric::HELLO_OK) {
            status = c.status;
            return PELK_E_NET;
        }
    }
    return PELK_OK;
}

// Covers every channel in chans_: the latest WriteOpens, or after OpenMore every stream the peer
// holds.
bool RawLinkPeer::Confirm() {
    std::string recs;
    for (uint32_t chan : chans_) {
        recs += fabric::EncodeChanCtrl(RAW_CONFIRM, chan, 0);
    }
    return WriteRaw(recs.data(), recs.size());
}

// Saves the current streams and lets WriteOpens replace them, so ReadAnswers and Confirm act on
// the new channels alone. It then appends the new channels after the saved ones: a peer with
// streams 0 and 1 that opens two more addresses them as 2 and 3. The new channels are kept even
// when opening, answering or confirming failed.
PelkResult RawLinkPeer::OpenMore(const RawHello &hello, int64_t timeoutMs, uint32_t &status) {
    std::vector<uint32_t> chans = chans_;
    std::vector<std::string> rx = rx_;
    std::vector<bool> withdrawn = withdrawn_;
    status = fabric::HELLO_NO_LINK;
    PelkResult ret = WriteOpens(hello) ? ReadAnswers(timeoutMs, status) : PELK_E_NET;
    if (ret == PELK_OK && !Confirm()) {
        ret = PELK_E_NET;
    }
    chans.insert(chans.end(), chans_.begin(), chans_.end());
    rx.insert(rx.end(), rx_.begin(), rx_.end());
    withdrawn.insert(withdrawn.end(), withdrawn_.begin(), withdrawn_.end());
    chans_.swap(chans);
    rx_.swap(rx);
    withdrawn_.swap(withdrawn);
    return ret;
}

bool RawLinkPeer::Withdraw() {
    std::string recs;
    for (uint32_t chan : chans_) {
        recs += fabric::EncodeChanCtrl(RAW_WITHDRAW, chan, 0);
    }
    return WriteRaw(recs.data(), recs.size());
}

std::string RawLinkPeer::HelloBytes(const RawHello &hello, uint16_t idx) {
    // Each call draws a fresh nonce, so each result names a new build.
    return fabric::EncodeConnHello(RoadOf(hello)) + OpenBytes(hello, idx, fabric::RandomU64());
}

// Uses a plain socket rather than ConnectWithBytes, so the test's bytes, well-formed or not, are
// the first on the connection.
int64_t RawLinkPeer::RawHandshake(const RawHello &hello, const std::string &bytes, bool endAfter,
                                  int64_t timeoutMs) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    const fabric::SockAddr from = Addr(hello.fromAddr, 0);
    const fabric::SockAddr to = Addr(hello.toAddr, hello.toPort);
    int fd = -1;
    // A failed connect leaves that socket unusable, so each try uses a new socket, 5 ms apart,
    // until one connects or the deadline passes.
    while (true) {  // until the listener is up
        fd = socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        (void)bind(fd, reinterpret_cast<const sockaddr *>(&from.ss), from.len);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to.ss), to.len) == 0) {
            break;
        }
        close(fd);
        if (deadline.Expired()) {
            return -1;
        }
        usleep(5000);
    }
    (void)fabric::SetNonBlocking(fd, true);
    struct iovec iov {
        const_cast<char *>(bytes.data()), bytes.size()
    };
    uint64_t written = 0;
    (void)fabric::WriteAllFd(fd, &iov, 1, deadline, nullptr, 0, written);
    if (endAfter) {
        (void)shutdown(fd, SHUT_WR);
    }
    int64_t answer = -1;
    fabric::HelloAck ack{};
    // An ack with another magic gives -1. A refused connection hello answers its own status; an
    // accepted one waits for the channel-0 OPEN_ACK and answers that status, or -1 when none
    // comes.
    if (fabric::ReadFullFd(fd, &ack, sizeof(ack), deadline) == PELK_OK &&
        ack.magic == fabric::HELLO_MAGIC) {
        answer = ack.status;
        fabric::ChanCtrl c{};
        if (ack.status == fabric::HELLO_OK) {
            answer = ReadRecord(fd, deadline, c) && c.type == fabric::CHAN_OPEN_ACK
                         ? static_cast<int64_t>(c.status)
                         : -1;
        }
    }
    close(fd);
    return answer;
}

bool RawLinkPeer::Write(size_t stream, const RawFrame &frame, const void *bytes, size_t len) {
    fabric::FrameHeader fh{};
    // A zero frame.magic writes FRAME_MAGIC; any other value is written as given, so a test can
    // send a wrong magic.
    fh.magic = frame.magic == 0 ? fabric::FRAME_MAGIC : frame.magic;
    fh.type = frame.kind;
    fh.flags = frame.inlinePayload ? fabric::FRAME_FLAG_INLINE : 0;
    fh.hdrLen = frame.hdrLen;
    fh.tag = frame.tag;
    fh.stripes = frame.stripes;
    fh.id = frame.id;
    fh.size = frame.size;
    fh.arg0 = frame.arg0;
    fh.arg1 = frame.arg1;
    fh.arg2 = frame.arg2;
    // The header struct's raw bytes and the payload form one channel frame, so the link receives
    // them together.
    std::string all(reinterpret_cast<const char *>(&fh), sizeof(fh));
    if (len > 0) {
        all.append(static_cast<const char *>(bytes), len);
    }
    return WriteBytes(stream, all.data(), all.size());
}

bool RawLinkPeer::WriteBytes(size_t stream, const void *bytes, size_t len) {
    // A stream number past the peer's streams fails without writing anything.
    return stream < chans_.size() && WriteChannel(chans_[stream], bytes, len);
}

bool RawLinkPeer::WriteChannel(uint32_t chan, const void *bytes, size_t len) {
    const fabric::ChanHeader h{fabric::CHAN_MAGIC, chan, len};
    // A zero-length frame is only its channel header.
    return WriteRaw(&h, sizeof(h)) && (len == 0 || WriteRaw(bytes, len));
}

bool RawLinkPeer::WriteRaw(const void *bytes, size_t len) {
    // Fails after Close, since fd_ is then -1.
    return fd_ >= 0 && WriteAllTo(fd_, bytes, len);
}

bool RawLinkPeer::WriteRecord(uint16_t kind, uint32_t chan, uint32_t status) {
    const std::string rec = fabric::EncodeChanCtrl(kind, chan, status);
    return WriteRaw(rec.data(), rec.size());
}

// Reads exactly one channel frame. Data frames are appended to each stream on that channel,
// channel-0 WITHDRAW records mark the matching streams, and other records are dropped. An orderly
// close, a socket error, a bad header or a short body sets connEnded_, and every later Pump then
// fails at once.
bool RawLinkPeer::Pump(int64_t timeoutMs) {
    if (fd_ < 0 || connEnded_) {
        return false;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    // Waits for the first byte without taking it, so that a frame is read whole.
    while (true) {
        char c = 0;
        const ssize_t r = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // r == 0 is the peer's orderly close; EAGAIN, EWOULDBLOCK and EINTR only mean nothing has
        // arrived yet.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            connEnded_ = true;
            return false;
        }
        if (r > 0) {
            break;
        }
        if (deadline.Expired()) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        (void)poll(&p, 1, deadline.RemainingMs(50));
    }
    fabric::ChanHeader h{};
    // Once a frame has begun, its rest gets its own ten-second deadline rather than the caller's,
    // so a short caller timeout cannot cut a frame in half and lose the framing.
    const fabric::Deadline frameDeadline = fabric::Deadline::AfterMs(10000);
    if (fabric::ReadFullFd(fd_, &h, sizeof(h), frameDeadline) != PELK_OK ||
        h.magic != fabric::CHAN_MAGIC || h.len > (1ULL << 30)) {
        connEnded_ = true;
        return false;
    }
    std::string body(h.len, '\0');
    if (h.len > 0 && fabric::ReadFullFd(fd_, &body[0], body.size(), frameDeadline) != PELK_OK) {
        connEnded_ = true;
        return false;
    }
    if (h.chan == 0) {
        fabric::ChanCtrl c{};
        if (body.size() >= sizeof(c)) {
            std::memcpy(&c, body.data(), sizeof(c));
            for (size_t i = 0; i < chans_.size(); ++i) {
                if (c.type == fabric::CHAN_WITHDRAW && chans_[i] == c.chan) {
                    withdrawn_[i] = true;
                }
            }
        }
        return true;
    }
    for (size_t i = 0; i < chans_.size(); ++i) {
        if (chans_[i] == h.chan) {
            rx_[i] += body;
        }
    }
    return true;
}

bool RawLinkPeer::ReadFrame(size_t stream, RawFrame &frame, int64_t timeoutMs) {
    fabric::FrameHeader fh{};
    // Takes only the header's bytes from the stream's buffer; any payload after it stays there for
    // ReadBytes.
    if (!ReadBytes(stream, &fh, sizeof(fh), timeoutMs)) {
        return false;
    }
    frame.magic = fh.magic;
    frame.kind = fh.type;
    frame.inlinePayload = (fh.flags & fabric::FRAME_FLAG_INLINE) != 0;
    frame.hdrLen = fh.hdrLen;
    frame.tag = fh.tag;
    frame.stripes = fh.stripes;
    frame.id = fh.id;
    frame.size = fh.size;
    frame.arg0 = fh.arg0;
    frame.arg1 = fh.arg1;
    frame.arg2 = fh.arg2;
    return true;
}

// Pumps frames of any channel until the stream has len bytes buffered, then takes them from the
// front; bytes for other streams collect in their own buffers. On failure nothing is taken, so a
// later call can still get the bytes.
bool RawLinkPeer::ReadBytes(size_t stream, void *bytes, size_t len, int64_t timeoutMs) {
    if (stream >= chans_.size()) {
        return false;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    while (rx_[stream].size() < len) {
        if (deadline.Expired() || !Pump(deadline.RemainingMs(1 << 30))) {
            return false;
        }
    }
    std::memcpy(bytes, rx_[stream].data(), len);
    rx_[stream].erase(0, len);
    return true;
}

// A stream the peer does not have, or a closed peer, counts as ended. Otherwise it pumps until the
// stream's channel is withdrawn or the connection ends, and data read meanwhile still goes to rx_.
bool RawLinkPeer::Ended(size_t stream, int64_t timeoutMs) {
    if (stream >= chans_.size() || fd_ < 0) {
        return true;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    while (!withdrawn_[stream] && !connEnded_) {
        if (deadline.Expired()) {
            return false;
        }
        (void)Pump(deadline.RemainingMs(50));
    }
    return true;
}

// A second call does nothing since fd_ is reset to -1; connEnded_ keeps its value, and later reads
// and writes fail on fd_ < 0.
void RawLinkPeer::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace infra_testing
