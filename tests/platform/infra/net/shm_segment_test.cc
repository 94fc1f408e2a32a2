// Shared-memory links leave no segment behind: segments have no name in the file
// system, so ends killed with SIGKILL, after set-up or before the other end joined,
// leave nothing in /dev/shm.  The survivor's link fails by itself, with no call waiting
// on it, well within the time-out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"

namespace shm_segment_test {
namespace {

constexpr char kDeleted[] = " (deleted)";
constexpr int64_t LINK_TIME_OUT_MS = 30000;
// A killed peer is noticed from its process's end, not by a wait running out.
constexpr auto NOTICED_WITHIN = std::chrono::seconds(10);

// The link segments this process maps, as they appear in its memory map.
std::vector<std::string> MappedShmFiles() {
    std::vector<std::string> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        for (const char *kind : {"/dev/shm/pelk-", "/memfd:pelk-"}) {
            const size_t at = line.find(kind);
            if (at != std::string::npos) {
                out.push_back(line.substr(at));
            }
        }
    }
    return out;
}

// This user's link segments in /dev/shm, by name.
std::set<std::string> ShmEntries() {
    std::set<std::string> out;
    const std::string prefix = "pelk-" + std::to_string(geteuid()) + "-";
    if (DIR *d = opendir("/dev/shm")) {
        while (const dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                out.insert(e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

struct KillCase {
    const char *name;
    bool kill[2];  // which ends kill themselves right after set-up
};

class ShmSegmentTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(ShmSegmentTest, KilledEndsLeaveNoSegment) {
    const KillCase c = GetParam();
    pelk_test::PortBlock ports(4);
    pelk_test::TempDir dir("pelk-shm-seg-");
    ASSERT_FALSE(dir.path().empty());
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {0, 1};

    auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) {
        auto link = fabric_test::MakeLink(
            fabric_test::Road::SHM,
            fabric_test::SpecFor(me, "shm-seg", addrs, portList, ranks, LINK_TIME_OUT_MS));
        if (fabric_test::InitLink(*link) != PELK_OK) {
            return 2;
        }
        // The link's segment is mapped, and its name is already gone.
        const auto files = MappedShmFiles();
        if (files.empty()) {
            return 3;
        }
        std::ofstream out(dir.File(me));
        for (const auto &f : files) {
            out << f << "\n";
        }
        out.close();
        if (c.kill[me]) {
            raise(SIGKILL);
        }
        if (c.kill[1 - me]) {
            const auto failBy = std::chrono::steady_clock::now() + NOTICED_WITHIN;
            while (link->GetState() != pelk::LINK_STATE_FAILED &&
                   std::chrono::steady_clock::now() < failBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (link->GetState() != pelk::LINK_STATE_FAILED) {
                return 4;
            }
        }
        // The survivor tears its link down in order (its threads are joined); what it
        // recorded above was taken while the link was still up.
        link.reset();
        return 0;
    });

    ASSERT_EQ(results.size(), 2u);
    for (const auto &r : results) {
        if (c.kill[r.rank]) {
            EXPECT_EQ(r.signal, SIGKILL) << "end " << r.rank;
        } else {
            EXPECT_EQ(r.exitCode, 0) << "end " << r.rank << " (4: its link did not fail)";
        }
        std::ifstream in(dir.File(r.rank));
        std::string file;
        int seen = 0;
        while (std::getline(in, file)) {
            ++seen;
            EXPECT_EQ(file.size() > sizeof(kDeleted) - 1 &&
                          file.compare(file.size() - (sizeof(kDeleted) - 1), std::string::npos,
                                       kDeleted) == 0,
                      true)
                << "end " << r.rank << " still maps a named segment: " << file;
            std::string path = file.substr(0, file.find(' '));
            if (path.rfind("/memfd:", 0) == 0) {
                path = "/dev/shm/" + path.substr(7);
            }
            errno = 0;
            EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " remains";
            EXPECT_EQ(errno, ENOENT) << path;
        }
        EXPECT_GT(seen, 0) << "end " << r.rank;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ShmSegmentTest,
                         ::testing::Values(KillCase{"First", {true, false}},
                                           KillCase{"Second", {false, true}},
                                           KillCase{"Both", {true, true}}),
                         [](const ::testing::TestParamInfo<KillCase> &i) {
                             return std::string(i.param.name);
                         });

// The creating end killed while it waits for the other end to join: nothing remains.
TEST(ShmSegment, CreatorKilledBeforeTheOtherEndJoinedLeavesNothing) {
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    const std::set<std::string> before = ShmEntries();

    auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) {
        if (me == 1) {
            return 0;  // never joins
        }
        // The lower rank creates the segment, then waits for its peer until it dies.
        std::thread killer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            raise(SIGKILL);
        });
        killer.detach();
        auto link = fabric_test::MakeLink(
            fabric_test::Road::SHM,
            fabric_test::SpecFor(me, "shm-seg-early", addrs, portList, ranks, LINK_TIME_OUT_MS));
        (void)fabric_test::InitLink(*link);
        return 5;  // the link time-out is far beyond the kill
    });

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].signal, SIGKILL);
    EXPECT_EQ(results[1].exitCode, 0);
    for (const auto &name : ShmEntries()) {
        EXPECT_EQ(before.count(name), 1u) << "/dev/shm/" << name << " remains";
    }
}

}  // namespace
}  // namespace shm_segment_test
