// The CPU communicator: the world communicator of workmode 4 and every group
// communicator made from it, over its implementation object PelkImplCpu.
//
// Both classes add no data members.  The communicator checks the arguments of the CPU
// operations (prepare, broadcast, gather, send, receive) and hands them to its
// implementation object (cpu/pelk_impl_cpu.h).  Every live CPU communicator is known to
// the process by its address, so that a graph-mode handle can be checked.
#ifndef PELK_CPU_PELK_COMM_CPU_H
#define PELK_CPU_PELK_COMM_CPU_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "cpu/pelk_impl_cpu.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {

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

    // ---- Collective prepare. ----

    // The checks a collective request must pass before it draws an op tag: count, a data
    // type with an element size, a root inside the communicator and, on a gather root, an
    // output buffer.
    PelkResult CheckCollOp(const RimoCollOpInfo &info, RimoOperationType opType) const;
    PelkResult PrepareStartColl(const std::string &tag, const RimoCollOpInfo &info,
                                RimoOperationType opType);
    PelkResult GetHeterogCollTag(RimoOperationType opType, std::string &tag) const;

    // ---- Point-to-point prepare. ----

    PelkResult PrepareStart(const std::string &tag, void *buffer, uint64_t count,
                            PelkDataType dataType, uint32_t peerRank);
    PelkResult PrepareQuerry(const std::string &tag, uint32_t &status);
    PelkResult PrepareCancel(const std::string &tag, uint32_t &status);

    // ---- Runs. ----

    PelkResult BcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                         uint64_t flag, const std::string &tag);
    PelkResult GatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                          void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                          int32_t root, uint64_t flag, const std::string &tag);
    PelkResult send(const std::string &tag, void *inputPtr, uint64_t count, PelkDataType dataType,
                    uint32_t destRank, void *stream);
    PelkResult receive(const std::string &tag, void *outputPtr, uint64_t count,
                       PelkDataType dataType, uint32_t srcRank, void *stream);

    // The CCL buffer sizes the communicator was made with (for the consistency records).
    uint64_t InCclBufferSize() const { return inCCLbufferSize_; }
    uint64_t OutCclBufferSize() const { return outCCLbufferSize_; }

    // The identifier of the live CPU communicator at `handle`: 0, or 2 when no live CPU
    // communicator has that address.
    static PelkResult IdentifierOfLive(int64_t handle, std::string &identifier);

private:
    PelkImplCpu *Impl() const { return static_cast<PelkImplCpu *>(impl_.get()); }
};

}  // namespace pelk

#endif
