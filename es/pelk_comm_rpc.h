// The embedding-service communicator: the world communicator of workmode 3 (and of
// the client/server start-up) over its implementation object PelkImplRpc.
//
// This file holds what the world start-up and the group management need: construction,
// InitImpl and the two CreateGroup forms.  The embedding-service requests run through
// the same classes once the embedding service is built on them.
#ifndef PELK_ES_PELK_COMM_RPC_H
#define PELK_ES_PELK_COMM_RPC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/pelk_impl_rpc.h"

namespace pelk {

class PELK_API PelkCommRpc : public PelkCommBase {
public:
    PelkCommRpc(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    // Deletes the implementation object first, then runs the base destructor.
    ~PelkCommRpc() override;

    // Installs a new PelkImplRpc (null when the allocation failed); stores the device type
    // only while the communicator is not heterogeneous.  Always 0.
    PelkResult InitImpl(DevType deviceType) override;

    // The group's own RPC communicator (workmodes 2 and 4 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<PelkCommBase> &groupComm) override;
    // The group's device communicator of the core library (workmode 3 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<pelkComm> &groupComm) override;
};

}  // namespace pelk

#endif
