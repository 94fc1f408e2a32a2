/*
 * Helpers for the CPU tests, built around one path per forked rank. RunJob forks the processes,
 * InitRank starts each rank, and the body prepares its operations with PrepareColl or PrepareP2p
 * and waits on point-to-point handles with WaitPrepared. The body then runs the operations and
 * ends with Finish, a world barrier followed by teardown. Fill and FirstDifference share Word, so
 * data written for a rank can be checked byte-exactly elsewhere, and the last helpers count
 * descriptors and heap bytes.
 */
#include "cpu/cpu_job.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/rimo_group.h"
#include "rank_table_builder.h"

namespace cpu_test {

std::string CpuRankTable(int servers, int perServer, const pelk_test::PortBlock &ports) {
    pelk_test::RankTableLayout layout = pelk_test::HostRanks(servers, perServer, 0);
    for (auto &server : layout.servers) {
        for (auto &rank : server.ranks) {
            // Rank r gets port r + 1 of the block and device port r + 1 + Size()/2. For example,
            // with a block of 16, rank 2 gets ports 3 and 11.
            rank.hostPort = ports.Port(static_cast<int>(rank.rankId) + 1);
            // The network start-up of a group across servers listens on the device port.
            rank.devicePort = ports.Port(static_cast<int>(rank.rankId) + 1 + ports.Size() / 2);
        }
    }
    return pelk_test::BuildRankTable(layout);
}

PelkResult InitRank(const std::string &table, uint32_t rank, uint32_t execTimeOut) {
    // A rank that fails leaves the others waiting for it: not for the default two
    // minutes.  The setting bounds every wait without progress, a prepare's wait for a
    // peer still busy with the previous operation included: it leaves room for the
    // largest cases on a loaded host and under the sanitizers.
    setenv("PELK_CONNECT_TIMEOUT", "60", 0);
    // The setenv above passes 0 as its overwrite flag, so a PELK_CONNECT_TIMEOUT already present,
    // as RunJob can put in the child environment, wins over 60.
    PelkCpuCommConfig config{};
    config.execTimeOut = execTimeOut;
    return PelkCpuCommInitClusterInfoMemConfig(table.c_str(), rank, &config);
}

std::vector<pelk_test::ProcResult> RunJob(int ranks, const std::string &table,
                                          const std::function<int(uint32_t rank)> &body,
                                          const JobStart &start) {
    pelk_test::ChildEnv env;
    // An empty string sets nothing, leaving InitRank's value in force.
    if (!start.connectTimeout.empty()) {
        env.emplace_back("PELK_CONNECT_TIMEOUT", start.connectTimeout);
    }
    return pelk_test::RunRanksAsProcesses(
        ranks, env,
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (InitRank(table, me, start.execTimeOut) != PELK_OK) {
                // When start-up fails, the body is not run and the process exits with 10.
                return static_cast<int>(STEP_INIT);
            }
            return body(me);
        },
        start.deadline);
}

PelkResult PrepareColl(RimoOperationType type, const char *group, void *in, void *out,
                       uint64_t count, PelkDataType dataType, uint32_t root) {
    RimoOpDesc op{};
    op.opType = type;
    // op is zeroed and at most LEN - 1 bytes are copied, so the name stays terminated even when
    // truncated. A null group means the world group.
    std::strncpy(op.coll.group, group == nullptr ? "pelk_world_group" : group,
                 RIMO_GROUP_NAME_LEN - 1);
    op.coll.inputAddr = in;
    op.coll.outputAddr = out;
    op.coll.count = count;
    op.coll.dataType = dataType;
    op.coll.root = root;
    // Starting from a non-null value lets the check below catch a prepare that leaves the handle
    // unwritten as well as one that writes a real handle.
    void *request = &op;  // a collective prepare writes a null handle
    const PelkResult ret = RimoPrepareStart(&op, &request);
    if (ret == PELK_OK && request != nullptr) {
        ADD_FAILURE() << "a collective prepare handed out a handle";
    }
    return ret;
}

PelkResult PrepareP2p(RimoOperationType type, const char *group, uint32_t srTag, uint32_t peer,
                      void *addr, uint64_t count, PelkDataType dataType, void *&handle) {
    RimoOpDesc op{};
    op.opType = type;
    std::strncpy(op.p2p.group, group == nullptr ? "pelk_world_group" : group,
                 RIMO_GROUP_NAME_LEN - 1);
    op.p2p.srTag = srTag;
    op.p2p.peerRank = peer;
    op.p2p.addr = addr;
    op.p2p.count = count;
    op.p2p.dataType = dataType;
    return RimoPrepareStart(&op, &handle);
}

