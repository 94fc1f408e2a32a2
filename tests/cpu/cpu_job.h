// A CPU job for the tests: the rank table of host ranks on simulated servers, and the
// steps every rank takes through the exported functions.
#ifndef PELK_TESTS_CPU_CPU_JOB_H
#define PELK_TESTS_CPU_CPU_JOB_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/multi_rank.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_test {

// Exit codes of a rank: which step failed (the failing code is logged by the step).
enum Step : int {
    STEP_INIT = 10,
    STEP_GROUP = 11,
    STEP_PREPARE = 12,
    STEP_RUN = 13,
    STEP_FINISH = 14,
};

// Rank table of `servers` simulated servers with `perServer` host ranks each; rank r
// listens on port r + 1 of the block, its device port is r + 1 + half the block.
std::string CpuRankTable(int servers, int perServer, const pelk_test::PortBlock &ports);

// PelkCpuCommInitClusterInfoMemConfig with the given execution time-out (and, unless the
// environment says otherwise, a link time-out of 60 s).
PelkResult InitRank(const std::string &table, uint32_t rank, uint32_t execTimeOut = 0);

// How the ranks of a job start.
struct JobStart {
    uint32_t execTimeOut = 0;    // InitRank's execution time-out
    std::string connectTimeout;  // PELK_CONNECT_TIMEOUT in seconds, when given
    std::chrono::milliseconds deadline = std::chrono::seconds(60);  // of the whole job
};

// Forks `ranks` processes of the job of `table`: each starts its rank (exit STEP_INIT
// when that fails) and exits with body(rank).
std::vector<pelk_test::ProcResult> RunJob(int ranks, const std::string &table,
                                          const std::function<int(uint32_t rank)> &body,
                                          const JobStart &start = JobStart());

// RimoPrepareStart of a broadcast or gather.
PelkResult PrepareColl(RimoOperationType type, const char *group, void *in, void *out,
                       uint64_t count, PelkDataType dataType, uint32_t root);
// RimoPrepareStart of a send or receive; the handle is written to `handle`.
PelkResult PrepareP2p(RimoOperationType type, const char *group, uint32_t srTag, uint32_t peer,
                      void *addr, uint64_t count, PelkDataType dataType, void *&handle);
// Polls RimoPrepareQuery until the status reads 0 (the handle is then released) or
// another end state, or `seconds` passed.  Answers the last status (1 on time-out).
uint32_t WaitPrepared(void *handle, int seconds = 20);

// Every rank of `group` (null: the world) gets here before any goes on: a gather to
// rank 0 and a broadcast from it.
PelkResult Barrier(const char *group, uint32_t ranks);
// The end of a rank: a barrier of the world, then the process's teardown.
int Finish(uint32_t worldRanks);

// Rank r's data: every 8-byte word a different value, so that a block that lands at a
// wrong offset shows.  Written and compared word by word (the sanitizers check every
// access a byte loop makes).
void Fill(uint8_t *data, uint32_t rank, uint64_t bytes);
std::vector<uint8_t> Filled(uint32_t rank, uint64_t bytes);
// First index where `data` differs from rank r's data, or bytes when it does not.
uint64_t FirstDifference(const uint8_t *data, uint32_t rank, uint64_t bytes);

int OpenDescriptors();
// Heap bytes in use; HeapMeasurable() is false under the sanitizers, which keep freed
// memory aside.
size_t HeapInUse();
bool HeapMeasurable();

}  // namespace cpu_test

#endif
