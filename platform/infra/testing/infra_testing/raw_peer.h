// A hand-driven far end of a TCP or emulated-RDMA link, for tests of what a garbled or
// stopped peer can do to a link: it makes a shared connection, opens the link's streams
// as channels with hellos it chooses, and then writes whatever frames (or bytes) the
// test asks for, each write as one channel frame of the stream's channel.
#ifndef PELK_PLATFORM_INFRA_TESTING_RAW_PEER_H
#define PELK_PLATFORM_INFRA_TESTING_RAW_PEER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace infra_testing {

// Frame kinds of a link's streams.
enum RawFrameKind : uint8_t {
    RAW_MSG = 1,
    RAW_DATA = 2,
    RAW_WRITE = 3,
    RAW_WRITE_ACK = 4,
    RAW_READ_REQ = 5,
    RAW_READ_RESP = 6,
    RAW_CLOSE = 7,
};

// Records of the shared connection (its channel 0).
enum RawRecordKind : uint16_t {
    RAW_OPEN = 1,
    RAW_OPEN_ACK = 2,
    RAW_WITHDRAW = 3,
    RAW_CONFIRM = 4,
};

// One frame header.  MSG: tag, hdrLen bytes of user header follow, then the payload
// when inline; size is the payload's.  DATA: id of its message, arg0 offset, size.
// WRITE/READ_REQ: arg0 address, arg1 key, arg2 offset in the operation.  WRITE_ACK:
// arg0 status (0 applied).  READ_RESP: arg0 status, arg2 offset, size bytes follow.
struct RawFrame {
    uint8_t kind = RAW_MSG;
    bool inlinePayload = true;
    uint16_t hdrLen = 0;
    int32_t tag = 0;
    uint32_t stripes = 0;
    uint64_t id = 0;
    uint64_t size = 0;
    uint64_t arg0 = 0;
    uint64_t arg1 = 0;
    uint64_t arg2 = 0;
    uint32_t magic = 0;  // 0: the right one
};

// What the hellos name.  The peer connects from fromAddr to the listener at
// toAddr:toPort; the end points it names are fromAddr:fromPort and toAddr:toPort.
struct RawHello {
    bool rdma = false;
    std::string tag;
    uint32_t srcRank = 0xFFFFFFFFu;
    uint32_t dstRank = 0xFFFFFFFFu;
    std::string fromAddr;
    uint16_t fromPort = 0;
    std::string toAddr;
    uint16_t toPort = 0;
    uint16_t streams = 1;
    // The streams this connection opens (empty: every one), so that the streams of one
    // link can be spread over several connections of the pair; and the nonce of the
    // build they belong to (0: a fresh one).
    std::vector<uint16_t> only;
    uint64_t nonce = 0;
};

class RawLinkPeer {
public:
    ~RawLinkPeer();
    RawLinkPeer(const RawLinkPeer &) = delete;
    RawLinkPeer &operator=(const RawLinkPeer &) = delete;

    // Connects and opens hello.streams channels, each with its hello, until the listener
    // accepts all or timeoutMs passed, and confirms them.  PELK_OK and the peer, or
    // PELK_E_NET with the listener's last answer in `status` (0 accepted, 1 refused, 2 no
    // such link, 3 malformed, 4 closing).
    static PelkResult Connect(const RawHello &hello, int64_t timeoutMs,
                              std::unique_ptr<RawLinkPeer> &out, uint32_t &status);
    // Only the connection (its hello answered, else PELK_E_NET with the answer in
    // `status`), no channel yet: the test opens them step by step with the calls below.
    static PelkResult ConnectBare(const RawHello &hello, int64_t timeoutMs,
                                  std::unique_ptr<RawLinkPeer> &out, uint32_t &status);
    // Opens hello.streams channels after the last one opened, with one fresh build nonce;
    // they become the peer's streams.  False when the connection failed.
    bool WriteOpens(const RawHello &hello);
    // Reads the listener's answers to the channels of the last WriteOpens: PELK_OK when it
    // accepted every one, else PELK_E_NET with the first refusal in `status`
    // (HELLO_NO_LINK when none came in time).
    PelkResult ReadAnswers(int64_t timeoutMs, uint32_t &status);
    // The opener's word on accepted channels: its build takes them (Confirm), or gave up
    // on them (Withdraw).  False when the connection failed.
    bool Confirm();
    bool Withdraw();
    // Opens, reads the answers to and confirms the streams of another link on this
    // connection; they follow the peer's earlier streams in the numbering of Write.
    PelkResult OpenMore(const RawHello &hello, int64_t timeoutMs, uint32_t &status);
    // Opens one connection (once the listener is up), writes `bytes` (the connection's
    // first bytes, of the test's making), optionally ends its direction, and answers the
    // listener's status word: the answer to the connection hello when it refused it, else
    // the answer to the channel the bytes opened; -1 when the listener closed the
    // connection without one within timeoutMs.
    static int64_t RawHandshake(const RawHello &hello, const std::string &bytes, bool endAfter,
                                int64_t timeoutMs);
    // The bytes of a well-formed connection hello followed by the opening of the channel
    // of stream `idx`.
    static std::string HelloBytes(const RawHello &hello, uint16_t idx);

    // Writes the frame header and then `len` bytes.  False when the connection failed.
    bool Write(size_t stream, const RawFrame &frame, const void *bytes = nullptr, size_t len = 0);
    bool WriteBytes(size_t stream, const void *bytes, size_t len);
    // One channel frame on channel `chan` (0: the connection's records), whatever it is.
    bool WriteChannel(uint32_t chan, const void *bytes, size_t len);
    // Bytes on the connection as they are.
    bool WriteRaw(const void *bytes, size_t len);
    // A record of the connection (channel 0): its kind, channel and status words.
    bool WriteRecord(uint16_t kind, uint32_t chan, uint32_t status = 0);
    // Reads the next frame header (false at the time-out or when the link ended).
    bool ReadFrame(size_t stream, RawFrame &frame, int64_t timeoutMs);
    bool ReadBytes(size_t stream, void *bytes, size_t len, int64_t timeoutMs);
    // True once the link withdrew the stream's channel or the connection ended.
    bool Ended(size_t stream, int64_t timeoutMs);
    // Closes the connection.
    void Close();

private:
    RawLinkPeer() = default;
    // Reads one channel frame into its stream's bytes; false when the connection ended
    // or nothing came within timeoutMs.
    bool Pump(int64_t timeoutMs);

    int fd_ = -1;
    bool connEnded_ = false;
    uint32_t lastChan_ = 0;        // the highest channel id opened
    std::vector<uint32_t> chans_;  // the channel of every stream
    std::vector<std::string> rx_;  // bytes that arrived on every stream
    std::vector<bool> withdrawn_;  // the link left the stream's channel
};

}  // namespace infra_testing

#endif
