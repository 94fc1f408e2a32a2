// What the demonstrations share: picking free ports on the simulated servers, writing a
// rank table to a file, starting one copy of the program per rank and waiting for them
// under a deadline, and checking the rank and reading the rank-table file a copy is
// started with.
#ifndef PELK_SUPPORT_DEMO_LAUNCH_H
#define PELK_SUPPORT_DEMO_LAUNCH_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_ports.h"

namespace pelk_demo {

// Address of simulated server `server`: 127.0.0.2, 127.0.0.3, ...
inline std::string ServerIp(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// A rank table of device ranks: `perServer` devices on each of `servers` simulated
// servers, rank r with device port base + 2r and host port base + 2r + 1.
inline std::string DeviceRankTable(int servers, int perServer, int portBase) {
    std::ostringstream s;
    s << "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": " << servers
      << ", \"server_list\": [";
    for (int server = 0; server < servers; ++server) {
        const std::string ip = ServerIp(server);
        s << (server ? ", " : "") << "{\"server_id\": \"server-" << server << "\", \"host_ip\": \""
          << ip << "\", \"device\": [";
        for (int d = 0; d < perServer; ++d) {
            const int rank = server * perServer + d;
            s << (d ? ", " : "") << "{\"rank_id\": " << rank << ", \"device_id\": " << d
              << ", \"device_ip\": \"" << ip << "\", \"device_port\": " << portBase + 2 * rank
              << ", \"host_port\": " << portBase + 2 * rank + 1 << "}";
        }
        s << "]}";
    }
    s << "]}";
    return s.str();
}

// The first block of 2 x ranks ports below the ephemeral range that every rank's server
// can bind (rank r on server r / perServer), or 0.
inline int FreePortBase(int ranks, int perServer) {
    for (int base = 20000 + (getpid() % 64) * 32; base + 2 * ranks < 32768; base += 32) {
        bool free = true;
        for (int p = 0; p < 2 * ranks && free; ++p) {
            free = pelk_support::CanBind(ServerIp(p / 2 / perServer), base + p);
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

// Writes `text` to a new file made from the mkstemp `pattern`; its path, or "" on failure.
inline std::string WriteTempFile(const std::string &text,
                                 const char *pattern = "/tmp/pelk_demo_rank_table_XXXXXX") {
    std::string path = pattern;
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return "";
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

// The command-line option that names a copy's rank-table file, and what messages about
// the file call it.
struct TableOption {
    const char *flag;
    const char *label;
};
constexpr TableOption RANK_TABLE_OPTION{"--rank-table", "rank table"};

// Exit code of a wrong command line or an unusable rank-table file.
constexpr int EXIT_USAGE = 2;

// Starts `self` once per rank as `self --rank R <option.flag> FILE extra...` and waits
// for all of them; after `deadlineSeconds` the copies still running are killed.  The
// number of copies that did not end with exit code 0.
inline int RunCopies(const char *self, int ranks, const std::string &tableFile,
                     const std::vector<std::string> &extra, int deadlineSeconds,
                     const TableOption &option = RANK_TABLE_OPTION) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> pids;
    for (int r = 0; r < ranks; ++r) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string rank = std::to_string(r);
            std::vector<const char *> argv = {self, "--rank", rank.c_str(), option.flag,
                                              tableFile.c_str()};
            for (const std::string &e : extra) {
                argv.push_back(e.c_str());
            }
            argv.push_back(nullptr);
            execv(self, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    int failed = ranks - static_cast<int>(pids.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    size_t left = pids.size();
    while (left > 0) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            --left;
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
            continue;
        }
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "deadline passed: stopping the job\n");
            for (pid_t p : pids) {
                kill(p, SIGKILL);
            }
            while (waitpid(-1, &status, 0) > 0) {
            }
            failed += static_cast<int>(left);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return failed;
}

// RunCopies, then removes the rank-table file and prints how many ranks succeeded; true
// when all of them did.
inline bool RunJob(const char *self, int ranks, const std::string &tableFile,
                   const std::vector<std::string> &extra, int deadlineSeconds,
                   const TableOption &option = RANK_TABLE_OPTION) {
    const int failed = RunCopies(self, ranks, tableFile, extra, deadlineSeconds, option);
    unlink(tableFile.c_str());
    std::printf("%s: %d of %d ranks succeeded\n", failed == 0 ? "done" : "FAILED", ranks - failed,
                ranks);
    return failed == 0;
}

// A rank number in 0..ranks-1 written as plain decimal digits.
inline bool ParseRank(const char *text, int ranks, uint32_t &rank) {
    if (text[0] == '\0' || std::strlen(text) > 3) {
        return false;
    }
    uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value >= static_cast<uint32_t>(ranks)) {
        return false;
    }
    rank = value;
    return true;
}

// Reads the rank-table file into `text`: "" on success, else what is wrong with it.
inline std::string ReadRankTable(const char *path, std::string &text,
                                 const char *label = RANK_TABLE_OPTION.label) {
    struct stat info {};
    if (stat(path, &info) != 0 && errno == ENOENT) {
        return std::string(label) + " " + path + " does not exist";
    }
    std::ifstream in(path);
    if (!in || S_ISDIR(info.st_mode)) {
        return std::string(label) + " " + path + " cannot be read";
    }
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return "";
}

// How `program` runs as one copy of a job of `ranks` ranks: --rank and the rank-table
// option must both be given, the rank must be one of the job's and the file readable;
// then the exit code of `run(table, rank)`.  A wrong command line is the value of
// `usageError(what is wrong)`; an unusable file is reported as "program: what is wrong"
// on standard error with EXIT_USAGE.
template <typename UsageError, typename Run>
int RunOneCopy(const char *program, const char *rankText, const char *tableFile, int ranks,
               const UsageError &usageError, const Run &run,
               const TableOption &option = RANK_TABLE_OPTION) {
    if (rankText == nullptr || tableFile == nullptr) {
        return usageError(rankText == nullptr ? std::string(option.flag) + " needs --rank"
                                              : std::string("--rank needs ") + option.flag);
    }
    uint32_t rank = 0;
    if (!ParseRank(rankText, ranks, rank)) {
        return usageError(std::string("--rank takes a rank of the job, not ") + rankText);
    }
    std::string table;
    const std::string problem = ReadRankTable(tableFile, table, option.label);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
        return EXIT_USAGE;
    }
    return run(table, rank);
}

// Rounds of a timed loop: many for small messages, few for large ones.
inline int Rounds(uint64_t bytes) {
    return bytes >= (16ULL << 20) ? 2 : (bytes >= (64ULL << 10) ? 5 : 20);
}

inline std::string HumanSize(uint64_t bytes) {
    if (bytes >= (1ULL << 20) && bytes % (1ULL << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= (1ULL << 10) && bytes % (1ULL << 10) == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

}  // namespace pelk_demo

#endif
