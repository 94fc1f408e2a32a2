#include "infra_testing/raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/handshake.h"
#include "net/link_engine.h"
#include "net/net_util.h"

namespace infra_testing {

namespace fabric = pelk::fabric;

namespace {

fabric::SockAddr Addr(const std::string &text, uint16_t port) {
    fabric::SockAddr a;
    (void)fabric::SockAddr::FromText(text, port, a);
    return a;
}

fabric::Hello MakeHello(const RawHello &h, uint16_t idx, uint64_t nonce) {
    fabric::Hello out;
    out.road = h.rdma ? fabric::ROAD_RDMA : fabric::ROAD_TCP;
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

}  // namespace

RawLinkPeer::~RawLinkPeer() {
    Close();
}

PelkResult RawLinkPeer::Connect(const RawHello &hello, int64_t timeoutMs,
                                std::unique_ptr<RawLinkPeer> &out, uint32_t &status) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    const fabric::SockAddr from = Addr(hello.fromAddr, 0);
    const fabric::SockAddr to = Addr(hello.toAddr, hello.toPort);
    while (true) {
        std::unique_ptr<RawLinkPeer> peer(new RawLinkPeer());
        const uint64_t nonce = fabric::RandomU64();
        bool failed = false;
        for (uint16_t i = 0; i < hello.streams && !failed; ++i) {
            int fd = -1;
            if (fabric::ConnectWithHello(from, to, MakeHello(hello, i, nonce), deadline, fd,
                                         status) != PELK_OK) {
                failed = true;
            } else {
                peer->fds_.push_back(fd);
            }
        }
        if (!failed) {
            out = std::move(peer);
            return PELK_OK;
        }
        if (status != fabric::HELLO_NO_LINK || deadline.Expired()) {
            return PELK_E_NET;
        }
        usleep(10000);
    }
}

std::string RawLinkPeer::HelloBytes(const RawHello &hello, uint16_t idx) {
    return fabric::EncodeHello(MakeHello(hello, idx, fabric::RandomU64()));
}

int64_t RawLinkPeer::RawHandshake(const RawHello &hello, const std::string &bytes, bool endAfter,
                                  int64_t timeoutMs) {
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    const fabric::SockAddr from = Addr(hello.fromAddr, 0);
    const fabric::SockAddr to = Addr(hello.toAddr, hello.toPort);
    int fd = -1;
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
    fabric::HelloAck ack{};
    const PelkResult ret = fabric::ReadFullFd(fd, &ack, sizeof(ack), deadline);
    close(fd);
    return ret == PELK_OK && ack.magic == fabric::HELLO_MAGIC ? static_cast<int64_t>(ack.status)
                                                              : -1;
}

bool RawLinkPeer::Write(size_t stream, const RawFrame &frame, const void *bytes, size_t len) {
    fabric::FrameHeader fh{};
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
    return WriteBytes(stream, &fh, sizeof(fh)) && (len == 0 || WriteBytes(stream, bytes, len));
}

bool RawLinkPeer::WriteBytes(size_t stream, const void *bytes, size_t len) {
    if (stream >= fds_.size() || fds_[stream] < 0) {
        return false;
    }
    struct iovec iov {
        const_cast<void *>(bytes), len
    };
    uint64_t written = 0;
    return fabric::WriteAllFd(fds_[stream], &iov, 1, fabric::Deadline::AfterMs(10000), nullptr, 0,
                              written) == PELK_OK;
}

bool RawLinkPeer::ReadFrame(size_t stream, RawFrame &frame, int64_t timeoutMs) {
    fabric::FrameHeader fh{};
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

bool RawLinkPeer::ReadBytes(size_t stream, void *bytes, size_t len, int64_t timeoutMs) {
    if (stream >= fds_.size() || fds_[stream] < 0) {
        return false;
    }
    return fabric::ReadFullFd(fds_[stream], bytes, len, fabric::Deadline::AfterMs(timeoutMs)) ==
           PELK_OK;
}

bool RawLinkPeer::Ended(size_t stream, int64_t timeoutMs) {
    if (stream >= fds_.size() || fds_[stream] < 0) {
        return true;
    }
    const fabric::Deadline deadline = fabric::Deadline::AfterMs(timeoutMs);
    char sink[4096];
    while (true) {
        const ssize_t r = recv(fds_[stream], sink, sizeof(sink), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return true;
        }
        if (r > 0) {
            continue;
        }
        if (deadline.Expired()) {
            return false;
        }
        pollfd pfd{fds_[stream], POLLIN, 0};
        (void)poll(&pfd, 1, deadline.RemainingMs(50));
    }
}

void RawLinkPeer::Close() {
    for (int &fd : fds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

}  // namespace infra_testing
