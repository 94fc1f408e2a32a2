// Rank-table texts and a clean process state for the management API's tests.
#ifndef PELK_TESTS_API_API_FIXTURE_H
#define PELK_TESTS_API_API_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "core_testing/core_api_testing.h"
#include "core_testing/core_faults_testing.h"
#include "infra_testing/infra_control.h"
#include "log/wlog.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_types.h"
#include "pelk/rimo_api.h"
#include "runtime_testing/runtime_control.h"

// In a rank's body: ends the rank with `code` unless `cond` holds.
#define STEP(cond, code)   \
    do {                   \
        if (!(cond)) {     \
            return (code); \
        }                  \
    } while (0)

namespace api_fixture {

// Starts this process as device rank `rank` of `table`: device rank % perServer of its
// server, devices linked by PCIe, `timeout` seconds for the links.  0 once it runs.
inline int InitDeviceWorld(const std::string &table, int rank, int perServer,
                           const char *timeout = "20") {
    setenv("PELK_CONNECT_TIMEOUT", timeout, 1);
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(rank % perServer);
    return RimoInit(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE) == PELK_OK
               ? 0
               : 1;
}

// A rank table of `servers` servers with `perServer` ranks each, in the text the core
// library parses.  Server s has host address 127.0.0.(s + 2); its ranks carry devices
// 0 .. perServer - 1 unless hostRanks (then no device id).  Rank ids count up server by
// server; with a port base, rank r's device port is portBase + r and its host port
// portBase + 16 + r.
inline std::string RankTable(int servers, int perServer, bool hostRanks = false, int portBase = 0) {
    std::string text = "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": " +
                       std::to_string(servers) + ", \"server_list\": [";
    int rank = 0;
    for (int s = 0; s < servers; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        text += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                "\", \"host_ip\": \"" + host + "\", \"device\": [";
        for (int d = 0; d < perServer; ++d, ++rank) {
            text += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(rank);
            if (portBase != 0) {
                text += ", \"device_port\": " + std::to_string(portBase + rank) +
                        ", \"host_port\": " + std::to_string(portBase + 16 + rank);
            }
            if (!hostRanks) {
                text +=
                    ", \"device_id\": " + std::to_string(d) + ", \"device_ip\": \"" + host + "\"";
            }
            text += "}";
        }
        text += "]}";
    }
    return text + "]}";
}

// A rank table whose server s holds perServer[s] ranks (rank ids count up server by
// server; rank r's device port is portBase + r, its host port portBase + 16 + r).
inline std::string UnevenRankTable(const std::vector<int> &perServer, int portBase) {
    std::string text = "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": " +
                       std::to_string(perServer.size()) + ", \"server_list\": [";
    int rank = 0;
    for (size_t s = 0; s < perServer.size(); ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        text += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                "\", \"host_ip\": \"" + host + "\", \"device\": [";
        for (int d = 0; d < perServer[s]; ++d, ++rank) {
            text += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(rank) +
                    ", \"device_port\": " + std::to_string(portBase + rank) +
                    ", \"host_port\": " + std::to_string(portBase + 16 + rank) +
                    ", \"device_id\": " + std::to_string(d) + ", \"device_ip\": \"" + host + "\"}";
        }
        text += "]}";
    }
    return text + "]}";
}

// The graph-mode handle of a group's communicator (null: the world), 0 when this process
// has none.
inline int64_t HandleOf(const char *group) {
    std::shared_ptr<pelk::pelkComm> comm;
    if (pelk::RimoGetCommByGroup(group, comm) != PELK_OK) {
        return 0;
    }
    return reinterpret_cast<int64_t>(comm.get());
}

// Starts every test from an uninitialised process with no armed fault.
class ApiTest : public ::testing::Test {
public:
    // Tears the process down to its uninitialised state and disarms every fault.
    static void Reset() {
        pelk::RimoDestroy();
        RimoGetCtxAutoTuneMode()->store(0);
        core_testing::ResetFaults();
        core_testing::ClearCoreFaults();
        runtime_testing::ResetRuntime();
        infra_testing::ResetInfra();
    }

protected:
    void SetUp() override {
        Reset();
        log_testing::SetLogLevel(WLOG_INFO);
    }
    void TearDown() override {
        Reset();
        log_testing::ResetSettings();
    }
    log_testing::LogCapture capture_;
};

// A device world of 8 ranks on two servers of standard cards; this process is rank 3.
class DeviceGroupTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // Standard cards: the rank-table consistency check stays out of the way.
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
        runtime_testing::SetDefaultCurrentDevice(3);
        const std::string table = api_fixture::RankTable(2, 4);
        ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
        capture_.Clear();
    }
    static TagPelkGroupParamsInfo Entry(const std::string &name) {
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        auto it = ctx.groupMap.find(name);
        return it == ctx.groupMap.end() ? TagPelkGroupParamsInfo() : it->second;
    }
    static bool Exists(const std::string &name) {
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        return ctx.groupMap.count(name) != 0;
    }
};

}  // namespace api_fixture

#endif
