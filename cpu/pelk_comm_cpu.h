// The CPU communicator: the world communicator of workmode 4 and every group
// communicator made from it, over its implementation object PelkImplCpu.
//
// Both classes add no data members.  This file holds what the world start-up and the
// group management need (construction, InitImpl, CreateGroup); the CPU operations
// (prepare, broadcast, gather, send, receive) belong to the CPU communicator's own
// roads.
#ifndef PELK_CPU_PELK_COMM_CPU_H
#define PELK_CPU_PELK_COMM_CPU_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "comm/pelk_impl_base.h"

namespace pelk {

class PELK_API PelkImplCpu : public PelkImplBase {
public:
    PelkImplCpu() = default;
    ~PelkImplCpu() override = default;
};

class PELK_API PelkCommCpu : public PelkCommBase {
public:
    PelkCommCpu(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    // Deletes the implementation object first, then runs the base destructor.
    ~PelkCommCpu() override;

    // Installs a new PelkImplCpu (null when the allocation failed) and stores the device
    // type.  Always 0: PelkCommBase::init reports a missing implementation object.
    PelkResult InitImpl(DevType deviceType) override;

    // Creates and starts the CPU group communicator of `group` from this world: 0 with
    // groupComm set; 1 for an empty name or groupRank not below the member count; 4 when
    // the collective id does not fit; 2 when the communicator cannot be allocated; the
    // failing step's code otherwise (groupComm then holds the unstarted communicator).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<PelkCommBase> &groupComm) override;
    using PelkCommBase::CreateGroup;
};

}  // namespace pelk

#endif
