/*
 * Gives the topology parser answers from a process-wide configuration instead of from the rank
 * table. Every parser method records its own name in a shared call list and takes a copy of the
 * configured answers. Init succeeds only when the configured init result is OK, and then stores
 * the server id, the device count and the rank count. Each later query must come after a
 * successful Init, or it answers PELK_E_NOT_READY. GetDevNum is separate: it counts the non-host
 * entries of a rank list unless a core fault is armed for it.
 */
#include "core/topo_info_parse.h"

#include <mutex>

#include "core_faults.h"
#include "log/plat_log.h"
#include "topo_info_state.h"

namespace pelk {
namespace core_internal {
namespace {

// The configured answers and the ordered names of the calls, shared by every parser in the
// process.
struct TopoInfoState {
    std::mutex mutex;
    TopoInfoConfig config;           // guarded by mutex
    std::vector<std::string> calls;  // guarded by mutex
};

// The function-local static is built once, safely, even when the first calls come from several
// threads.
TopoInfoState &State() {
    static TopoInfoState *state = new TopoInfoState();  // never destroyed: used until exit
    return *state;
}

}  // namespace

// The call is recorded before anything else, so a call that later fails still shows in the record.
// A null name records nothing.
TopoInfoConfig TopoInfoAnswer(const char *call) {
    TopoInfoState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (call != nullptr) {
        s.calls.emplace_back(call);
    }
    // Returns a copy, so callers read the answers after the lock is released.
    return s.config;
}

void SetTopoInfoConfig(const TopoInfoConfig &config) {
    TopoInfoState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = config;
}

// Back to the defaults: empty maps, allRankSamePlane true, singleMeshAggregation false, every
// result PELK_OK.
void ResetTopoInfoState() {
    TopoInfoState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = TopoInfoConfig();
    s.calls.clear();
}

std::vector<std::string> TopoInfoCallRecord() {
    TopoInfoState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

}  // namespace core_internal

using core_internal::TopoInfoAnswer;
using core_internal::TopoInfoConfig;

PelkResult TopoInfoParse::Init(const tagRankTable &rankTable, const std::string &serverId,
                               uint32_t deviceNumPerServer) {
    // Only the number of ranks is kept. The entries themselves are not read.
    return InitFrom("Init(table)", serverId, deviceNumPerServer, rankTable.rankList.size());
}

PelkResult TopoInfoParse::Init(const std::vector<TagRankInfo> &rankList,
                               const std::string &serverId, uint32_t deviceNumPerServer) {
    return InitFrom("Init(list)", serverId, deviceNumPerServer, rankList.size());
}

PelkResult TopoInfoParse::InitFrom(const char *call, const std::string &serverId,
                                   uint32_t deviceNumPerServer, size_t rankNum) {
    // The copy of the answers is taken before the check, so a refused Init is still recorded under
    // its call name.
    const TopoInfoConfig answer = TopoInfoAnswer(call);
    if (answer.initResult != PELK_OK) {
        PLAT_ERROR("[TopoInfoParse][Init]serverId[%s] init failed, ret[%d]", serverId.c_str(),
                   answer.initResult);
        // On failure, no member changes, so the state of an earlier successful Init stays as it
        // was.
        return answer.initResult;
    }
    serverId_ = serverId;
    deviceNumPerServer_ = deviceNumPerServer;
    // The count is narrowed to 32 bits. A list longer than UINT32_MAX would wrap.
    rankNum_ = static_cast<uint32_t>(rankNum);
    initialized_ = true;
    return PELK_OK;
}

PelkResult TopoInfoParse::Ready(const char *operation) const {
    if (!initialized_) {
        PLAT_ERROR("[TopoInfoParse][%s]parser is not initialized", operation);
        return PELK_E_NOT_READY;
    }
    return PELK_OK;
}

PelkResult TopoInfoParse::GetServerInnerLinkInfo(LinkTypeCounterMap &linkTypeCounter,
                                                 LinkTypeRankPeersMap &linkTypeRankPeers) {
    // The answers are fetched before the readiness check, so a call on an uninitialized parser is
    // still recorded.
    const TopoInfoConfig answer = TopoInfoAnswer("GetServerInnerLinkInfo");
    PelkResult ret = Ready("GetServerInnerLinkInfo");
    if (ret != PELK_OK) {
        return ret;
    }
    if (answer.linkInfoResult != PELK_OK) {
        return answer.linkInfoResult;
    }
    // Both outputs are overwritten only on full success. On any error, the caller's maps are left
    // untouched.
    linkTypeCounter = answer.linkTypeCounter;
    linkTypeRankPeers = answer.linkTypeRankPeers;
    return PELK_OK;
}

PelkResult TopoInfoParse::IsSingleMeshAggregation(bool &out) {
    const TopoInfoConfig answer = TopoInfoAnswer("IsSingleMeshAggregation");
    PelkResult ret = Ready("IsSingleMeshAggregation");
    if (ret != PELK_OK) {
        return ret;
    }
    if (answer.singleMeshResult != PELK_OK) {
        return answer.singleMeshResult;
    }
    out = answer.singleMeshAggregation;
    return PELK_OK;
}

PelkResult TopoInfoParse::IsAllRankSamePlane(bool &out) {
    const TopoInfoConfig answer = TopoInfoAnswer("IsAllRankSamePlane");
    PelkResult ret = Ready("IsAllRankSamePlane");
    if (ret != PELK_OK) {
        return ret;
    }
    if (answer.samePlaneResult != PELK_OK) {
        return answer.samePlaneResult;
    }
    out = answer.allRankSamePlane;
    return PELK_OK;
}

PelkResult TopoInfoParse::ParseAndCheck(std::vector<uint32_t> &nicList) {
    const TopoInfoConfig answer = TopoInfoAnswer("ParseAndCheck");
    PelkResult ret = Ready("ParseAndCheck");
    if (ret != PELK_OK) {
        return ret;
    }
    // The NIC list is only logged, never filled or checked. The result is simply the configured
    // one.
    PLAT_DEBUG("[TopoInfoParse][ParseAndCheck]serverId[%s] nic num[%zu]", serverId_.c_str(),
               nicList.size());
    return answer.parseAndCheckResult;
}

PelkResult TopoInfoParse::Check() {
    const TopoInfoConfig answer = TopoInfoAnswer("Check");
    PelkResult ret = Ready("Check");
    if (ret != PELK_OK) {
        return ret;
    }
    return answer.checkResult;
}

PelkResult GetDevNum(const std::vector<tagRankInfo> &serverRankList, uint32_t &devNum) {
    // An armed fault answers first, and devNum is left unchanged.
    const PelkResult fault = core_internal::TakeCoreFault("GetDevNum");
    if (fault != PELK_OK) {
        PLAT_ERROR("[GetDevNum]get device number failed, ret[%d]", fault);
        return fault;
    }
    uint32_t n = 0;
    for (const tagRankInfo &entry : serverRankList) {
        // Each entry not on the host device counts. For example, 8 device entries and 1 host entry
        // give devNum 8.
        if (entry.deviceInfo.devicePhyId != HOST_DEVICE_ID) {
            ++n;
        }
    }
    devNum = n;
    return PELK_OK;
}

}  // namespace pelk
