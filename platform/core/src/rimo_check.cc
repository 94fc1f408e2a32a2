/*
 * Validates arguments of the public calls. Each check logs what failed and returns
 * PELK_E_BAD_PARAM, PELK_E_UNSUPPORTED or PELK_E_PTR, and otherwise PELK_OK. The RimoCheckOpParam
 * overloads build on one another: tag, then count, then data type, then group name, stopping at
 * the first failure. RimoCheckRankTable parses the whole text to report its rank count.
 */
#include "core/rimo_check.h"

#include <cstring>

#include "cluster_info_parser.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult RimoCheckUserRank(uint32_t rankSize, uint32_t rank) {
    // A rankSize of 0 rejects every rank. With rankSize 4, rank 3 passes and rank 4 fails.
    if (rank >= rankSize) {
        PLAT_ERROR("[Check][UserRank]rank[%u] is out of range[0, %u)", rank, rankSize);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult RimoCheckCount(uint64_t count) {
    // PELK_MAX_COUNT itself is allowed.
    if (count > PELK_MAX_COUNT) {
        PLAT_ERROR("[Check][Count]count[%llu] is bigger than MAX count[%llu]",
                   static_cast<unsigned long long>(count),
                   static_cast<unsigned long long>(PELK_MAX_COUNT));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult RimoCheckDataType(PelkDataType dataType) {
    // PelkDataTypeSize answering 0 marks a type that is rejected here.
    if (PelkDataTypeSize(dataType) == 0) {
        PLAT_ERROR("[Check][DataType]data type[%d] not supported", static_cast<int>(dataType));
        return PELK_E_UNSUPPORTED;
    }
    return PELK_OK;
}

PelkResult RimoCheckReductionOp(PelkReduceOp op) {
    // Accepts every value from SUM to MIN inclusive, so it depends on the enum's numeric order.
    if (op < PELK_REDUCE_OP_SUM || op > PELK_REDUCE_OP_MIN) {
        PLAT_ERROR("[Check][ReductionOp]op[%d] not supported", static_cast<int>(op));
        return PELK_E_UNSUPPORTED;
    }
    return PELK_OK;
}

PelkResult RimoCheckGroupName(const char *group) {
    // A null group passes with no further checks.
    if (group == nullptr) {
        return PELK_OK;
    }
    // Scanning at most one byte past the limit bounds the read, and a result of limit+1 means the
    // name is too long.
    const size_t len = strnlen(group, PELK_GROUP_NAME_MAX_LEN + 1);
    if (len == 0 || len > PELK_GROUP_NAME_MAX_LEN) {
        PLAT_ERROR("[Check][GroupName]group name length[%zu] is out of range[1, %u]", len,
                   PELK_GROUP_NAME_MAX_LEN);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType) {
    if (tag == nullptr) {
        PLAT_ERROR("[Check][OpParam]tag is nullptr");
        return PELK_E_PTR;
    }
    // Same bounded scan as for group names: 0 is empty and PELK_TAG_MAX_LEN+1 is too long.
    const size_t len = strnlen(tag, PELK_TAG_MAX_LEN + 1);
    if (len == 0 || len > PELK_TAG_MAX_LEN) {
        PLAT_ERROR("[Check][OpParam]tag length[%zu] is out of range[1, %u]", len, PELK_TAG_MAX_LEN);
        return PELK_E_BAD_PARAM;
    }
    PelkResult ret = RimoCheckCount(count);
    if (ret != PELK_OK) {
        return ret;
    }
    return RimoCheckDataType(dataType);
}

PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType,
                            void * /* stream */) {
    // The stream is not checked.
    return RimoCheckOpParam(tag, count, dataType);
}

PelkResult RimoCheckOpParam(const char *tag, uint64_t count, PelkDataType dataType,
                            const char *group, void * /* stream */) {
    PelkResult ret = RimoCheckOpParam(tag, count, dataType);
    if (ret != PELK_OK) {
        return ret;
    }
    return RimoCheckGroupName(group);
}

PelkResult RimoCheckInitClusterInfo(const char *rankTable, const char *identify) {
    if (rankTable == nullptr || identify == nullptr) {
        PLAT_ERROR("[Check][InitClusterInfo]rankTable[%p] or identify[%p] is nullptr",
                   static_cast<const void *>(rankTable), static_cast<const void *>(identify));
        return PELK_E_PTR;
    }
    const size_t tableLen = strnlen(rankTable, PELK_RANK_TABLE_MAX_LEN + 1);
    if (tableLen == 0 || tableLen > PELK_RANK_TABLE_MAX_LEN) {
        PLAT_ERROR("[Check][InitClusterInfo]rank table length[%zu] is out of range[1, %llu]",
                   tableLen, static_cast<unsigned long long>(PELK_RANK_TABLE_MAX_LEN));
        return PELK_E_BAD_PARAM;
    }
    const size_t idLen = strnlen(identify, PELK_IDENTIFY_MAX_LEN + 1);
    // Only decimal digits pass, with no sign or spaces. "12" passes; "", "1a" or any string longer
    // than PELK_IDENTIFY_MAX_LEN fails.
    bool digits = idLen > 0 && idLen <= PELK_IDENTIFY_MAX_LEN;
    for (size_t i = 0; digits && i < idLen; ++i) {
        digits = identify[i] >= '0' && identify[i] <= '9';
    }
    if (!digits) {
        PLAT_ERROR("[Check][InitClusterInfo]identify is not a rank number of 1 to %u digits",
                   PELK_IDENTIFY_MAX_LEN);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult RimoCheckRankTable(const char *rankTable, uint32_t &rankNum) {
    if (rankTable == nullptr) {
        PLAT_ERROR("[Check][RankTable]rankTable is nullptr");
        return PELK_E_PTR;
    }
    tagRankTable table;
    // Parses with no device type set. rankNum is written only when the parse succeeds.
    PelkResult ret = core_internal::ParseRankTableText(rankTable, DEV_TYPE_UNSET, table);
    if (ret != PELK_OK) {
        return ret;
    }
    rankNum = table.rankNum;
    return PELK_OK;
}

}  // namespace pelk
