#include "core/role_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/cluster_info.h"
#include "core_api_faults.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

using Json = nlohmann::json;

// An unsigned integer given as a JSON number or a decimal text, in [lo, hi].
bool ReadU32(const Json &obj, const char *key, uint64_t lo, uint64_t hi, uint32_t &out) {
    // Any failure returns false and leaves out untouched. A missing key, a float, a bool, an
    // object or a null all fail.
    auto it = obj.find(key);
    if (it == obj.end()) {
        return false;
    }
    uint64_t v = 0;
    if (it->is_number_unsigned()) {
        v = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        // A signed JSON integer is accepted only when it is not negative, so -1 fails rather than
        // wrapping to a large unsigned value.
        const int64_t s = it->get<int64_t>();
        if (s < 0) {
            return false;
        }
        v = static_cast<uint64_t>(s);
    } else if (it->is_string()) {
        const std::string &s = it->get_ref<const std::string &>();
        // A leading sign is refused outright. Signs are otherwise accepted by strtoull, which
        // would turn "-1" into its largest value.
        if (s.empty() || s[0] == '-' || s[0] == '+') {
            return false;
        }
        errno = 0;
        char *end = nullptr;
        v = std::strtoull(s.c_str(), &end, 10);
        // ERANGE catches text too long for 64 bits, and the end check catches trailing characters.
        // "80" passes, but "80x" fails.
        if (errno != 0 || *end != '\0') {
            return false;
        }
    } else {
        return false;
    }
    // Both bounds are inclusive. With lo 1 and hi 65535, both 1 and 65535 pass, and 0 fails.
    if (v < lo || v > hi) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Logs the message with the entry's index in the list and always yields PELK_E_BAD_PARAM.
PelkResult RoleFail(const char *what, size_t index) {
    PLAT_ERROR("[Cfg][RoleTable]%s (entry %zu)", what, index);
    return PELK_E_BAD_PARAM;
}

PelkResult ReadNodes(const Json &root, const char *key, bool isServer,
                     std::vector<RoleTableNodeInfoTag> &nodes) {
    auto list = root.find(key);
    // A list that is absent, not an array or empty fails the whole table.
    if (list == root.end() || !list->is_array() || list->empty()) {
        PLAT_ERROR("[Cfg][RoleTable]%s is missing, empty or not a list", key);
        return PELK_E_BAD_PARAM;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const Json &entry = (*list)[i];
        if (!entry.is_object()) {
            return RoleFail("node is not an object", i);
        }
        RoleTableNodeInfoTag node;
        // Servers must carry an id. A worker may omit it and then keeps the default id of
        // RoleTableNodeInfoTag, but an id that is present must still be valid.
        if (entry.contains("id") || isServer) {
            if (!ReadU32(entry, "id", 0, 0xFFFFFFFFULL, node.id)) {
                return RoleFail("id is missing or not a number in 0..4294967295", i);
            }
        }
        auto ip = entry.find("ip");
        // The ip must be a string, must parse and must not come out invalid.
        if (ip == entry.end() || !ip->is_string() ||
            node.ip.SetReadableAddress(ip->get<std::string>()) != PELK_OK || node.ip.IsInvalid()) {
            return RoleFail("ip is missing or not an address", i);
        }
        if (!ReadU32(entry, "port", 1, 65535, node.port)) {
            return RoleFail("port is missing or not in 1..65535", i);
        }
        // Nodes are appended as they pass. A later failure leaves earlier entries in nodes, which
        // is why the caller parses into a scratch table.
        nodes.push_back(std::move(node));
    }
    return PELK_OK;
}

// The NIC address of a rank-table entry: its first device address, else its host address.
const PelkIpAddress &EntryNicAddress(const tagRankInfo &entry) {
    // A returned reference into entry stays valid only as long as entry does.
    return entry.deviceInfo.deviceIp.empty() ? entry.hostIp : entry.deviceInfo.deviceIp[0];
}

}  // namespace

