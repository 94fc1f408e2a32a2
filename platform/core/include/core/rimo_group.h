// Core library: the group registry over the process context's group map, the
// user-facing group entries, and process teardown.
//
// The registry answers for named groups from the context's group map (entries made by
// the installed group-create callback) and for the world group ("pelk_world_group", or
// a null name) from the context itself.  Every function that touches the map holds the
// context's group mutex for the lookup and copy only, never while calling a callback
// or a communicator.
//
// Results: 0 on success; PELK_E_MISSING (6) for a group name the map does not hold;
// PELK_E_PTR (2) for a group whose communicator of the asked kind is empty (or no
// world communicator); PELK_E_BAD_PARAM (1) for a rank outside the group.
#ifndef PELK_PLATFORM_CORE_RIMO_GROUP_H
#define PELK_PLATFORM_CORE_RIMO_GROUP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"
#include "pelk/rimo_info.h"

namespace pelk {

class pelkComm;

// Kinds of GetGroupRankInfo.
enum RankInfoType : uint32_t {
    RANK_INFO_RANK_SIZE = 0,   // number of the group's ranks
    RANK_INFO_GROUP_RANK = 1,  // this process's rank in the group
    RANK_INFO_WORLD_RANK = 2,  // world rank of the member at group rank `index`
    RANK_INFO_SERVER_NUM = 4,  // number of servers the group spans
};

// The device communicator of `group`: for a null name or the world group name the
// context's device world communicator (2 when there is none); otherwise the entry's
// device sub-communicator (6 without entry, 2 when the entry has none, for instance a
// group of the CPU kind).  `comm` is written only on success.
PelkResult RimoGetCommByGroup(const char *group, std::shared_ptr<pelkComm> &comm);

// A device communicator for `group`, a null name meaning the world group; the same
// answers as RimoGetCommByGroup.
PelkResult PelkGetCommHandle(const char *group, std::shared_ptr<pelkComm> &comm);

// Number of ranks of `group` (null: the world's rank count; 2 without any world).
PelkResult RimoGetRankSize(const char *group, uint32_t &rankSize);

// The information of kind `type` about `group` (null: the world group) into `value`:
// see RankInfoType.  PELK_E_BAD_PARAM for an unknown kind, an index outside the group,
// or kind 1 when this process is no member.
PelkResult GetGroupRankInfo(const char *group, uint32_t type, uint32_t index, uint32_t &value);

// World rank of the member at `groupRank` (1 when there is none).
PelkResult RimoGetWorldRankFromGroupRank(const char *group, uint32_t groupRank,
                                         uint32_t &worldRank);
// Group rank of world rank `worldRank` in `group` (1 when it is no member).
PelkResult RimoGetGroupRankFromWorldRank(uint32_t worldRank, const char *group,
                                         uint32_t &groupRank);

// Reference count of running operations on `group`, read under the group mutex.  A
// name the map does not hold (never created, or destroyed meanwhile) answers 0 with a
// count of 0, so that a wait for the count to fall ends.
PelkResult RimoQueryGroupRef(const char *group, uint32_t &count);

// Marks `group` (null: the world group) as being destroyed (flag true) or clears the
// mark.  A group's mark lives in its entry and ends with it; a name the map does not
// hold answers 0 and marks nothing.
PelkResult DestroyFlag(const char *group, bool flag);

// PELK_E_RETRY (20) while `group` (null: the world group) is marked as being
// destroyed, else 0.
PelkResult QueryDestroyFlag(const char *group);

// Group topology records: the rank count recorded for a communicator identifier.
// Set replaces an earlier record (0); UnSet removes it (0, also when absent); Get
// answers 6 when there is none.
PelkResult RimoSetGroupTopoInfo(const std::string &identifier, uint32_t rankNum);
PelkResult RimoUnSetGroupTopoInfo(const std::string &identifier);
PelkResult RimoGetGroupTopoInfo(const std::string &identifier, uint32_t &rankNum);

// User-facing group creation: checks the name and members; before the process has a
// world communicator the request is kept for RimoFlushBackloggedGroups (0); otherwise
// the installed group-create callback's result.  1 for an empty member list or a null
// list; 2 for a null name; 7 when no callback is installed.
PelkResult RimoCreateGroup(const char *group, uint32_t rankNum, const uint32_t *rankIds);

// User-facing group destruction: the installed group-destroy callback's result; 2 for
// a null name; 7 when no callback is installed.
PelkResult RimoDestroyGroup(const char *group);

// Creates the groups requested before initialisation, in request order, through the
// installed group-create callback, and forgets them.  0; the first failure stops the
// walk and is answered (the requests not yet created are forgotten too).
PelkResult RimoFlushBackloggedGroups();

// Process teardown: calls the installed destroy-one-device callback with the context,
// then releases every group entry, the device world communicator, the parsed rank
// table, the init parameters, the discovery objects, the backlog, the world destroy
// mark and every group topology record; the context is back in its initial state
// (the base slot is the callback's to empty).  Thread-unsafe against a concurrent
// start-up or group operation.
void RimoDestroy();

}  // namespace pelk

#endif
