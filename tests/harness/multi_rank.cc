/*
 * Runs a test's ranks either as threads of this process or as forked children, and provides the
 * probes and helpers those tests use. A thread run marks each rank's assertions with a trace and
 * counts the ranks still running under a mutex; after the join it scans the test's recorded parts,
 * from where the run began, to name the first failing rank, and at the deadline it prints and ends
 * the process instead. A process run maps one shared MeetBlock before forking, so children can
 * meet through RanksMeet, then polls waitpid until every child ends or the deadline kills the
 * rest. Counts of threads, descriptors, sockets and resident memory are read from /proc/self.
 * PortBlock claims a block by binding the block's first port on the loopback and keeping that
 * socket open.
 */
#include "harness/multi_rank.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace pelk_test {

namespace {

// One RunRanksAsThreads call: the ranks still running.
struct ThreadRun {
    std::mutex mutex;
    std::condition_variable done;
    // Counts down as each rank returns; the waiting thread wakes once it reaches 0.
    int running = 0;             // guarded by mutex
    // Indexed by rank; on time-out it lets the message list exactly the ranks that have not
    // returned.
    std::vector<bool> finished;  // guarded by mutex
};

// The prefix of each rank's SCOPED_TRACE; FirstRankFailure finds it in a failure's message and
// reads the rank number that follows.
constexpr const char *RANK_TRACE = "harness rank ";

// The results of the running test, or null outside a test.
const ::testing::TestResult *CurrentResult() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? nullptr : info->result();
}

// Taken before a run starts, so failures recorded earlier in the same test are not blamed on a
// rank.
int PartCount() {
    const ::testing::TestResult *result = CurrentResult();
    return result == nullptr ? 0 : result->total_part_count();
}

// The first failure recorded since part `from` that a rank's trace marks.  Every
// assertion of the test adds a part in the order it failed, whichever thread made it.
ThreadRanksResult FirstRankFailure(int from) {
    ThreadRanksResult first;
    const ::testing::TestResult *result = CurrentResult();
    if (result == nullptr) {
        return first;
    }
    for (int i = from; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        const std::string message = part.message();
        const size_t at = message.find(RANK_TRACE);
        if (part.failed() && at != std::string::npos) {
            // atoi reads the digits after the prefix: "harness rank 12" gives 12.
            first.firstFailedRank = std::atoi(message.c_str() + at + std::strlen(RANK_TRACE));
            // Keeps only the assertion's own text, cutting off the trace section GoogleTest
            // appends; when that section is absent, find gives npos and the whole message is kept.
            first.firstFailure = message.substr(0, message.find("\nGoogle Test trace:"));
            return first;
        }
    }
    return first;
}

// The meeting point of the running job's children: mapped shared before the fork.
struct MeetBlock {
    // Ranks that have reached the current meeting; the last one to arrive resets it to 0.
    std::atomic<uint32_t> arrived{0};
    // Advanced once for each completed meeting; waiting ranks watch for it to change.
    std::atomic<uint32_t> round{0};
    uint32_t ranks = 0;
};
// In the parent it stays null, so RanksMeet called there fails the test.
MeetBlock *g_meet = nullptr;  // set in the children of RunRanksAsProcesses only

}  // namespace

ThreadRanksResult RunRanksAsThreads(int n, const std::function<void(int rank)> &fn,
                                    std::chrono::milliseconds deadline) {
    const int firstPart = PartCount();
    ThreadRun run;
    run.running = n;
    run.finished.assign(static_cast<size_t>(n), false);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
        // The thread takes fn and run by reference; both live in this frame, which is why the
        // time-out path ends the process instead of returning.
        threads.emplace_back([&fn, &run, r] {
            {
                SCOPED_TRACE(RANK_TRACE + std::to_string(r));
                fn(r);
            }
            // Updated under the mutex, so the waiter's predicate and the time-out listing see
            // running and finished agree.
            std::lock_guard<std::mutex> lock(run.mutex);
            run.finished[static_cast<size_t>(r)] = true;
            --run.running;
            run.done.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(run.mutex);
        // With a predicate, wait_for returns false only when ranks are still running at the
        // deadline.
        if (!run.done.wait_for(lock, deadline, [&run] { return run.running == 0; })) {
            // The ranks still running use this frame: nothing can be unwound safely.
            std::string still;
            for (int r = 0; r < n; ++r) {
                if (!run.finished[static_cast<size_t>(r)]) {
                    still += " " + std::to_string(r);
                }
            }
            std::fprintf(stderr, "RunRanksAsThreads: ranks%s still running after %lld ms",
                         still.c_str(), static_cast<long long>(deadline.count()));
            const ThreadRanksResult first = FirstRankFailure(firstPart);
            if (first.firstFailedRank >= 0) {
                std::fprintf(stderr, "; first failure: rank %d: %s", first.firstFailedRank,
                             first.firstFailure.c_str());
            }
            std::fprintf(stderr, "\n");
            std::fflush(stdout);
            std::fflush(stderr);
            // _Exit runs no destructors: returning would destroy run and joinable threads that
            // running ranks still use. The flushes above are needed because _Exit does not flush
            // stdio.
            std::_Exit(1);
        }
    }
    for (auto &t : threads) {
        t.join();
    }
    // After the join every rank's assertions have been recorded, so the scan sees them all in the
    // order they failed.
    const ThreadRanksResult first = FirstRankFailure(firstPart);
    if (first.firstFailedRank >= 0) {
        std::fprintf(stderr, "RunRanksAsThreads: first failure: rank %d\n", first.firstFailedRank);
    }
    return first;
}

int ThreadCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(dir)) {
        // Each entry of /proc/self/task is one thread; the first-character check skips "." and
        // "..".
        if (e->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

size_t OpenDescriptors() {
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n;
}

int SocketCount() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(dir)) {
        // readlink writes no terminating null; the zeroed buffer and the one byte held back leave
        // one. On "." and ".." readlink fails, so they are not counted.
        char target[64] = {0};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0) {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

uint64_t ResidentKiB() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    uint64_t kib = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            // The value after "VmRSS:" is in kB; strtoull skips the spaces before it. When there
            // is no such line the result stays 0.
            kib = std::strtoull(line + 6, nullptr, 10);
        }
    }
    std::fclose(f);
    return kib;
}

