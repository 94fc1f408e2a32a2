// A worker's lookup and update calls and the server calls' refusals on one process: null
// arguments in their order, key capacities and dimensions that would become huge counts,
// negative server counts refused before a request is taken, and groups whose
// communicator is missing or of another kind.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"
#include "runtime/orla_runtime.h"

namespace pelk_es_worker_test {
namespace {

using namespace pelk;

// Fixture for the worker and server call tests: each test gets its own stream from SetUp, which
// TearDown destroys, and Paired and Lookup build records whose pointers all aim at separate
// anchors_ slots, so the only null fields are the ones a case clears on purpose.
class EsWorker : public api_fixture::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_EQ(orlaStreamCreate(&stream_, 0), PELK_OK);
    }
    void TearDown() override {
        EXPECT_EQ(orlaStreamDestroy(stream_), PELK_OK);
        ApiTest::TearDown();
    }

    // A paired record with every array set.
    RimoRemoteOperationParams Paired() {
        // Every array field points at its own slot, anchors_[0] to [8]. The calls only test these
        // for null, never read them. The counts 8 and 4 are small enough to pass every size check,
        // so a case fails only on what it changes.
        RimoRemoteOperationParams p;
        p.keyAddr = &anchors_[0];
        p.value = &anchors_[1];
        p.tableId = &anchors_[2];
        p.indices = &anchors_[3];
        p.numUniqued = &anchors_[4];
        p.psSeg = &anchors_[5];
        p.psSegNum = &anchors_[6];
        p.keyNumInput = &anchors_[7];
        p.uniqueIndices = &anchors_[8];
        p.stream = stream_;
        p.keyMaxNum = 8;
        p.valueDim = 4;
        p.tag = 3;
        return p;
    }
    // Lookup record for the stream-mode and single-operation lookups. keyMaxNum 8 stays far below
    // the 2^31 limit tested further down.
    RemoteLookupPubParams Lookup() {
        RemoteLookupPubParams info;
        info.keys = &anchors_[0];
        info.value = &anchors_[1];
        info.tableId = &anchors_[2];
        info.keyMaxNum = 8;
        info.valueItemSize = 16;
        return info;
    }

    // Only the addresses of these zeroed words matter: they are non-null and distinct.
    uint64_t anchors_[10] = {};
    void *stream_ = nullptr;
};

