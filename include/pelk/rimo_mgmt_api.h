// Exported functions of communicator management beyond start-up and groups: rank and
// device queries by group name and by graph-mode communicator handle, workspace sizing
// and hand-over, operation tags, process settings and algorithm queries, and the
// forwarders to a group's or a handle's device communicator.
//
// A graph-mode handle (`opBaseRimo`) is the address of a live device communicator as
// a signed 64-bit value.  A handle that is 0 or not a live communicator answers 2
// (PELK_E_PTR) and changes nothing, except where a function says otherwise.
// A null group name means "pelk_world_group" unless a function says otherwise.
#ifndef PELK_INCLUDE_RIMO_MGMT_API_H
#define PELK_INCLUDE_RIMO_MGMT_API_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelk/pelk_dump_info.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_topo_desc.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"
#include "pelk/rimo_remote_params.h"

namespace pelk {
struct SendRecvInfo;  // one rank's all-to-all-vc exchange (core library)
class RemoteAccess;   // remote access (core library)
}  // namespace pelk

// Profiling switch of RimoSetProfilingMode.
enum RimoProfilingMode : int32_t {
    RIMO_PROFILING_MODE_OFF = 0,
    RIMO_PROFILING_MODE_ON = 1,
};

extern "C" {

// ---- Rank and device queries by group name.  Outputs are written only on success
// (and by the auto-tune answers); a null output answers 2. ----

// This process's rank in the group; 0 in auto-tune mode.  2 without a device world.
PELK_API PelkResult RimoGetRankId(const char *group, uint32_t *rankId);
// Ranks of the group per server (rank count / server count); 1 in auto-tune mode.
PELK_API PelkResult RimoGetLocalRankSize(const char *group, uint32_t *localRankSize);
// This process's rank within its server (group rank % local rank size); 0 in auto-tune.
PELK_API PelkResult RimoGetLocalRankId(const char *group, uint32_t *localRankId);
// This process's device in the group: the group's device communicator's, else the
// rank table's.  6 when the rank table has no entry for this process's world rank.
PELK_API PelkResult RimoGetDevId(const char *group, int32_t *devId);

// ---- Queries on a graph-mode handle. ----

// Rank count (1 in auto-tune mode) and this process's rank (0 in auto-tune mode) of the
// handle's communicator; outside auto-tune mode they switch the process to graph mode.
PELK_API PelkResult PelkCommGraphGetRankSize(int64_t opBaseRimo, uint32_t *rankSize);
PELK_API PelkResult PelkCommGraphGetRankId(int64_t opBaseRimo, uint32_t *rankId);
PELK_API PelkResult PelkCommGraphGetDevId(int64_t opBaseRimo, int32_t *devId);

// ---- Workspaces by handle. ----

// Releases what the handle's communicator keeps for `tag`.  Handle 0: 0 and nothing
// happens; a null tag: 2.
PELK_API PelkResult PelkCommGraphUnloadTask(int64_t opBaseRimo, const char *tag);

// ---- Settings. ----

// The process's device type.
PELK_API DevType RimoGetDeviceType();
// Auto-tune mode on (non-zero) or off.
PELK_API void RimoSetAutoTuneMode(uint8_t autoTuneMode);
// Execution time-out in seconds as a decimal text: the core library's answer (2 for a
// null text, 1 for a text that is not a number of seconds).
PELK_API PelkResult RimoSetExecTimeOut(const char *execTimeOut);
// Algorithm configuration text: 2 for null, else the core library's answer.
PELK_API PelkResult RimoSetAlgorithm(const char *algo);
// Largest number of parameter-server tables; always 0.
PELK_API PelkResult RimoSetPsTableNum(uint32_t tableNum);
PELK_API PelkResult RimoSetDeterministic(bool deterministic);

// ---- Forwarders. ----

PELK_API PelkResult PelkCommSetQosCfg(int64_t opBaseRimo, uint32_t qosCfg);
PELK_API PelkResult PelkCommResetQosCfg(int64_t opBaseRimo);
// Handle 0: 0 and nothing happens.
PELK_API PelkResult PelkCommGraphClearQvecSyncBuf(int64_t opBaseRimo, bool sync);
PELK_API PelkResult PelkReStartVnic(int64_t opBaseRimo);
PELK_API PelkResult RimoSetQosCfg(const char *group, uint32_t qosCfg);
PELK_API PelkResult RimoResetQosCfg(const char *group);
// A null group: 2; a group without a device communicator: 0 and nothing happens.
PELK_API PelkResult RimoClearQvecSyncBuf(const char *group, bool sync);
// Fills at most topoSize descriptions from the group's device communicator, else its
// base communicator (whose own failure is only logged).  2 for a null array or group,
// or when the group has neither.
PELK_API PelkResult RimoGetTopoDesc(const char *group, PelkTopoDescs *topoDescs, uint32_t topoSize);
// Not offered: always 1.
PELK_API PelkResult PelkIgetLookupRequest(void *request, int32_t *status, void **keys,
                                          uint64_t *keyNum, uint64_t timeout, void **values);

}  // extern "C"

// ---- Handle queries and workspaces with C++ arguments. ----

// The handle's communicator's identifier.  2 for a handle that is 0 or not live.
PELK_API PelkResult PelkCommGraphGetIdentifier(int64_t opBaseRimo, std::string &identifier);

