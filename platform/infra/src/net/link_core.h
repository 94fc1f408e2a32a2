// The private state of a link object (TransportHeterog's pimpl).
#ifndef PELK_PLATFORM_INFRA_SRC_NET_LINK_CORE_H
#define PELK_PLATFORM_INFRA_SRC_NET_LINK_CORE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/net/transport_heterog.h"
#include "net/byte_stream.h"
#include "net/link_engine.h"
#include "net/net_util.h"

namespace pelk {
namespace fabric {

enum RoadKind : int {
    ROAD_KIND_SHM = 0,
    ROAD_KIND_TCP = 1,
    ROAD_KIND_RDMA = 2,
};

struct LinkCore {
    LinkCore(const char *cls, int roadIn, const LinkSpec &s);

    // Builder thread body: connects, starts the engine, publishes the result.
    void RunBuild();
    PelkResult BuildTcp(std::vector<std::unique_ptr<ByteStream>> &streams);
    PelkResult BuildShm(std::vector<std::unique_ptr<ByteStream>> &streams);
    // True for the end that connects; ok false when both ends are the same.
    bool ConnectSide(bool &ok) const;

    const std::string linkClass;
    const int road;
    LinkSpec spec;  // fixed once the build started
    SockAddr local;
    SockAddr remote;

    mutable std::mutex mu;
    std::condition_variable cv;
    int32_t state = LINK_STATE_INIT;              // guarded by mu
    bool buildDone = false;                       // guarded by mu
    PelkResult buildResult = PELK_OK;             // guarded by mu
    std::unique_ptr<LinkEngine> engine;           // guarded by mu; set once
    bool listenerHeld = false;                    // guarded by mu
    bool qpAttached = false;                      // guarded by mu
    std::vector<uint64_t> mrs;                    // guarded by mu; ranges registered by RegMr
    int64_t opTimeoutMs = -1;                     // guarded by mu
    std::shared_ptr<LinkNotifier::Core> arrival;  // guarded by mu
    // Set by the link object before Init: the engine's record handler and break handler,
    // and a step run
    // once the engine started, before the link is published (its failure fails the build).
    std::function<void(const uint8_t *, uint32_t)> onControl;
    std::function<void()> onBroken;
    std::function<PelkResult(LinkEngine &)> afterStart;
    std::atomic<LinkEngine *> enginePtr{nullptr};
    // Bumped by every Abort and by DeInit.  The build fails on any bump since the link was
    // made (epoch 0), so an Abort that lands while the build is still being started (its
    // owner registered the link with whoever may abort it, then called Init) is not lost.
    std::atomic<uint64_t> buildAbort{0};
    static constexpr uint64_t BUILD_EPOCH = 0;
    std::thread builder;  // owner thread only
};

}  // namespace fabric
}  // namespace pelk

#endif
