// Framed messages over TCP for the master/agent discovery.
//
// A frame is a 12-byte header (magic, type, payload length, all little-endian 32-bit)
// followed by the payload.  Every blocking step takes an absolute deadline and an
// optional wake descriptor: when the wake descriptor becomes readable the step gives
// up with PELK_E_RETRY.  Nothing here waits without a bound.
#ifndef PELK_PLATFORM_CORE_SRC_TOPO_DETECT_WIRE_H
#define PELK_PLATFORM_CORE_SRC_TOPO_DETECT_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {
namespace topo_detect {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FRAME_MAGIC = 0x444b5450;  // "PTKD"
constexpr uint32_t MAX_FRAME_PAYLOAD = 16U * 1024U * 1024U;

enum FrameType : uint32_t {
    FRAME_HELLO = 1,     // agent -> server: who I am
    FRAME_TABLE = 2,     // server -> agent: my rank and the cluster
    FRAME_DONE = 3,      // agent -> server: cluster taken
    FRAME_COMPLETE = 4,  // server -> agent: every agent has taken the cluster
    FRAME_REJECT = 5,    // server -> agent: refused, payload is the reason
};

// Owns one descriptor; closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A pipe whose read end becomes readable once Signal() was called.  Used to
// break off a thread that waits in one of the calls below.
class WakePipe {
public:
    WakePipe();
    bool Valid() const { return readEnd_.Valid() && writeEnd_.Valid(); }
    int ReadFd() const { return readEnd_.Get(); }
    void Signal();

private:
    Fd readEnd_;
    Fd writeEnd_;
};

// Binds and listens on ip:port (IPv4 or IPv6 text).  0 and the listening descriptor;
// PELK_E_NET when the address cannot be bound; PELK_E_BAD_PARAM for a bad address.
PelkResult ListenOn(const std::string &ip, uint16_t port, Fd &out);

// Connects to ip:port, trying again while nobody listens yet, until the deadline.
// 0 and the connected descriptor; PELK_E_NET at the deadline or on a hard error;
// PELK_E_RETRY when woken; PELK_E_BAD_PARAM for a bad address.
PelkResult ConnectUntil(const std::string &ip, uint16_t port, Clock::time_point deadline,
                        int wakeFd, Fd &out);

// Accepts one connection: 0 and the descriptor; PELK_E_NET at the deadline or on a
// listening error; PELK_E_RETRY when woken.
PelkResult AcceptUntil(int listenFd, Clock::time_point deadline, int wakeFd, Fd &out);

// Writes one frame completely.  0; PELK_E_NET when the peer is gone or the deadline
// passes; PELK_E_RETRY when woken; PELK_E_BAD_PARAM for an oversized payload.
PelkResult SendFrame(int fd, uint32_t type, const std::string &payload, Clock::time_point deadline,
                     int wakeFd);

// Reads one frame completely.  0 with its type and payload; PELK_E_NET when the peer
// closed, the deadline passed or the header is not a frame of this protocol (bad
// magic, payload above MAX_FRAME_PAYLOAD); PELK_E_RETRY when woken.
PelkResult RecvFrame(int fd, uint32_t &type, std::string &payload, Clock::time_point deadline,
                     int wakeFd);

// Local port of a bound descriptor, 0 on failure.
uint16_t LocalPort(int fd);

}  // namespace topo_detect
}  // namespace pelk

#endif
