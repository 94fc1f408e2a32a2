// A worker's collective update on its stream, between a worker process and a server
// process on each road: the value clear and the reduce-sum give exact sums of duplicate
// keys; over RoCE the whole pipeline runs and the key and value envelopes go out from the
// device copy of the update rows, keys first; over shared memory the steps around the send
// kernel run (its road is device_update_shm_test.cc's) and the server's completion notify is
// posted twice; the stream then waits for the server's answer before it goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "es/pelk_impl_rpc.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "lookup_world.h"
#include "rpc_fixture.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace rpc_update_steps_test {
namespace {

using lookup_test::Road;
using pelk::KytoEmbeddingServiceParam;
using pelk::TransportHeterog;

constexpr int32_t kTag = 13;
constexpr uint32_t kDim = 4;
constexpr uint32_t kServerId = 3;
// The worker is not rank 0: its envelopes must name it as their source.
constexpr uint32_t kWorkerRank = 1;
constexpr uint32_t kServerRank = 0;
constexpr int64_t kLinkTimeOutMs = 8000;
const std::vector<uint64_t> kKeys = {7, 8, 7, 9, 8, 7};  // 3 unique keys

// The worker's implementation object with its links put in place.
class UpdateImpl : public rpc_test::RpcProbe {
public:
    void AddLink(int32_t tag, uint32_t rank, pelk::TransportPtr link) {
        transportHeterogMap_[tag][rank].link = std::move(link);
    }
};

std::shared_ptr<TransportHeterog> MakeLink(Road road, uint32_t me,
                                           const pelk_test::PortBlock &ports) {
    pelk::LinkSpec s;
    s.tag = std::to_string(kTag);
    const bool shm = road == Road::SHM;
    s.localIp = pelk::PelkIpAddress(shm ? "127.0.0.1" : pelk_test::ServerAddress(me));
    s.remoteIp = pelk::PelkIpAddress(shm ? "127.0.0.1" : pelk_test::ServerAddress(1 - me));
    s.localPort = ports.Port(1 + me);
    s.remotePort = ports.Port(2 - me);
    s.localRank = me;
    s.remoteRank = 1 - me;
    s.timeOutMs = kLinkTimeOutMs;
    if (shm) {
        auto link = std::make_shared<pelk::TransportShmEvent>(s);
        pelk::TransportShmEventMember member;
        member.peerRank = 1 - me;
        member.tag = kTag;
        return link->Init(member) == PELK_OK ? link : nullptr;
    }
    auto link = std::make_shared<pelk::TransportHeterogRoce>(s);
    return link->Init() == PELK_OK && link->WaitBuildLinkComplete() == PELK_OK ? link : nullptr;
}

// Receives one int8 message of the worker: its bytes.
std::vector<uint8_t> Receive(TransportHeterog &link) {
    lookup_test::Msg m;
    EXPECT_EQ(lookup_test::RecvAny(link, m), PELK_OK);
    EXPECT_EQ(m.type, PELK_DATA_TYPE_INT8);
    return m.bytes;
}

int Server(Road road, TransportHeterog &link) {
    if (road == Road::ROCE) {
        const std::vector<uint8_t> keys = Receive(link);
        const std::vector<uint8_t> values = Receive(link);
        if (keys.size() != 3 * sizeof(uint64_t) || values.size() != 3 * kDim * sizeof(float)) {
            return 3;
        }
        // Key 7 appears three times with rows of 1.0: its sum is 3.0 in every element.
        const auto *k = reinterpret_cast<const uint64_t *>(keys.data());
        const auto *v = reinterpret_cast<const float *>(values.data());
        for (uint32_t r = 0; r < 3; ++r) {
            const float want = k[r] == 7 ? 3.0F : 2.0F;
            if (k[r] < 7 || k[r] > 9 || v[r * kDim] != (k[r] == 9 ? 1.0F : want)) {
                return 4;
            }
        }
        pelk::PelkRequestInfo *req = nullptr;
        pelk::Stream now(nullptr, true);
        auto &roce = static_cast<pelk::TransportHeterogRoce &>(link);
        if (roce.RecordNotifyWithReq(now, 0, req) != PELK_OK ||
            lookup_test::WaitReq(link, req) != PELK_OK) {
            return 5;
        }
    } else {
        auto &shm = static_cast<pelk::TransportShmEvent &>(link);
        pelk::LocalIpcNotify *mine = nullptr;
        pelk::RemoteNotify *theirs = nullptr;
        pelk::Stream now;
        if (link.GetLocalNotify(mine) != PELK_OK || shm.GetIsendDoneSignal(theirs) != PELK_OK) {
            return 6;
        }
        for (int post = 0; post < 2; ++post) {  // both send-done posts arrive
            if (mine->Wait(now, nullptr, -1, 20) != PELK_OK) {
                return 7;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (theirs->Post(now, nullptr, -1) != PELK_OK) {
            return 8;
        }
    }
    lookup_test::Msg bye;
    (void)lookup_test::RecvAny(link, bye);
    return 0;
}

int Worker(Road road, std::shared_ptr<TransportHeterog> link) {
    UpdateImpl impl;
    impl.EditLayout([](pelk::PelkImplLayout &l) {
        l.workmode = PELK_WORKMODE_RPC;
        l.userRank = kWorkerRank;
        l.rankSize = 2;
    });
    impl.EditNetState([](pelk::PelkImplNetState &s) {
        pelk::RoleTableNodeInfoTag server;
        server.id = kServerId;
        server.rankId = kServerRank;
        s.serversInfo = {server};
    });
    EXPECT_EQ(impl.InitPara("update_steps"), PELK_OK);
    impl.AddLink(kTag, kServerRank, link);
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    const uint64_t n = kKeys.size();
    const uint64_t keyBytes = n * 12;
    const uint64_t valueBytes = n * kDim * sizeof(float) + 64;  // room behind the rows
    const uint64_t envelopeBytes = pelk::PELK_ES_UPDATE_TABLE_BYTES;
    pelk::DeviceMem area = pelk::DeviceMem::alloc(keyBytes + valueBytes + envelopeBytes);
    auto *base = static_cast<uint8_t *>(area.ptr());
    std::memset(base, 0x7F, keyBytes + valueBytes);  // the clear must zero the rows
    std::vector<float> rows(n * kDim, 1.0F);
    KytoEmbeddingServiceParam b;
    b.tag = kTag;
    b.keys = reinterpret_cast<uint64_t>(kKeys.data());
    b.keyMaxNum = n;
    b.keyType = PELK_DATA_TYPE_INT64;
    b.values = reinterpret_cast<uint64_t>(rows.data());
    b.valueAmount = n * kDim;
    b.valueType = PELK_DATA_TYPE_FLOAT32;
    b.valueItemSize = kDim * sizeof(float);
    b.keyTransferMem = reinterpret_cast<uint64_t>(base);
    b.keyTransferMemSize = keyBytes;
    b.valueTransferMem = b.keyTransferMem + keyBytes;
    b.valueTransferMemSize = valueBytes;
    b.rdmaEnveInfosTransferMem = b.valueTransferMem + valueBytes;
    b.rdmaEnveInfosTransferMemSize = envelopeBytes;
    b.workerspaceMemSize = keyBytes + valueBytes + envelopeBytes;
    auto launch = [&](const char *name) {
        const OrlaKernelLaunchNames names{pelk_kernels::kKernelLibraryName, name, "op"};
        return orlaQcpuKernelLaunch(&names, 1, &b, sizeof(b), nullptr, stream);
    };
    const auto start = std::chrono::steady_clock::now();
    if (road == Road::ROCE) {  // the whole pipeline, on the servers registered with the kernels
        EXPECT_EQ(impl.RegTransportsKernelLaunch(kTag, {{kServerId, kServerRank}}), PELK_OK);
        EXPECT_EQ(impl.CollRemoteUpdateKernelLaunch(b, stream), PELK_OK);
        EXPECT_EQ(b.haveRdmaConn, 1);
    } else {  // the steps the kernels can run without a RoCE server
        EXPECT_EQ(impl.ValueClearQcoreKernelLaunch(b, stream), PELK_OK);
        EXPECT_EQ(launch("KytoCollRemoteUpdateKeyReduce"), PELK_OK);
        EXPECT_EQ(impl.ValueReduceSumQcoreKernelLaunch(b, stream), PELK_OK);
        EXPECT_EQ(impl.UpdateTaskSendByRdma(b, stream), PELK_OK);  // nothing to send
        EXPECT_EQ(impl.NotifyAndResetKernelLaunch(b, stream), PELK_OK);
        EXPECT_EQ(launch("KytoCollRemoteUpdateRecvResponse"), PELK_OK);
    }
    EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
    if (road == Road::SHM) {  // the server answers 100 ms after the posts
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    }
    // Three summed rows, zero behind them.
    const auto *sums = reinterpret_cast<const float *>(base + keyBytes);
    float total = 0;
    for (uint64_t i = 0; i < 3 * kDim; ++i) {
        total += sums[i];
    }
    EXPECT_EQ(total, static_cast<float>(n * kDim));
    for (uint64_t i = 3 * kDim; i < n * kDim; ++i) {
        EXPECT_EQ(sums[i], 0.0F) << i;
    }
    // Rows that do not fit the value buffer are refused before anything is queued.
    KytoEmbeddingServiceParam big = b;
    big.keyMaxNum = valueBytes;
    EXPECT_EQ(impl.ValueClearQcoreKernelLaunch(big, stream), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.ValueReduceSumQcoreKernelLaunch(big, stream), PELK_E_BAD_PARAM);
    big.valueItemSize = 0xFFFFFFFFu;
    big.keyMaxNum = 1ULL << 40;
    EXPECT_EQ(impl.ValueClearQcoreKernelLaunch(big, stream), PELK_E_BAD_PARAM);
    const uint64_t bye = 0;
    EXPECT_EQ(
        lookup_test::SendMsg(*link, 99, kWorkerRank, kServerRank, &bye, 1, PELK_DATA_TYPE_INT64),
        PELK_OK);
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    return 0;
}

class UpdateSteps : public ::testing::TestWithParam<Road> {};

TEST_P(UpdateSteps, SumsGoOutAndTheStreamWaitsForTheServer) {
    const Road road = GetParam();
    pelk_test::PortBlock ports(4);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) {
            EXPECT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
            const uint32_t ids[1] = {kServerId};
            EXPECT_EQ(orlaInitPartitionMap(65537, 1, ids), PELK_OK);
            auto link = MakeLink(road, static_cast<uint32_t>(me), ports);
            if (link == nullptr) {
                return 2;
            }
            const int ret =
                me == static_cast<int>(kWorkerRank) ? Worker(road, link) : Server(road, *link);
            (void)link->DeInit();
            return ret;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdateSteps, ::testing::Values(Road::SHM, Road::ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(lookup_test::RoadName(info.param));
                         });

}  // namespace
}  // namespace rpc_update_steps_test
