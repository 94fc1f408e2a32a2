/*
 * Runs a plain RDMA link over TransportHeterog, whose Init starts the build and waits for it,
 * returning the first failure.
 */
#include "infra/net/transport_roce.h"

#include "net/link_args.h"

namespace pelk {

TransportRoce::TransportRoce(const LinkSpec &spec)
    : TransportHeterog("TransportRoce", Road::RDMA, spec) {}

TransportRoce::~TransportRoce() = default;

PelkResult TransportRoce::Init() {
    const PelkResult ret = StartBuild();
    return ret != PELK_OK ? ret : AwaitBuild();
}

}  // namespace pelk
