// Rank tables and role tables of the embedding-service start-up tests.
#ifndef PELK_TESTS_API_ES_FIXTURE_H
#define PELK_TESTS_API_ES_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace es_fixture {

// One role-table node: parameter-server id (ignored for a worker), rank it names.
struct RoleNode {
    uint32_t id;
    int rank;
};

// Host ranks on `servers` simulated servers with `perServer` ranks each; rank r's port
// (the rank table's device port) is portBase + r.
// The NIC deployment is the host's (deploy mode 0): a rank's NIC address is its host
// address.
inline std::string RankTable(int servers, int perServer, int portBase) {
    return "{\"deploy_mode\": 0, " +
           api_fixture::RankTable(servers, perServer, true, portBase).substr(1);
}

// The role table naming the ranks of RankTable(servers, perServer, portBase).
inline std::string RoleTable(int perServer, int portBase, const std::vector<RoleNode> &servers,
                             const std::vector<RoleNode> &workers) {
    auto node = [&](const RoleNode &n, bool withId) {
        const std::string ip = "127.0.0." + std::to_string(n.rank / perServer + 2);
        std::string text = "{";
        if (withId) {
            text += "\"id\": " + std::to_string(n.id) + ", ";
        }
        return text + "\"ip\": \"" + ip + "\", \"port\": " + std::to_string(portBase + n.rank) +
               "}";
    };
    std::string text = "{\"server_list\": [";
    for (size_t i = 0; i < servers.size(); ++i) {
        text += (i == 0 ? "" : ", ") + node(servers[i], true);
    }
    text += "], \"worker_list\": [";
    for (size_t i = 0; i < workers.size(); ++i) {
        text += (i == 0 ? "" : ", ") + node(workers[i], false);
    }
    return text + "]}";
}

// The text padded with blanks before its closing brace to `length` characters.
inline std::string PadTo(const std::string &text, size_t length) {
    if (text.size() >= length) {
        return text;
    }
    std::string padded = text.substr(0, text.size() - 1);
    padded.append(length - text.size(), ' ');
    return padded + "}";
}

}  // namespace es_fixture

#endif
