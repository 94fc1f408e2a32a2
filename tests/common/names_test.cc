// Data-type and reduce-op names, element sizes and the vocabulary tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/pelk_retry_vocab.h"
#include "common/pelk_tables.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace {

// Dt and Op narrow the 64-bit literal to int32_t before the enum cast, so 0xFFFFFFFF arrives as -1
// and 0x80000000 as INT32_MIN. That is why the fallback texts below print negative numbers.
PelkDataType Dt(int64_t v) {
    return static_cast<PelkDataType>(static_cast<int32_t>(v));
}
PelkReduceOp Op(int64_t v) {
    return static_cast<PelkReduceOp>(static_cast<int32_t>(v));
}

// Named values are 0 to 12 plus 255. Any other value falls back to "PelkDataType(n)", with n
// printed as a signed 32-bit number; for example 0xFFFFFFFF becomes -1 in Dt and yields
// "PelkDataType(-1)".
TEST(DataTypeNames, NamedValuesAndFallbacks) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "int8"},
        {1, "int16"},
        {2, "int32"},
        {3, "float16"},
        {4, "float32"},
        {5, "int64"},
        {6, "uint64"},
        {7, "uint8"},
        {8, "uint16"},
        {9, "uint32"},
        {10, "float64"},
        {11, "bfloat16"},
        {12, "int128"},
        {255, "reserved"},
        {13, "PelkDataType(13)"},
        {254, "PelkDataType(254)"},
        {256, "PelkDataType(256)"},
        {0xFFFFFFFFLL, "PelkDataType(-1)"},
        {0x80000000LL, "PelkDataType(-2147483648)"},
        {INT32_MAX, "PelkDataType(2147483647)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetDataTypeEnumStr(Dt(c.first)), c.second) << c.first;
    }
}

// Reduce ops are named only for 0 to 3 and 255. Every other value, negatives included, takes the
// "PelkReduceOp(n)" form.
TEST(ReduceOpNames, NamedValuesAndFallbacks) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "sum"},
        {1, "prod"},
        {2, "max"},
        {3, "min"},
        {255, "reserved"},
        {4, "PelkReduceOp(4)"},
        {254, "PelkReduceOp(254)"},
        {0xFFFFFFFFLL, "PelkReduceOp(-1)"},
        {INT_MIN, "PelkReduceOp(-2147483648)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetReduceOpEnumStr(Op(c.first)), c.second) << c.first;
    }
}

// Writing into one returned string must change neither an earlier result nor the text of the next
// call.
TEST(DataTypeNames, EachCallReturnsItsOwnText) {
    std::string a = GetDataTypeEnumStr(PELK_DATA_TYPE_FLOAT32);
    const std::string b = GetDataTypeEnumStr(PELK_DATA_TYPE_FLOAT32);
    a[0] = 'X';
    EXPECT_EQ(b, "float32");
    EXPECT_EQ(GetDataTypeEnumStr(PELK_DATA_TYPE_FLOAT32), "float32");
}

TEST(ElementSizes, TableAndCheckedAccessor) {
    // The table has 255 slots, indices 0 to 254, so the "reserved" value 255 has no slot of its
    // own.
    static_assert(sizeof(SIZE_TABLE) / sizeof(SIZE_TABLE[0]) == 255, "255 entries");
    // Byte sizes of types 0 to 12 in enum order: for example, index 3 (float16) is 2 and index 12
    // (int128) is 16.
    const uint32_t named[] = {1, 2, 4, 2, 4, 8, 8, 1, 2, 4, 8, 2, 16};
    for (int t = 0; t <= 12; ++t) {
        EXPECT_EQ(SIZE_TABLE[t], named[t]) << t;
        EXPECT_EQ(PelkDataTypeSize(Dt(t)), named[t]) << t;
    }
    // Slots for unnamed types inside the table hold 0.
    EXPECT_EQ(SIZE_TABLE[13], 0u);
    EXPECT_EQ(SIZE_TABLE[254], 0u);
    // Values outside 0..254 answer 0 instead of reading past the table.
    for (int64_t v : {13LL, 254LL, 255LL, 256LL, 0xFFFFFFFFLL, 0x80000000LL, 0x7FFFFFFFLL}) {
        EXPECT_EQ(PelkDataTypeSize(Dt(v)), 0u) << v;
    }
    static_assert(PelkDataTypeSize(PELK_DATA_TYPE_INT128) == 16, "usable in constant expressions");
}

TEST(CommandTable, EntriesAndGaps) {
    // The command map has 18 entries and none for the two batch put and get commands. PELK_CMD_MAX
    // is found by key and is also the last entry in iteration order.
    EXPECT_EQ(RIMO_CMD_TYPE_STR_MAP.size(), 18u);
    EXPECT_EQ(RIMO_CMD_TYPE_STR_MAP.count(PELK_CMD_BATCH_PUT), 0u);
    EXPECT_EQ(RIMO_CMD_TYPE_STR_MAP.count(PELK_CMD_BATCH_GET), 0u);
    EXPECT_STREQ(RIMO_CMD_TYPE_STR_MAP.find(PELK_CMD_MAX)->second, "max");
    EXPECT_STREQ((RIMO_CMD_TYPE_STR_MAP.end() - 1)->second, "max");
    EXPECT_STREQ(RIMO_CMD_TYPE_STR_MAP.find(PELK_CMD_REDUCE_SCATTER)->second, "reduce_scatter");
}

