// Wires over the platform's link classes: shared memory between two processes of one
// server (TransportShmEvent), TCP otherwise (TransportHeterogEventTcp).
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_LINK_WIRE_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_LINK_WIRE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "coll/wire.h"
#include "infra/net/transport_heterog.h"

namespace pelk {
namespace coll {

// Settings of the links a LinkWireFactory builds.
struct LinkWireConfig {
    std::string linkTag = "pelk_coll";  // names the process-to-process links
    int64_t linkTimeOutMs = 120000;     // set-up and every data wait of the link
    uint32_t tcpStreams = 4;            // TCP connections per link
    uint64_t shmRingBytes = 4ULL << 20;
};

class LinkWireFactory : public WireFactory {
public:
    explicit LinkWireFactory(LinkWireConfig config);
    PelkResult Build(const PeerSpec &peer, int64_t timeoutMs, const std::atomic<bool> &cancel,
                     std::shared_ptr<Wire> &out) override;
    void AbortBuilds() override;

private:
    const LinkWireConfig config_;
    std::mutex mutex_;
    std::set<TransportHeterog *> building_;  // guarded by mutex_
};

}  // namespace coll
}  // namespace pelk

#endif
