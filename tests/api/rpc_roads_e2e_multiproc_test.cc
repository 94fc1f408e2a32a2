// The host lookup road of the RPC communicator end to end between processes: a worker
// (rank 1) and two parameter servers (ranks 0 and 2, ids 7 and 2), each on a simulated
// server of its own as the host road wants it, all started from the role table.  The worker looks
// up with RemoteLookUp and WaitLookupData; each server takes the requests with GetLookupRequest and
// answers with IsetLookupResponse and WaitSome.  Many cycles run on one tag: every row is checked,
// and the request pool, the descriptors and the memory of every process come back flat.
//
// The worker's registration of a tag's links with the device and its update envelopes: a
// worker sharing its simulated server with both servers registers the tag's
// shared-memory links once, and the registration kernel's table, the host envelope table
// and its copy name each server's link at the server's dense index.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "kernels/reg_transport.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace rpc_roads_e2e_multiproc_test {
namespace {

using namespace pelk;

enum Step : int {
    STEP_INIT = 10,
    STEP_BIND = 11,
    STEP_LOOKUP = 12,
    STEP_WAIT = 13,
    STEP_ROWS = 14,
    STEP_RECV = 15,
    STEP_ANSWER = 16,
    STEP_LEAK = 17,
    STEP_FINALIZE = 18,
};

constexpr int32_t kTag = 9;
constexpr uint32_t kWorker = 1;
constexpr uint32_t kDim = 8;
constexpr uint64_t kMaxKeys = 96;
constexpr uint32_t kTableId = 5;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCycles = 600;
#else
// Past the request pool's capacity (PELK_ES_OP_POOL_CAPACITY) in requests, so that the
// ring wraps around however few each cycle takes.
constexpr int kCycles = 5000;
static_assert(kCycles > PELK_ES_OP_POOL_CAPACITY, "the request ring wraps around");
#endif
constexpr int kWarmCycles = 50;  // after these the pools and buffers are at their size

float RowElem(uint32_t tableId, uint64_t key, uint32_t j) {
    return static_cast<float>((key * 31 + tableId * 7 + j) % 1000003) + 0.5F;
}

using pelk_test::OpenDescriptors;
using pelk_test::ResidentKiB;

// What a process holds after the warm-up, compared at the end.
struct Footprint {
    size_t descriptors = 0;
    uint64_t residentKiB = 0;
    uint64_t freeRequests = 0;