TEST(AlgorithmTables, LevelsAndMissingNames) {
    // At levels 0 and 1 the name map has one entry fewer than the upper-case map: PAIRWISE and
    // STAR have no lower-case name. At level 2 both maps have 6 entries.
    EXPECT_EQ(PELK_ALGO_LEVEL0_MAP.size(), 13u);
    EXPECT_EQ(PELK_ALGO_LEVEL0_NAME_MAP.size(), 12u);
    EXPECT_EQ(PELK_ALGO_LEVEL1_MAP.size(), 11u);
    EXPECT_EQ(PELK_ALGO_LEVEL1_NAME_MAP.size(), 10u);
    EXPECT_EQ(PELK_ALGO_LEVEL2_MAP.size(), 6u);
    EXPECT_EQ(PELK_ALGO_LEVEL2_NAME_MAP.size(), 6u);

    EXPECT_STREQ(PELK_ALGO_LEVEL0_MAP.find(ALG_LEVEL0_PAIRWISE)->second, "PAIRWISE");
    EXPECT_EQ(PELK_ALGO_LEVEL0_NAME_MAP.count(ALG_LEVEL0_PAIRWISE), 0u);
    // Value 13 has no name at level 0.
    EXPECT_EQ(PELK_ALGO_LEVEL0_NAME_MAP.count(static_cast<AlgTypeLevel0>(13)), 0u);
    EXPECT_STREQ(PELK_ALGO_LEVEL1_MAP.find(ALG_LEVEL1_STAR)->second, "STAR");
    EXPECT_EQ(PELK_ALGO_LEVEL1_NAME_MAP.count(ALG_LEVEL1_STAR), 0u);

    // The "not applicable" triple reads NA / null at every level.
    const TagAlgType na;
    EXPECT_STREQ(PELK_ALGO_LEVEL0_MAP.find(static_cast<AlgTypeLevel0>(na.algoLevel0))->second,
                 "NA");
    EXPECT_STREQ(PELK_ALGO_LEVEL1_MAP.find(static_cast<AlgTypeLevel1>(na.algoLevel1))->second,
                 "NA");
    EXPECT_STREQ(PELK_ALGO_LEVEL2_MAP.find(static_cast<AlgTypeLevel2>(na.algoLevel2))->second,
                 "NA");
    EXPECT_STREQ(PELK_ALGO_LEVEL0_NAME_MAP.find(ALG_LEVEL0_NA)->second, "null");
    EXPECT_STREQ(PELK_ALGO_LEVEL1_NAME_MAP.find(ALG_LEVEL1_NA)->second, "null");
    EXPECT_STREQ(PELK_ALGO_LEVEL2_NAME_MAP.find(ALG_LEVEL2_NA)->second, "null");

    // Several level-0 values share one name: 0, 1, 5, 6 and 7 read RING/ring, and 2, 3, 4 and 8
    // read MESH/fullmesh.
    for (int v : {0, 1, 5, 6, 7}) {
        const auto l0 = static_cast<AlgTypeLevel0>(v);
        EXPECT_STREQ(PELK_ALGO_LEVEL0_MAP.find(l0)->second, "RING") << v;
        EXPECT_STREQ(PELK_ALGO_LEVEL0_NAME_MAP.find(l0)->second, "ring") << v;
    }
    for (int v : {2, 3, 4, 8}) {
        const auto l0 = static_cast<AlgTypeLevel0>(v);
        EXPECT_STREQ(PELK_ALGO_LEVEL0_MAP.find(l0)->second, "MESH") << v;
        EXPECT_STREQ(PELK_ALGO_LEVEL0_NAME_MAP.find(l0)->second, "fullmesh") << v;
    }
    // The HD name is spelled "H-D" at levels 1 and 2 but "HD" at level 0.
    EXPECT_STREQ(PELK_ALGO_LEVEL1_NAME_MAP.find(ALG_LEVEL1_HD)->second, "H-D");
    EXPECT_STREQ(PELK_ALGO_LEVEL2_NAME_MAP.find(ALG_LEVEL2_HD)->second, "H-D");
    EXPECT_STREQ(PELK_ALGO_LEVEL0_NAME_MAP.find(ALG_LEVEL0_HD)->second, "HD");
}

TEST(LinkTable, EntriesAndGaps) {
    EXPECT_EQ(pelk::LINK_TYPE_STR_MAP.size(), 8u);
    EXPECT_STREQ(pelk::LINK_TYPE_STR_MAP.find(pelk::LINK_RESERVED)->second, "RESERVED");
    // Values on both sides of the named range, including 7, 254 and 256, have no entry.
    for (int v : {7, 100, 254, 256}) {
        EXPECT_EQ(pelk::LINK_TYPE_STR_MAP.count(static_cast<pelk::LinkType>(v)), 0u) << v;
    }
}

