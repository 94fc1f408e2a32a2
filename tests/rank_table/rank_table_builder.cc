/*
 * Turns a RankTableLayout into indented rank-table JSON and supplies two layout factories for
 * simple host-only and mixed device-and-host jobs. Optional fields are emitted only when their
 * layout value is set.
 */
#include "rank_table_builder.h"

#include <nlohmann/json.hpp>

namespace pelk_test {

std::string BuildRankTable(const RankTableLayout &layout) {
    nlohmann::json root;
    root["version"] = "1.0";
    root["status"] = "completed";
    if (layout.deployMode >= 0) {
        root["deploy_mode"] = layout.deployMode;
    }
    if (layout.withServerCount) {
        // The count is written as a string, taken from the number of servers listed.
        root["server_count"] = std::to_string(layout.servers.size());
    }
    nlohmann::json servers = nlohmann::json::array();
    nlohmann::json pods = nlohmann::json::object();
    for (const ServerLayout &s : layout.servers) {
        nlohmann::json server;
        server["server_id"] = s.serverId;
        if (!s.hostIp.empty()) {
            server["host_ip"] = s.hostIp;
        }
        nlohmann::json devices = nlohmann::json::array();
        for (const RankLayout &r : s.ranks) {
            nlohmann::json d;
            // Rank and device ids are serialized as strings, ports as numbers.
            d["rank_id"] = std::to_string(r.rankId);
            if (r.deviceId >= 0) {
                d["device_id"] = std::to_string(r.deviceId);
            }
            // One address is written as a plain string and several as an array; with none the key
            // is omitted.
            if (r.deviceIps.size() == 1) {
                d["device_ip"] = r.deviceIps[0];
            } else if (!r.deviceIps.empty()) {
                d["device_ip"] = r.deviceIps;
            }
            if (r.devicePort >= 0) {
                d["device_port"] = r.devicePort;
            }
            if (!r.hostIp.empty()) {
                d["host_ip"] = r.hostIp;
            }
            if (r.hostPort >= 0) {
                d["host_port"] = r.hostPort;
            }
            devices.push_back(d);
        }
        server["device"] = devices;
        servers.push_back(server);
        if (!s.superPodId.empty()) {
            // A missing key starts as null and push_back turns it into an array, so servers
            // sharing a super pod id are grouped together.
            pods[s.superPodId].push_back({{"server_id", s.serverId}});
        }
    }
    root["server_list"] = servers;
    if (!pods.empty()) {
        nlohmann::json list = nlohmann::json::array();
        // Pod keys live in a JSON object, which keeps them sorted, so super pods come out in key
        // order rather than server order.
        for (auto it = pods.begin(); it != pods.end(); ++it) {
            list.push_back({{"super_pod_id", it.key()}, {"server_list", it.value()}});
        }
        root["super_pod_list"] = list;
    }
    return root.dump(2);
}

RankTableLayout HostRanks(int servers, int ranksPerServer, uint16_t basePort) {
    RankTableLayout layout;
    uint32_t rank = 0;
    for (int s = 0; s < servers; ++s) {
        ServerLayout server;
        server.serverId = "server-" + std::to_string(s);
        server.hostIp = "127.0.0." + std::to_string(s + 2);
        for (int i = 0; i < ranksPerServer; ++i) {
            RankLayout r;
            r.rankId = rank;
            if (basePort != 0) {
                r.devicePort = basePort + rank;
            }
            server.ranks.push_back(r);
            ++rank;
        }
        layout.servers.push_back(server);
    }
    return layout;
}

RankTableLayout MixedRanks(int servers, int devices, uint16_t basePort) {
    RankTableLayout layout;
    uint32_t rank = 0;
    for (int s = 0; s < servers; ++s) {
        ServerLayout server;
        server.serverId = "server-" + std::to_string(s);
        server.hostIp = "127.0.0." + std::to_string(s + 2);
        for (int d = 0; d <= devices; ++d) {
            RankLayout r;
            r.rankId = rank;
            if (d < devices) {
                r.deviceId = d;
                r.deviceIps = {"10." + std::to_string(s) + ".0." + std::to_string(d + 1)};
            } else {
                r.deviceIps = {server.hostIp};  // a host rank's NIC is its host's
            }
            if (basePort != 0) {
                r.devicePort = basePort + rank;
            }
            server.ranks.push_back(r);
            ++rank;
        }
        layout.servers.push_back(server);
    }
    return layout;
}

}  // namespace pelk_test