// Each case clears one argument, or several to learn which one is checked first. It expects
// PELK_E_PTR and a log line that names the first null argument in the call's checking order.
TEST_F(EsWorker, NullArgumentsAnswer2InTheirOrder) {
    int32_t zc = 0;
    void *s = stream_;
    void *k = &anchors_[0];
    struct Case {
        const char *named;
        std::function<PelkResult()> call;
    };
    // Copies a full Lookup() record and applies one edit, so cases never see each other's changes.
    auto without = [&](std::function<void(RemoteLookupPubParams &)> edit) {
        RemoteLookupPubParams info = Lookup();
        edit(info);
        return info;
    };
    auto pairedWithout = [&](std::function<void(RimoRemoteOperationParams &)> edit) {
        RimoRemoteOperationParams p = Paired();
        edit(p);
        return p;
    };
    const std::vector<Case> cases = {
        // The stream-mode lookup tests the stream first, the single-operation one last.
        {"[RimoRemoteLookup]errNo[0x0000000005000002]ptr [stream]",
         [&] {
             // Both the stream and keys are null, but the stream is named, which shows the stream
             // is checked first here.
             auto info = without([](auto &i) { i.keys = nullptr; });
             return RimoRemoteLookup(1, 0, nullptr, zc, zc, info, 0);
         }},
        {"ptr [lookupPubInfo.keys]",
         [&] {
             auto info = without([](auto &i) { i.keys = nullptr; });
             return RimoRemoteLookup(1, 0, s, zc, zc, info, 0);
         }},
        {"ptr [lookupPubInfo.value]",
         [&] {
             auto info = without([](auto &i) { i.value = nullptr; });
             return RimoRemoteLookup(1, 0, s, zc, zc, info, 0);
         }},
        {"[PelkRemoteLookup]errNo[0x0000000005000002]ptr [lookupPubInfo.keys]",
         [&] {
             // The reverse order: with both keys and the stream null, PelkRemoteLookup names keys.
             // The next case, with only the stream null, names the stream.
             auto info = without([](auto &i) { i.keys = nullptr; });
             return PelkRemoteLookup(1, 0, nullptr, info);
         }},
        {"[PelkRemoteLookup]errNo[0x0000000005000002]ptr [stream]",
         [&] {
             auto info = Lookup();
             return PelkRemoteLookup(1, 0, nullptr, info);
         }},
        {"[RimoCollRemoteLookup]errNo[0x0000000005000002]ptr [keys]",
         [&] {
             // With every pointer null, keys is named. The following cases fill in keys, then
             // values, then tableId, and show that the stream comes last.
             return RimoCollRemoteLookup(1, nullptr, 8, nullptr, nullptr, 0, 16, nullptr, nullptr,
                                         0, 4, 0);
         }},
        {"ptr [values]",
         [&] { return RimoCollRemoteLookup(1, k, 8, nullptr, k, 0, 16, nullptr, s, 0, 4, 0); }},
        {"ptr [tableId]",
         [&] { return RimoCollRemoteLookup(1, k, 8, k, nullptr, 0, 16, nullptr, s, 0, 4, 0); }},
        {"[RimoCollRemoteLookup]errNo[0x0000000005000002]ptr [stream]",
         [&] { return RimoCollRemoteLookup(1, k, 8, k, k, 0, 16, nullptr, nullptr, 0, 4, 0); }},
        {"[RimoCollRemoteUpdate]errNo[0x0000000005000002]ptr [keys]",
         [&] { return RimoCollRemoteUpdate(1, nullptr, 8, k, k, 0, 16, nullptr, s, 4, 0); }},
        {"[RimoCollRemoteUpdate]errNo[0x0000000005000002]ptr [stream]",
         [&] { return RimoCollRemoteUpdate(1, k, 8, k, k, 0, 16, nullptr, nullptr, 4, 0); }},
        // A paired record's arrays come before its stream.
        {"[FennCollRemotePairedParaCheck]errNo[0x0000000005000002]ptr [params.psSegNum]",
         [&] {
             // psSegNum and the stream are both null, and the paired check names psSegNum. The
             // paired check looks at the record's arrays before the entry point looks at its
             // stream.
             return RimoCollRemoteLookupPaired(pairedWithout([](auto &p) {
                 p.psSegNum = nullptr;
                 p.stream = nullptr;
             }));
         }},
        {"[RimoCollRemoteLookupPaired]errNo[0x0000000005000002]ptr [params.stream]",
         [&] {
             return RimoCollRemoteLookupPaired(pairedWithout([](auto &p) { p.stream = nullptr; }));
         }},
        {"[RimoCollRemoteLookupUniquedAndPaired]errNo[0x0000000005000002]ptr "
         "[params.uniqueIndices]",
         [&] {
             // uniqueIndices is checked only by the uniqued variant. The paired check passes a
             // record where it is null.
             return RimoCollRemoteLookupUniquedAndPaired(
                 pairedWithout([](auto &p) { p.uniqueIndices = nullptr; }));
         }},
        {"[RimoCollRemoteUpdatePaired]errNo[0x0000000005000002]ptr [params.stream]",
         [&] {
             return RimoCollRemoteUpdatePaired(pairedWithout([](auto &p) { p.stream = nullptr; }));
         }},
        // Single-operation mode runs the same checks (not the stream's) before anything.
        {"[FennCollRemotePairedParaCheck]errNo[0x0000000005000002]ptr [params.indices]",
         [&] {
             // Mode 1 with indices null fails inside the shared paired check before anything that
             // depends on the mode.
             return PelkCollRemoteLookupOrUpdatePairedOrUniqued(
                 pairedWithout([](auto &p) { p.indices = nullptr; }), 1);
         }},
        {"[PelkCollRemoteLookupOrUpdatePairedOrUniqued]errNo[0x0000000005000002]ptr "
         "[params.keyNumInput]",
         [&] {
             // keyNumInput is not one of the paired check's fields. In mode 2 the call itself
             // checks it and names it under its own tag.
             return PelkCollRemoteLookupOrUpdatePairedOrUniqued(
                 pairedWithout([](auto &p) { p.keyNumInput = nullptr; }), 2);
         }},
    };
    // The capture is cleared before each call, so Contains matches only that call's log.
    for (const Case &c : cases) {
        capture_.Clear();
        EXPECT_EQ(c.call(), PELK_E_PTR) << c.named;
        EXPECT_TRUE(capture_.Contains(c.named)) << c.named;
    }
}

