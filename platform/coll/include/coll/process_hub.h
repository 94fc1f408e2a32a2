// The connections every algorithm context of the process shares.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_PROCESS_HUB_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_PROCESS_HUB_H

#include <memory>

#include "coll/link_wire.h"
#include "coll/peer_hub.h"

namespace pelk {
namespace coll {

// The process's hub over the platform's links: made at the first request (with that
// request's settings), destroyed with its connections when the last holder lets go.
std::shared_ptr<PeerHub> AcquireProcessHub(const LinkWireConfig &config);

}  // namespace coll
}  // namespace pelk

#endif
