// The device-cache executors' default message road over an RPC communicator, between two
// processes on two simulated servers: sends and their bounded wait, probes with the byte
// count of the message's own type, a message dropped unread and the next one received;
// a communicator of another kind answers 5.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es/kyto_message_road.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace kyto_road_multiproc_test {
namespace {

using namespace pelk;

enum Step : int {
    STEP_INIT = 10,
    STEP_KIND = 11,
    STEP_SEND = 12,
    STEP_PROBE = 13,
    STEP_RECV = 14,
    STEP_DATA = 15,
    STEP_FINALIZE = 16,
};

constexpr int32_t kTag = 9;

bool ProbeUntilFound(KytoMessageRoad &road, void *comm, PelkMessageInfoDef *&msg,
                     PelkStatus &status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        int32_t flag = 0;
        if (road.Improbe(comm, 1, kTag, flag, msg, status) != PELK_OK) {
            return false;
        }
        if (flag == 1) {
            return msg != nullptr && msg->commHandle == comm;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int Sender(KytoMessageRoad &road, void *comm) {
    // A garbled answer of 6 bytes first, then 4 float rows of 2.
    static uint8_t garbled[6] = {1, 2, 3, 4, 5, 6};
    static float rows[8] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
    PelkUserRequireDef header;
    header.tableId = 3;
    std::vector<PelkRequestInfo *> requests(2, nullptr);
    if (road.Isend(comm, garbled, sizeof(garbled), PELK_DATA_TYPE_INT8, 0, kTag, header,
                   requests[0]) != PELK_OK ||
        road.Isend(comm, rows, 8, PELK_DATA_TYPE_FLOAT32, 0, kTag, header, requests[1]) !=
            PELK_OK) {
        return STEP_SEND;
    }
    if (KytoWaitRequests(road, requests, KytoWaitDeadline(), "Sender") != PELK_OK ||
        !requests.empty()) {
        return STEP_SEND;
    }
    return 0;
}

int Receiver(KytoMessageRoad &road, void *comm) {
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus status;
    if (!ProbeUntilFound(road, comm, msg, status) || KytoMessageBytes(msg, status) != 6) {
        return STEP_PROBE;
    }
    road.Discard(msg);
    if (!ProbeUntilFound(road, comm, msg, status) || KytoMessageBytes(msg, status) != 32 ||
        msg->dataType != PELK_DATA_TYPE_FLOAT32) {
        return STEP_PROBE;
    }
    float rows[8] = {};
    std::vector<PelkRequestInfo *> requests(1, nullptr);
    if (road.Imrecv(rows, 32, PELK_DATA_TYPE_INT8, msg, requests[0]) != PELK_OK ||
        KytoWaitRequests(road, requests, KytoWaitDeadline(), "Receiver") != PELK_OK) {
        return STEP_RECV;
    }
    return rows[0] == 0.5f && rows[7] == 7.5f ? 0 : STEP_DATA;
}

TEST(KytoRoadAcrossProcesses, SendProbeDropAndReceiveOverTheRpcCommunicator) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 1, base);
    const std::string roles = es_fixture::RoleTable(1, base, {{7, 0}}, {{0, 1}});
    auto results = es_fixture::RunCsJob(
        2, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT, STEP_FINALIZE,
        [&](int rank, PelkCommBase *comm) {
            KytoMessageRoad &road = DefaultKytoMessageRoad();
            // A communicator of another kind, and none at all.
            PelkCommBase plain(0, 0, "plain");
            PelkRequestInfo *request = nullptr;
            uint8_t byte = 0;
            const PelkUserRequireDef header;
            if (road.Isend(&plain, &byte, 1, PELK_DATA_TYPE_INT8, 0, kTag, header, request) !=
                    PELK_E_UNSUPPORTED ||
                road.Isend(nullptr, &byte, 1, PELK_DATA_TYPE_INT8, 0, kTag, header, request) !=
                    PELK_E_PTR ||
                request != nullptr) {
                return static_cast<int>(STEP_KIND);
            }
            return rank == 0 ? Receiver(road, comm) : Sender(road, comm);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A receiver that is stopped (SIGSTOP) takes nothing: a send larger than the link can
// hold ends with an error at the wait's deadline instead of hanging, and the stopped
// process ends normally once let go (SIGCONT).
TEST(KytoRoadAcrossProcesses, ASendToAStoppedPeerEndsAtTheDeadline) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 1, base);
    const std::string roles = es_fixture::RoleTable(1, base, {{7, 0}}, {{0, 1}});
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    constexpr int kLinkTimeOutS = 3;
    auto results = pelk_test::RunRanksAsProcesses(
        2, {{"PELK_CONNECT_TIMEOUT", std::to_string(kLinkTimeOutS)}},
        [&](int rank) {
            PelkCommBase *comm = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &comm) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            KytoMessageRoad &road = DefaultKytoMessageRoad();
            // Outlives the communicator: a send still on the link reads it.
            // The link is built under the short time-out: start it together.
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_PROBE);
            }
            std::vector<uint8_t> big;
            // Both ends build the tag's link with a probe that finds nothing.
            int32_t flag = 0;
            PelkMessageInfoDef *msg = nullptr;
            PelkStatus status;
            if (road.Improbe(comm, rank == 0 ? 1 : 0, kTag, flag, msg, status) != PELK_OK) {
                return static_cast<int>(STEP_PROBE);
            }
            if (rank == 0) {
                const pid_t me = getpid();
                if (write(pidPipe[1], &me, sizeof(me)) != static_cast<ssize_t>(sizeof(me))) {
                    return static_cast<int>(STEP_PROBE);
                }
                raise(SIGSTOP);
            } else {
                pid_t stopped = 0;
                if (read(pidPipe[0], &stopped, sizeof(stopped)) !=
                    static_cast<ssize_t>(sizeof(stopped))) {
                    return static_cast<int>(STEP_SEND);
                }
                big.assign(64u << 20, 7);
                std::vector<PelkRequestInfo *> requests(1, nullptr);
                const PelkUserRequireDef header;
                const auto start = std::chrono::steady_clock::now();
                PelkResult ret = road.Isend(comm, big.data(), big.size(), PELK_DATA_TYPE_INT8, 0,
                                            kTag, header, requests[0]);
                if (ret == PELK_OK) {
                    ret = KytoWaitRequests(road, requests, KytoWaitDeadline(), "StoppedPeer");
                }
                const auto took = std::chrono::steady_clock::now() - start;
                kill(stopped, SIGCONT);
                if (ret == PELK_OK || took > std::chrono::seconds(2 * kLinkTimeOutS + 2)) {
                    return static_cast<int>(STEP_SEND);
                }
            }
            return PelkFinalizeCsComm(comm) == PELK_OK ? 0 : static_cast<int>(STEP_FINALIZE);
        },
        std::chrono::seconds(40));
    close(pidPipe[0]);
    close(pidPipe[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace kyto_road_multiproc_test