uint32_t WaitPrepared(void *handle, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Starting at RUNNING means a bound of zero seconds or less answers RUNNING without any query.
    // A failing query answers FAILED, and polls are 1 ms apart.
    uint32_t status = RIMO_PREPARE_STATUS_RUNNING;
    while (std::chrono::steady_clock::now() < end) {
        if (RimoPrepareQuery(handle, &status) != PELK_OK) {
            return RIMO_PREPARE_STATUS_FAILED;
        }
        if (status != RIMO_PREPARE_STATUS_RUNNING) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

PelkResult Barrier(const char *group, uint32_t ranks) {
    uint64_t word = 1;
    std::vector<uint64_t> all(ranks);
    // Every rank gives the word 1 to rank 0's gather, and then all take rank 0's broadcast. No
    // rank leaves the broadcast before the root has gathered from all ranks. Each OS call is
    // preceded by its own prepare.
    PelkResult ret =
        PrepareColl(RIMO_OP_TYPE_GATHER, group, &word, all.data(), 1, PELK_DATA_TYPE_UINT64, 0);
    if (ret == PELK_OK) {
        ret = RimoGatherByOs(&word, 1, PELK_DATA_TYPE_UINT64, all.data(), ranks,
                             PELK_DATA_TYPE_UINT64, 0, group, 0);
    }
    if (ret == PELK_OK) {
        ret =
            PrepareColl(RIMO_OP_TYPE_BROADCAST, group, &word, nullptr, 1, PELK_DATA_TYPE_UINT64, 0);
    }
    if (ret == PELK_OK) {
        ret = RimoBcastByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, group, 0);
    }
    return ret;
}

int Finish(uint32_t worldRanks) {
    if (Barrier(nullptr, worldRanks) != PELK_OK) {
        // The barrier failed, so teardown is skipped and the exit code is 14.
        return STEP_FINISH;
    }
    // Every rank finished its operations: the links may close in order.
    pelk::RimoDestroy();
    return 0;
}

namespace {

inline uint64_t Word(uint32_t rank, uint64_t index) {
    // The rank goes into the high bits and the scaled index below them, then a shift-xor and a
    // multiply spread them, so neighbouring words and ranks differ. Fill and FirstDifference both
    // recompute this value.
    uint64_t x = (static_cast<uint64_t>(rank) << 40) ^ (index * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 29;
    return x * 0xBF58476D1CE4E5B9ULL;
}

}  // namespace

void Fill(uint8_t *data, uint32_t rank, uint64_t bytes) {
    const uint64_t words = bytes / 8;
    for (uint64_t w = 0; w < words; ++w) {
        const uint64_t v = Word(rank, w);
        std::memcpy(data + w * 8, &v, 8);
    }
    // The last bytes % 8 bytes come from the next word's value. For example, with 20 bytes, words
    // = 2 and 4 bytes of Word(rank, 2) land at offset 16. When bytes is a multiple of 8, nothing
    // is copied.
    const uint64_t tail = Word(rank, words);
    std::memcpy(data + words * 8, &tail, bytes - words * 8);
}

std::vector<uint8_t> Filled(uint32_t rank, uint64_t bytes) {
    std::vector<uint8_t> v(bytes);
    Fill(v.data(), rank, bytes);
    return v;
}

uint64_t FirstDifference(const uint8_t *data, uint32_t rank, uint64_t bytes) {
    const uint64_t words = bytes / 8;
    for (uint64_t w = 0; w < words; ++w) {
        const uint64_t v = Word(rank, w);
        if (std::memcmp(data + w * 8, &v, 8) != 0) {
            // The loop needs no bound, because memcmp found a differing byte within these 8.
            for (uint64_t i = w * 8;; ++i) {
                if (data[i] != reinterpret_cast<const uint8_t *>(&v)[i - w * 8]) {
                    return i;
                }
            }
        }
    }
    const uint64_t tail = Word(rank, words);
    for (uint64_t i = words * 8; i < bytes; ++i) {
        if (data[i] != reinterpret_cast<const uint8_t *>(&tail)[i - words * 8]) {
            return i;
        }
    }
    return bytes;
}

int OpenDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    // The count includes "." and ".." and the directory's own descriptor, and it is 0 when opendir
    // fails.
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

size_t HeapInUse() {
    // The count is the bytes held in allocated blocks according to glibc's allocator.
    return mallinfo2().uordblks;
}

bool HeapMeasurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The GCC macros and clang's __has_feature both detect the address and thread sanitizers.
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

}  // namespace cpu_test