// Counts that would become huge once cut to 32 signed bits are refused with 1 before the
// communicator is looked for (there is none here: any later step would answer 2).
TEST_F(EsWorker, CountsThatWouldBecomeHugeAreRefused) {
    int32_t zc = 0;
    void *s = stream_;
    // The smallest refused capacity is INT32_MAX + 1. The end of the test shows that INT32_MAX
    // itself gets through.
    for (uint64_t keyMaxNum :
         std::vector<uint64_t>{static_cast<uint64_t>(INT32_MAX) + 1, 1ULL << 32, UINT64_MAX}) {
        RemoteLookupPubParams info = Lookup();
        info.keyMaxNum = keyMaxNum;
        EXPECT_EQ(RimoRemoteLookup(1, 0, s, zc, zc, info, 0), PELK_E_BAD_PARAM) << keyMaxNum;
        EXPECT_EQ(PelkRemoteLookup(1, 0, s, info), PELK_E_BAD_PARAM) << keyMaxNum;
    }
    struct Record {
        int32_t keyMaxNum;
        int32_t valueDim;
    };
    // A negative keyMaxNum or valueDim is refused by all three paired entry points. In
    // single-operation mode it is refused for every mode value, including 3 and -1, each with the
    // same PELK_E_BAD_PARAM.
    for (const Record &c : {Record{-1, 4}, Record{8, -1}, Record{INT32_MIN, INT32_MIN}}) {
        RimoRemoteOperationParams p = Paired();
        p.keyMaxNum = c.keyMaxNum;
        p.valueDim = c.valueDim;
        EXPECT_EQ(RimoCollRemoteLookupPaired(p), PELK_E_BAD_PARAM);
        EXPECT_EQ(RimoCollRemoteLookupUniquedAndPaired(p), PELK_E_BAD_PARAM);
        EXPECT_EQ(RimoCollRemoteUpdatePaired(p), PELK_E_BAD_PARAM);
        for (int32_t mode : {0, 1, 2, 3, -1}) {
            EXPECT_EQ(PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, mode), PELK_E_BAD_PARAM)
                << mode;
        }
    }
    // Key counts of 2^31 and more (a 16-key buffer), and key capacities of 2^31, on every
    // call that takes them.
    void *k = &anchors_[0];
    // The key buffer holds 16 keys. (1 << 32) + 5 would become 5 if cut to 32 bits, which is under
    // the capacity of 16, so the refusal shows that the full 64-bit count is checked.
    for (uint64_t keyNum : std::vector<uint64_t>{1ULL << 31, (1ULL << 32) + 5, UINT64_MAX}) {
        RemoteLookupPubParams info = Lookup();
        info.keyMaxNum = 16;
        EXPECT_EQ(RimoRemoteLookup(1, 0, s, zc, zc, info, keyNum), PELK_E_BAD_PARAM) << keyNum;
        EXPECT_EQ(RimoCollRemoteLookup(1, k, 16, k, k, 0, 16, nullptr, s, 0, 4, keyNum),
                  PELK_E_BAD_PARAM)
            << keyNum;
        EXPECT_EQ(RimoCollRemoteUpdate(1, k, 16, k, k, 0, 16, nullptr, s, 4, keyNum),
                  PELK_E_BAD_PARAM)
            << keyNum;
        RimoRemoteOperationParams p = Paired();
        p.keyNum = keyNum;
        EXPECT_EQ(RimoCollRemoteLookupPaired(p), PELK_E_BAD_PARAM) << keyNum;
        EXPECT_EQ(RimoCollRemoteUpdatePaired(p), PELK_E_BAD_PARAM) << keyNum;
        EXPECT_EQ(PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, 2), PELK_E_BAD_PARAM) << keyNum;
    }
    // A key capacity of 2^31 passed as an unsigned 32-bit value. Both collective calls refuse it,
    // even when keyNum is 16 or 0.
    const uint32_t wide = 1U << 31;
    EXPECT_EQ(RimoCollRemoteLookup(1, k, wide, k, k, 0, 16, nullptr, s, 0, 4, 16),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCollRemoteUpdate(1, k, wide, k, k, 0, 16, nullptr, s, 4, 0), PELK_E_BAD_PARAM);
    // A keyMaxNum of 2^31 - 1 is a count: the call goes on and meets the missing world.
    RemoteLookupPubParams info = Lookup();
    // Boundary: INT32_MAX passes the count check. No world has been initialised, so the call goes
    // on to the communicator lookup and fails there with PELK_E_PTR.
    info.keyMaxNum = INT32_MAX;
    EXPECT_EQ(RimoRemoteLookup(1, 0, s, zc, zc, info, 0), PELK_E_PTR);
}

