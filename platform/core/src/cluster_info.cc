/*
 * Turns rank-table JSON text into a tagRankTable and the calling rank's collective parameters.
 * CfgGetClusterInfo asks for an injected fault, checks the rank id text, then calls
 * ParseRankTableText, which runs a Parser over a fresh table so the caller's table is written only
 * on success. The Parser reads the top-level fields, then each server with its device entries as
 * ranks, then the optional super pod list, and derives the counts last. Its id sets span the whole
 * run, to reject duplicates and to check super pod members. A table-driven checksum of the raw
 * text becomes the rank-table CRC and the communicator id.
 */
#include "core/cluster_info.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cluster_info_parser.h"
#include "core_faults.h"
#include "log/plat_log.h"

namespace pelk {
namespace core_internal {
namespace {

using Json = nlohmann::json;

// Reads an integer given as a JSON number or a decimal text, in [lo, hi].
bool ReadInt(const Json &obj, const char *key, long long lo, long long hi, long long &out) {
    // A missing key and a value of any other JSON type both fail, and out is written only when the
    // value lands in [lo, hi]. Callers test contains() first where a key is optional, because a
    // false return cannot tell a missing key from a bad one.
    auto it = obj.find(key);
    if (it == obj.end()) {
        return false;
    }
    long long v = 0;
    if (it->is_number_integer()) {
        v = it->get<long long>();
    } else if (it->is_number_unsigned()) {
        // An unsigned JSON number is compared with hi before the cast, so a value above the long
        // long range is rejected instead of wrapping to a negative number that could pass the
        // range check.
        const unsigned long long u = it->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(hi)) {
            return false;
        }
        v = static_cast<long long>(u);
    } else if (it->is_string()) {
        const std::string &s = it->get_ref<const std::string &>();
        // errno is cleared so an older error is not read as overflow. Empty text and trailing
        // characters fail, so "12" gives 12 while "12a" and "" are rejected; leading blanks and a
        // sign still pass strtoll and are then judged by the range check.
        errno = 0;
        char *end = nullptr;
        v = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || errno != 0 || *end != '\0') {
            return false;
        }
    } else {
        return false;
    }
    if (v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// Only a JSON string is accepted; a number such as 5 under a text key fails, and out keeps its old
// value.
bool ReadText(const Json &obj, const char *key, std::string &out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Parses into a local address and assigns it to out only when SetReadableAddress reports PELK_OK,
// so out keeps its old value on failure.
bool ParseAddress(const std::string &text, PelkIpAddress &out) {
    PelkIpAddress addr;
    if (addr.SetReadableAddress(text) != PELK_OK) {
        return false;
    }
    out = addr;
    return true;
}

// Fills one tagRankTable from one rank-table text. The id sets are never cleared, so an instance
// serves a single Parse call, and every rejection returns at once through Fail, leaving the table
// partly filled.
class Parser {
public:
    Parser(DevType deviceType, tagRankTable &table) : deviceType_(deviceType), table_(table) {}

    PelkResult Parse(const std::string &text) {
        // Parsing with exceptions off turns malformed text into a discarded value instead of a
        // throw, so bad input ends in Fail like every other rejection; a valid top-level array or
        // number is refused too.
        Json root = Json::parse(text, nullptr, false);
        if (root.is_discarded() || !root.is_object()) {
            return Fail("rank table is not a JSON object");
        }
        // status is optional, but when present it must be the exact text completed; a number or
        // any other text fails.
        std::string status;
        if (root.contains(PROP_STATUS) &&
            (!ReadText(root, PROP_STATUS, status) || status != "completed")) {
            return Fail("status is not \"completed\"");
        }
        long long v = 0;
        // The NIC placement defaults from the device type (host for DEV_TYPE_CPU, device
        // otherwise). An explicit deploy_mode of 0 or 1, also accepted as text such as "1",
        // replaces it by a direct cast.
        table_.nicDeploy =
            deviceType_ == DEV_TYPE_CPU ? NIC_DEPLOYMENT_HOST : NIC_DEPLOYMENT_DEVICE;
        if (root.contains(PROP_DEPLOY_MODE)) {
            if (!ReadInt(root, PROP_DEPLOY_MODE, 0, 1, v)) {
                return Fail("deploy_mode is not 0 or 1");
            }
            table_.nicDeploy = static_cast<NICDeployment>(v);
        }
        auto servers = root.find(PROP_SERVER_LIST);
        if (servers == root.end() || !servers->is_array() || servers->empty()) {
            return Fail("server_list is missing or empty");
        }
        // server_count is optional but must equal the list length when present: a count of 2 with
        // three server entries fails before any server is read.
        if (root.contains(PROP_SERVER_COUNT) &&
            (!ReadInt(root, PROP_SERVER_COUNT, 0, 0xFFFFFFFFLL, v) ||
             static_cast<size_t>(v) != servers->size())) {
            return Fail("server_count does not match server_list");
        }
        // Servers are read in document order and the first failure stops the run; the scratch
        // table may then hold earlier servers and ranks, which ParseRankTableText discards.
        for (const Json &server : *servers) {
            PelkResult ret = ParseServer(server);
            if (ret != PELK_OK) {
                return ret;
            }
        }
        // Super pods are read only after every server, because membership is checked against
        // serverIds_ and pod ids are written into ranks already in rankList.
        if (root.contains(PROP_SUPER_POD_LIST)) {
            PelkResult ret = ParseSuperPods(root[PROP_SUPER_POD_LIST]);
            if (ret != PELK_OK) {
                return ret;
            }
        }
        // Counts come from the filled lists, not from the text. deviceNum counts ranks with a real
        // device id, so a CPU table, whose ranks all keep HOST_DEVICE_ID, reports 0.
        table_.serverNum = static_cast<uint32_t>(table_.serverList.size());
        table_.rankNum = static_cast<uint32_t>(table_.rankList.size());
        table_.deviceNum = 0;
        for (const tagRankInfo &r : table_.rankList) {
            if (r.deviceInfo.devicePhyId != HOST_DEVICE_ID) {
                ++table_.deviceNum;
            }
        }
        return PELK_OK;
    }

private:
    // Logs the reason, with the detail appended after a comma when one is given, for example
    // "rank_id appears twice, 7", and always returns PELK_E_BAD_PARAM.
    PelkResult Fail(const char *why, const std::string &detail = std::string()) {
        PLAT_ERROR("[Cfg][ClusterInfo]rank table is invalid: %s%s%s", why,
                   detail.empty() ? "" : ", ", detail.c_str());
        return PELK_E_BAD_PARAM;
    }

    PelkResult ParseServer(const Json &server) {
        if (!server.is_object()) {
            return Fail("a server entry is not an object");
        }
        tagServerInfo info;
        if (!ReadText(server, PROP_SERVER_ID, info.serverId) || info.serverId.empty()) {
            return Fail("a server has no server_id");
        }
        // serverIds_ spans the whole document, so the same server_id on two servers fails at the
        // second one.
        if (!serverIds_.insert(info.serverId).second) {
            return Fail("server_id appears twice", info.serverId);
        }
        // A server host_ip is optional; when it is absent, ranks receive a default-constructed
        // address unless they give their own.
        PelkIpAddress serverHostIp;
        std::string text;
        if (server.contains(PROP_HOST_IP) &&
            (!ReadText(server, PROP_HOST_IP, text) || !ParseAddress(text, serverHostIp))) {
            return Fail("host_ip of a server does not parse", info.serverId);
        }
        auto devices = server.find(PROP_DEVICE);
        if (devices == server.end() || !devices->is_array() || devices->empty()) {
            return Fail("a server has no device list", info.serverId);
        }
        // The server is pushed only after its ranks, so the current list size is the index it will
        // take: the third server gives its ranks serverIdx 2.
        const uint32_t serverIdx = static_cast<uint32_t>(table_.serverList.size());
        uint32_t localRank = 0;
        // localRank numbers this server's device entries from 0 in list order, so the second entry
        // becomes local rank 1 whatever its rank_id.
        for (const Json &device : *devices) {
            PelkResult ret = ParseRank(device, info.serverId, serverIdx, localRank++, serverHostIp);
            if (ret != PELK_OK) {
                return ret;
            }
        }
        // network_info_list is optional. Each entry needs eth_name; the address, reference
        // address, port and plane id are checked only when present.
        if (server.contains(PROP_NETWORK_INFO_LIST)) {
            const Json &nets = server[PROP_NETWORK_INFO_LIST];
            if (!nets.is_array()) {
                return Fail("network_info_list is not a list", info.serverId);
            }
            for (const Json &net : nets) {
                tagNetworkInfo n;
                long long port = 0;
                long long plane = 0;
                if (!net.is_object() || !ReadText(net, PROP_NETWORK_ETHNAME, n.nicName)) {
                    return Fail("a network entry has no eth_name", info.serverId);
                }
                if ((net.contains(PROP_NETWORK_IPADDR) &&
                     (!ReadText(net, PROP_NETWORK_IPADDR, text) ||
                      !ParseAddress(text, n.spareIp0))) ||
                    (net.contains(PROP_NETWORK_REFIP) &&
                     (!ReadText(net, PROP_NETWORK_REFIP, text) ||
                      !ParseAddress(text, n.spareIp1))) ||
                    (net.contains(PROP_NETWORK_NETWORKPORT) &&
                     !ReadInt(net, PROP_NETWORK_NETWORKPORT, 0, 65536, port)) ||
                    (net.contains(PROP_NETWORK_PLANEID) &&
                     !ReadInt(net, PROP_NETWORK_PLANEID, 0, 0xFFFFFFFFLL, plane))) {
                    return Fail("a network entry does not parse", info.serverId);
                }
                // An absent port or plane stays 0 from the local initialisers and is stored as
                // such in the spare words.
                n.spareWord0 = static_cast<uint32_t>(port);
                n.spareWord1 = static_cast<uint32_t>(plane);
                info.networkInfoList.push_back(std::move(n));
            }
        }
        table_.serverList.push_back(std::move(info));
        return PELK_OK;
    }

    // Builds one rank from a device entry, inheriting the server id, server index and host
    // address, and appends it to rankList only when every present field parsed.
    PelkResult ParseRank(const Json &device, const std::string &serverId, uint32_t serverIdx,
                         uint32_t localRank, const PelkIpAddress &serverHostIp) {
        if (!device.is_object()) {
            return Fail("a device entry is not an object", serverId);
        }
        tagRankInfo r;
        long long v = 0;
        if (!ReadInt(device, PROP_RANK_ID, 0, 0xFFFFFFFELL, v)) {
            return Fail("a device entry has no valid rank_id", serverId);
        }
        r.rankId = static_cast<uint32_t>(v);
        // rankIds_ spans every server, so a rank_id repeated on another server also fails; this
        // leaves CfgGetClusterInfo at most one match.
        if (!rankIds_.insert(r.rankId).second) {
            return Fail("rank_id appears twice", std::to_string(r.rankId));
        }
        r.localRank = localRank;
        r.serverId = serverId;
        r.serverIdx = serverIdx;
        r.hostIp = serverHostIp;
        // Ranks start as host ranks. device_id, from -1 up to the int32 maximum, is always checked
        // when present but stored only for non-CPU device types, so a CPU table keeps
        // HOST_DEVICE_ID even with device_id 3.
        r.deviceInfo.devicePhyId = HOST_DEVICE_ID;
        const std::string rankText = "rank " + std::to_string(r.rankId);
        if (device.contains(PROP_DEV_ID)) {
            if (!ReadInt(device, PROP_DEV_ID, -1, 0x7FFFFFFFLL, v)) {
                return Fail("device_id does not parse", rankText);
            }
            if (deviceType_ != DEV_TYPE_CPU) {
                r.deviceInfo.devicePhyId = static_cast<int32_t>(v);
            }
        }
        std::string text;
        if (device.contains(PROP_HOST_IP) &&
            (!ReadText(device, PROP_HOST_IP, text) || !ParseAddress(text, r.hostIp))) {
            return Fail("host_ip does not parse", rankText);
        }
        // host_port and device_port are optional and bounded by PELK_RANK_TABLE_NO_PORT; when
        // absent, the field keeps whatever tagRankInfo starts with.
        if (device.contains("host_port")) {
            if (!ReadInt(device, "host_port", 0, PELK_RANK_TABLE_NO_PORT, v)) {
                return Fail("host_port is out of range", rankText);
            }
            r.hostPort = static_cast<uint32_t>(v);
        }
        if (device.contains(PROP_DEV_NIC_PORT)) {
            if (!ReadInt(device, PROP_DEV_NIC_PORT, 0, PELK_RANK_TABLE_NO_PORT, v)) {
                return Fail("device_port is out of range", rankText);
            }
            r.deviceInfo.port = static_cast<uint32_t>(v);
        }
        if (device.contains(PROP_SUPER_DEVICE_ID)) {
            if (!ReadInt(device, PROP_SUPER_DEVICE_ID, 0, 0xFFFFFFFFLL, v)) {
                return Fail("super_device_id does not parse", rankText);
            }
            r.superDeviceId = static_cast<uint32_t>(v);
        }
        // device_ip may be one text or a list of texts. Every entry must parse, a list of two
        // texts adds two addresses in order, and an empty list adds none.
        if (device.contains(PROP_DEV_IP)) {
            const Json &ips = device[PROP_DEV_IP];
            std::vector<std::string> texts;
            if (ips.is_string()) {
                texts.push_back(ips.get<std::string>());
            } else if (ips.is_array()) {
                for (const Json &ip : ips) {
                    if (!ip.is_string()) {
                        return Fail("device_ip entry is not a text", rankText);
                    }
                    texts.push_back(ip.get<std::string>());
                }
            } else {
                return Fail("device_ip is neither a text nor a list", rankText);
            }
            for (const std::string &t : texts) {
                PelkIpAddress addr;
                if (!ParseAddress(t, addr)) {
                    return Fail("device_ip does not parse", rankText);
                }
                r.deviceInfo.deviceIp.push_back(addr);
            }
        }
        table_.rankList.push_back(std::move(r));
        return PELK_OK;
    }

    // Maps each listed server to its pod, then stamps the pod id on that server's ranks; a pod
    // with an empty server_list is accepted.
    PelkResult ParseSuperPods(const Json &pods) {
        if (!pods.is_array()) {
            return Fail("super_pod_list is not a list");
        }
        std::map<std::string, std::string> podOfServer;
        for (const Json &pod : pods) {
            std::string podId;
            if (!pod.is_object() || !ReadText(pod, PROP_SUPER_POD_ID, podId) || podId.empty()) {
                return Fail("a super pod has no super_pod_id");
            }
            auto servers = pod.find(PROP_SERVER_LIST);
            if (servers == pod.end() || !servers->is_array()) {
                return Fail("a super pod has no server_list", podId);
            }
            for (const Json &server : *servers) {
                std::string serverId;
                if (!server.is_object() || !ReadText(server, PROP_SERVER_ID, serverId) ||
                    serverIds_.count(serverId) == 0) {
                    return Fail("a super pod names an unknown server", podId);
                }
                // A server listed in two pods ends up with the later pod's id, because the map
                // entry is overwritten.
                podOfServer[serverId] = podId;
            }
        }
        // Ranks whose server appears in no pod keep their default superPodId.
        for (tagRankInfo &r : table_.rankList) {
            auto it = podOfServer.find(r.serverId);
            if (it != podOfServer.end()) {
                r.superPodId = it->second;
            }
        }
        return PELK_OK;
    }

    DevType deviceType_;
    tagRankTable &table_;
    std::set<std::string> serverIds_;
    std::set<uint32_t> rankIds_;
};

}  // namespace

// Parses into a local table and moves it into table only on success, so on failure the caller's
// table is left as it was.
PelkResult ParseRankTableText(const std::string &text, DevType deviceType, tagRankTable &table) {
    tagRankTable parsed;
    Parser parser(deviceType, parsed);
    PelkResult ret = parser.Parse(text);
    if (ret != PELK_OK) {
        return ret;
    }
    table = std::move(parsed);
    return PELK_OK;
}

}  // namespace core_internal

// Table-driven checksum over the bytes of text. The 256-entry table is built once, on the first
// call, by thread-safe static initialisation. The register is preset to all ones and inverted at
// the end, so empty text gives 0.
uint32_t PelkRankTableCrc(const std::string &text) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char ch : text) {
        crc = table[(crc ^ ch) & 0xFFU] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

PelkResult CfgGetClusterInfo(const std::string &rankTableText, const std::string &identify,
                             TagPELKCollectiveParams &params, tagRankTable &rankTable,
                             DevType deviceType) {
    const PelkResult fault = core_internal::TakeCoreFault("CfgGetClusterInfo");
    if (fault != PELK_OK) {
        PLAT_ERROR("[Cfg][ClusterInfo]parse rank table failed, ret[%d]", fault);
        return fault;
    }
    // strtoull alone would accept " 7", "+7" or "-1" (the last wrapping to a huge value), so the
    // digits-only test rejects them. "4294967296" fails the 32-bit bound, and "" fails the empty
    // test.
    errno = 0;
    char *end = nullptr;
    const unsigned long long id = std::strtoull(identify.c_str(), &end, 10);
    if (identify.empty() || errno != 0 || *end != '\0' || id > 0xFFFFFFFFULL ||
        identify.find_first_not_of("0123456789") != std::string::npos) {
        PLAT_ERROR("[Cfg][ClusterInfo]identify[%s] is not a rank id", identify.c_str());
        return PELK_E_BAD_PARAM;
    }
    tagRankTable table;
    PelkResult ret = core_internal::ParseRankTableText(rankTableText, deviceType, table);
    if (ret != PELK_OK) {
        return ret;
    }
    const tagRankInfo *own = nullptr;
    for (const tagRankInfo &r : table.rankList) {
        if (r.rankId == id) {
            own = &r;
            break;
        }
    }
    if (own == nullptr) {
        PLAT_ERROR("[Cfg][ClusterInfo]identify[%s] names no rank of the rank table",
                   identify.c_str());
        return PELK_E_BAD_PARAM;
    }
    // The checksum of the whole raw text becomes both rankTableCrc and commId, so ranks given the
    // same text get the same id.
    const uint32_t crc = PelkRankTableCrc(rankTableText);
    params.rank = own->rankId;
    params.realUserRank = own->rankId;
    params.totalRanks = table.rankNum;
    params.serverId = own->serverId;
    params.deviceType = deviceType;
    params.rankTableCrc = crc;
    // commId is the checksum as eight lowercase, zero-padded hex digits: 0x1a2b gives "00001a2b";
    // snprintf truncates to the buffer size.
    std::snprintf(params.commId, sizeof(params.commId), "%08x", crc);
    // rankTable is moved only after params are filled, so both are written together on success;
    // the log then reads the counts from rankTable.
    rankTable = std::move(table);
    PLAT_INFO("[Cfg][ClusterInfo]rank[%u] of rankNum[%u] serverNum[%u] deviceNum[%u] parsed",
              params.rank, rankTable.rankNum, rankTable.serverNum, rankTable.deviceNum);
    return PELK_OK;
}

}  // namespace pelk
