// The library's own rank-table record and the cluster-size queries.
#include <mutex>
#include <string>

#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/cluster_info.h"
#include "core/pelk_comm.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_init_support.h"
#include "pelk/rimo_api.h"

namespace {

// Guards g_rankTableSetInfo. RimoSetRankTableImpl writes it and RimoGetActualRankSizeImpl reads
// it.
std::mutex g_rankTableSetMutex;
pelk::tagRankTable g_rankTableSetInfo;  // guarded by g_rankTableSetMutex

}  // namespace

using namespace pelk;

// Validates the text, then parses it into a throwaway context. Only the resulting rank table is
// copied into the record, under the mutex. Any failure leaves the previously recorded table in
// place.
PelkResult RimoSetRankTableImpl(const char *rankTable) try {
    PELK_CHK_PTR(rankTable);
    PELK_RUN_INFO("Entry-RimoSetRankTable: rankTable \"%s\"", rankTable);
    uint32_t rankNum = 0;
    PelkResult ret = RimoCheckRankTable(rankTable, rankNum);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] input rankTable error", PelkPublicErrNo(ret));
        return ret;
    }
    RimoInfoTag scratch;
    // The table is parsed as if for identify "0". Only the rank table from that parse is kept.
    const std::string identify = "0";
    ret = CfgGetClusterInfoWithoutDev(std::string(rankTable), identify, scratch.params,
                                      scratch.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] cfg get ranktable[%p] info error: identify[%s]",
                   PelkPublicErrNo(ret), rankTable, identify.c_str());
        return ret;
    }
    std::lock_guard<std::mutex> lock(g_rankTableSetMutex);
    g_rankTableSetInfo = scratch.rankTable;
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Answers the rankNum of the last table recorded by RimoSetRankTableImpl.
PelkResult RimoGetActualRankSizeImpl(const void *reserved, uint32_t *rankSize) try {
    (void)reserved;
    PELK_CHK_PTR(rankSize);
    std::lock_guard<std::mutex> lock(g_rankTableSetMutex);
    *rankSize = g_rankTableSetInfo.rankNum;
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Reads the world context. pComm is checked before the outputs, so a missing world gives
// PELK_E_INNER even when the outputs are null.
PelkResult RimoGetServerNumAndDeviceNumPerServer(uint32_t *serverNum, uint32_t *deviceNumPerServer,
                                                 uint32_t *deviceNumPerAggregation) try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::shared_ptr<pelkComm> comm = ctx.pComm;
    if (comm == nullptr) {
        PELK_ERROR(
            "[GetServerNumAndDeviceNumPerServer]rimoInfo.pComm is null, please check if "
            "the initialize process is called.");
        return PELK_E_INNER;
    }
    PELK_CHK_PTR(serverNum);
    PELK_CHK_PTR(deviceNumPerServer);
    PELK_CHK_PTR(deviceNumPerAggregation);
    const uint32_t servers = ctx.rankTable.serverNum;
    const uint32_t devices = ctx.rankTable.deviceNum;
    *serverNum = servers;
    *deviceNumPerServer = servers == 0 ? 0 : devices / servers;
    // Uneven counts are only logged. For example, 10 devices on 4 servers still returns 2 per
    // server with PELK_OK, provided the aggregation query succeeds.
    if (servers == 0 ? devices > 0 : devices % servers != 0) {
        PELK_ERROR("devicenum is not Integer.");
    }
    PELK_CHK(comm->GetDeviceNumPerAggregation(*deviceNumPerAggregation));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
