/*
 * Keeps a process-wide count of how many times P2P has been enabled for each device, keyed by
 * physical id. EnableP2P raises the counts and DisableP2P lowers them, each all-or-nothing under
 * one mutex, while EnabledCount reads a single count. Each mutating call first hands its id list
 * to infra_internal::RecordFault; when that returns true, the call ends with the result it set.
 * The int32_t overloads convert each id to uint32_t and forward, so a negative id becomes a large
 * unsigned one.
 */
#include "infra/p2p_mgmt_pub.h"

#include <map>
#include <mutex>
#include <string>

#include "infra_record.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

struct P2PState {
    std::mutex mutex;
    std::map<uint32_t, uint32_t> enabled;  // guarded by mutex: device -> enablings
};

P2PState &GetP2PState() {
    // Never freed, so the state stays usable even for calls made during static destruction.
    static P2PState *state = new P2PState();  // never freed
    return *state;
}

std::string ListText(const std::vector<uint32_t> &ids) {
    std::string text;
    for (uint32_t id : ids) {
        // Ids are joined by single spaces: {1,2} gives "1 2", and an empty list gives "".
        text += (text.empty() ? "" : " ") + std::to_string(id);
    }
    return text;
}

std::vector<uint32_t> ToUnsigned(const std::vector<int32_t> &ids) {
    return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace

PelkResult P2PMgmtPub::EnableP2P(std::vector<uint32_t> devicePhyIds) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "P2PMgmtPub::EnableP2P", ListText(devicePhyIds))) {
        return ret;
    }
    // Every id is checked before any count changes, so one unknown id leaves all counts untouched.
    for (uint32_t id : devicePhyIds) {
        int32_t logic = 0;
        if (orlaGetDeviceIndexByPhyId(id, logic) != PELK_OK) {
            PLAT_LOG(WLOG_ERROR, "[P2PMgmtPub]device[%u] is unknown", id);
            return PELK_E_BAD_PARAM;
        }
    }
    P2PState &s = GetP2PState();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint32_t id : devicePhyIds) {
        // A duplicate id in one call is counted once per occurrence.
        ++s.enabled[id];
    }
    return PELK_OK;
}

PelkResult P2PMgmtPub::EnableP2P(std::vector<int32_t> devicePhyIds) {
    return EnableP2P(ToUnsigned(devicePhyIds));
}

PelkResult P2PMgmtPub::DisableP2P(std::vector<uint32_t> devicePhyIds) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "P2PMgmtPub::DisableP2P", ListText(devicePhyIds))) {
        return ret;
    }
    P2PState &s = GetP2PState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::map<uint32_t, uint32_t> wanted;
    for (uint32_t id : devicePhyIds) {
        ++wanted[id];
    }
    for (const auto &w : wanted) {
        auto it = s.enabled.find(w.first);
        // Example: with device 3 enabled twice, disabling [3,3,3] wants 3, so the call fails
        // without changing anything.
        if (it == s.enabled.end() || it->second < w.second) {
            PLAT_LOG(WLOG_ERROR, "[P2PMgmtPub]device[%u] is not enabled", w.first);
            return PELK_E_BAD_PARAM;
        }
    }
    for (const auto &w : wanted) {
        auto it = s.enabled.find(w.first);
        it->second -= w.second;
        if (it->second == 0) {
            // A device whose count reaches zero is removed, so EnabledCount reports 0 for it.
            s.enabled.erase(it);
        }
    }
    return PELK_OK;
}

PelkResult P2PMgmtPub::DisableP2P(std::vector<int32_t> devicePhyIds) {
    return DisableP2P(ToUnsigned(devicePhyIds));
}

uint32_t P2PMgmtPub::EnabledCount(uint32_t devicePhyId) {
    P2PState &s = GetP2PState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.enabled.find(devicePhyId);
    return it == s.enabled.end() ? 0 : it->second;
}

}  // namespace pelk