// Workspace bytes of an operation for the group (from the world communicator, with the
// group's rank count).  1 above 16 GiB (the output then holds the size).  Without any
// communicator: 0 and 0.
PELK_API PelkResult RimoGetWorkspaceMemSize(const std::string &opType, uint64_t count,
                                            PelkDataType dataType, const char *group,
                                            uint64_t &memSize);
// Hands the workspace and its streams to the group's communicator under `tag`.
PELK_API PelkResult RimoSetWorkspaceResource(const std::string &tag, const char *group,
                                             std::vector<void *> stream, void *memPtr,
                                             uint64_t maxSize);
// Releases what the group's communicator keeps for `tag`; a group that neither kind of
// communicator knows: 0.  A null tag: 2.
PELK_API PelkResult RimoUnloadTask(const std::string &group, const char *tag);
// Extra streams an operation needs.
PELK_API PelkResult RimoGetWorkspaceSubStreamNum(const char *group, uint64_t &streamNum,
                                                 uint64_t dataSize, PelkCMDType opType);
// Scratch bytes of an all-reduce; for a named group that is not registered, 7 times the
// message up to 64 KiB and 0 above.
PELK_API PelkResult RimoGetAllReduceScratchSize(const char *group, uint32_t count,
                                                PelkDataType dataType, uint64_t &scratchSize);
PELK_API PelkResult RimoGetAlltoAllStagedWorkSpaceMemSize(
    const char *group, const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
    const uint64_t *recvCounts, const uint64_t *rdispls, PelkDataType recvType, uint64_t &memSize);
PELK_API PelkResult RimoGetAlltoAllvcStagedWorkSpaceMemSize(
    const char *group, const std::vector<pelk::SendRecvInfo> &allMeshAggregation,
    uint64_t &memSize);
// Operation tag: opType "_" hash of the identifier "_" the identifier's counter, where
// the identifier is the handle's communicator's (non-zero handle) or `group` as given.
// Every process builds the same tags in the same order.  Thread-safe.
PELK_API PelkResult GenerateCclOpTag(const std::string &opType, const int64_t &opBaseRimo,
                                     const std::string &group, std::string &sTag);
PELK_API PelkResult PelkCommGraphGetAlltoAllStagedWorkSpaceMemSize(
    int64_t opBaseRimo, const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
    const uint64_t *recvCounts, const uint64_t *rdispls, PelkDataType recvType, uint64_t &memSize);
PELK_API PelkResult PelkCommGraphSetWorkspaceResource(const std::string &tag, int64_t opBaseRimo,
                                                      std::vector<void *> stream, void *memPtr,
                                                      uint64_t maxSize);
PELK_API PelkResult PelkCommGraphGetWorkspaceSubStreamNum(int64_t opBaseRimo, uint64_t &streamNum,
                                                          uint64_t dataSize, PelkCMDType opType);
PELK_API PelkResult PelkCommGraphGetAllReduceScratchSize(int64_t opBaseRimo, uint32_t count,
                                                         PelkDataType dataType,
                                                         uint64_t &scratchSize);

// ---- Settings with C++ arguments. ----

PELK_API PelkResult RimoSetProfilingMode(RimoProfilingMode mode, std::string profilingOption);
// The CCL buffer size minus its 1 MiB reserve (0 for a smaller buffer).  Always 0.
PELK_API PelkResult RimoGetCCLBufferAvailableSize(uint64_t &size);
// Name of the world device communicator's algorithm at `level` ("none" when it has
// none; 6 when the level's value has no name).
PELK_API PelkResult RimoGetAlgorithm(uint32_t level, std::string &algo);
PELK_API PelkResult RimoGetBandWidthPerNPU(uint32_t level, float &bandWidth);

// ---- Forwarders with C++ arguments. ----

PELK_API PelkResult PelkCommSetAttachedStream(int64_t opBaseRimo,
                                              const std::vector<void *> &streams);
PELK_API PelkResult PelkCommSetGlobalWorkSpace(int64_t opBaseRimo,
                                               std::vector<void *> &globalWorkSpaceAddr);
PELK_API PelkResult PelkCommGetandClearOverFlowTasks(int64_t opBaseRimo,
                                                     std::vector<pelk::PelkDumpInfo> &taskList);
PELK_API PelkResult PelkCommSupportDeterministicOptim(int64_t opBaseRimo,
                                                      bool &isDeterministicOptim);
// A group without a device communicator: 0 and nothing happens.
PELK_API PelkResult RimoSetAttachedStream(const char *group, const std::vector<void *> &streams);
PELK_API PelkResult RimoSetGlobalWorkSpace(const char *group,
                                           std::vector<void *> &globalWorkSpaceAddr);
PELK_API PelkResult RimoGetandClearOverFlowTasks(const char *group,
                                                 std::vector<pelk::PelkDumpInfo> &taskList);
PELK_API PelkResult RimoSupportDeterministicOptim(const char *group, bool &isDeterministicOptim);
PELK_API PelkResult RimoGetMirzLinkNum(const char *group, uint32_t &linkNum);
// 7 before the core library made its remote-access object.
PELK_API PelkResult RimoGetRemoteAccess(std::shared_ptr<pelk::RemoteAccess> &remoteAccess);
// 2 for the first null pointer among keyAddr, value, tableId, indices, numUniqued,
// psSeg, psSegNum; else 0.
PELK_API PelkResult RimoCollRemotePairedParaCheck(const RimoRemoteOperationParams &params);

#endif