TEST(ProfilingTables, RowsGapsAndTexts) {
    using pelk::PROF_OP_NAME;
    using pelk::PROF_TASK_OP_NAME;
    // There are 49 rows, with keys 0 to 50 except 13 and 15. Comparing against `want` in sequence
    // also requires that iteration yields the keys in ascending order.
    EXPECT_EQ(PROF_TASK_OP_NAME.size(), 49u);
    std::vector<int> keys;
    for (const auto &row : PROF_TASK_OP_NAME) {
        keys.push_back(row.first);
    }
    std::vector<int> want;
    for (int k = 0; k <= 50; ++k) {
        if (k != 13 && k != 15) {
            want.push_back(k);
        }
    }
    EXPECT_EQ(keys, want);
    EXPECT_STREQ(PROF_TASK_OP_NAME.find(pelk::TASK_RECOVER_VALUE_QCORE)->second,
                 "Recover_value_Qcore");
    EXPECT_STREQ(PROF_TASK_OP_NAME.find(static_cast<pelk::ProfTaskType>(47))->second,
                 "Update_Glg_Global_Reduce");
    EXPECT_STREQ(PROF_TASK_OP_NAME.find(static_cast<pelk::ProfTaskType>(2))->second, "RDMASend");

    // There are 15 rows, with gather, allgather_v and the all command absent. Each text ends in
    // "_" and starts with "pelk_" for the batch put and get commands and with "rimo_" for every
    // other row.
    EXPECT_EQ(PROF_OP_NAME.size(), 15u);
    for (PelkCMDType cmd : {PELK_CMD_GATHER, PELK_CMD_ALLGATHER_V, PELK_CMD_ALL}) {
        EXPECT_EQ(PROF_OP_NAME.count(cmd), 0u) << cmd;
    }
    for (const auto &row : PROF_OP_NAME) {
        const std::string text = row.second;
        const bool oneSided = row.first == PELK_CMD_BATCH_PUT || row.first == PELK_CMD_BATCH_GET;
        EXPECT_EQ(text.rfind(oneSided ? "pelk_" : "rimo_", 0), 0u) << text;
        EXPECT_EQ(text.back(), '_') << text;
    }
    EXPECT_STREQ(PROF_OP_NAME.find(PELK_CMD_ALLREDUCE)->second, "rimo_allReduce_");
    EXPECT_STREQ(PROF_OP_NAME.find(PELK_CMD_BATCH_SEND_RECV)->second, "rimo_batchSendRecv_");

    EXPECT_STREQ(
        pelk::PELK_CRC_RECORD_TYPE_STR_MAP.find(pelk::PELK_CRC_RECORD_VARING_COUNTS)->second,
        "varing_counts");
}

TEST(RetryTables, Sizes) {
    // Only the entry counts of the retry tables are pinned here, not their texts.
    EXPECT_EQ(pelk::RETRY_STATE_STR_MAP.size(), 55u);
    EXPECT_EQ(pelk::RETRY_COMMAND_STR_MAP.size(), 12u);
    EXPECT_EQ(pelk::HEARTBEAT_STATUS_STR_MAP.size(), 6u);
    EXPECT_EQ(pelk::REQUEST_TYPE_STR.size(), 13u);
    EXPECT_EQ(pelk::RETRY_SERVER_WAIT_AGENT_STATE_LABEL.size(), 10u);
}

}  // namespace

namespace {

TEST(NamedConstants, ValuesAndWidths) {
    // sizeof on the array counts the terminating NUL, so a 16-character text gives 17.
    static_assert(sizeof(PELK_WORLD_GROUP) == 17, "16 characters and the NUL");
    EXPECT_STREQ(PELK_WORLD_GROUP, "pelk_world_group");
    // The length and the quoted fragment pin the exact spacing inside the reason text.
    EXPECT_EQ(std::string(GET_SOCKET_TIMEOUT_REASON).size(), 412u);
    EXPECT_NE(std::string(GET_SOCKET_TIMEOUT_REASON).find("abnormal.    2. The remote"),
              std::string::npos);
    EXPECT_STREQ(pelk::LOOPBACK_IP, "127.0.0.1");
    EXPECT_STREQ(pelk::COMM_LOOPBACK_IP, pelk::LOOPBACK_IP);
    // Read as int32_t, INVALID_UINT is -1, meaning all bits are set.
    EXPECT_EQ(static_cast<int32_t>(INVALID_UINT), -1);
    EXPECT_EQ(pelk::PS_INVALID_VALUE, 65536u);
    // Checked at compile time, the constant's type is exactly const uint64_t.
    static_assert(std::is_same<decltype(Lume::DEFAULT_BUCKETS_NUM), const uint64_t>::value, "");
    EXPECT_EQ(Lume::DEFAULT_BUCKETS_NUM, 8u);
    EXPECT_EQ(TIME_THREE_TIMEGAP, 3);
    // The texts convert to strings where a string is expected.
    const std::string group = PELK_WORLD_GROUP;
    EXPECT_EQ(group.size(), 16u);
}

}  // namespace
