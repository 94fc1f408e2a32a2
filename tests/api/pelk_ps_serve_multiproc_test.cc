// A parameter server's receives between processes: server 7 (rank 0, server 0) binds a
// tag to workers 1 (server 0) and 2 (server 1) and waits for their lookup requests on
// one thread while another thread stops the wait with PelkAbortSelf; then it releases
// the tag, binds it again and waits once more, for a lookup and for an update; last it
// releases the tag under a waiting update receive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace pelk_ps_serve_multiproc_test {
namespace {

using namespace pelk;

enum Step : int {
    STEP_INIT = 10,
    STEP_BIND = 11,
    STEP_ABORT = 12,
    STEP_REBIND = 13,
    STEP_WORKER = 14,
    STEP_FINALIZE = 15,
};

constexpr int32_t kTag = 21;
constexpr auto kAbortBound = std::chrono::seconds(2);

// Waits for a lookup request on the tag on another thread, makes sure the wait is under
// way, aborts it and checks that it ended with 20 within the bound, the handle written.
bool AbortAWaitingReceive(PelkCommRpc *comm) {
    std::vector<uint64_t> keys(16);
    tagLookupReqStatus status;
    void *handle = nullptr;
    std::atomic<bool> returned{false};
    PelkResult received = PELK_OK;
    std::thread server([&] {
        received = TavsCollRecvLookupRequest(keys.data(), 16, PELK_DATA_TYPE_UINT64, kTag, &handle,
                                             comm, &status);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool waited = !returned.load();
    const auto start = std::chrono::steady_clock::now();
    const PelkResult aborted = PelkAbortSelf(comm, kTag);
    server.join();
    const auto took = std::chrono::steady_clock::now() - start;
    return waited && aborted == PELK_OK && received == PELK_E_RETRY && took < kAbortBound &&
           handle != nullptr && status.actualCount == 0;
}

// The same for an update request, which waits in the tag's executor: once stopped, the
// executor answers every later update receive with 20 at once, until the tag is released.
bool AbortAWaitingUpdate(PelkCommRpc *comm) {
    std::vector<uint64_t> keys(16);
    std::vector<float> values(64);
    tagUpdateReqStatus status;
    status.actualKeyCount = 9;  // a stale count from the caller is not taken for a request
    void *handle = nullptr;
    std::atomic<bool> returned{false};
    PelkResult received = PELK_OK;
    auto receive = [&] {
        return TavsCollRecvUpdateRequest(keys.data(), 16, PELK_DATA_TYPE_UINT64, values.data(), 64,
                                         PELK_DATA_TYPE_FLOAT32, kTag, &handle, comm, &status);
    };
    std::thread server([&] {
        received = receive();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool waited = !returned.load();
    const auto start = std::chrono::steady_clock::now();
    const PelkResult aborted = PelkAbortSelf(comm, kTag);
    server.join();
    const bool first = waited && aborted == PELK_OK && received == PELK_E_RETRY &&
                       std::chrono::steady_clock::now() - start < kAbortBound &&
                       handle != nullptr && status.actualKeyCount == 0;
    const auto again = std::chrono::steady_clock::now();
    const bool stopped =
        receive() == PELK_E_RETRY && std::chrono::steady_clock::now() - again < kAbortBound;
    return first && stopped;
}

// Releasing the tag while an update receive waits in its executor: the receive ends with
// its links' failure (the running road holds its own owner of the executor, so nothing
// is used after it is freed).
bool DestroyUnderAWaitingUpdate(PelkCommBase *base) {
    PelkCommRpc *comm = reinterpret_cast<PelkCommRpc *>(base);
    std::vector<uint64_t> keys(16);
    std::vector<float> values(64);
    tagUpdateReqStatus status;
    void *handle = nullptr;
    std::atomic<bool> returned{false};
    PelkResult received = PELK_OK;
    std::thread server([&] {
        received =
            TavsCollRecvUpdateRequest(keys.data(), 16, PELK_DATA_TYPE_UINT64, values.data(), 64,
                                      PELK_DATA_TYPE_FLOAT32, kTag, &handle, comm, &status);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool waited = !returned.load();
    const auto start = std::chrono::steady_clock::now();
    const PelkResult destroyed = PelkDestroyResouce(base, kTag);
    while (!returned.load() && std::chrono::steady_clock::now() - start < kAbortBound * 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ended = returned.load();
    if (!ended) {
        (void)PelkAbortSelf(comm, kTag);  // lets the thread be joined; the check fails
    }
    server.join();
    return waited && destroyed == PELK_OK && ended && received != PELK_OK;
}

TEST(PsServeAcrossProcesses, AbortEndsAWaitingReceiveBeforeAndAfterARebind) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{7, 0}}, {{0, 1}, {0, 2}});
    // One pipe per worker: the server tells each when it is done with a binding.
    int pipes[2][2];
    ASSERT_EQ(pipe(pipes[0]), 0);
    ASSERT_EQ(pipe(pipes[1]), 0);
    auto tellWorkers = [&] {
        const char next = 1;
        return write(pipes[0][1], &next, 1) == 1 && write(pipes[1][1], &next, 1) == 1;
    };
    auto results = es_fixture::RunCsJob(
        3, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT, STEP_FINALIZE,
        [&](int rank, PelkCommBase *comm) {
            if (rank != 0) {
                // A worker builds its side of the tag's links for each binding and keeps
                // them until the server is done with that binding.
                for (int round = 0; round < 3; ++round) {
                    char next = 0;
                    if (comm->GetImpl()->BuildEsWorkerTransportLinks(kTag) != PELK_OK ||
                        read(pipes[rank - 1][0], &next, 1) != 1 ||
                        comm->GetImpl()->DestroyCDomainResource(kTag) != PELK_OK) {
                        return static_cast<int>(STEP_WORKER);
                    }
                }
                return 0;
            }
            PelkCommRpc *rpc = reinterpret_cast<PelkCommRpc *>(comm);
            const uint32_t workers[] = {1, 2};
            if (PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_OK) {
                return static_cast<int>(STEP_BIND);
            }
            // An abort with nothing waiting changes nothing.
            if (PelkAbortSelf(rpc, kTag + 1) != PELK_OK || !AbortAWaitingReceive(rpc)) {
                return static_cast<int>(STEP_ABORT);
            }
            if (!tellWorkers() || PelkDestroyResouce(comm, kTag) != PELK_OK ||
                PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_OK ||
                !AbortAWaitingReceive(rpc) || !AbortAWaitingUpdate(rpc) ||
                PelkDestroyResouce(comm, kTag) != PELK_OK || !tellWorkers() ||
                PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_OK ||
                !DestroyUnderAWaitingUpdate(comm)) {
                return static_cast<int>(STEP_REBIND);
            }
            return tellWorkers() ? 0 : static_cast<int>(STEP_FINALIZE);
        });
    for (auto &p : pipes) {
        close(p[0]);
        close(p[1]);
    }
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace pelk_ps_serve_multiproc_test
