// Exported functions of communicator management: world initialisation, the stored
// rank table, groups, and the callbacks installed into the core library at load.
#ifndef PELK_INCLUDE_RIMO_API_H
#define PELK_INCLUDE_RIMO_API_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"
#include "pelk/pelk_root_handle.h"
#include "pelk/rimo_info.h"

extern "C" {

// Initialises the process's world communicator of the kind `workmode` selects (4: CPU,
// 3: RPC, every other value: device) from a rank-table text and this process's rank
// identity.  0 when ready; 7 when a world communicator exists already; 2 for a null
// text.  Initialisations are serialised against each other.
PELK_API PelkResult RimoInit(const char *rankTableM, const char *identify, uint32_t workmode);

// Loads the process settings, checks both texts, runs RimoInit and on success marks the
// process as initialised.
PELK_API PelkResult RimoInitByString(const char *rankTableM, const char *identify,
                                     uint32_t workmode);

// RimoInitByString with the decimal text of rankId and workmode 4 (CPU kind).
PELK_API PelkResult RimoInitByRankTable(const char *rankTable, uint32_t rankId);

// *status = whether the device world communicator exists.  0; 2 for a null status.
PELK_API PelkResult RimoGetInitStatus(bool *status);

// Parses a rank table into the library's own record, independent of the process
// context.  0; 2 for a null text; the checker's or parser's code otherwise (the record
// then keeps its earlier content).
PELK_API PelkResult RimoSetRankTableImpl(const char *rankTable);

// *rankSize = the rank count of the record RimoSetRankTableImpl filled (0 before).
// `reserved` is not read.  0; 2 for a null rankSize.
PELK_API PelkResult RimoGetActualRankSizeImpl(const void *reserved, uint32_t *rankSize);

// Server count, devices per server and devices per mesh aggregation of the
// initialised device world.  4 without a device world communicator; 2 for a null
// output.
PELK_API PelkResult RimoGetServerNumAndDeviceNumPerServer(uint32_t *serverNum,
                                                          uint32_t *deviceNumPerServer,
                                                          uint32_t *deviceNumPerAggregation);

// Marks the group as being destroyed and waits until no operation holds it any more.
// 0; 2 for a null name or without a world communicator of the process's kind.
PELK_API PelkResult RimoAbortGroup(const char *group);

// Lets the device world communicator and every device sub-communicator release their
// sub-communicators.  0 or the first failure.
PELK_API PelkResult RimoReleaseSubComms();

// 0 when the group (null: the world group) has a device or a base communicator, else 2.
PELK_API PelkResult RimoCheckCommValidity(const char *group);

// True exactly when the process's device world communicator exists; `group` is not read.
PELK_API bool RimoIsNormalComm(const char *group);

}  // extern "C"

// Initialises the device world communicator from a master address: discovery of the
// rank table and this process's rank, then RimoInit with workmode 0.
PELK_API PelkResult RimoInitByMasterInfo(const std::string &masterIp, const std::string &masterPort,
                                         const std::string &masterDeviceId,
                                         const std::string &rankSize, const std::string &rankIp);

// The discovery step: the job's rank-table text and this process's identity text.
PELK_API PelkResult RimoGenerteRanktable(std::string &rankTableStr, std::string &identifyStr);

// Fills the root handle shared by the discovery server and its agents from the stored
// master information.
PELK_API PelkResult GenerateRootInfo(PelkRootHandleDef &rootInfo);

// Group callbacks installed into the core library at load.
PELK_API PelkResult RimoCreateGroupImplHeterog(const std::string &group,
                                               const std::vector<uint32_t> &rankIds);
PELK_API bool RimoCallBackGroupIsInitHeterog(RimoInfoTag &ctx);
PELK_API PelkResult RimoDestroyGroupImplHeterog(const std::string &group);
PELK_API PelkResult RimoDestroyOneDeviceHeterog(RimoInfoTag &ctx);

#endif
