/*
 * Encodes, parses and sends the hello that opens a fabric stream, and builds the key a link waits
 * under. A hello is a packed fixed header carrying the lengths of three texts, followed by those
 * texts. The connecting side sends it, reads one acknowledgement, and keeps the descriptor only
 * when the status is HELLO_OK. The decoder accepts bytes as they arrive: it answers need-more
 * until a whole hello is in, but rejects a wrong magic as soon as four bytes are there.
 */
#include "net/handshake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk {
namespace fabric {
namespace {

#pragma pack(push, 1)
// Packed with no padding, so its 36 bytes are the wire layout, in host byte order.
struct HelloFixed {
    uint32_t magic;
    uint16_t version;
    uint16_t road;
    uint32_t srcRank;
    uint32_t dstRank;
    uint16_t streamIdx;
    uint16_t streamCount;
    uint16_t tagLen;
    uint16_t srcEpLen;
    uint16_t dstEpLen;
    uint16_t reserved;
    uint64_t nonce;
};
#pragma pack(pop)

}  // namespace

std::string EncodeHello(const Hello &h) {
    HelloFixed f{};
    f.magic = HELLO_MAGIC;
    f.version = HELLO_VERSION;
    f.road = h.road;
    f.srcRank = h.srcRank;
    f.dstRank = h.dstRank;
    f.streamIdx = h.streamIdx;
    f.streamCount = h.streamCount;
    // The decoder rejects any text longer than HELLO_MAX_TEXT, so the tag and end points must stay
    // within it.
    f.tagLen = static_cast<uint16_t>(h.tag.size());
    f.srcEpLen = static_cast<uint16_t>(h.srcEp.size());
    f.dstEpLen = static_cast<uint16_t>(h.dstEp.size());
    f.nonce = h.nonce;
    std::string out(reinterpret_cast<const char *>(&f), sizeof(f));
    out += h.tag;
    out += h.srcEp;
    out += h.dstEp;
    return out;
}

int DecodeHello(const char *buf, size_t len, Hello &out, size_t &used) {
    if (len < sizeof(HelloFixed)) {
        if (len >= 4) {
            uint32_t magic = 0;
            std::memcpy(&magic, buf, 4);
            if (magic != HELLO_MAGIC) {
                return -1;
            }
        }
        return 0;
    }
    HelloFixed f{};
    std::memcpy(&f, buf, sizeof(f));
    // Header checks run before the texts arrive, so a bad header fails at once; the texts bound a
    // hello to 36 + 3 × 1024 bytes.
    if (f.magic != HELLO_MAGIC || f.version != HELLO_VERSION || f.tagLen > HELLO_MAX_TEXT ||
        f.srcEpLen > HELLO_MAX_TEXT || f.dstEpLen > HELLO_MAX_TEXT || f.streamCount == 0 ||
        f.streamIdx >= f.streamCount) {
        return -1;
    }
    const size_t total = sizeof(f) + f.tagLen + f.srcEpLen + f.dstEpLen;
    if (len < total) {
        return 0;
    }
    const char *p = buf + sizeof(f);
    out.road = f.road;
    out.srcRank = f.srcRank;
    out.dstRank = f.dstRank;
    out.streamIdx = f.streamIdx;
    out.streamCount = f.streamCount;
    out.nonce = f.nonce;
    out.tag.assign(p, f.tagLen);
    p += f.tagLen;
    out.srcEp.assign(p, f.srcEpLen);
    p += f.srcEpLen;
    out.dstEp.assign(p, f.dstEpLen);
    used = total;
    return 1;
}

size_t HelloBytesLeft(const char *buf, size_t len) {
    if (len < sizeof(HelloFixed)) {
        return sizeof(HelloFixed) - len;
    }
    HelloFixed f{};
    std::memcpy(&f, buf, sizeof(f));
    const size_t total = sizeof(f) + f.tagLen + f.srcEpLen + f.dstEpLen;
    // Once the whole hello is in, this answers 1 rather than 0, so a caller reading by this count
    // still reads the next byte.
    return len < total ? total - len : 1;
}

std::string DirectionKey(const std::string &tag, uint16_t road, uint32_t fromRank, uint32_t toRank,
                         const std::string &fromEp, const std::string &toEp) {
    // For example, road 1, tag "ar" and ranks 3 to 5 give "1|ar|3>5"; end points are appended only
    // when a rank is NO_RANK.
    std::string key = std::to_string(road) + "|" + tag + "|" + std::to_string(fromRank) + ">" +
                      std::to_string(toRank);
    if (fromRank == NO_RANK || toRank == NO_RANK) {
        key += "|" + fromEp + ">" + toEp;
    }
    return key;
}

void SendAck(int fd, uint32_t status) {
    HelloAck ack{HELLO_MAGIC, status};
    (void)send(fd, &ack, sizeof(ack), MSG_NOSIGNAL | MSG_DONTWAIT);
}

PelkResult ConnectWithHello(const SockAddr &local, const SockAddr &peer, const Hello &hello,
                            const Deadline &deadline, int &fdOut, uint32_t &status) {
    return ConnectWithBytes(local, peer, EncodeHello(hello), deadline, fdOut, status);
}

PelkResult ConnectWithBytes(const SockAddr &local, const SockAddr &peer, const std::string &bytes,
                            const Deadline &deadline, int &fdOut, uint32_t &status) {
    // Set first, so every early failure leaves HELLO_NO_LINK, which the caller retries.
    status = HELLO_NO_LINK;
    int fd = socket(peer.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return PELK_E_NET;
    }
    // The local host is bound with port 0, so the kernel picks the port; a failed bind is only
    // logged and the connect goes on.
    if (local.len != 0 && local.Family() == peer.Family()) {
        SockAddr from = local;
        from.SetPort(0);
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&from.ss), from.len) != 0) {
            PLAT_DEBUG("[Fabric][Connect]cannot bind source address %s, errno[%d]",
                       from.HostText().c_str(), errno);
        }
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&peer.ss), peer.len);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return PELK_E_NET;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        while (true) {
            const int pr = poll(&p, 1, deadline.RemainingMs(100));
            if (pr > 0) {
                break;
            }
            if (pr < 0 && errno == EINTR) {
                continue;
            }
            if (deadline.Expired()) {
                close(fd);
                return PELK_E_NET;
            }
        }
        // Writability after a non-blocking connect can also mean failure; SO_ERROR tells which.
        int err = 0;
        socklen_t el = sizeof(err);
        (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) {
            close(fd);
            return PELK_E_NET;
        }
    }
    SetStreamOptions(fd);
    struct iovec iov {
        const_cast<char *>(bytes.data()), bytes.size()
    };
    uint64_t written = 0;
    if (WriteAllFd(fd, &iov, 1, deadline, nullptr, 0, written) != PELK_OK) {
        close(fd);
        return PELK_E_NET;
    }
    HelloAck ack{};
    if (ReadFullFd(fd, &ack, sizeof(ack), deadline) != PELK_OK || ack.magic != HELLO_MAGIC) {
        close(fd);
        return PELK_E_NET;
    }
    // Recorded before the check, so the reason for a refusal reaches the caller even though the
    // descriptor is closed.
    status = ack.status;
    if (ack.status != HELLO_OK) {
        close(fd);
        return PELK_E_NET;
    }
    fdOut = fd;
    return PELK_OK;
}

}  // namespace fabric
}  // namespace pelk
