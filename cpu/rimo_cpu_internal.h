// Helpers shared by the exported functions of the CPU communicator.
#ifndef PELK_CPU_RIMO_CPU_INTERNAL_H
#define PELK_CPU_RIMO_CPU_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>

#include "common/pelk_elapsed.h"
#include "cpu/pelk_comm_cpu.h"
#include "pelk/pelk_result.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {

// The request handle of one point-to-point prepare, handed to the application as an
// opaque pointer; released by the query that reports 0 or by a successful cancel.
struct RimoPrepareHandle {
    std::string opTag;
    std::string group;
    RimoOpDesc opDesc;
};

// The op tag of a send (type 0: group_srTag_self_peer) or receive (type 1:
// group_srTag_peer_self); a null group is written as "pelk_world_group".  Other types
// leave `tag` as it was.
void GenerateDravoSendRecvOpTag(uint32_t opType, const char *group, uint32_t srTag,
                                uint32_t selfRank, uint32_t peerRank, std::string &tag);

// The op tag of a collective: opName_hash(identifier)_index, where the identifier is the
// group text (or, for a non-zero graph handle, the identifier of that communicator) and
// the index is the identifier's op-tag counter before its increment.
PelkResult GenerateCclOpTagCpu(const std::string &opName, int64_t &graphHandle,
                               const std::string &group, std::string &tag);

// The two prepare roads of RimoPrepareStart.
PelkResult PrepareColl(const RimoOpDesc *op, void **request);
PelkResult PrepareP2p(const RimoOpDesc *op, void **request);

// The group text of a request record: at most RIMO_GROUP_NAME_LEN - 1 characters before
// its terminating NUL.  1 when the field holds no terminated name.
PelkResult GroupOfRecord(const char (&field)[RIMO_GROUP_NAME_LEN], std::string &group);

// The group's base communicator as a CPU communicator: 0, the lookup's code (with the
// lookup's own lines), or 2 when the communicator is not a CPU one, with the null-pointer
// line naming `caller`, the exported function that asked.
PelkResult GetCpuCommByGroup(const char *caller, const char *group,
                             std::shared_ptr<PelkCommCpu> &comm);

// `v` for a %llu conversion.
inline unsigned long long Ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace pelk

#endif
