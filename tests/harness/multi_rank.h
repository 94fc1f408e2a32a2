// Multi-rank test harness.
//
// Ranks as threads: RunRanksAsThreads runs fn(rank) on n threads and joins them all;
// GoogleTest assertions inside fn report as usual, each marked with its rank.  The
// result names the rank whose assertion failed first (later failures are often its
// peers giving up on it).  A rank still running at the deadline cannot be stopped: the
// harness prints the ranks still running and the first failure, and ends the process
// with exit code 1.
//
// Ranks as processes: RunRanksAsProcesses forks n children from a thread-free parent
// (it fails the test otherwise).  Each child sets the given environment settings (the
// parent's environment stays as it was), then runs fn(rank); its exit code is fn's
// result, or 1 when fn returned 0 but a GoogleTest assertion failed in the child.
// Children still running at the deadline are killed with SIGKILL.
//
// Port blocks: PortBlock claims a block of ports below 32768 for the life of the
// object (the ephemeral range starts at 32768), so tests running side by side never
// share a port.  Simulated servers: ServerAddress(i) is 127.0.0.(i + 2).
#ifndef PELK_TESTS_HARNESS_MULTI_RANK_H
#define PELK_TESTS_HARNESS_MULTI_RANK_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelk_test {

struct ThreadRanksResult {
    int firstFailedRank = -1;  // the rank whose assertion failed first, -1 if none did
    std::string firstFailure;  // the text of that failure
};

ThreadRanksResult RunRanksAsThreads(int n, const std::function<void(int rank)> &fn,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(60));

struct ProcResult {
    int rank = -1;
    pid_t pid = -1;
    int exitCode = -1;  // valid when the child exited
    int signal = 0;     // the signal that ended the child, 0 if it exited
    bool timedOut = false;
};

// Environment settings (name, value) every child sets before it runs its rank.
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

std::vector<ProcResult> RunRanksAsProcesses(
    int n, const ChildEnv &env, const std::function<int(int rank)> &fn,
    std::chrono::milliseconds deadline = std::chrono::seconds(60));
std::vector<ProcResult> RunRanksAsProcesses(
    int n, const std::function<int(int rank)> &fn,
    std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Called by every rank of a RunRanksAsProcesses job: returns once all its ranks have
// called it, false when they did not within the bound.  Tests whose link time-out is
// short meet before their first link build, so that one process starting slowly on a
// busy machine is not taken for a silent peer.
bool RanksMeet(std::chrono::milliseconds bound = std::chrono::seconds(60));
// Polls pred every 5 ms until it holds (true) or the bound passes (false): a rank waiting
// for a word another process sets in shared memory.
bool AwaitFor(const std::function<bool()> &pred, std::chrono::milliseconds bound);
// Whether process `pid` is stopped (by SIGSTOP, say), as /proc tells.
bool ProcessStopped(pid_t pid);
// Steady-clock nanoseconds: one clock for every process of a job, kept in shared memory.
int64_t NowNs();
// How long a survivor's call ran after the victim got its signal at `signalledAt`
// (NowNs(); 0 while none was sent), or the whole call when it started later: bounds about
// noticing a gone peer, not about how long a busy machine took to send the signal.
std::chrono::steady_clock::duration SinceSignal(int64_t signalledAt,
                                                std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point end);
// Success when every child exited with 0.
::testing::AssertionResult AllSucceeded(const std::vector<ProcResult> &results);

// Threads of this process right now.
int ThreadCount();

// Open descriptors of this process (the directory listing's own entries included, so
// only differences mean anything), and its resident memory in KiB.
size_t OpenDescriptors();
// Sockets this process holds right now (-1: it cannot tell).
int SocketCount();
uint64_t ResidentKiB();
// True when no thread but the caller runs (ThreadSanitizer's own background thread,
// started with the first thread of the process, does not count).
bool IsThreadFree();

class PortBlock {
public:
    static constexpr int DEFAULT_SIZE = 64;
    explicit PortBlock(int size = DEFAULT_SIZE);
    ~PortBlock();
    PortBlock(const PortBlock &) = delete;
    PortBlock &operator=(const PortBlock &) = delete;

    uint16_t Base() const { return base_; }
    // Port i of the block, 1 <= i < size (the base port itself holds the claim).
    uint16_t Port(int i) const;
    int Size() const { return size_; }

private:
    int claimFd_ = -1;
    uint16_t base_ = 0;
    int size_ = 0;
};

// Address of simulated server i on the loopback: "127.0.0.<i + 2>".
std::string ServerAddress(int serverIndex);

}  // namespace pelk_test

#endif
