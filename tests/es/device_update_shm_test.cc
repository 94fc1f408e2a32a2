// The workers' collective update over shared memory, end to end between processes through
// PelkCommRpc's calls on both sides, with the kernel library's kernels: two workers (ranks 2
// and 3) share a simulated server with the parameter server of id 3 (rank 0) and reach it
// over shared memory; the server of id 9 (rank 1) is on another one and reached over RoCE.
// The send kernel leaves a shared-memory server's keys and summed rows in the workers'
// transfer buffers, which the server copies from its mapping of them.
//
// Every worker runs three updates (CollRemoteUpdate) whose keys repeat inside the worker and
// overlap between the workers, then a paired one (CollRemoteUpdatePaired); each server takes
// each round (CollRecvUpdateRequest) and answers (IsendUpdateResponse).  Every summed row is
// exact on both servers.
//
// A shared-memory server that dies or stops after it took an update ends the worker's stream
// with an error within the link time-out setting.
#include <gtest/gtest.h>

#include "device_update_shm_world.h"

namespace device_update_shm_test {
namespace {

TEST(DeviceUpdateSharedMemory, SumsAreExactOnAServerOverSharedMemoryAndOneOverRoce) {
    pelk_test::PortBlock block(8);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 2, 2);
    const std::vector<uint32_t> workers = {2, 3};
    const auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            std::unique_ptr<PelkCommRpc> comm = StartRank(job, 2, me);
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            int ret = 0;
            if (me >= 2) {
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                for (int round = 0; round < kRounds && ret == 0; ++round) {
                    const PelkResult updated = Update(*comm, me, round, stream);
                    if (updated != PELK_OK) {
                        ADD_FAILURE() << "worker " << me << " round " << round << ": " << updated;
                        ret = STEP_UPDATE;
                    }
                }
                (void)orlaStreamDestroy(stream);
            } else {
                for (int round = 0; round < kRounds && ret == 0; ++round) {
                    void *handle = nullptr;
                    ret = TakeUpdate(*comm, workers, round, me, handle);
                    ret = ret != 0 ? ret : Answer(*comm, handle);
                }
            }
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The failure tests: one server (rank 0) and one worker (rank 1) on one simulated server.
// After a first round served, the worker lowers the link time-out setting to the bound and
// the server takes the second round, then dies or stops.  The page shares the server's pid.
enum class Fate { DIE, STOP };
constexpr int32_t kWaitBoundS = 2;

class DeviceUpdateSharedMemoryFailure : public ::testing::TestWithParam<Fate> {};

TEST_P(DeviceUpdateSharedMemoryFailure, AServerGoneMidUpdateFailsTheStreamWithinTheLinkTimeOut) {
    const Fate fate = GetParam();
    pelk_test::PortBlock block(4);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 1, 1);
    void *page = mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *serverPid = new (page) std::atomic<pid_t>(0);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            std::unique_ptr<PelkCommRpc> comm = StartRank(job, 1, static_cast<uint32_t>(rank));
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            if (rank == 0) {
                void *handle = nullptr;
                int ret = TakeUpdate(*comm, {1}, 0, 0, handle);
                ret = ret != 0 ? ret : Answer(*comm, handle);
                ret = ret != 0 ? ret : TakeUpdate(*comm, {1}, 1, 0, handle);
                if (ret != 0) {
                    return ret;
                }
                serverPid->store(getpid());
                raise(fate == Fate::DIE ? SIGKILL : SIGSTOP);
                return static_cast<int>(STEP_FAILED);  // not reached: the worker ends it
            }
            void *stream = nullptr;
            if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                return static_cast<int>(STEP_INIT);
            }
            if (Update(*comm, 1, 0, stream) != PELK_OK) {
                return static_cast<int>(STEP_UPDATE);
            }
            core_testing::SetLinkTimeOut(kWaitBoundS);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_NE(Update(*comm, 1, 1, stream), PELK_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::seconds(kWaitBoundS + 20));
            (void)orlaStreamDestroy(stream);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (serverPid->load() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (serverPid->load() == 0) {
                return static_cast<int>(STEP_FAILED);
            }
            (void)kill(serverPid->load(), SIGKILL);
            return 0;
        },
        std::chrono::seconds(120));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].exitCode, 0);
    EXPECT_EQ(results[0].signal, SIGKILL);
    EXPECT_FALSE(results[0].timedOut);
    munmap(page, sizeof(std::atomic<pid_t>));
}

INSTANTIATE_TEST_SUITE_P(Fates, DeviceUpdateSharedMemoryFailure,
                         ::testing::Values(Fate::DIE, Fate::STOP),
                         [](const ::testing::TestParamInfo<Fate> &info) {
                             return info.param == Fate::DIE ? std::string("Killed")
                                                            : std::string("Stopped");
                         });

// The service cancel: one server (rank 0) and one worker (rank 1) on one simulated server.
// The server serves a first round, cancels the second one (and, in one case, answers it as
// well afterwards) and serves a third one, whose answer it holds back for a while.  The
// cancelled update answers 4 well within the link time-out; the third is served exactly and
// waits for its own answer, not for one left over from the cancelled round.
enum class CancelCase { CANCEL, CANCEL_THEN_ANSWER };
constexpr auto kHeldAnswer = std::chrono::milliseconds(300);

class DeviceUpdateSharedMemoryCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(DeviceUpdateSharedMemoryCancel, ACancelledUpdateAnswersFourAndTheNextOneIsServed) {
    const CancelCase what = GetParam();
    pelk_test::PortBlock block(4);
    g_tag = block.Base();
    const std::vector<JobRank> job = Job(block, 1, 1);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            std::unique_ptr<PelkCommRpc> comm = StartRank(job, 1, static_cast<uint32_t>(rank));
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            int ret = 0;
            if (rank == 0) {
                for (int round = 0; round < 3 && ret == 0; ++round) {
                    void *handle = nullptr;
                    ret = TakeUpdate(*comm, {1}, round, 0, handle);
                    if (ret != 0) {
                        break;
                    }
                    if (round == 1) {
                        if (comm->ServiceCancel(handle) != PELK_OK) {
                            return static_cast<int>(STEP_FAILED);
                        }
                        if (what == CancelCase::CANCEL) {
                            continue;
                        }
                    }
                    if (round == 2) {
                        std::this_thread::sleep_for(kHeldAnswer);
                    }
                    ret = Answer(*comm, handle);
                }
            } else {
                void *stream = nullptr;
                if (orlaStreamCreate(&stream, 0) != PELK_OK) {
                    return static_cast<int>(STEP_INIT);
                }
                EXPECT_EQ(Update(*comm, 1, 0, stream), PELK_OK);
                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(Update(*comm, 1, 1, stream), PELK_E_INNER);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
                // A late answer of the cancelled round has landed by now.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                start = std::chrono::steady_clock::now();
                EXPECT_EQ(Update(*comm, 1, 2, stream), PELK_OK);
                EXPECT_GE(std::chrono::steady_clock::now() - start, kHeldAnswer);
                (void)orlaStreamDestroy(stream);
                ret = ::testing::Test::HasFailure() ? static_cast<int>(STEP_UPDATE) : 0;
            }
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceUpdateSharedMemoryCancel,
                         ::testing::Values(CancelCase::CANCEL, CancelCase::CANCEL_THEN_ANSWER),
                         [](const ::testing::TestParamInfo<CancelCase> &info) {
                             return info.param == CancelCase::CANCEL
                                        ? std::string("CancelOnly")
                                        : std::string("CancelThenAnswer");
                         });

}  // namespace
}  // namespace device_update_shm_test