bool IsThreadFree() {
#if defined(__SANITIZE_THREAD__)
    constexpr int kAllowed = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr int kAllowed = 2;
#else
    constexpr int kAllowed = 1;
#endif
#else
    constexpr int kAllowed = 1;
#endif
    return ThreadCount() <= kAllowed;
}

std::vector<ProcResult> RunRanksAsProcesses(int n, const std::function<int(int rank)> &fn,
                                            std::chrono::milliseconds deadline) {
    return RunRanksAsProcesses(n, ChildEnv(), fn, deadline);
}

std::vector<ProcResult> RunRanksAsProcesses(int n, const ChildEnv &env,
                                            const std::function<int(int rank)> &fn,
                                            std::chrono::milliseconds deadline) {
    std::vector<ProcResult> results(static_cast<size_t>(n));
    // fork copies only the calling thread, so the children of a parent with other threads would
    // lack them and any locks they held.
    if (!IsThreadFree()) {
        ADD_FAILURE() << "RunRanksAsProcesses needs a thread-free parent; it has " << ThreadCount()
                      << " threads";
        return results;
    }
    // Flushed before forking, so output still in the buffers is not copied into every child and
    // printed again.
    std::fflush(stdout);
    std::fflush(stderr);
    // A shared anonymous mapping stays the same memory in every child after fork; if mmap fails,
    // meet is null and RanksMeet fails in the children.
    void *meetMap =
        mmap(nullptr, sizeof(MeetBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    MeetBlock *meet = meetMap == MAP_FAILED ? nullptr : new (meetMap) MeetBlock();
    if (meet != nullptr) {
        meet->ranks = static_cast<uint32_t>(n);
    }
    for (int r = 0; r < n; ++r) {
        results[r].rank = r;
        pid_t pid = fork();
        if (pid == 0) {
            g_meet = meet;
            for (const auto &setting : env) {
                setenv(setting.first.c_str(), setting.second.c_str(), 1);
            }
            int rc = fn(r);
            // A failed EXPECT in the child leaves fn's result at 0; this turns it into 1.
            if (rc == 0 && ::testing::Test::HasFailure()) {
                rc = 1;
            }
            std::fflush(stdout);
            std::fflush(stderr);
            // _exit skips the atexit handlers and static destructors copied from the parent, hence
            // the flushes just before it.
            _exit(rc);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork failed for rank " << r;
            // This rank keeps pid -1, so it is never waited for and its exitCode stays -1.
            continue;
        }
        results[r].pid = pid;
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    int remaining = 0;
    for (auto &res : results) {
        remaining += res.pid > 0 ? 1 : 0;
    }
    while (remaining > 0) {
        int status = 0;
        // WNOHANG lets the loop check the deadline between reaps; with nothing to reap it sleeps 2
        // ms.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            for (auto &res : results) {
                if (res.pid == pid) {
                    if (WIFEXITED(status)) {
                        res.exitCode = WEXITSTATUS(status);
                    } else if (WIFSIGNALED(status)) {
                        res.signal = WTERMSIG(status);
                    }
                    --remaining;
                }
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= end) {
            for (auto &res : results) {
                // Only children not yet reaped: they have neither an exit code nor a signal.
                if (res.pid > 0 && res.exitCode < 0 && res.signal == 0) {
                    res.timedOut = true;
                    kill(res.pid, SIGKILL);
                }
            }
            for (auto &res : results) {
                if (res.timedOut) {
                    // A blocking wait reaps each killed child, so none is left behind as a zombie.
                    waitpid(res.pid, &status, 0);
                    res.signal = SIGKILL;
                    --remaining;
                }
            }
            break;
        }
        usleep(2000);
    }
    if (meet != nullptr) {
        munmap(meetMap, sizeof(MeetBlock));
    }
    return results;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::duration SinceSignal(int64_t signalledAt,
                                                std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point end) {
    // Turns a NowNs value back into a time point of the same steady clock.
    const std::chrono::steady_clock::time_point signalled{std::chrono::nanoseconds(signalledAt)};
    // With start 100, signal at 150 and end 180 the result is 30; with no signal (0), or a signal
    // at 90, before the start, it is 80.
    return end - (signalledAt != 0 && signalled > start ? signalled : start);
}

bool AwaitFor(const std::function<bool()> &pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ProcessStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which may hold any character.
    const size_t paren = line.rfind(')');
    // The last ')' ends the command name, whatever it holds: in "7 (a) b) T 1" the letter two past
    // it is 'T'.
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

bool RanksMeet(std::chrono::milliseconds bound) {
    MeetBlock *m = g_meet;
    if (m == nullptr) {
        ADD_FAILURE() << "RanksMeet runs only in a rank of RunRanksAsProcesses";
        return false;
    }
    // The round is read before arriving, so a bump made after this rank's arrival is always seen
    // as a change.
    const uint32_t round = m->round.load();
    // fetch_add returns the count before this rank; with 3 ranks the third sees 2 + 1 == 3, resets
    // the count and advances the round, releasing the other two.
    if (m->arrived.fetch_add(1) + 1 == m->ranks) {
        // Reset before the round advances, so ranks that leave and call again start the next
        // meeting from 0.
        m->arrived.store(0);
        m->round.fetch_add(1);
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    while (m->round.load() == round) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        usleep(200);
    }
    return true;
}

::testing::AssertionResult AllSucceeded(const std::vector<ProcResult> &results) {
    bool ok = true;
    std::string why;
    for (const auto &r : results) {
        // A timed-out or killed child keeps exitCode -1, so it fails here as well.
        if (r.exitCode != 0) {
            ok = false;
            why += " rank " + std::to_string(r.rank) + ":";
            if (r.timedOut) {
                why += " timed out;";
            } else if (r.signal != 0) {
                why += " killed by signal " + std::to_string(r.signal) + ";";
            } else {
                why += " exit " + std::to_string(r.exitCode) + ";";
            }
        }
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ranks failed:" << why;
}

// The ports the library takes, in rank order, for ranks a table gives none.
constexpr int kDefaultPorts = 16666;
// 32 ports, 16666 to 16698, kept out of every block.
constexpr int kDefaultPortsEnd = kDefaultPorts + 32;

PortBlock::PortBlock(int size) : size_(size) {
    // Every block, whatever its size, sits in a slot of one grid: a claim on a slot's first
    // port then holds all the ports of the block.  (Blocks laid out by their own size would
    // overlap blocks of other sizes whose first ports differ.)
    constexpr int low = 10000;
    constexpr int high = 32768;
    // The slot is the largest allowed size, so a block of any size fits inside its slot.
    constexpr int slot = DEFAULT_SIZE;
    if (size < 1 || size > slot) {
        ADD_FAILURE() << "a port block holds 1 to " << slot << " ports, not " << size;
        return;
    }
    // (32768 - 10000) / 64 = 355 slots.
    const int blocks = (high - low) / slot;
    // Starting at the pid modulo the slot count spreads test processes running side by side over
    // different slots.
    const int start = static_cast<int>(getpid()) % blocks;
    for (int i = 0; i < blocks; ++i) {
        const int b = (start + i) % blocks;
        const uint16_t base = static_cast<uint16_t>(low + b * slot);
        // Skips any slot that touches the default ports: the slot at 16656 covers 16656 to 16719,
        // so it is skipped.
        if (base <= kDefaultPortsEnd && base + slot > kDefaultPorts) {
            continue;  // where a rank without a port of its own listens
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(base);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Once the slot's first port is bound and listening, another PortBlock in any process
        // fails to bind it and moves on; the other ports of the slot stay free for the test.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            listen(fd, 1) == 0) {
            claimFd_ = fd;
            base_ = base;
            return;
        }
        close(fd);
    }
    // Reached when every slot is taken or a socket cannot be made; base_ then stays 0.
    ADD_FAILURE() << "no free port block of " << size << " ports below 32768";
}

PortBlock::~PortBlock() {
    if (claimFd_ >= 0) {
        close(claimFd_);
    }
}

uint16_t PortBlock::Port(int i) const {
    // Index 0 is the claimed base port, so a block of 64 hands out only base + 1 to base + 63.
    if (i <= 0 || i >= size_) {
        ADD_FAILURE() << "port index " << i << " outside the block of " << size_;
        return 0;
    }
    return static_cast<uint16_t>(base_ + i);
}

std::string ServerAddress(int serverIndex) {
    return "127.0.0." + std::to_string(serverIndex + 2);
}

}  // namespace pelk_test