PelkResult CfgGetRoleTableInfo(const char *roleTableText, RoleTableInfoTag &roleTable) {
    const PelkResult fault = core_faults::Take("CfgGetRoleTableInfo");
    if (fault != PELK_OK) {
        return fault;
    }
    if (roleTableText == nullptr) {
        PLAT_ERROR("[Cfg][RoleTable]role table text is null");
        return PELK_E_PTR;
    }
    // The non-throwing parse marks bad JSON as discarded instead of raising an exception.
    const Json root = Json::parse(roleTableText, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        PLAT_ERROR("[Cfg][RoleTable]role table is not a JSON object");
        return PELK_E_BAD_PARAM;
    }
    // Both lists fill a local table, so roleTable changes only when both server_list and
    // worker_list parse.
    RoleTableInfoTag parsed;
    PelkResult ret = ReadNodes(root, "server_list", true, parsed.servers);
    if (ret != PELK_OK) {
        return ret;
    }
    ret = ReadNodes(root, "worker_list", false, parsed.clients);
    if (ret != PELK_OK) {
        return ret;
    }
    roleTable = std::move(parsed);
    return PELK_OK;
}

PelkResult CheckRoleAndRankConsistent(const RoleTableInfoTag &roleTable,
                                      const TagPELKCollectiveParams &params,
                                      const tagRankTable &rankTable) {
    const PelkResult fault = core_faults::Take("CheckRoleAndRankConsistent");
    if (fault != PELK_OK) {
        return fault;
    }
    // Fewer role-table nodes than ranks is allowed. For example, 2 servers and 3 workers against 4
    // ranks fail.
    const size_t nodes = roleTable.servers.size() + roleTable.clients.size();
    if (nodes > rankTable.rankList.size()) {
        PLAT_ERROR("[Check][RoleTable]rank[%u]: %zu role-table nodes for %zu ranks", params.rank,
                   nodes, rankTable.rankList.size());
        return PELK_E_BAD_PARAM;
    }
    std::set<std::pair<std::string, uint32_t>> seen;
    // Servers are checked first, then clients, so a duplicate across the two lists is reported at
    // the client.
    for (const auto *list : {&roleTable.servers, &roleTable.clients}) {
        for (const RoleTableNodeInfoTag &node : *list) {
            bool known = false;
            // Linear search per node: every node must match the NIC address of some rank-table
            // entry.
            for (const tagRankInfo &entry : rankTable.rankList) {
                if (EntryNicAddress(entry) == node.ip) {
                    known = true;
                    break;
                }
            }
            if (!known || node.port == 0) {
                PLAT_ERROR("[Check][RoleTable]rank[%u]: node ip[%s] port[%u] names no rank",
                           params.rank, node.ip.GetReadableAddress(), node.port);
                return PELK_E_BAD_PARAM;
            }
            // Duplicates are keyed by the readable address and the port. The same ip on two ports
            // is allowed, but a server and a worker on the same ip and port fail.
            if (!seen.emplace(node.ip.GetReadableAddress(), node.port).second) {
                PLAT_ERROR("[Check][RoleTable]rank[%u]: node ip[%s] port[%u] is given twice",
                           params.rank, node.ip.GetReadableAddress(), node.port);
                return PELK_E_BAD_PARAM;
            }
        }
    }
    return PELK_OK;
}

PelkResult PelkParseRanktable(const char *rankTableText, const std::string &rank,
                              TagPELKCollectiveParams &params, tagRankTable &rankTable) {
    const PelkResult fault = core_faults::Take("PelkParseRanktable");
    if (fault != PELK_OK) {
        return fault;
    }
    if (rankTableText == nullptr) {
        PLAT_ERROR("[Parse][RankTable]rank table text is null");
        return PELK_E_PTR;
    }
    // The device type of the process's device; a host without one is of the CPU kind.
    DevType deviceType = DEV_TYPE_CPU;
    if (orlaGetDeviceType(deviceType) != PELK_OK) {
        deviceType = DEV_TYPE_CPU;
    }
    return CfgGetClusterInfo(rankTableText, rank, params, rankTable, deviceType);
}

PelkResult RimoGenerateCommId(TagPELKCollectiveParams &params) {
    const PelkResult fault = core_faults::Take("RimoGenerateCommId");
    if (fault != PELK_OK) {
        return fault;
    }
    // A comm id that is already set is kept. Otherwise it becomes eight lowercase hex digits of
    // rankTableCrc, for example crc 0x1a2b gives "00001a2b", and snprintf keeps the result within
    // the buffer.
    if (params.commId[0] == '\0') {
        (void)std::snprintf(params.commId, sizeof(params.commId), "%08x", params.rankTableCrc);
    }
    return PELK_OK;
}

}  // namespace pelk