// No world: 2; a group that does not exist: 6; a world of the CPU kind: 5.  Each call
// writes its call-trace line.
TEST_F(EsWorker, MissingAndForeignCommunicators) {
    int32_t zc = 0;
    void *s = stream_;
    void *k = &anchors_[0];
    // Runs all nine worker calls for one group. The two stream-mode lookups take no group, so for
    // a named group they are replaced by PELK_E_MISSING, and one expected value then covers the
    // whole vector. Paired records get "" when group is null, while the collective calls get the
    // null itself.
    auto all = [&](const char *group) {
        RemoteLookupPubParams info = Lookup();
        RimoRemoteOperationParams p = Paired();
        p.group = group == nullptr ? "" : group;
        return std::vector<PelkResult>{
            group == nullptr ? RimoRemoteLookup(1, 0, s, zc, zc, info, 0) : PELK_E_MISSING,
            group == nullptr ? PelkRemoteLookup(1, 0, s, info) : PELK_E_MISSING,
            RimoCollRemoteLookup(1, k, 8, k, k, 0, 16, group, s, 0, 4, 0),
            RimoCollRemoteUpdate(1, k, 8, k, k, 0, 16, group, s, 4, 0),
            RimoCollRemoteLookupPaired(p),
            RimoCollRemoteLookupUniquedAndPaired(p),
            RimoCollRemoteUpdatePaired(p),
            PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, 0),
            PelkCollRemoteLookupOrUpdatePairedOrUniqued(p, 1),
        };
    };
    // Before any init there is no world, so every call fails looking it up with PELK_E_PTR.
    for (PelkResult r : all(nullptr)) {
        EXPECT_EQ(r, PELK_E_PTR);
    }
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const std::string table = es_fixture::RankTable(2, 2, ports.Port(1));
    // A world of the CPU kind on rank "0". From here a lookup finds a communicator, but of a kind
    // these calls do not serve.
    ASSERT_EQ(RimoInitByString(table.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    // The capture is cleared so the Contains checks below see only calls made after init.
    capture_.Clear();
    for (PelkResult r : all("no_such_group")) {
        EXPECT_EQ(r, PELK_E_MISSING);
    }
    for (PelkResult r : all(nullptr)) {
        EXPECT_EQ(r, PELK_E_UNSUPPORTED);
    }
    EXPECT_TRUE(capture_.Contains("has no embedding-service communicator"));
    EXPECT_TRUE(capture_.Contains("[RimoCollRemoteUpdatePaired]call trace: pelkRet -> 5"));
    EXPECT_TRUE(
        capture_.Contains("[PelkCollRemoteLookupOrUpdatePairedOrUniqued]call trace: pelkRet -> 5"));
    // Tears the world down so later tests start with none.
    RimoDestroy();
}

// The server calls refuse null arguments in their order and negative counts before any
// request object is taken (*handle stays null); a communicator of another kind: 5.
TEST_F(EsWorker, ServerCallsRefuseBeforeTakingARequest) {
    uint64_t keys[4] = {};
    float values[4] = {};
    void *handle = nullptr;
    void *request = nullptr;
    tagReqStatus reqStatus;
    tagUpdateReqStatus updateStatus;
    // A non-null pointer that lets the comm check pass, so the next argument in the order is
    // reached. Every case that uses it fails on a later null before the pointer could be used.
    PelkCommRpc *fake = reinterpret_cast<PelkCommRpc *>(0x10);  // never reached
    const PelkDataType u64 = PELK_DATA_TYPE_UINT64;
    const PelkDataType f32 = PELK_DATA_TYPE_FLOAT32;
    struct Case {
        const char *named;
        std::function<PelkResult()> call;
    };
    // The checking orders shown here: PelkGetLookupRequest checks comm, handle, keys, status.
    // TavsCollRecvUpdateRequest checks comm, then status before values. PelkIsetLookupResponse
    // checks values, comm, request. TavsIsendUpdateResponse checks its first argument, then comm,
    // then request.
    const std::vector<Case> nulls = {
        {"[PelkGetLookupRequest]errNo[0x0000000005000002]ptr [comm]",
         [&] { return PelkGetLookupRequest(nullptr, 4, u64, 1, nullptr, nullptr, nullptr); }},
        {"[PelkGetLookupRequest]errNo[0x0000000005000002]ptr [handle]",
         [&] { return PelkGetLookupRequest(nullptr, 4, u64, 1, nullptr, fake, nullptr); }},
        {"[PelkGetLookupRequest]errNo[0x0000000005000002]ptr [keys]",
         [&] { return PelkGetLookupRequest(nullptr, 4, u64, 1, &handle, fake, nullptr); }},
        {"[PelkGetLookupRequest]errNo[0x0000000005000002]ptr [status]",
         [&] { return PelkGetLookupRequest(keys, 4, u64, 1, &handle, fake, nullptr); }},
        {"[TavsCollRecvUpdateRequest]errNo[0x0000000005000002]ptr [comm]",
         [&] {
             return TavsCollRecvUpdateRequest(nullptr, 4, u64, nullptr, 4, f32, 1, nullptr, nullptr,
                                              nullptr);
         }},
        {"[TavsCollRecvUpdateRequest]errNo[0x0000000005000002]ptr [status]",
         [&] {
             return TavsCollRecvUpdateRequest(keys, 4, u64, nullptr, 4, f32, 1, &handle, fake,
                                              nullptr);
         }},
        {"[TavsCollRecvUpdateRequest]errNo[0x0000000005000002]ptr [values]",
         [&] {
             return TavsCollRecvUpdateRequest(keys, 4, u64, nullptr, 4, f32, 1, &handle, fake,
                                              &updateStatus);
         }},
        {"[PelkIsetLookupResponse]errNo[0x0000000005000002]ptr [values]",
         [&] { return PelkIsetLookupResponse(nullptr, 4, f32, nullptr, nullptr, nullptr); }},
        {"[PelkIsetLookupResponse]errNo[0x0000000005000002]ptr [comm]",
         [&] { return PelkIsetLookupResponse(values, 4, f32, &reqStatus, nullptr, nullptr); }},
        {"[PelkIsetLookupResponse]errNo[0x0000000005000002]ptr [request]",
         [&] { return PelkIsetLookupResponse(values, 4, f32, &reqStatus, fake, nullptr); }},
        {"[TavsIsendUpdateResponse]errNo[0x0000000005000002]ptr [handle]",
         [&] { return TavsIsendUpdateResponse(nullptr, nullptr, nullptr); }},
        {"[TavsIsendUpdateResponse]errNo[0x0000000005000002]ptr [comm]",
         [&] { return TavsIsendUpdateResponse(&reqStatus, nullptr, nullptr); }},
        {"[TavsIsendUpdateResponse]errNo[0x0000000005000002]ptr [request]",
         [&] { return TavsIsendUpdateResponse(&reqStatus, fake, nullptr); }},
    };
    for (const Case &c : nulls) {
        capture_.Clear();
        EXPECT_EQ(c.call(), PELK_E_PTR) << c.named;
        EXPECT_TRUE(capture_.Contains(c.named)) << c.named;
    }

    // An embedding-service communicator of one process (its peers never start: nothing
    // here reaches them).
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{0, 0}}, {{0, 1}});
    PelkCommBase *comm = nullptr;
    // Rank 0 alone builds an embedding-service communicator. The refusals below all happen before
    // any peer would be needed.
    ASSERT_EQ(PelkInitCsComm(table.c_str(), 0, roles.c_str(), 0, &comm), PELK_OK);
    PelkCommRpc *rpc = reinterpret_cast<PelkCommRpc *>(comm);
    // A sentinel: if a refused receive wrote the status, this 7 would change.
    updateStatus.actualKeyCount = 7;
    // A key count of -1 is refused before a request is taken.
    EXPECT_EQ(PelkGetLookupRequest(keys, -1, u64, 1, &handle, rpc, &reqStatus), PELK_E_BAD_PARAM);
    EXPECT_EQ(
        TavsCollRecvUpdateRequest(keys, -1, u64, values, 4, f32, 1, &handle, rpc, &updateStatus),
        PELK_E_BAD_PARAM);
    // A value count of INT32_MIN is refused as well. The log line checked below shows it printed
    // as -2147483648.
    EXPECT_EQ(TavsCollRecvUpdateRequest(keys, 4, u64, values, INT32_MIN, f32, 1, &handle, rpc,
                                        &updateStatus),
              PELK_E_BAD_PARAM);
    // The handle is still null, so none of the three refused receives took a request object.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(updateStatus.actualKeyCount, 7u);  // nothing was received
    EXPECT_TRUE(
        capture_.Contains("[TavsCollRecvUpdateRequest]errNo[0x0000000005000001] "
                          "valueCount[-2147483648] is negative"));
    // A handle the pool did not hand out is refused by the responses, the handle kept.
    EsOperator stranger;
    // request is set to a non-null value first, so the check after the two calls shows that the
    // responses wrote null into it when they refused.
    request = &stranger;
    EXPECT_EQ(TavsIsendUpdateResponse(&stranger, rpc, &request), PELK_E_PTR);
    EXPECT_EQ(PelkIsetLookupResponse(values, 4, f32, &stranger, rpc, &request), PELK_E_PTR);
    EXPECT_EQ(request, nullptr);
    // The server communicator is finalised before the same rank table is used again for a CPU
    // world.
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);

    // A CPU world's communicator.
    ASSERT_EQ(RimoInitByString(table.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    std::shared_ptr<PelkCommBase> world;
    // A null group asks for the world communicator. The shared_ptr keeps it alive while it is used
    // as an RPC communicator below.
    ASSERT_EQ(DravoGetCommByGroup(nullptr, world), PELK_OK);
    PelkCommRpc *cpu = reinterpret_cast<PelkCommRpc *>(world.get());
    // All four server calls answer PELK_E_UNSUPPORTED on the CPU-kind communicator, and the handle
    // is still not written.
    EXPECT_EQ(PelkGetLookupRequest(keys, 4, u64, 1, &handle, cpu, &reqStatus), PELK_E_UNSUPPORTED);
    EXPECT_EQ(
        TavsCollRecvUpdateRequest(keys, 4, u64, values, 4, f32, 1, &handle, cpu, &updateStatus),
        PELK_E_UNSUPPORTED);
    EXPECT_EQ(PelkIsetLookupResponse(values, 4, f32, &stranger, cpu, &request), PELK_E_UNSUPPORTED);
    EXPECT_EQ(TavsIsendUpdateResponse(&stranger, cpu, &request), PELK_E_UNSUPPORTED);
    EXPECT_EQ(handle, nullptr);
    // The test's reference to the world is dropped before RimoDestroy tears the world down.
    world.reset();
    RimoDestroy();
}

}  // namespace
}  // namespace pelk_es_worker_test
