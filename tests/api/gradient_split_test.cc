// Gradient split points: the built-in ratio and its cap, the user lists, the failures.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/segment_maps.h"
#include "core_testing/external_input_testing.h"
#include "pelk/rimo_gradient_split.h"

namespace gradient_split_test {
namespace {

using namespace pelk;

// One mebibyte as a float, so gradient sizes in the capped cases are in bytes; ten gradients of
// MIB come to 10 MiB.
constexpr float MIB = 1048576.0F;
// The value every output vector holds before a call. A case whose expected splits are {UNTOUCHED}
// checks that the call left the vector exactly as it was.
constexpr uint32_t UNTOUCHED = 0xDEADU;

// One row of the table: the gradient sizes and user lists to install, the mode and shape to pass,
// and the expected return code, split points, built-in flag and log line.
struct SplitCase {
    const char *name;
    std::vector<float> sizes;
    std::vector<float> userSizes;   // empty: none set
    std::vector<uint32_t> userIdx;  // empty: none set
    // Needed because SetUserLists skips an empty index vector; only this flag installs an empty
    // list, which the "segList is empty." case expects to be refused.
    bool emptyIdxList;              // set an empty index list
    GradSplitForceMode force;
    OriginalGraphShapeType shape;
    // Nonzero values go to SetCCLBuffSize. The cases imply a cap of the buffer minus 1 MiB: 4 MiB
    // gives pieces of at most three 1 MiB gradients, {2, 5, 8, 9}.
    uint64_t cclBuffer;  // 0: the default
    PelkResult ret;
    std::vector<uint32_t> splits;  // {UNTOUCHED} when the list must stay as it was
    // Compared only when ret is PELK_OK; failing rows list false without it being checked.
    bool builtIn;
    const char *line;  // a line that must be written, or null
};

std::vector<float> Repeat(size_t n, float size) {
    return std::vector<float>(n, size);
}

class GradientSplit : public api_fixture::ApiTest {
protected:
    // Empties both user maps and the external input before the base teardown, so no list or buffer
    // size reaches the next test.
    void TearDown() override {
        ClearUserLists();
        core_testing::ResetExternalInput();
        api_fixture::ApiTest::TearDown();
    }
    // Each map is cleared under its own mutex. The inner block releases the size lock before the
    // index lock is taken, so the two are never held together.
    static void ClearUserLists() {
        {
            std::lock_guard<std::mutex> lock(g_segmentSizeMapLock);
            g_segmentSizeMap.clear();
        }
        std::lock_guard<std::mutex> lock(g_segmentIdxMapLock);
        g_segmentIdxMap.clear();
    }
    // An empty size vector leaves the size map alone, so "no sizes" and "none set" are the same
    // thing. The index map is written when the vector is nonempty or emptyIdx is set, which gives
    // a present but empty list.
    static void SetUserLists(const std::string &group, const std::vector<float> &sizes,
                             const std::vector<uint32_t> &idx, bool emptyIdx) {
        if (!sizes.empty()) {
            std::lock_guard<std::mutex> lock(g_segmentSizeMapLock);
            g_segmentSizeMap[group] = sizes;
        }
        if (!idx.empty() || emptyIdx) {
            std::lock_guard<std::mutex> lock(g_segmentIdxMapLock);
            g_segmentIdxMap[group] = idx;
        }
    }
    // Wraps the sizes in a model_feature and calls the strategy directly. The feature points into
    // `sizes` and at a local time of 0, so it is valid only during this call.
    static PelkResult Split(const char *group, const std::vector<float> &sizes,
                            std::vector<uint32_t> &out, bool &builtIn,
                            GradSplitForceMode force = FORCE_NONE,
                            OriginalGraphShapeType shape = KNOWN_SHAPE) {
        const float time = 0.0F;
        // The gradient count is sizes.size() narrowed to uint32_t.
        model_feature f{"model", static_cast<uint32_t>(sizes.size()), sizes.data(), &time};
        return RimoGetSplitStrategy(group, &f, out, builtIn, force, shape);
    }
};

TEST_F(GradientSplit, TableOfCases) {
    // Worked example for the user-size rows: ten gradients of 1 sum to 10. Sizes 30/30/40 give
    // targets 3, 6 and 10, whose prefix sums end at indices 2, 5 and 9. Sizes 30/30 stop at {2, 5}
    // with no final point.
    const std::vector<SplitCase> cases = {
        // The built-in ratio and its cap.
        {"ten of 1: 9.654 is nearer 10",
         Repeat(10, 1),
         {},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {9},
         true,
         nullptr},
        {"twenty of 4",
         Repeat(20, 4),
         {},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {18, 19},
         true,
         nullptr},
        {"capped at 3 MiB",
         Repeat(10, MIB),
         {},
         {},
         false,
         FORCE_NONE,
         UNKNOWN_SHAPE,
         4ULL << 20,
         PELK_OK,
         {2, 5, 8, 9},
         true,
         nullptr},
        {"cap of 199 MiB",
         Repeat(10, MIB),
         {},
         {},
         false,
         FORCE_NONE,
         UNKNOWN_SHAPE,
         200ULL << 20,
         PELK_OK,
         {8, 9},
         true,
         nullptr},
        {"user sizes 50/50",
         Repeat(10, 1),
         {50, 50},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {4, 9},
         false,
         nullptr},
        {"user sizes 30/30/40",
         Repeat(10, 1),
         {30, 30, 40},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {2, 5, 9},
         false,
         nullptr},
        {"index list not ending at the last gradient",
         Repeat(10, 1),
         {},
         {3, 7},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex maxVal=7 should be equal 9"},
        {"... even with force mode 1",
         Repeat(10, 1),
         {},
         {3, 7},
         false,
         FORCE_SIZE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex"},
        {"... even with a size list",
         Repeat(10, 1),
         {50, 50},
         {3, 7},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex"},
        {"index list out of order",
         Repeat(10, 1),
         {},
         {5, 3, 9},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex list [5,3,9] is not strictly increasing"},
        {"index list with a repeated entry",
         Repeat(10, 1),
         {},
         {9, 9},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex list [9,9] is not strictly increasing"},
        {"index list past the last gradient",
         Repeat(10, 1),
         {},
         {12, 9},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex list [12,9]: index 12 is past the last gradient 9"},
        {"... refused also under force mode 1",
         Repeat(10, 1),
         {},
         {2, 2, 9},
         false,
         FORCE_SIZE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "illegal segmentIndex list [2,2,9]"},
        {"user index list",
         Repeat(10, 1),
         {},
         {4, 9},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {4, 9},
         false,
         "<gradient segment user set index result>"},
        {"force mode skips the index list",
         Repeat(10, 1),
         {},
         {4, 9},
         false,
         FORCE_SIZE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {9},
         true,
         "force split gradient segment by built-in"},
        {"size list wins over the index list",
         Repeat(10, 1),
         {30, 30, 40},
         {4, 9},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {2, 5, 9},
         false,
         nullptr},
        {"one gradient",
         Repeat(1, 5),
         {},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {0},
         true,
         nullptr},
        {"percentages short of 100 stop early",
         Repeat(10, 1),
         {30, 30},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {2, 5},
         false,
         nullptr},
        {"present but empty index list",
         Repeat(10, 1),
         {},
         {},
         true,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_E_BAD_PARAM,
         {UNTOUCHED},
         false,
         "segList is empty."},
        // The steps, not the nearest sum: 4.9 lies between 4 and 5 but the search
        // stops at probe 3 and compares 1.9 with -0.9.
        {"steps, not nearest",
         Repeat(10, 1),
         {49, 51},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {3, 9},
         false,
         nullptr},
        // Sums that stop changing: split points still increase and the list ends.
        {"repeated prefix sums",
         {1.5e9F, 1.5e9F, 100, 100},
         {50, 50},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {0, 1, 2, 3},
         false,
         nullptr},
        {"gradients of size 0 after a split point",
         {2, 0, 0, 0, 0, 2},
         {50, 50},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {2, 3, 4, 5},
         false,
         nullptr},
        // A target below the first sum: the search bound goes below 0.
        {"target below the first sum",
         {100, 1, 1},
         {10, 90},
         {},
         false,
         FORCE_NONE,
         KNOWN_SHAPE,
         0,
         PELK_OK,
         {0, 2},
         false,
         nullptr},
        // (the second target falls a rounding error short of 102: the sum below it)
        {"... capped variant",
         {100, 1, 1},
         {},
         {},
         false,
         FORCE_NONE,
         UNKNOWN_SHAPE,
         0,
         PELK_OK,
         {0, 1, 2},
         true,
         "the last segment point[1] is less than feednum[2]"},
        // A CCL buffer not above its 1 MiB reserve: cap 0, one gradient per piece.
        {"cap 0",
         Repeat(4, 8),
         {},
         {},
         false,
         FORCE_NONE,
         UNKNOWN_SHAPE,
         1024,
         PELK_OK,
         {0, 1, 2, 3},
         true,
         nullptr},
        {"cap 0 at exactly 1 MiB",
         Repeat(3, 8),
         {},
         {},
         false,
         FORCE_NONE,
         UNKNOWN_SHAPE,
         1ULL << 20,
         PELK_OK,
         {0, 1, 2},
         true,
         nullptr},
    };
    // Every case starts from cleared user lists and a reset external input, so a buffer size or
    // list set by an earlier case cannot leak into a later one.
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        ClearUserLists();
        core_testing::ResetExternalInput();
        // A zero buffer leaves the default in place; only the capped rows set one.
        if (c.cclBuffer != 0) {
            core_testing::SetCCLBuffSize(c.cclBuffer);
        }
        // Lists go under "pelk_world_group" while Split is passed a null group. The named-group
        // test shows a null group resolves to that name.
        SetUserLists("pelk_world_group", c.userSizes, c.userIdx, c.emptyIdxList);
        // The capture is cleared and the debug level set before the call, so the expected line can
        // only come from this case.
        capture_.Clear();
        log_testing::SetLogLevel(WLOG_DEBUG);
        std::vector<uint32_t> out = {UNTOUCHED};
        // builtIn starts as the opposite of the expected value, so a call that never writes it
        // fails the check below.
        bool builtIn = !c.builtIn;
        EXPECT_EQ(Split(nullptr, c.sizes, out, builtIn, c.force, c.shape), c.ret);
        EXPECT_EQ(out, c.splits);
        if (c.ret == PELK_OK) {
            EXPECT_EQ(builtIn, c.builtIn);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(capture_.Contains(c.line));
        }
    }
}

// Checks that each pointer or count failure returns its own code, logs its line, and leaves both
// outputs as they were.
TEST_F(GradientSplit, ArgumentFailuresLeaveTheOutputs) {
    const std::vector<float> sizes = Repeat(4, 1);
    const float time = 0.0F;
    std::vector<uint32_t> out = {UNTOUCHED};
    bool builtIn = true;
    struct Row {
        model_feature feature;
        const model_feature *arg;
        PelkResult ret;
        const char *line;
    };
    std::vector<Row> rows = {
        {{"m", 4, sizes.data(), &time}, nullptr, PELK_E_PTR, "ptr [feature] is nullptr"},
        {{nullptr, 4, sizes.data(), &time}, nullptr, PELK_E_PTR, "ptr [feature->model_name]"},
        {{"m", 4, nullptr, &time}, nullptr, PELK_E_PTR, "ptr [feature->gradient_size]"},
        {{"m", 4, sizes.data(), nullptr}, nullptr, PELK_E_PTR, "ptr [feature->gradient_time]"},
        {{"m", 0, sizes.data(), &time},
         nullptr,
         PELK_E_BAD_PARAM,
         "errNo[0x0000000005010001] gradient num is zero"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        capture_.Clear();
        // Row 0 passes a null feature. The other rows pass their own feature, in which one pointer
        // is null or the gradient count is zero. Each row's `arg` field is not read.
        const model_feature *arg = i == 0 ? nullptr : &rows[i].feature;
        EXPECT_EQ(RimoGetSplitStrategy(nullptr, arg, out, builtIn, FORCE_NONE, KNOWN_SHAPE),
                  rows[i].ret);
        EXPECT_TRUE(capture_.Contains(rows[i].line));
        // `out` and `builtIn` are set once outside the loop, so any row that wrote to them would
        // break every later check.
        EXPECT_EQ(out, std::vector<uint32_t>{UNTOUCHED});
        EXPECT_TRUE(builtIn);
    }
    // A group name the check refuses: its code, nothing computed.
    const std::string longName(200, 'g');
    EXPECT_EQ(Split(longName.c_str(), sizes, out, builtIn), PELK_E_BAD_PARAM);
    EXPECT_EQ(Split("", sizes, out, builtIn), PELK_E_BAD_PARAM);
    EXPECT_EQ(out, std::vector<uint32_t>{UNTOUCHED});
    // The capture was last cleared before the zero-count row, so this asserts that none of the
    // last three calls logged the entry line.
    EXPECT_FALSE(capture_.Contains("Entry-RimoGetSplitStrategy"));
}

TEST_F(GradientSplit, NamedGroupsUseTheirOwnListsAndNullIsTheWorld) {
    // The world group gets sizes 50/50 and g1 gets indices {2, 9}. A null group splits ten
    // gradients at {4, 9}, and g1 gets its own index list back.
    SetUserLists("pelk_world_group", {50, 50}, {}, false);
    SetUserLists("g1", {}, {2, 9}, false);
    std::vector<uint32_t> out;
    bool builtIn = true;
    ASSERT_EQ(Split(nullptr, Repeat(10, 1), out, builtIn), PELK_OK);
    EXPECT_EQ(out, (std::vector<uint32_t>{4, 9}));
    EXPECT_FALSE(builtIn);
    EXPECT_TRUE(capture_.Contains("Entry-RimoGetSplitStrategy:group[pelk_world_group]"));
    // The log lists the pieces as inclusive ranges. Split points {4, 9} become [0,4] and [5,9].
    EXPECT_TRUE(capture_.Contains("segment num: 2, segment index list: [0,4] [5,9] "));
    ASSERT_EQ(Split("g1", Repeat(10, 1), out, builtIn), PELK_OK);
    EXPECT_EQ(out, (std::vector<uint32_t>{2, 9}));
    // g2 has no lists, so it falls back to the built-in ratio, giving {9} for ten gradients as in
    // the "ten of 1" row.
    ASSERT_EQ(Split("g2", Repeat(10, 1), out, builtIn), PELK_OK);
    EXPECT_EQ(out, (std::vector<uint32_t>{9}));
    EXPECT_TRUE(builtIn);
}

TEST_F(GradientSplit, ManyGradientsKeepEveryPieceWithinTheCap) {
    // With the implied 1 MiB reserve, a 2 MiB buffer leaves a cap of 1 MiB, enough for 256
    // gradients of 4096 bytes.
    core_testing::SetCCLBuffSize(2ULL << 20);  // cap 1 MiB
    const std::vector<float> sizes = Repeat(100000, 4096);
    std::vector<uint32_t> out;
    bool builtIn = false;
    ASSERT_EQ(Split(nullptr, sizes, out, builtIn, FORCE_NONE, UNKNOWN_SHAPE), PELK_OK);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), 99999u);
    // The index of the first gradient in the current piece, which is one past the previous split
    // point.
    uint32_t first = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // Makes sure `out[i] + 1 - first` cannot wrap in uint32_t before it is used as a piece
        // length.
        ASSERT_GE(out[i] + 1, first);
        // The piece length times 4096 must not exceed the cap. For example, a piece from index 0
        // to 255 holds 256 gradients, exactly 1048576 bytes.
        EXPECT_LE((out[i] + 1 - first) * 4096.0, 1048576.0) << i;
        if (i > 0) {
            // Split points must strictly increase, so no piece is empty.
            ASSERT_GT(out[i], out[i - 1]);
        }
        first = out[i] + 1;
    }
}

}  // namespace
}  // namespace gradient_split_test
