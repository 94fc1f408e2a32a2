// A parameter server's request, response, abort and memory calls on one process: their
// argument checks, the refusal of a communicator of another kind, and the process-wide
// registration of global memory regions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_shm_event.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_api.h"

namespace pelk_ps_serve_test {
namespace {

using namespace pelk;

using PsServe = api_fixture::ApiTest;

// Each case fills in the pointer that the case before it was refused for, so the logged name walks
// through each call's checks in the order they run. Only the first case of a call carries the full
// prefix with the call's name; later cases match the trailing "ptr [...]" text alone.
TEST_F(PsServe, NullArgumentsAnswer2InTheirOrder) {
    // Every case leaves a checked pointer null, and the call is refused on it before comm is used,
    // so this address is passed but never dereferenced.
    PelkCommRpc *comm = reinterpret_cast<PelkCommRpc *>(0x10);  // never reached
    uint64_t keys[1] = {};
    float values[1] = {};
    void *handle = nullptr;
    void *request = nullptr;
    tagLookupReqStatus lookupStatus;
    // The named field is the text the captured log must hold after the call; call makes one API
    // call and returns its result.
    struct Case {
        const char *named;
        std::function<PelkResult()> call;
    };
    const PelkDataType u64 = PELK_DATA_TYPE_UINT64;
    const PelkDataType f32 = PELK_DATA_TYPE_FLOAT32;
    const std::vector<Case> cases = {
        {"[TavsCollRecvLookupRequest]errNo[0x0000000005000002]ptr [comm]",
         [&] { return TavsCollRecvLookupRequest(nullptr, 1, u64, 1, nullptr, nullptr, nullptr); }},
        {"ptr [handle]",
         [&] { return TavsCollRecvLookupRequest(nullptr, 1, u64, 1, nullptr, comm, nullptr); }},
        {"ptr [keys]",
         [&] { return TavsCollRecvLookupRequest(nullptr, 1, u64, 1, &handle, comm, nullptr); }},
        {"ptr [status]",
         [&] { return TavsCollRecvLookupRequest(keys, 1, u64, 1, &handle, comm, nullptr); }},
        {"[TavsIsendLookupResponse]errNo[0x0000000005000002]ptr [values]",
         [&] { return TavsIsendLookupResponse(nullptr, 1, f32, nullptr, nullptr, nullptr); }},
        {"ptr [handle]",
         [&] { return TavsIsendLookupResponse(values, 1, f32, nullptr, nullptr, nullptr); }},
        {"ptr [comm]",
         [&] { return TavsIsendLookupResponse(values, 1, f32, &lookupStatus, nullptr, nullptr); }},
        {"ptr [request]",
         [&] { return TavsIsendLookupResponse(values, 1, f32, &lookupStatus, comm, nullptr); }},
        {"[PelkAbortSelf]errNo[0x0000000005000002]ptr [comm]",
         [&] { return PelkAbortSelf(nullptr, 1); }},
        {"[PelkRpcRegisterGlobalMemory]errNo[0x0000000005000002]ptr [addr]",
         [&] { return PelkRpcRegisterGlobalMemory(nullptr, 64); }},
        {"[PelkRpcUnregisterGlobalMemory]errNo[0x0000000005000002]ptr [addr]",
         [&] { return PelkRpcUnregisterGlobalMemory(nullptr); }},
        {"[RegTransportLinks]errNo[0x0000000005000002]ptr [transportPara]",
         [&] { return RegTransportLinks(1, nullptr, nullptr); }},
        {"ptr [comm]", [&] { return RegTransportLinks(1, &lookupStatus, nullptr); }},
    };
    // The log is cleared before each case because "ptr [comm]" and "ptr [handle]" each appear in
    // more than one case, and an earlier case's line would otherwise satisfy Contains.
    for (const Case &c : cases) {
        capture_.Clear();
        EXPECT_EQ(c.call(), PELK_E_PTR) << c.named;
        EXPECT_TRUE(capture_.Contains(c.named)) << c.named;
    }
    // The handle was passed to the keys and status cases; a refused pointer check leaves it
    // unwritten.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(request, nullptr);
}

// A CPU world's communicator handed to the server calls is refused with 5 before anything
// of the embedding service is touched.
TEST_F(PsServe, ACommunicatorOfAnotherKindAnswers5) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const std::string table = es_fixture::RankTable(2, 2, ports.Port(1));
    // The world is built in CPU mode, so its communicator is not of the embedding-service kind.
    ASSERT_EQ(RimoInitByString(table.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    std::shared_ptr<PelkCommBase> world;
    // With a null group the call fills world, which keeps the communicator alive until the reset
    // below.
    ASSERT_EQ(DravoGetCommByGroup(nullptr, world), PELK_OK);
    ASSERT_NE(world, nullptr);
    // A handle is the address of the communicator's PelkCommBase part.
    PelkCommRpc *cpu = reinterpret_cast<PelkCommRpc *>(world.get());
    uint64_t keys[4] = {};
    float values[4] = {};
    void *handle = nullptr;
    void *request = nullptr;
    tagLookupReqStatus status;
    // All arguments are valid here, so only the communicator's kind can cause the refusal, and the
    // handle stays null.
    EXPECT_EQ(TavsCollRecvLookupRequest(keys, 4, PELK_DATA_TYPE_UINT64, 1, &handle, cpu, &status),
              PELK_E_UNSUPPORTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(TavsIsendLookupResponse(values, 4, PELK_DATA_TYPE_FLOAT32, &status, cpu, &request),
              PELK_E_UNSUPPORTED);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(PelkAbortSelf(cpu, 1), PELK_E_UNSUPPORTED);
    // On an embedding-service communicator a count of 0 answers PELK_OK (see the next test), so
    // PELK_E_UNSUPPORTED here shows the kind is checked before the count.
    TransportShmEventMember record;
    EXPECT_EQ(RegTransportLinks(0, &record, world.get()), PELK_E_UNSUPPORTED);
    // One Contains covers all four calls: at least one of them logged this line.
    EXPECT_TRUE(capture_.Contains("comm is not an embedding-service communicator"));
    // The test drops its reference before RimoDestroy tears the world down.
    world.reset();
    RimoDestroy();
}

// On an embedding-service communicator a count below 1 builds nothing and answers 0.
TEST_F(PsServe, TransportLinksWithoutRecords) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{0, 0}}, {{0, 1}});
    PelkCommBase *comm = nullptr;
    // On success comm must later be handed to PelkFinalizeCsComm, which is done below.
    ASSERT_EQ(PelkInitCsComm(table.c_str(), 0, roles.c_str(), 0, &comm), PELK_OK);
    TransportShmEventMember record;
    // The record is filled in so that only the count can explain the result.
    record.peerRank = 1;
    record.tag = 3;
    EXPECT_EQ(RegTransportLinks(0, &record, comm), PELK_OK);
    // A negative count is treated like 0: nothing is built and the call is not refused.
    EXPECT_EQ(RegTransportLinks(-1, &record, comm), PELK_OK);
    EXPECT_EQ(PelkFinalizeCsComm(comm), PELK_OK);
}

// Regions are registered once per base, never overlapping, and unregistered by their base;
// a failure names the manager's code in its error number.
TEST_F(PsServe, GlobalMemoryRegisteredAndUnregistered) {
    // The regions used below lie inside this 4096-byte block, for example [a, a+1024) and [a+1024,
    // a+2048).
    std::vector<char> memory(4096);
    char *a = memory.data();
    struct Step {
        const char *what;
        std::function<PelkResult()> call;
        PelkResult expected;
    };
    // Traced in order: the first region [0,1024) is taken; the same base again is refused;
    // [512,1536) overlaps it; size 0 is refused; [1024,2048) only touches its end and is accepted,
    // so the ranges are half-open; a+8 lies inside a region but is not a base, so it is missing;
    // unregistering a works once, then a is missing; a can then be registered again.
    const std::vector<Step> steps = {
        {"first region", [&] { return PelkRpcRegisterGlobalMemory(a, 1024); }, PELK_OK},
        {"same base again", [&] { return PelkRpcRegisterGlobalMemory(a, 1024); }, PELK_E_BAD_PARAM},
        {"overlapping", [&] { return PelkRpcRegisterGlobalMemory(a + 512, 1024); },
         PELK_E_BAD_PARAM},
        {"size 0", [&] { return PelkRpcRegisterGlobalMemory(a + 2048, 0); }, PELK_E_BAD_PARAM},
        {"adjacent", [&] { return PelkRpcRegisterGlobalMemory(a + 1024, 1024); }, PELK_OK},
        {"inside, not a base", [&] { return PelkRpcUnregisterGlobalMemory(a + 8); },
         PELK_E_MISSING},
        {"unregister first", [&] { return PelkRpcUnregisterGlobalMemory(a); }, PELK_OK},
        {"unregister first again", [&] { return PelkRpcUnregisterGlobalMemory(a); },
         PELK_E_MISSING},
        {"first again", [&] { return PelkRpcRegisterGlobalMemory(a, 1024); }, PELK_OK},
        {"unregister first", [&] { return PelkRpcUnregisterGlobalMemory(a); }, PELK_OK},
        {"unregister adjacent", [&] { return PelkRpcUnregisterGlobalMemory(a + 1024); }, PELK_OK},
    };
    // The steps share one process-wide registry, so each result depends on the steps before it.
    // The last two unregisters leave nothing registered for later tests.
    for (const Step &s : steps) {
        EXPECT_EQ(s.call(), s.expected) << s.what;
    }
    // The register failure prints the size that was asked for: 1024 here, which comes from the
    // same-base or the overlapping step.
    EXPECT_TRUE(
        capture_.Contains("[PelkRegisterGlobalMemory]errNo[0x0000000005000001] Pelk "
                          "Register Global Memory failed, size[1024]."));
    EXPECT_TRUE(
        capture_.Contains("[PelkUnregisterGlobalMemory]errNo[0x0000000005000006] Pelk "
                          "Unregister Global Memory failed."));
}

}  // namespace
}  // namespace pelk_ps_serve_test
