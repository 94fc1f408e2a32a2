// The shared device-memory arena: allocation, grants, peer mapping, range checks and
// teardown, with the owner and its peers in separate processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "harness/multi_rank.h"
#include "runtime/orla_arena.h"
#include "runtime/orla_runtime.h"

namespace arena_test {
namespace {

using orla_arena::PeerArena;

// State the forked ranks share: their pids, the owner's addresses and a stage counter.
struct Shared {
    // One pid per rank. Each rank waits until all three are set, so the owner can grant rank 1 by
    // pid.
    std::atomic<int> pid[3];
    // The owner publishes its block addresses here so the peers can translate them through their
    // own mapping.
    std::atomic<uint64_t> blockA;
    std::atomic<uint64_t> blockB;
    // Handshake between ranks. In the range test: 1 once the grant is done, 2 once the peer has
    // written, 3 once block B is freed, 4 once the peer has unmapped. In the kill test it counts
    // the mapped peers.
    std::atomic<int> stage;
};

// One MiB for block A; B_BYTES is the 64-byte block allocated next to it, so ranges can cross from
// A into B.
constexpr uint64_t A_BYTES = 1 << 20;
constexpr uint64_t B_BYTES = 64;

// MAP_SHARED anonymous memory stays one copy across fork, so writes by any rank are seen by all.
// Returns nullptr if mmap fails.
Shared *MapShared() {
    void *p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared{};
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Polls every 200 µs and answers false once the limit passes. Callers turn a false into a
    // distinct exit code; with an always-false predicate it is a plain sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Counts the lines of this process's memory map that name the arena's memory file, so a peer
// mapping shows up as one more line.
int ArenaMappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        n += line.find("memfd:pelk-arena") != std::string::npos ? 1 : 0;
    }
    return n;
}

// Entries of /dev/shm that belong to an arena (other tests' segments come and go).
int ArenaSegments() {
    int n = 0;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d)) {
            // Matches any name containing "arena".
            n += std::string(e->d_name).find("arena") != std::string::npos ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

TEST(Arena, AllocationsAreHeldZeroedAndPrivateAfterFork) {
    void *a = nullptr;
    void *b = nullptr;
    ASSERT_EQ(orlaMalloc(&a, 1000, 0), PELK_OK);
    ASSERT_EQ(orlaMalloc(&b, 100ULL << 20, 0), PELK_OK) << "larger than one growth step";
    // Blocks start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0U);
    EXPECT_TRUE(orla_arena::ArenaHolds(a, 1000));
    // ArenaHolds is true only when the whole range lies in a live block. The last byte of b
    // passes, one past its end fails, and b+1 with b's full length runs one byte past.
    EXPECT_TRUE(orla_arena::ArenaHolds(static_cast<char *>(b) + (100ULL << 20) - 1, 1));
    EXPECT_FALSE(orla_arena::ArenaHolds(static_cast<char *>(b) + (100ULL << 20), 1));
    EXPECT_FALSE(orla_arena::ArenaHolds(static_cast<char *>(b) + 1, 100ULL << 20));
    int onStack = 0;
    EXPECT_FALSE(orla_arena::ArenaHolds(&onStack, sizeof(onStack)));

    // Filled with 0x5a before the free, so the zero check after reuse shows the block is cleared
    // rather than handed back with its old bytes.
    std::memset(a, 0x5a, 1000);
    ASSERT_EQ(orlaFree(a), PELK_OK);
    EXPECT_FALSE(orla_arena::ArenaHolds(a, 1));
    void *again = nullptr;
    ASSERT_EQ(orlaMalloc(&again, 1000, 0), PELK_OK);
    EXPECT_EQ(again, a) << "first fit reuses the freed block";
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(static_cast<unsigned char *>(again)[i], 0)
            << "reused memory is zeroed, byte " << i;
    }

    // A forked child writes its own copy, never the parent's memory.
    static_cast<char *>(again)[0] = 'p';
    // The child must see the parent's 'p' (else exit 2), overwrites it with 'c', and must be able
    // to allocate from its own arena (else exit 3). The parent then still sees 'p'.
    auto results = pelk_test::RunRanksAsProcesses(1, [&](int) {
        if (static_cast<char *>(again)[0] != 'p') {
            return 2;
        }
        static_cast<char *>(again)[0] = 'c';
        void *more = nullptr;
        return orlaMalloc(&more, 4096, 0) == PELK_OK && orla_arena::ArenaHolds(more, 4096) ? 0 : 3;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    EXPECT_EQ(static_cast<char *>(again)[0], 'p');
    EXPECT_EQ(orlaFree(again), PELK_OK);
    EXPECT_EQ(orlaFree(b), PELK_OK);
}

TEST(Arena, BadGrantsAndMapsAreRefused) {
    // Granting to oneself or to pid 0 is refused.
    EXPECT_EQ(orla_arena::ArenaGrant(getpid()), PELK_E_BAD_PARAM);
    EXPECT_EQ(orla_arena::ArenaGrant(0), PELK_E_BAD_PARAM);
    EXPECT_EQ(orla_arena::ArenaRevoke(getppid()), PELK_E_BAD_PARAM) << "never granted";
    PeerArena *peer = nullptr;
    // Mapping one's own arena is refused.
    EXPECT_EQ(orla_arena::ArenaMap(getpid(), 10, &peer), PELK_E_BAD_PARAM);
    EXPECT_EQ(orla_arena::ArenaMap(getppid(), 10, nullptr), PELK_E_PTR);
    void *local = nullptr;
    EXPECT_EQ(orla_arena::ArenaTranslate(nullptr, 0, 0, &local), PELK_E_PTR);

    // A grant runs the answering thread until its last revoke.  (Counted from the first
    // grant on: a sanitizer starts a thread of its own with the first thread.)
    ASSERT_EQ(orla_arena::ArenaGrant(getppid()), PELK_OK);
    const int running = pelk_test::ThreadCount();
    ASSERT_EQ(orla_arena::ArenaGrant(getppid()), PELK_OK);
    // Grants are counted per pid. The second grant and the first revoke leave the thread count as
    // it is; only the last revoke ends the answering thread.
    EXPECT_EQ(pelk_test::ThreadCount(), running);
    EXPECT_EQ(orla_arena::ArenaRevoke(getppid()), PELK_OK);
    EXPECT_EQ(pelk_test::ThreadCount(), running);
    EXPECT_EQ(orla_arena::ArenaRevoke(getppid()), PELK_OK);
    EXPECT_EQ(pelk_test::ThreadCount(), running - 1);
}

// Rank 0 owns two adjacent blocks and grants rank 1 only; rank 2 is never granted.
TEST(Arena, OnlyTheGrantedPeerMapsAndEveryRangeIsChecked) {
    Shared *s = MapShared();
    ASSERT_NE(s, nullptr);
    auto results = pelk_test::RunRanksAsProcesses(3, [s](int rank) {
        // Exit codes 10 to 22 mark where a rank gave up waiting or failed, so a failure names its
        // step.
        s->pid[rank].store(getpid());
        if (!WaitFor([s] { return s->pid[0] > 0 && s->pid[1] > 0 && s->pid[2] > 0; })) {
            return 10;
        }
        if (rank == 0) {
            void *a = nullptr;
            void *b = nullptr;
            if (orlaMalloc(&a, A_BYTES, 0) != PELK_OK || orlaMalloc(&b, B_BYTES, 0) != PELK_OK) {
                return 11;
            }
            // Each byte is i*7 mod 256, so the peer can check every byte it reads through its
            // mapping.
            for (uint64_t i = 0; i < A_BYTES; ++i) {
                static_cast<uint8_t *>(a)[i] = static_cast<uint8_t>(i * 7);
            }
            s->blockA.store(reinterpret_cast<uint64_t>(a));
            s->blockB.store(reinterpret_cast<uint64_t>(b));
            // The grant comes before stage 1, so rank 1 only tries to map once it is allowed.
            EXPECT_EQ(orla_arena::ArenaGrant(s->pid[1]), PELK_OK);
            s->stage.store(1);
            if (!WaitFor([s] { return s->stage.load() == 2; })) {
                return 12;
            }
            // Byte 5 was written by the peer through its own mapping, so the owner reading 0xee
            // shows the memory is shared, not copied.
            EXPECT_EQ(static_cast<uint8_t *>(a)[5], 0xee) << "the peer's write is seen";
            // B is freed before stage 3 so the peer can confirm a freed block no longer
            // translates.
            EXPECT_EQ(orlaFree(b), PELK_OK);
            s->stage.store(3);
            if (!WaitFor([s] { return s->stage.load() == 4; })) {
                return 13;
            }
            // The revoke waits for stage 4, after the peer has unmapped.
            EXPECT_EQ(orla_arena::ArenaRevoke(s->pid[1]), PELK_OK);
            return 0;
        }
        if (!WaitFor([s] { return s->stage.load() >= 1; })) {
            return 20;
        }
        PeerArena *peer = nullptr;
        if (rank == 2) {
            auto t0 = std::chrono::steady_clock::now();
            // Rank 2 was never granted: the map fails with PELK_E_NET, leaves peer null and
            // returns within 5 seconds rather than hanging.
            EXPECT_EQ(orla_arena::ArenaMap(s->pid[0], 300, &peer), PELK_E_NET);
            EXPECT_EQ(peer, nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
            return 0;
        }
        // Counting before and after shows that ArenaMap adds exactly one mapping and that
        // ArenaUnmap removes it.
        int mappedBefore = ArenaMappings();
        if (orla_arena::ArenaMap(s->pid[0], 10000, &peer) != PELK_OK) {
            return 21;
        }
        EXPECT_EQ(ArenaMappings(), mappedBefore + 1);
        EXPECT_EQ(orla_arena::ArenaOwner(peer), s->pid[0].load());
        const uint64_t a = s->blockA;
        const uint64_t b = s->blockB;
        struct Case {
            uint64_t addr;
            uint64_t len;
            bool ok;
        };
        // A range is accepted only when it lies wholly inside one live block. Lengths and
        // addresses that overflow 64 bits are refused instead of wrapping back into the arena.
        const Case cases[] = {
            {a, A_BYTES, true},
            {a + A_BYTES - 1, 1, true},
            {a + A_BYTES, 0, true},  // the end of a block, empty
            {b, B_BYTES, true},
            {a + 1, A_BYTES, false},        // past the block into the next one
            {a, A_BYTES + B_BYTES, false},  // spans two blocks
            {b + B_BYTES, 1, false},        // after the last block
            {a - 64, 64, false},            // before the first block: the table
            {0, 1, false},                  // below the arena
            {a + (64ULL << 30), 1, false},  // past the arena
            {a, ~0ULL, false},              // length wraps
            {~0ULL - 4, 8, false},          // address wraps
        };
        for (const Case &c : cases) {
            void *local = nullptr;
            EXPECT_EQ(orla_arena::ArenaTranslate(peer, c.addr, c.len, &local) == PELK_OK, c.ok)
                << "offset " << static_cast<int64_t>(c.addr - a) << " length " << c.len;
        }
        void *local = nullptr;
        EXPECT_EQ(orla_arena::ArenaTranslate(peer, a, A_BYTES, &local), PELK_OK);
        auto *bytes = static_cast<uint8_t *>(local);
        // The loop also tests local, because a failed EXPECT does not stop the rank and local may
        // still be null.
        for (uint64_t i = 0; local != nullptr && i < A_BYTES; ++i) {
            if (bytes[i] != static_cast<uint8_t>(i * 7)) {
                ADD_FAILURE() << "byte " << i << " differs";
                break;
            }
        }
        if (local != nullptr) {
            bytes[5] = 0xee;
        }
        s->stage.store(2);
        if (!WaitFor([s] { return s->stage.load() == 3; })) {
            return 22;
        }
        EXPECT_EQ(orla_arena::ArenaTranslate(peer, b, 1, &local), PELK_E_BAD_PARAM)
            << "a freed block is no longer reachable";
        orla_arena::ArenaUnmap(peer);
        EXPECT_EQ(ArenaMappings(), mappedBefore) << "unmapped on teardown";
        s->stage.store(4);
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    munmap(s, sizeof(Shared));
}

// Owner and peer killed while the arena is mapped: nothing is left behind, and the
// survivor's mapping keeps working.
TEST(Arena, KilledWhileMappedLeavesNoSegment) {
    Shared *s = MapShared();
    ASSERT_NE(s, nullptr);
    auto results = pelk_test::RunRanksAsProcesses(3, [s](int rank) {
        s->pid[rank].store(getpid());
        if (!WaitFor([s] { return s->pid[0] > 0 && s->pid[1] > 0 && s->pid[2] > 0; })) {
            return 10;
        }
        if (rank == 0) {
            void *a = nullptr;
            if (orlaMalloc(&a, A_BYTES, 0) != PELK_OK) {
                return 11;
            }
            std::memset(a, 0x3c, A_BYTES);
            s->blockA.store(reinterpret_cast<uint64_t>(a));
            // Both peers are granted, so both can map.
            EXPECT_EQ(orla_arena::ArenaGrant(s->pid[1]), PELK_OK);
            EXPECT_EQ(orla_arena::ArenaGrant(s->pid[2]), PELK_OK);
            s->stage.store(1);
            // Stage starts at 1 and each peer adds 1 after mapping, so 3 means both are mapped.
            // SIGKILL then ends the owner without any teardown code running.
            WaitFor([s] { return s->stage.load() == 3; });
            raise(SIGKILL);
        }
        PeerArena *peer = nullptr;
        if (!WaitFor([s] { return s->stage.load() >= 1; }) ||
            orla_arena::ArenaMap(s->pid[0], 10000, &peer) != PELK_OK) {
            return 20;
        }
        s->stage.fetch_add(1);
        if (rank == 2) {
            // Rank 2 dies with the arena still mapped.
            raise(SIGKILL);
        }
        WaitFor([] { return false; }, std::chrono::milliseconds(100));  // the owner dies
        void *local = nullptr;
        // Rank 1's mapping still reads the owner's 0x3c bytes after both other processes are gone.
        EXPECT_EQ(orla_arena::ArenaTranslate(peer, s->blockA, A_BYTES, &local), PELK_OK);
        EXPECT_TRUE(local != nullptr && static_cast<uint8_t *>(local)[A_BYTES - 1] == 0x3c);
        orla_arena::ArenaUnmap(peer);
        return 0;
    });
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].signal, SIGKILL);
    EXPECT_EQ(results[1].exitCode, 0);
    EXPECT_EQ(results[2].signal, SIGKILL);
    // No /dev/shm entry with "arena" in its name remains, although neither killed process cleaned
    // up.
    EXPECT_EQ(ArenaSegments(), 0);
    munmap(s, sizeof(Shared));
}

}  // namespace
}  // namespace arena_test
