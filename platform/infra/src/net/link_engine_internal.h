// Constants and small helpers shared by the parts of the link engine.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_LINK_ENGINE_INTERNAL_H
#define PELK_PLATFORM_INFRA_SRC_NET_LINK_ENGINE_INTERNAL_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/link_engine.h"

namespace pelk {
namespace fabric {
namespace engine {

constexpr size_t RX_BUF_BYTES = 64 * 1024;
constexpr size_t DIRECT_READ_MIN = 16 * 1024;
constexpr uint64_t COPY_CHUNK = 1ULL << 20;
constexpr uint64_t REF_COPY_CHUNK = 8ULL << 20;  // a withdrawn receive is seen between chunks
constexpr uint64_t ISEND_DIRECT_MAX = 64 * 1024;
// Inline messages up to this size are copied into a posted receive under the engine's
// lock, straight out of the read buffer (TakeSmall).
constexpr uint64_t SMALL_MSG_MAX = 4096;
// Posted-receive records kept for reuse per link.
constexpr size_t POSTED_KEEP = 64;
constexpr uint64_t STRIPE_ALIGN = 4096;
constexpr uint64_t STAGING_KEEP_BYTES = 256ULL << 20;
constexpr size_t STAGING_KEEP_COUNT = 16;
// A waiter spins this long before it sleeps (a reply within it costs no wake-up).
constexpr auto SPIN_TIME = std::chrono::microseconds(100);
// A pool thread that read a stream dry looks for more this long before it lets go.
constexpr auto POOL_READ_SPIN = std::chrono::microseconds(50);
constexpr auto SLICE = std::chrono::milliseconds(20);
// A writer thread with nothing to write this long ends (the next waiting frame starts one).
constexpr auto WRITER_IDLE = std::chrono::milliseconds(100);

enum RemoteStatus : uint64_t {
    REMOTE_OK = 0,
    REMOTE_REFUSED = 1,
    REMOTE_RESEND = 2,  // REF_DONE: the read by reference was refused, send the bytes
};

inline FrameHeader MakeFrame(FrameType type) {
    FrameHeader fh{};
    fh.magic = FRAME_MAGIC;
    fh.type = type;
    return fh;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace engine
}  // namespace fabric
}  // namespace pelk

#endif
