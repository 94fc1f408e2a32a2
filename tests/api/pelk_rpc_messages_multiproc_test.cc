// Message passing through the exported calls between two processes on two simulated
// servers: a probe that finds nothing, probes, counts and receives of two messages, and
// the wait that completes one request per call, clearing its slot.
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
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace pelk_rpc_messages_multiproc_test {
namespace {

using namespace pelk;

// Each value is the exit code with which a rank reports the stage that failed; 0 means success.
enum Step : int {
    STEP_INIT = 10,
    STEP_EMPTY_PROBE = 11,
    STEP_SEND = 12,
    STEP_PROBE = 13,
    STEP_COUNT = 14,
    STEP_RECV = 15,
    STEP_WAIT = 16,
    STEP_DATA = 17,
    STEP_FINALIZE = 18,
};

// Both messages and the send to the stopped peer use this tag.
constexpr int32_t kTag = 5;
constexpr int32_t kQuietTag = 6;  // no message is ever sent under it

// Probes until a message of (src, tag) waits, at most 10 s.
bool ProbeUntilFound(PelkCommRpc *comm, uint32_t src, int32_t tag, void *&msg, PelkStatus &status) {
    // The deadline is computed once. A probe that itself fails ends the search at once; a flag of
    // 1 ends it with success; otherwise the loop sleeps 1 ms and probes again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // The flag is reset each round so that no earlier value can be read as a found message.
        int32_t flag = 0;
        if (PelkRPCImprobe(src, tag, comm, &flag, &msg, &status) != PELK_OK) {
            return false;
        }
        if (flag == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int Sender(PelkCommRpc *comm) {
    // Two messages of 3 and 5 int32 elements, then both requests completed by the wait.
    static int32_t first[3] = {11, 12, 13};
    static int32_t second[5] = {21, 22, 23, 24, 25};
    void *requests[2] = {nullptr, nullptr};
    PelkUserRequireDef header;
    header.tableId = 4;
    // Both sends go to rank 0 under kTag with the same header, and each request is written into
    // its slot by reference.
    if (comm->Isend(first, 3, PELK_DATA_TYPE_INT32, 0, kTag, requests[0], header) != PELK_OK ||
        comm->Isend(second, 5, PELK_DATA_TYPE_INT32, 0, kTag, requests[1], header) != PELK_OK) {
        return STEP_SEND;
    }
    int32_t done = 0;
    // Each wait must complete exactly one request: the first call completes slot 0 and nulls it;
    // the second finds slot 0 empty and completes slot 1.
    for (int call = 0; call < 2; ++call) {
        int32_t compCount = 0;
        int32_t index = -1;
        PelkStatus status;
        if (PelkWaitSome(2, requests, &compCount, &index, &status) != PELK_OK || compCount != 1 ||
            index != call || requests[call] != nullptr) {
            return STEP_WAIT;
        }
        done += compCount;
    }
    // The done counter sums the completions over both calls and must reach 2.
    return done == 2 ? 0 : STEP_WAIT;
}

int Receiver(PelkCommRpc *comm) {
    void *msgs[2] = {nullptr, nullptr};
    // Because the requests sit in slots 1 and 2, the wait must step over a null slot 0 and report
    // indices 1 and 2.
    void *requests[3] = {nullptr, nullptr, nullptr};  // slot 0 stays empty
    int32_t a[3] = {};
    int32_t b[5] = {};
    // Message m goes into targets[m], whose size want[m] (3 or 5) must equal the count the status
    // reports.
    int32_t *targets[2] = {a, b};
    const int32_t want[2] = {3, 5};
    for (int m = 0; m < 2; ++m) {
        PelkStatus status;
        // The probe looks for messages from rank 1, the sender. The handle it returns must point
        // back at this communicator, which is what the receive relies on.
        if (!ProbeUntilFound(comm, 1, kTag, msgs[m], status) ||
            static_cast<PelkMessageInfoDef *>(msgs[m])->commHandle != comm) {
            return STEP_PROBE;
        }
        int32_t count = -1;
        // The counts must come out as 3, then 5: the messages are found in the order they were
        // sent.
        if (PelkRPCGetCount(&status, PELK_DATA_TYPE_INT32, &count) != PELK_OK || count != want[m]) {
            return STEP_COUNT;
        }
        // The receive consumes msgs[m] and writes a request whose comm must be this communicator.
        if (PelkRPCImrecv(targets[m], count, PELK_DATA_TYPE_INT32, &msgs[m], &requests[m + 1]) !=
                PELK_OK ||
            requests[m + 1] == nullptr ||
            static_cast<PelkRequestInfo *>(requests[m + 1])->comm != comm) {
            return STEP_RECV;
        }
    }
    // One request per call: first slot 1, then slot 2; the statuses count elements.
    for (int call = 0; call < 2; ++call) {
        int32_t compCount = 0;
        int32_t index = -1;
        PelkStatus status;
        // Each completed status must count the elements of its own message: 3 for slot 1 and 5 for
        // slot 2.
        if (PelkWaitSomeWithLog(3, requests, &compCount, &index, &status, false) != PELK_OK ||
            compCount != 1 || index != call + 1 || requests[call + 1] != nullptr ||
            status.count != static_cast<uint32_t>(want[call])) {
            return STEP_WAIT;
        }
    }
    // The first and last elements of each buffer are compared with the sender's arrays.
    const bool same = a[0] == 11 && a[2] == 13 && b[0] == 21 && b[4] == 25;
    return same ? 0 : STEP_DATA;
}

TEST(RpcMessagesAcrossProcesses, ProbeCountReceiveAndWaitOnePerCall) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 1, base);
    const std::string roles = es_fixture::RoleTable(1, base, {{7, 0}}, {{0, 1}});
    // The job runs two ranks with a connect time-out of 20. The lambda gets each rank's
    // communicator and returns its exit code.
    auto results =
        es_fixture::RunCsJob(2, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT,
                             STEP_FINALIZE, [&](int rank, PelkCommBase *base) {
                                 // If the communicator is not of the RPC kind, the dynamic_cast
                                 // yields null, and that is caught just below.
                                 PelkCommRpc *comm = dynamic_cast<PelkCommRpc *>(base);
                                 // Nothing is ever sent under the quiet tag: flag 0, the message
                                 // left alone.
                                 int32_t flag = 7;
                                 void *msg = nullptr;
                                 PelkStatus status;
                                 if (comm == nullptr ||
                                     PelkRPCImprobe(rank == 0 ? 1 : 0, kQuietTag, comm, &flag, &msg,
                                                    &status) != PELK_OK ||
                                     flag == 1 || msg != nullptr) {
                                     return static_cast<int>(STEP_EMPTY_PROBE);
                                 }
                                 // Rank 0 receives and rank 1 sends.
                                 return rank == 0 ? Receiver(comm) : Sender(comm);
                             });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The wait on a send to a stopped receiver (SIGSTOP) ends with the link's error within
// the link time-out; the slot keeps its request.  The receiver is let go afterwards.
TEST(RpcMessagesAcrossProcesses, WaitOnASendToAStoppedPeerEndsWithinTheLinkTimeOut) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 1, base);
    const std::string roles = es_fixture::RoleTable(1, base, {{7, 0}}, {{0, 1}});
    // Rank 0 writes its pid into this pipe and rank 1 reads it, so rank 1 can resume the stopped
    // process.
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    // The value is passed as the connect time-out. The wait below must end within 2*3+2 = 8 s.
    constexpr int kLinkTimeOutS = 3;
    auto results = pelk_test::RunRanksAsProcesses(
        2, {{"PELK_CONNECT_TIMEOUT", std::to_string(kLinkTimeOutS)}},
        [&](int rank) {
            PelkCommBase *base = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &base) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            PelkCommRpc *comm = dynamic_cast<PelkCommRpc *>(base);
            std::vector<uint8_t> big;  // outlives the communicator
            // The link is built under the short time-out: start it together.
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_EMPTY_PROBE);
            }
            int32_t flag = 0;
            void *msg = nullptr;
            PelkStatus status;
            // Only the call's success matters here; the flag is not checked.
            if (comm == nullptr ||
                PelkRPCImprobe(rank == 0 ? 1 : 0, kTag, comm, &flag, &msg, &status) != PELK_OK) {
                return static_cast<int>(STEP_EMPTY_PROBE);
            }
            if (rank == 0) {
                // Rank 0 hands over its pid, then stops itself. It continues only after rank 1's
                // SIGCONT and then finalizes.
                const pid_t me = getpid();
                if (write(pidPipe[1], &me, sizeof(me)) != static_cast<ssize_t>(sizeof(me))) {
                    return static_cast<int>(STEP_EMPTY_PROBE);
                }
                raise(SIGSTOP);
            } else {
                pid_t stopped = 0;
                // The read blocks until rank 0 has written its pid, so the send starts only once
                // the receiver is stopping.
                if (read(pidPipe[0], &stopped, sizeof(stopped)) !=
                    static_cast<ssize_t>(sizeof(stopped))) {
                    return static_cast<int>(STEP_SEND);
                }
                // 64u << 20 = 67108864 bytes of value 3. Sent as INT8, the element count equals
                // the byte count.
                big.assign(64u << 20, 3);
                void *requests[1] = {nullptr};
                PelkUserRequireDef header;
                const auto start = std::chrono::steady_clock::now();
                PelkResult ret = comm->Isend(big.data(), big.size(), PELK_DATA_TYPE_INT8, 0, kTag,
                                             requests[0], header);
                int32_t compCount = 0;
                int32_t index = -1;
                PelkStatus done;
                if (ret == PELK_OK) {
                    // The wait runs only if the send was accepted; otherwise ret already holds the
                    // failure.
                    ret = PelkWaitSome(1, requests, &compCount, &index, &done);
                }
                const auto took = std::chrono::steady_clock::now() - start;
                // SIGCONT is sent before the result is judged, so rank 0 is released on every
                // path, including the failing ones.
                kill(stopped, SIGCONT);
                // To pass, the wait must fail, complete nothing, leave the request in its slot,
                // and take no more than 2*3+2 = 8 s.
                if (ret == PELK_OK || compCount != 0 || requests[0] == nullptr ||
                    took > std::chrono::seconds(2 * kLinkTimeOutS + 2)) {
                    return static_cast<int>(STEP_WAIT);
                }
            }
            return PelkFinalizeCsComm(base) == PELK_OK ? 0 : static_cast<int>(STEP_FINALIZE);
        },
        std::chrono::seconds(40));
    close(pidPipe[0]);
    close(pidPipe[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace pelk_rpc_messages_multiproc_test
