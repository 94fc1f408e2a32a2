// Rank tables and role tables of the embedding-service start-up tests.
#ifndef PELK_TESTS_API_ES_FIXTURE_H
#define PELK_TESTS_API_ES_FIXTURE_H

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace es_fixture {

// One role-table node: parameter-server id (ignored for a worker), rank it names.
struct RoleNode {
    uint32_t id;
    int rank;
};

// Host ranks on `servers` simulated servers with `perServer` ranks each; rank r's port
// (the rank table's device port) is portBase + r and its host port portBase + 16 + r: the
// port block must hold at least 24 ports.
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

// Runs `ranks` processes of one client/server job: the ranks meet (a process that starts
// slowly on a busy machine is no silent peer to the others' link time-out), each starts
// with PelkInitCsComm on `table` and `roles`, runs `body` and finalizes.  A rank's exit
// code: `initFailed` when the meeting or the start-up failed, else `body`'s when not 0,
// else `finalizeFailed` when the teardown failed, else 0.
inline std::vector<pelk_test::ProcResult> RunCsJob(
    int ranks, const pelk_test::ChildEnv &env, const std::string &table, const std::string &roles,
    int initFailed, int finalizeFailed,
    const std::function<int(int rank, pelk::PelkCommBase *comm)> &body) {
    return pelk_test::RunRanksAsProcesses(ranks, env, [&](int rank) {
        pelk::PelkCommBase *comm = nullptr;
        if (!pelk_test::RanksMeet() || PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank),
                                                      roles.c_str(), 0, &comm) != PELK_OK) {
            return initFailed;
        }
        const int ret = body(rank, comm);
        if (ret != 0) {
            return ret;
        }
        return PelkFinalizeCsComm(comm) == PELK_OK ? 0 : finalizeFailed;
    });
}

// The ending of a job in which one rank was killed: the victim by SIGKILL, every other
// rank with 0 and within its deadline.
inline void ExpectOnlyTheVictimKilled(const std::vector<pelk_test::ProcResult> &results,
                                      int victim) {
    for (const pelk_test::ProcResult &r : results) {
        if (r.rank == victim) {
            EXPECT_EQ(r.signal, SIGKILL) << "the victim did not end as expected";
        } else {
            EXPECT_EQ(r.exitCode, 0) << "rank " << r.rank;
            EXPECT_FALSE(r.timedOut) << "rank " << r.rank;
        }
    }
}

}  // namespace es_fixture

#endif
