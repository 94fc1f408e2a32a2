// A parameter server's per-tag resources between processes: server 7 (rank 0, server
// 0) binds tags to workers 1 (server 0) and 2 (server 1), refuses bad bindings, and
// releases a tag and binds it again while the workers build their side of the links.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace pelk_ps_resources_multiproc_test {
namespace {

using namespace pelk;

enum Step : int {
    STEP_INIT = 10,
    STEP_BIND = 11,
    STEP_REFUSE = 12,
    STEP_DESTROY = 13,
    STEP_REBIND = 14,
    STEP_WORKER = 15,
    STEP_FINALIZE = 16,
};

constexpr int32_t kTag = 11;

TEST(PsResourcesAcrossProcesses, BindRefuseReleaseAndBindAgain) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    // Ranks 0, 1 on server 0; rank 2 (and an unused rank 3) on server 1.
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{7, 0}}, {{0, 1}, {0, 2}});
    auto results =
        pelk_test::RunRanksAsProcesses(3, {{"PELK_CONNECT_TIMEOUT", "20"}}, [&](int rank) {
            PelkCommBase *comm = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &comm) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            const uint32_t workers[] = {1, 2};
            if (rank != 0) {
                // A worker builds its side of the tag's links twice: the server releases
                // the tag in between and binds it again.
                // Each side's build ends on its own: the ranks meet before either lets its
                // side go, so no side is torn down under a peer still finishing its build.
                for (int round = 0; round < 2; ++round) {
                    if (comm->GetImpl()->BuildEsWorkerTransportLinks(kTag) != PELK_OK ||
                        !pelk_test::RanksMeet() ||
                        comm->GetImpl()->DestroyCDomainResource(kTag) != PELK_OK) {
                        return static_cast<int>(STEP_WORKER);
                    }
                }
            } else {
                if (PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_OK ||
                    !pelk_test::RanksMeet()) {
                    return static_cast<int>(STEP_BIND);
                }
                std::vector<uint32_t> bound;
                const uint32_t twice[] = {1, 1};
                const uint32_t notWorker[] = {0};
                if (PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_E_BAD_PARAM ||
                    PelkPsAssociateWorkers(comm, kTag + 1, twice, 2) != PELK_E_BAD_PARAM ||
                    PelkPsAssociateWorkers(comm, kTag + 1, notWorker, 1) != PELK_E_BAD_PARAM ||
                    PelkPsAssociateWorkers(comm, kTag + 1, nullptr, 1) != PELK_E_PTR ||
                    PelkPsAssociateWorkers(nullptr, kTag + 1, workers, 2) != PELK_E_PTR ||
                    comm->GetTagWorkerList(kTag, bound) != PELK_OK ||
                    bound != std::vector<uint32_t>{1, 2}) {
                    return static_cast<int>(STEP_REFUSE);
                }
                if (PelkDestroyResouce(comm, kTag) != PELK_OK ||
                    PelkDestroyResouce(nullptr, kTag) != PELK_E_PTR) {
                    return static_cast<int>(STEP_DESTROY);
                }
                if (PelkPsAssociateWorkers(comm, kTag, workers, 2) != PELK_OK ||
                    !pelk_test::RanksMeet() || PelkDestroyResouce(comm, kTag) != PELK_OK) {
                    return static_cast<int>(STEP_REBIND);
                }
            }
            if (PelkFinalizeCsComm(comm) != PELK_OK) {
                return static_cast<int>(STEP_FINALIZE);
            }
            return 0;
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A worker that is stopped (SIGSTOP) never builds its side: the server's binding fails
// within the link time-out instead of waiting for it, and the other worker is not held
// either.  The stopped worker is let go (SIGCONT) afterwards and ends normally.
TEST(PsResourcesAcrossProcesses, AStoppedWorkerFailsTheBindingWithinTheLinkTimeOut) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{7, 0}}, {{0, 1}, {0, 2}});
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    constexpr int kLinkTimeOutS = 3;
    auto results = pelk_test::RunRanksAsProcesses(
        3, {{"PELK_CONNECT_TIMEOUT", std::to_string(kLinkTimeOutS)}},
        [&](int rank) {
            PelkCommBase *comm = nullptr;
            if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0,
                               &comm) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            // The links are built under the short time-out: start together.
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_INIT);
            }
            if (rank == 2) {
                const pid_t me = getpid();
                if (write(pidPipe[1], &me, sizeof(me)) != static_cast<ssize_t>(sizeof(me))) {
                    return static_cast<int>(STEP_WORKER);
                }
                raise(SIGSTOP);
            } else if (rank == 1) {
                (void)comm->GetImpl()->BuildEsWorkerTransportLinks(kTag);
            } else {
                pid_t stopped = 0;
                if (read(pidPipe[0], &stopped, sizeof(stopped)) !=
                    static_cast<ssize_t>(sizeof(stopped))) {
                    return static_cast<int>(STEP_BIND);
                }
                const uint32_t workers[] = {1, 2};
                const auto start = std::chrono::steady_clock::now();
                const PelkResult ret = PelkPsAssociateWorkers(comm, kTag, workers, 2);
                const auto took = std::chrono::steady_clock::now() - start;
                kill(stopped, SIGCONT);
                if (ret == PELK_OK || took > std::chrono::seconds(2 * kLinkTimeOutS + 2)) {
                    return static_cast<int>(STEP_BIND);
                }
            }
            if (PelkFinalizeCsComm(comm) != PELK_OK) {
                return static_cast<int>(STEP_FINALIZE);
            }
            return 0;
        },
        std::chrono::seconds(40));
    close(pidPipe[0]);
    close(pidPipe[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace pelk_ps_resources_multiproc_test
