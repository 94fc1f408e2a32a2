// A channel of a shared connection as both halves of the connection's code see it: the
// connection's own bookkeeping and the reader and writer of its frames.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_SHARED_CONN_CHAN_H
#define PELK_PLATFORM_INFRA_SRC_NET_SHARED_CONN_CHAN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "net/listener.h"
#include "net/shared_conn.h"

namespace pelk {
namespace fabric {
namespace {

constexpr size_t RX_BYTES = 64 * 1024;
constexpr int WAIT_SLICE_MS = 20;
constexpr int64_t CTRL_WRITE_MS = 200;

}  // namespace

// One channel.  The link's stream (ChannelStream) and the connection share it.
struct SharedConn::Chan {
    explicit Chan(uint32_t i) : id(i) {}
    const uint32_t id;
    // Opening side: the listener's answer.
    bool answered = false;             // guarded by SharedConn::mu_
    uint32_t status = 0;               // guarded by SharedConn::mu_
    std::shared_ptr<ConnToken> token;  // set once by Adopt
    // Held while the link reads the channel (the connection's reader, or a wake-up).
    std::mutex serveMu;
    std::function<bool()> serve;          // guarded by serveMu; set by Attach
    std::atomic<bool> servedEnd{false};   // serve answered false (set under serveMu)
    std::atomic<bool> attached{false};    // a link reads the channel
    std::atomic<bool> detached{false};    // the link stopped reading it for good
    std::atomic<bool> current{false};     // the reader is inside a frame of this channel
    std::atomic<bool> down{false};        // this side shut the channel down
    std::atomic<bool> peerEnded{false};   // the peer withdrew it
    std::atomic<bool> writeEnded{false};  // this side withdrew it
    std::atomic<bool> adopted{false};     // a stream was made for it (listening side)
    std::atomic<bool> confirmed{false};   // the peer's build took it (listening side)
    std::atomic<bool> overrun{false};     // its link wanted more than the peer's frame held
};

}  // namespace fabric
}  // namespace pelk

#endif
