// The single-operation workspace size, the paired-record null check and the receive
// status conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "pelk/pelk_es_api.h"

namespace pelk_es_records_test {
namespace {

using namespace pelk;

class EsRecords : public api_fixture::ApiTest {};

TEST_F(EsRecords, WorkspaceSizes) {
    struct Case {
        int32_t keyNum;
        int32_t valueDim;
        int32_t keyCounter;
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {1000, 16, 0, 147680},  // keys 16064, values 64032, envelopes 67584
        {1000, 16, 1, 155680},  // + key counter 8000
        {1000, 16, 2, 147680},  // only 1 switches the key counter on
        {1, 1, 1, 67712},       // 64 + 32 + 32 + 67584
        {0, 0, 0, 67680},       // every term keeps its extra 32 bytes
        // Value bytes above 2^32: 32-bit products wrapped to an undersized workspace.
        {INT32_MAX, 1024, 0, 8830452824160ULL},
        {-1, 16, 0, 0},
        {16, -1, 0, 0},
        // Beyond 64 bits: 0, which the callers refuse.
        {INT32_MAX, INT32_MAX, 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PelkGetLookupUpdateWorkspace(c.keyNum, c.valueDim, PELK_DATA_TYPE_UINT64,
                                               PELK_DATA_TYPE_FLOAT32, c.keyCounter),
                  c.bytes)
            << c.keyNum << " keys, dim " << c.valueDim << ", counter " << c.keyCounter;
    }
    capture_.Clear();
    (void)PelkGetLookupUpdateWorkspace(1000, 16, PELK_DATA_TYPE_UINT64, PELK_DATA_TYPE_FLOAT32, 1);
    EXPECT_TRUE(capture_.Contains(
        "keyMemSize[16064], valueMemSize[64032], rdmaEnvelopeMemSize[67584], opMemSize[155680]"));
}

TEST_F(EsRecords, PairedCheckNamesTheFirstNullAddress) {
    int dummy = 0;
    RimoRemoteOperationParams params;
    void **fields[] = {&params.keyAddr,    &params.value, &params.tableId, &params.indices,
                       &params.numUniqued, &params.psSeg, &params.psSegNum};
    const char *names[] = {"params.keyAddr",    "params.value", "params.tableId", "params.indices",
                           "params.numUniqued", "params.psSeg", "params.psSegNum"};
    for (void **f : fields) {
        *f = &dummy;
    }
    EXPECT_EQ(FennCollRemotePairedParaCheck(params), PELK_OK);
    // Null from the last field to the first: each time the first null one is named.
    for (int i = 6; i >= 0; --i) {
        *fields[i] = nullptr;
        capture_.Clear();
        EXPECT_EQ(FennCollRemotePairedParaCheck(params), PELK_E_PTR) << names[i];
        EXPECT_TRUE(capture_.Contains(
            std::string("[FennCollRemotePairedParaCheck]errNo[0x0000000005000002]ptr [") +
            names[i] + "] is nullptr"))
            << names[i];
    }
    // The stream and the uniqued inputs are not its business.
    for (void **f : fields) {
        *f = &dummy;
    }
    params.stream = nullptr;
    params.uniqueIndices = nullptr;
    EXPECT_EQ(FennCollRemotePairedParaCheck(params), PELK_OK);
}

TEST_F(EsRecords, LookupStatusConversionKeepsTheStepAndDropsTheWorker) {
    tagLookupReqStatus in;
    in.tableId = 3;
    in.reserved1 = 4;
    in.actualCount = 5;
    in.reserved2 = 6;
    in.workerId = 7;
    tagReqStatus out;
    out.globalStep = -42;
    LookupReqStatusToReqStatus(out, in);
    EXPECT_EQ(out.tableId, 3u);
    EXPECT_EQ(out.reserved1, 4u);
    EXPECT_EQ(out.actualCount, 5u);
    EXPECT_EQ(out.reserved2, 6u);
    EXPECT_EQ(out.globalStep, -42);
}

}  // namespace
}  // namespace pelk_es_records_test
