// Shared-memory groups of the process: its arena and the arena's live ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/orla_group.h"
#include "runtime/orla_runtime.h"

namespace group_test {
namespace {

// Ranges are copied byte for byte from the query output, so each range record is read as an
// address followed by a size.
struct Range {
    uint64_t addr;
    uint64_t size;
};

// Asks for the groups of this pid, with room for 1024 records. Exactly one record, the arena's, is
// expected, and the buffer is trimmed to it.
std::vector<uint8_t> OwnGroupRecord() {
    int32_t pid = getpid();
    std::vector<uint8_t> out(1024 * ORLA_GRP_RECORD_BYTES);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &pid, sizeof(pid), out.data(), &len),
              PELK_OK);
    EXPECT_EQ(len, ORLA_GRP_RECORD_BYTES);
    out.resize(ORLA_GRP_RECORD_BYTES);
    return out;
}

// The input is the group record with device 0 written right after its name field. The output
// buffer has one spare range slot, but len offers only `room` ranges, and `ranges` is sized from
// the len the query returns.
PelkResult QueryRanges(const std::vector<uint8_t> &record, std::vector<Range> &ranges,
                       uint32_t room = 1024) {
    std::vector<uint8_t> in(record);
    const uint32_t device = 0;
    std::memcpy(in.data() + ORLA_GRP_NAME_BYTES, &device, sizeof(device));
    std::vector<uint8_t> out((room + 1) * ORLA_GRP_RANGE_BYTES);
    uint32_t len = room * ORLA_GRP_RANGE_BYTES;
    PelkResult ret = orlaHalGrpQuery(ORLA_GRP_QUERY_GROUP_RANGES, in.data(),
                                     static_cast<uint32_t>(in.size()), out.data(), &len);
    ranges.resize(len / ORLA_GRP_RANGE_BYTES);
    std::memcpy(ranges.data(), out.data(), len);
    return ret;
}

// True when [p, p+size) fits inside a single range. A range at 0x1000 of size 0x1000 covers
// p=0x1800 with size 0x800, but not with size 0x801.
bool Covered(const std::vector<Range> &ranges, const void *p, uint64_t size) {
    auto a = reinterpret_cast<uint64_t>(p);
    for (const Range &r : ranges) {
        if (a >= r.addr && a + size <= r.addr + r.size) {
            return true;
        }
    }
    return false;
}

TEST(GroupQuery, TheArenaIsTheProcessGroupAndItsRangesCoverTheLiveAllocations) {
    std::vector<void *> blocks(3, nullptr);
    const uint64_t sizes[] = {4096, 100, 1 << 20};
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(orlaMalloc(&blocks[i], sizes[i], 0), PELK_OK);
    }
    std::vector<uint8_t> record = OwnGroupRecord();
    // The record begins with the NUL-terminated group name: pelk_arena_ followed by the pid.
    const std::string name = "pelk_arena_" + std::to_string(getpid());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.data())), name);

    std::vector<Range> ranges;
    ASSERT_EQ(QueryRanges(record, ranges), PELK_OK);
    ASSERT_FALSE(ranges.empty());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(Covered(ranges, blocks[i], sizes[i])) << i;
    }
    // Freeing the 1 MiB block removes its range, while block 0 stays covered.
    ASSERT_EQ(orlaFree(blocks[2]), PELK_OK);
    ASSERT_EQ(QueryRanges(record, ranges), PELK_OK);
    EXPECT_FALSE(Covered(ranges, blocks[2], sizes[2])) << "a freed block is no range";
    EXPECT_TRUE(Covered(ranges, blocks[0], sizes[0]));
    EXPECT_EQ(orlaFree(blocks[0]), PELK_OK);
    EXPECT_EQ(orlaFree(blocks[1]), PELK_OK);
}

TEST(GroupQuery, BadQueriesAreRefused) {
    std::vector<uint8_t> record = OwnGroupRecord();
    void *block = nullptr;
    ASSERT_EQ(orlaMalloc(&block, 64, 0), PELK_OK);
    std::vector<uint8_t> out(64);
    uint32_t len = static_cast<uint32_t>(out.size());

    int32_t other = getppid();
    // The parent's pid has no group here: the query succeeds with len set to 0.
    EXPECT_EQ(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &other, 4, out.data(), &len), PELK_OK);
    EXPECT_EQ(len, 0u) << "another process has no group here";
    // Room for 8 bytes is less than one record.
    len = 8;
    int32_t self = getpid();
    EXPECT_EQ(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &self, 4, out.data(), &len),
              PELK_E_BAD_PARAM)
        << "no room for one record";
    len = 64;
    // The pid input must be exactly 4 bytes.
    EXPECT_EQ(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &self, 8, out.data(), &len),
              PELK_E_BAD_PARAM);
    // A query kind other than the two named ones is refused.
    EXPECT_EQ(orlaHalGrpQuery(2, &self, 4, out.data(), &len), PELK_E_BAD_PARAM);
    EXPECT_EQ(orlaHalGrpQuery(ORLA_GRP_QUERY_PROCESS_GROUPS, &self, 4, out.data(), nullptr),
              PELK_E_PTR);

    std::vector<uint8_t> wrongName(record);
    // Flipping one bit of the name makes the group unknown.
    wrongName[0] ^= 1;
    std::vector<Range> ranges;
    EXPECT_EQ(QueryRanges(wrongName, ranges), PELK_E_BAD_PARAM);
    EXPECT_EQ(QueryRanges(record, ranges, 0), PELK_E_BAD_PARAM) << "no room for the ranges";
    EXPECT_EQ(orlaFree(block), PELK_OK);
}

}  // namespace
}  // namespace group_test
