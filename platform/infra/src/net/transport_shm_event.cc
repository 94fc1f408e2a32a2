#include "infra/net/transport_shm_event.h"

#include "net/link_spec.h"

namespace pelk {

TransportShmEvent::TransportShmEvent(const LinkSpec &spec)
    : TransportHeterog("TransportShmEvent", Road::SHM, spec) {}

TransportShmEvent::~TransportShmEvent() = default;

PelkResult TransportShmEvent::Init() {
    const PelkResult ret = StartBuild();
    return ret != PELK_OK ? ret : AwaitBuild();
}

}  // namespace pelk