    static Footprint Of(const PelkCommRpc &comm) {
        Footprint f;
        f.descriptors = OpenDescriptors();
        f.residentKiB = ResidentKiB();
        f.freeRequests = comm.GetEsOpPool().FreeCount();
        return f;
    }
    // Flat: no descriptor and no pooled request kept, at most 16 MiB more memory.
    bool FlatAgainst(const Footprint &warm, const PelkCommRpc &comm) const {
        const bool flat = descriptors == warm.descriptors && freeRequests == warm.freeRequests &&
                          freeRequests == comm.GetEsOpPool().Capacity() &&
                          residentKiB <= warm.residentKiB + 16 * 1024;
        if (!flat) {
            fprintf(stderr, "fds %zu -> %zu, free requests %llu -> %llu, RSS %llu -> %llu KiB\n",
                    warm.descriptors, descriptors,
                    static_cast<unsigned long long>(warm.freeRequests),
                    static_cast<unsigned long long>(freeRequests),
                    static_cast<unsigned long long>(warm.residentKiB),
                    static_cast<unsigned long long>(residentKiB));
        }
        return flat;
    }
};

int Worker(PelkCommRpc *comm) {
    const uint32_t ids[2] = {2, 7};
    if (orlaInitPartitionMap(65537, 2, ids) != PELK_OK) {
        return STEP_INIT;
    }
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    std::vector<uint64_t> keys(kMaxKeys);
    std::vector<float> out((kMaxKeys + 1) * kDim);  // one guard row
    uint32_t tableId = kTableId;
    Footprint warm;
    int ret = 0;
    for (int c = 0; c < kCycles && ret == 0; ++c) {
        if (c == kWarmCycles) {
            warm = Footprint::Of(*comm);
        }
        // Every other cycle asks for fewer keys than the buffer holds; one in 7 for none.
        const uint64_t keyNum = c % 7 == 3 ? 0 : (c % 2 == 0 ? kMaxKeys : 2 + (c % 50));
        const uint64_t used = keyNum == 0 ? kMaxKeys : keyNum;
        for (uint64_t i = 0; i < kMaxKeys; ++i) {
            keys[i] = (static_cast<uint64_t>(c) * 1000003 + i * 7919) % 5000000;
        }
        // The first two keys go to the two servers, so that each takes one request a cycle.
        for (int32_t server = 0; server < 2; ++server) {
            int32_t at = -1;
            for (uint64_t k = keys[server] + 1; at != server; ++k) {
                keys[server] = k;
                if (orlaGetBatchPsIds(&keys[server], &at, 1) != PELK_OK) {
                    return STEP_INIT;
                }
            }
        }
        std::fill(out.begin(), out.end(), -1.0F);
        RemoteLookupPubParams pub;
        pub.keys = keys.data();
        pub.keyMaxNum = kMaxKeys;
        pub.tableId = &tableId;
        pub.valueItemSize = kDim * sizeof(float);
        pub.maxValueItem = kDim;
        pub.value = out.data();
        int32_t inZeroCopy = 0;
        int32_t outZeroCopy = 0;
        void *handle = nullptr;
        if (comm->RemoteLookUp(kTag, 0, stream, inZeroCopy, outZeroCopy, pub, handle, keyNum) !=
            PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        if (comm->WaitLookupData(kTag, out.data(), stream, outZeroCopy, handle) != PELK_OK ||
            pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_WAIT;
            break;
        }
        for (uint64_t i = 0; i < used * kDim && ret == 0; ++i) {
            if (out[i] != RowElem(kTableId, keys[i / kDim], static_cast<uint32_t>(i % kDim))) {
                ret = STEP_ROWS;
            }
        }
        for (uint64_t i = used * kDim; i < out.size() && ret == 0; ++i) {
            if (out[i] != -1.0F) {
                ret = STEP_ROWS;  // a row past the keys asked for was written
            }
        }
    }
    if (ret == 0 && !Footprint::Of(*comm).FlatAgainst(warm, *comm)) {
        ret = STEP_LEAK;
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

int Server(PelkCommRpc *comm) {
    const uint32_t workers[] = {kWorker};
    if (comm->PsAssociateWorkers(kTag, workers, 1) != PELK_OK) {
        return STEP_BIND;
    }
    std::vector<uint64_t> keys(kMaxKeys);
    std::vector<float> rows(kMaxKeys * kDim);
    Footprint warm;
    for (int c = 0; c < kCycles; ++c) {
        if (c == kWarmCycles) {
            warm = Footprint::Of(*comm);
        }
        void *handle = nullptr;
        tagReqStatus status;
        if (comm->GetLookupRequest(kTag, handle, keys.data(), kMaxKeys, &status) != PELK_OK ||
            status.tableId != kTableId || status.actualCount > kMaxKeys) {
            return STEP_RECV;
        }
        for (uint32_t i = 0; i < status.actualCount * kDim; ++i) {
            rows[i] = RowElem(status.tableId, keys[i / kDim], i % kDim);
        }
        void *sent = nullptr;
        if (comm->IsetLookupResponse(rows.data(), status.actualCount * kDim, PELK_DATA_TYPE_FLOAT32,
                                     handle, sent) != PELK_OK) {
            return STEP_ANSWER;
        }
        if (sent != nullptr) {
            int32_t done = 0;
            int32_t index = -1;
            PelkStatus completed;
            if (comm->WaitSome(1, &sent, &done, &index, &completed) != PELK_OK || done != 1) {
                return STEP_ANSWER;
            }
        }
    }
    return Footprint::Of(*comm).FlatAgainst(warm, *comm) ? 0 : STEP_LEAK;
}

TEST(RpcHostRoad, WorkerAndTwoServersRunManyCyclesOnOneTagWithFlatResources) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    // Ranks 0, 1 and 2 on servers 0, 1 and 2.
    const std::string table = es_fixture::RankTable(3, 1, base);
    const std::string roles = es_fixture::RoleTable(1, base, {{7, 0}, {2, 2}}, {{0, 1}});
    auto results = es_fixture::RunCsJob(
        3, {{"PELK_CONNECT_TIMEOUT", "20"}, {"PELK_LOG_LEVEL", "3"}}, table, roles, STEP_INIT,
        STEP_FINALIZE, [&](int rank, PelkCommBase *comm) -> int {
            PelkCommRpc *rpc = dynamic_cast<PelkCommRpc *>(comm);
            if (rpc == nullptr) {
                return STEP_INIT;
            }
            return static_cast<uint32_t>(rank) == kWorker ? Worker(rpc) : Server(rpc);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

enum RegStep : int {
    REG_EXECUTOR = 20,
    REG_TABLE = 21,
    REG_SHM_ENTRY = 22,
    REG_TEMPLATES = 23,
    REG_COPY = 24,
    REG_SERVER = 25,
};

constexpr int32_t kRegTag = 12;

// The worker (rank 1) shares its simulated server with both servers: rank 0 (id 7) and
// rank 2 (id 2), each reached over shared memory.
int RegisteringWorker(PelkCommRpc *comm) {
    PelkImplRpc *impl = dynamic_cast<PelkImplRpc *>(comm->GetImpl());
    // The library's load registers the kernels; this test links the archive.
    if (impl == nullptr || pelk_kernels::RegisterHostKernels() != PELK_OK) {
        return REG_EXECUTOR;
    }
    EsOperator op;
    op.param_.tag = kRegTag;
    op.param_.tagText = std::to_string(kRegTag);
    op.param_.keyNum = 10;
    op.param_.keyType = PELK_DATA_TYPE_UINT64;
    op.param_.valueType = PELK_DATA_TYPE_FLOAT32;
    op.param_.maxEmbeddingDim = 16;
    if (impl->CreateOrUpdateTransferMem(&op) != PELK_OK ||
        impl->RegRemoteUpdateExecutor(kRegTag, true, true) != PELK_OK ||
        impl->RegRemoteUpdateExecutor(kRegTag, true, true) != PELK_OK) {
        return REG_EXECUTOR;
    }
    EsTransportRegTable table;
    if (!pelk_kernels::FindRegTransportTable(kRegTag, table) || table.psNum != 2 ||
        table.shmNum != 2) {
        return REG_TABLE;
    }
    // By dense index: server 0 is id 2 (rank 2), server 1 is id 7 (rank 0).
    for (uint32_t index = 0; index < 2; ++index) {
        const uint32_t rank = index == 0 ? 2 : 0;
        const EsTransportRegEntry &e = table.entries[index];
        TransportPtr link = impl->GetTransport(kRegTag, rank);
        auto *shmLink = dynamic_cast<TransportShmEvent *>(link.get());
        TransportShmEventMember member;
        if (shmLink == nullptr || shmLink->GetTransportMember(member) != PELK_OK ||
            e.type != ES_COMM_TYPE_SHM_EVENT || e.rankId != rank || e.tag != kRegTag ||
            e.deviceWord != member.idWord ||
            e.buf0Addr != reinterpret_cast<uintptr_t>(member.buffers[0].ptr()) ||
            e.buf1Size != member.buffers[1].size() ||
            e.buf2Addr != reinterpret_cast<uintptr_t>(member.buffers[2].ptr())) {
            return REG_SHM_ENTRY;
        }
    }

    // The update's envelopes: shared-memory servers need none, so nothing is copied.
    const std::vector<DeviceMem> mems = impl->GetTransferMems(kRegTag);
    if (mems.size() != 3) {
        return REG_TEMPLATES;
    }
    KytoEmbeddingServiceParam block;
    block.tag = kRegTag;
    block.keyTransferMem = reinterpret_cast<uintptr_t>(mems[0].ptr());
    block.rdmaEnveInfosTransferMem = reinterpret_cast<uintptr_t>(mems[2].ptr());
    block.rdmaEnveInfosTransferMemSize = mems[2].size();
    block.workerspaceMemSize = mems[0].size() + mems[1].size() + mems[2].size();
    block.haveRdmaConn = 1;
    if (impl->PrepareHostEnvelopeTemplates(block) != PELK_OK || block.haveRdmaConn != 0) {
        return REG_TEMPLATES;
    }
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return REG_COPY;
    }
    std::memset(mems[2].ptr(), 0xEE, mems[2].size());
    const auto *bytes = static_cast<const uint8_t *>(mems[2].ptr());
    int ret = impl->AsyncCopyHostEnvelopeToDev(block, stream) == PELK_OK &&
                      pelkStreamSynchronize(stream) == PELK_OK && bytes[0] == 0xEE
                  ? 0
                  : REG_COPY;
    // With the flag set the copy takes the rows of the two servers, and only those.
    block.haveRdmaConn = 1;
    if (ret == 0 && (impl->AsyncCopyHostEnvelopeToDev(block, stream) != PELK_OK ||
                     pelkStreamSynchronize(stream) != PELK_OK)) {
        ret = REG_COPY;
    }
    const auto *rows = static_cast<const PelkEsRdmaInfoForUpdate *>(mems[2].ptr());
    if (ret == 0 && (rows[0].commType != ES_COMM_TYPE_SHM_EVENT ||
                     rows[1].commType != ES_COMM_TYPE_SHM_EVENT)) {
        ret = REG_COPY;
    }
    const auto *past = reinterpret_cast<const uint8_t *>(&rows[2]);
    for (size_t i = 0; ret == 0 && i < sizeof(PelkEsRdmaInfoForUpdate); ++i) {
        ret = past[i] == 0xEE ? 0 : REG_COPY;
    }
    // An envelope buffer smaller than the table is refused before anything is queued.
    block.rdmaEnveInfosTransferMemSize = PELK_ES_UPDATE_TABLE_BYTES - 1;
    if (ret == 0 && impl->AsyncCopyHostEnvelopeToDev(block, stream) != PELK_E_BAD_PARAM) {
        ret = REG_COPY;
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

TEST(RpcRegistration, WorkerRegistersItsLinksAndUpdateEnvelopesAtTheDenseIndex) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(1, 3, base);
    const std::string roles = es_fixture::RoleTable(3, base, {{7, 0}, {2, 2}}, {{0, 1}});
    int done[2] = {-1, -1};  // the worker tells the servers when they may finalize
    ASSERT_EQ(pipe(done), 0);
    auto results = es_fixture::RunCsJob(
        3, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT, STEP_FINALIZE,
        [&](int rank, PelkCommBase *comm) -> int {
            PelkCommRpc *rpc = dynamic_cast<PelkCommRpc *>(comm);
            if (rpc == nullptr) {
                return STEP_INIT;
            }
            if (static_cast<uint32_t>(rank) == kWorker) {
                const int ret = RegisteringWorker(rpc);
                const char bye[2] = {1, 1};
                return write(done[1], bye, sizeof(bye)) == 2 ? ret : REG_SERVER;
            }
            const uint32_t workers[] = {kWorker};
            if (rpc->PsAssociateWorkers(kRegTag, workers, 1) != PELK_OK) {
                return REG_SERVER;
            }
            pollfd p{done[0], POLLIN, 0};
            char bye = 0;
            return poll(&p, 1, 30000) == 1 && read(done[0], &bye, 1) == 1 ? 0 : REG_SERVER;
        });
    close(done[0]);
    close(done[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rpc_roads_e2e_multiproc_test
