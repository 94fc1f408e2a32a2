// The connection handshake of the fabric.
//
// A link hello names the link tag, the road (TCP or emulated RDMA), both ranks (all ones
// when the link has none), both configured end points, the stream index and count, and a
// nonce that is fresh for every build attempt.  Links travel as channels of a shared
// connection (net/shared_conn.h): the hello is the body of a channel OPEN there.  A
// single-link socket still sends it as the first bytes of a connection of its own.  The
// listener answers with one acknowledgement word once the stream has been handed to the
// link the hello names, or refuses it.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_HANDSHAKE_H
#define PELK_PLATFORM_INFRA_SRC_NET_HANDSHAKE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "net/net_util.h"

namespace pelk {
namespace fabric {

constexpr uint32_t HELLO_MAGIC = 0x504c4b48;  // "PLKH"
constexpr uint16_t HELLO_VERSION = 1;
constexpr size_t HELLO_MAX_TEXT = 1024;
constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

enum LinkRoad : uint16_t {
    ROAD_TCP = 1,
    ROAD_RDMA = 2,
};

enum HelloStatus : uint32_t {
    HELLO_OK = 0,
    HELLO_REFUSED = 1,  // white list
    HELLO_NO_LINK = 2,  // no link of that name showed up in time
    HELLO_BAD = 3,      // malformed, or the stream count disagrees
    HELLO_CLOSING = 4,  // the listener is being closed
};

struct Hello {
    uint16_t road = ROAD_TCP;
    uint16_t streamIdx = 0;
    uint16_t streamCount = 1;
    uint32_t srcRank = NO_RANK;
    uint32_t dstRank = NO_RANK;
    uint64_t nonce = 0;
    std::string tag;
    std::string srcEp;  // the connecting link's own end point, "addr:port"
    std::string dstEp;  // the end point it connects to
};

struct HelloAck {
    uint32_t magic;
    uint32_t status;
};

std::string EncodeHello(const Hello &h);
// Parses a hello from the first `len` bytes.  Answers 1 when complete (`used` bytes),
// 0 when more bytes are needed, -1 when the bytes are not a hello.
int DecodeHello(const char *buf, size_t len, Hello &out, size_t &used);
// Bytes of a hello still missing after the first `len` (at least 1, so that a reader
// that has it all finds out what follows).
size_t HelloBytesLeft(const char *buf, size_t len);

// The name under which a link waits for the connections that come from `fromRank` /
// `fromEp` to `toRank` / `toEp`.  End points take part only when a rank is missing.
std::string DirectionKey(const std::string &tag, uint16_t road, uint32_t fromRank, uint32_t toRank,
                         const std::string &fromEp, const std::string &toEp);
inline std::string DirectionKey(const Hello &h) {
    return DirectionKey(h.tag, h.road, h.srcRank, h.dstRank, h.srcEp, h.dstEp);
}

// Best-effort acknowledgement on a connection the listener still holds.
void SendAck(int fd, uint32_t status);

// Connects to `peer` (from `local` when it can be bound), sends the hello and waits
// for the acknowledgement.  Success: PELK_OK and a connected descriptor in fdOut.
// `status` tells why a completed exchange failed; a refused connect leaves it
// HELLO_NO_LINK so that the caller retries.
PelkResult ConnectWithHello(const SockAddr &local, const SockAddr &peer, const Hello &hello,
                            const Deadline &deadline, int &fdOut, uint32_t &status);
// The same with the first bytes given (a connection hello).
PelkResult ConnectWithBytes(const SockAddr &local, const SockAddr &peer, const std::string &bytes,
                            const Deadline &deadline, int &fdOut, uint32_t &status);

}  // namespace fabric
}  // namespace pelk

#endif
