#include "coll/process_hub.h"

#include <mutex>

namespace pelk {
namespace coll {

std::shared_ptr<PeerHub> AcquireProcessHub(const LinkWireConfig &config) {
    // Never destroyed: a context may let go of the hub while the process exits.
    static std::mutex *const mutex = new std::mutex();
    static std::weak_ptr<PeerHub> *const current = new std::weak_ptr<PeerHub>();
    std::lock_guard<std::mutex> lock(*mutex);
    std::shared_ptr<PeerHub> hub = current->lock();
    if (hub == nullptr) {
        hub = std::make_shared<PeerHub>(std::make_shared<LinkWireFactory>(config));
        *current = hub;
    }
    return hub;
}

}  // namespace coll
}  // namespace pelk
