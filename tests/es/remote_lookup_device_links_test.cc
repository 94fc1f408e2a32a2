// The device lookup's pipeline of one chunk (kind 8) against a server process on each
// road: the envelope templates and their device copy, the RoCE envelope send, the
// shared-memory send-done and receive-done notifies and the completion waits hold the
// caller's stream until the server answered, so the recover gathers the server's rows.
// The kernels here are stand-ins that move the keys and rows the way the kernel library
// does; TCP is refused before anything is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "lookup_world.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"

namespace remote_lookup_device_links_test {
namespace {

using lookup_test::Road;
using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::TransportHeterog;

// Row width in floats. With kKeys it sizes the value area as 100 × 8 × 4 = 3200 bytes.
constexpr uint32_t kDim = 8;
constexpr uint64_t kKeys = 100;
constexpr int32_t kTag = 7;
constexpr uint32_t kWorker = 0;
constexpr uint32_t kServer = 1;
// Timeout given to every link's spec on each road.
constexpr int64_t kLinkTimeOutMs = 8000;

// The worker's transfer area: keys (with the int32 indices behind them), values and the
// envelope rows, back to back.
constexpr uint64_t kKeyBytes = 2 * kKeys * sizeof(uint64_t);
constexpr uint64_t kValueBytes = kKeys * kDim * sizeof(float);
// Sized by the executor's own template constant. The no-server check sets the chunk's envelope
// size one byte below it.
constexpr uint64_t kEnvelopeBytes = pelk::PELK_ES_LOOKUP_TEMPLATE_BYTES;

// What the stand-in kernels reach in the worker process.
struct WorkerSide {
    TransportHeterog *link = nullptr;
    // Chooses between the RoCE envelope path and the message path in the kernels.
    Road road = Road::SHM;
    // Base of the transfer area the chunk points at; the offsets below are taken from it.
    uint8_t *area = nullptr;
    // Source the de-duplication kernel copies from; it must outlive every queued kernel.
    const uint64_t *keys = nullptr;
};
// The registered kernels take (void *, uint32_t) and ignore both arguments, so they find their
// buffers through this global.
WorkerSide g_worker;  // set before the stream runs a kernel, read by the kernels only

// Keys sit at offset 0, values at kKeyBytes = 1600, and envelope rows at 1600 + 3200 = 4800.
uint8_t *KeyMem() {
    return g_worker.area;
}
uint8_t *ValueMem() {
    return g_worker.area + kKeyBytes;
}
uint8_t *EnvelopeMem() {
    return g_worker.area + kKeyBytes + kValueBytes;
}

// De-duplication: the keys into the key buffer, row i for key i behind them.
PelkResult KeysDuplicates(void *, uint32_t) {
    std::memcpy(KeyMem(), g_worker.keys, kKeys * sizeof(uint64_t));
    // The int32 indices start right after the 100 keys. This is why kKeyBytes reserves twice the
    // key bytes.
    auto *index = reinterpret_cast<int32_t *>(KeyMem() + kKeys * sizeof(uint64_t));
    for (uint64_t i = 0; i < kKeys; ++i) {
        // Index i is 99 - i, so output row i is gathered from value row 99 - i. Because the server
        // answers in reversed key order, this puts the output back in key order.
        index[i] = static_cast<int32_t>(kKeys - 1 - i);  // the server answers in reverse
    }
    return PELK_OK;
}

// Server and kernels share one wait helper, so both sides wait on a request the same way.
PelkResult WaitReq(TransportHeterog &link, pelk::PelkRequestInfo *req) {
    return lookup_test::WaitReq(link, req);
}

// Send-keys: a RoCE row's envelope completed in the device copy; on shared memory the
// keys sent as a message.
PelkResult SendKeys(void *, uint32_t) {
    // On RoCE no message is sent here. The kernel only completes the envelope row: the buffer
    // points at the keys and errorBuffAddr at the value area. The server then refuses to answer if
    // errorBuffAddr is zero.
    if (g_worker.road == Road::ROCE) {
        auto *row = reinterpret_cast<pelk::LookupEnvelopeTemplate *>(EnvelopeMem());
        row->envelope.desc.buffer = reinterpret_cast<uint64_t>(KeyMem());
        row->envelope.desc.count = kKeys;
        row->envelope.desc.dataType = PELK_DATA_TYPE_INT64;
        row->envelope.errorBuffAddr = reinterpret_cast<uint64_t>(ValueMem());
        return PELK_OK;
    }
    // On shared memory the keys go as an ordinary tagged message from worker to server.
    return lookup_test::SendMsg(*g_worker.link, kTag, kWorker, kServer, KeyMem(), kKeys,
                                PELK_DATA_TYPE_INT64);
}

// Receive-values: on shared memory the rows arrive as a message.
PelkResult RecvValues(void *, uint32_t) {
    // On RoCE the server's envelope send delivers the rows, so this kernel has nothing to receive.
    if (g_worker.road == Road::ROCE) {
        return PELK_OK;
    }
    lookup_test::Msg m;
    PelkResult ret = lookup_test::RecvAny(*g_worker.link, m);
    // A failed receive, or a message of any size other than 3200 bytes, makes the kernel fail with
    // PELK_E_BAD_PARAM; the value area is left untouched.
    if (ret != PELK_OK || m.bytes.size() != kValueBytes) {
        return PELK_E_BAD_PARAM;
    }
    std::memcpy(ValueMem(), m.bytes.data(), kValueBytes);
    return PELK_OK;
}

PelkResult Nothing(void *, uint32_t) {
    return PELK_OK;
}

void RegisterStandIns() {
    ASSERT_EQ(orlaRegisterHostKernel("KytoCollLookupKeysDuplicates", KeysDuplicates), PELK_OK);
    ASSERT_EQ(orlaRegisterHostKernel("KytoCollLookupSendKeys", SendKeys), PELK_OK);
    ASSERT_EQ(orlaRegisterHostKernel("KytoCollLookupResetUniqueHandle", Nothing), PELK_OK);
    ASSERT_EQ(orlaRegisterHostKernel("KytoCollLookupRecvValues", RecvValues), PELK_OK);
}

// Rank me listens on Port(1 + me) and dials Port(2 - me), so the two ranks use ports 1 and 2
// crosswise.
std::unique_ptr<TransportHeterog> MakeLink(Road road, uint32_t me,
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
    std::unique_ptr<TransportHeterog> link;
    PelkResult ret = PELK_OK;
    // Each road starts differently. Shared memory needs the peer as a member, RoCE waits for the
    // link build after Init, and TCP needs Init alone. Any failure returns null, which the caller
    // turns into exit code 30.
    if (shm) {
        auto *l = new pelk::TransportShmEvent(s);
        link.reset(l);
        pelk::TransportShmEventMember member;
        member.peerRank = 1 - me;
        member.tag = kTag;
        ret = l->Init(member);
    } else if (road == Road::ROCE) {
        auto *l = new pelk::TransportHeterogRoce(s);
        link.reset(l);
        ret = l->Init();
        if (ret == PELK_OK) {
            ret = l->WaitBuildLinkComplete();
        }
    } else {
        link.reset(new pelk::TransportHeterogEventTcp(s));
        ret = link->Init();
    }
    return ret == PELK_OK ? std::move(link) : nullptr;
}

// The server: the worker's keys, its rows back in reverse key order.
int Server(TransportHeterog &link, Road road) {
    // The exit codes 3 to 9 each mark the step that failed, for the process harness.
    pelk::PelkEndPoints ends;
    ends.srcRank = kWorker;
    ends.srcTag = kTag;
    ends.dstRank = kServer;
    ends.dstTag = kTag;
    pelk::PelkMessageInfoDef *msg = nullptr;
    pelk::PelkStatus st;
    int flag = 0;
    // Probes every 50 µs for up to 20 s; a probe error or the deadline returns 3.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flag == 0) {
        if (link.Improbe(ends, flag, msg, st) != PELK_OK ||
            std::chrono::steady_clock::now() > until) {
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const pelk::PelkEnvelopeDef env = msg->envelope;
    // The message must carry exactly 100 keys sent from the worker to the server.
    if (st.count != kKeys || env.ends.srcRank != kWorker || env.ends.dstRank != kServer) {
        return 4;
    }
    std::vector<uint64_t> keys(kKeys);
    pelk::PelkTransferDesc desc;
    desc.dstBuffer = reinterpret_cast<uint64_t>(keys.data());
    desc.count = kKeys;
    desc.dataType = PELK_DATA_TYPE_INT64;
    pelk::PelkRequestInfo *req = nullptr;
    if (link.Imrecv(desc, msg, req) != PELK_OK || WaitReq(link, req) != PELK_OK) {
        return 5;
    }
    // Rows are built for the keys in reverse, so row j belongs to key 99 - j. The worker's indices
    // undo this.
    std::vector<uint64_t> reversed(keys.rbegin(), keys.rend());
    std::vector<float> rows = lookup_test::Rows(0, reversed.data(), kKeys, kDim);
    // Answer late: the worker's stream must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (road == Road::ROCE) {
        // The envelope must carry the memory key and row address the worker filled in. The rows
        // then go straight back with IsendEnvelope on that received envelope.
        if (env.memKey64 == 0 || env.errorBuffAddr == 0) {
            return 6;
        }
        pelk::PelkTransferDesc rowsDesc;
        rowsDesc.buffer = reinterpret_cast<uint64_t>(rows.data());
        rowsDesc.count = rows.size();
        rowsDesc.dataType = PELK_DATA_TYPE_FLOAT32;
        auto &roce = static_cast<pelk::TransportHeterogRoce &>(link);
        return roce.IsendEnvelope(rowsDesc, env, req) == PELK_OK && WaitReq(link, req) == PELK_OK
                   ? 0
                   : 7;
    }
    // On shared memory the rows go as a message. Posting the send-done signal afterwards lets the
    // worker's wait step end.
    if (lookup_test::SendMsg(link, kTag, kServer, kWorker, rows.data(), rows.size(),
                             PELK_DATA_TYPE_FLOAT32) != PELK_OK) {
        return 8;
    }
    pelk::RemoteNotify *done = nullptr;
    pelk::Stream now;
    auto &shm = static_cast<pelk::TransportShmEvent &>(link);
    if (shm.GetIsendDoneSignal(done) != PELK_OK || done->Post(now, nullptr, -1) != PELK_OK) {
        return 9;
    }
    // Stay until the worker is done with the link.
    lookup_test::Msg bye;
    (void)lookup_test::RecvAny(link, bye);
    return 0;
}

// One chunk covering all 100 keys. Its three transfer areas point at their offsets in area, and
// out receives the gathered rows. The workspace size is 1600 + 3200 + kEnvelopeBytes.
PartitionMapTask Chunk(void *stream, uint8_t *area, std::vector<float> &out, uint32_t *tableId) {
    PartitionMapTask t(OpTaskType::TASK_REMOTE_LOOKUP_PROCESS);
    t.lookupTag = kTag;
    t.tag = kTag;
    t.keyMaxNum = kKeys;
    t.keyNum = kKeys;
    t.valueItemSize = kDim * sizeof(float);
    t.value = out.data();
    t.kernelTableIdAddr = tableId;
    t.stream = stream;
    t.keyTransferMem = area;
    t.valueTransferMem = area + kKeyBytes;
    t.rdmaEnveInfosTransferMem = area + kKeyBytes + kValueBytes;
    t.rdmaEnveInfosTransferMemSize = kEnvelopeBytes;
    t.workerspaceMemSize = kKeyBytes + kValueBytes + kEnvelopeBytes;
    return t;
}

int Worker(TransportHeterog &link, Road road) {
    PelkDispatcher dispatcher = nullptr;
    // Exit codes 20 and 21 mark setup and bye failures; the other checks report through EXPECT in
    // this process.
    if (PelkDispatcherInit(0, 0, &dispatcher) != PELK_OK) {
        return 20;
    }
    pelk::DeviceMem area = pelk::DeviceMem::alloc(kKeyBytes + kValueBytes + kEnvelopeBytes);
    std::vector<uint64_t> keys(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) {
        // Keys 1000, 1007, …, 1693, all distinct.
        keys[i] = 1000 + 7 * i;
    }
    // The globals must be set before any kernel is queued on the stream.
    g_worker.link = &link;
    g_worker.road = road;
    g_worker.area = static_cast<uint8_t *>(area.ptr());
    g_worker.keys = keys.data();
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    // Filled with -1 so any row that was not gathered shows in the comparison.
    std::vector<float> out(kKeys * kDim, -1.0F);
    uint32_t tableId = 0;
    int result = 0;
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        OpRemoteLookUpExecutor exec(noMr, dispatcher, kWorker);
        EXPECT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{{kServer, &link}},
                            std::map<uint32_t, uint32_t>{{5, kServer}}),
                  PELK_OK);
        EsOperator op;
        op.taskQueue.push_back(
            std::make_unique<PartitionMapTask>(Chunk(stream, g_worker.area, out, &tableId)));
        const PelkResult ret = exec.ExecuteOp(&op);
        // TCP is refused and the chunk stays at the front, as the loop keeps any failed task. The
        // server process exits at once on this road.
        if (road == Road::TCP) {
            EXPECT_EQ(ret, PELK_E_BAD_PARAM);
            EXPECT_EQ(op.taskQueue.size(), 1u);  // the chunk stays queued
        } else {
            EXPECT_EQ(ret, PELK_OK);
            // ExecuteOp only queues work. Synchronising waits for the kernels and the completion
            // waits, which the server holds back by 200 ms.
            EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
            const auto want = lookup_test::Rows(0, keys.data(), kKeys, kDim);
            EXPECT_TRUE(lookup_test::SameBytes(out.data(), want.data(), kValueBytes));
            const pelk::LookupEnvelopeTemplate *rows = exec.EnvelopeTemplates();
            EXPECT_NE(rows, nullptr);
            if (rows != nullptr) {
                // The first template row records the road: 2 for RoCE, 1 for shared memory.
                EXPECT_EQ(rows[0].commType, road == Road::ROCE ? 2u : 1u);
                if (road == Road::ROCE) {
                    EXPECT_EQ(rows[0].envelope.ends.srcRank, kWorker);
                    EXPECT_EQ(rows[0].envelope.ends.dstRank, kServer);
                    EXPECT_EQ(rows[0].envelope.ends.srcTag, kTag);
                    EXPECT_NE(rows[0].envelope.memKey, 0u);
                    // The 64-bit key must equal the 32-bit memKey.
                    EXPECT_EQ(rows[0].envelope.memKey64, rows[0].envelope.memKey);
                }
            }
        }
        // The server waits in RecvAny after answering; this tag-99 message lets it leave once the
        // worker is done with the link.
        if (road == Road::SHM) {
            const uint64_t bye = 0;
            result = lookup_test::SendMsg(link, 99, kWorker, kServer, &bye, 1,
                                          PELK_DATA_TYPE_INT64) == PELK_OK
                         ? 0
                         : 21;
        }
    }
    // Destroyed only after the executor's scope has ended.
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(dispatcher), PELK_OK);
    return result;
}

class DeviceLookupChunk : public ::testing::TestWithParam<Road> {};

TEST_P(DeviceLookupChunk, TheServersRowsReachTheCallerOrTcpIsRefused) {
    const Road road = GetParam();
    pelk_test::PortBlock ports(4);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) {
            RegisterStandIns();
            auto link = MakeLink(road, static_cast<uint32_t>(me), ports);
            if (link == nullptr) {
                return 30;
            }
            if (me == 1) {
                // On TCP the server process does nothing, since the worker is refused before
                // sending.
                return road == Road::TCP ? 0 : Server(*link, road);
            }
            return Worker(*link, road);
        },
        std::chrono::seconds(60));
    // Both processes must exit with 0.
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, DeviceLookupChunk,
                         ::testing::Values(Road::SHM, Road::ROCE, Road::TCP),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(lookup_test::RoadName(info.param));
                         });

// Without links: what the chunk's checks refuse before and after the first kernel.
TEST(DeviceLookupChunkChecks, AMissingLinkIsRefusedAndNoServerQueuesOnlyTheKernels) {
    RegisterStandIns();
    void *stream = nullptr;
    ASSERT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    pelk::DeviceMem area = pelk::DeviceMem::alloc(kKeyBytes + kValueBytes + kEnvelopeBytes);
    std::vector<uint64_t> keys(kKeys, 5);
    g_worker.road = Road::ROCE;
    g_worker.area = static_cast<uint8_t *>(area.ptr());
    g_worker.keys = keys.data();
    std::vector<float> out(kKeys * kDim, -1.0F);
    uint32_t tableId = 0;
    const std::unique_ptr<pelk::MrManager> noMr;
    {
        // A server whose rank has no link: refused before any kernel.
        OpRemoteLookUpExecutor exec(noMr, nullptr, kWorker);
        // The table maps 0 to a server rank that has no link.
        ASSERT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{},
                            std::map<uint32_t, uint32_t>{{0, kServer}}),
                  PELK_OK);
        EsOperator op;
        op.taskQueue.push_back(
            std::make_unique<PartitionMapTask>(Chunk(stream, g_worker.area, out, &tableId)));
        // The handlers of the notify steps alone need the servers' rows first.
        op.taskQueue.front()->taskType = OpTaskType::TASK_SEND_KEYS_RECORD;
        EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
        op.taskQueue.front()->taskType = OpTaskType::TASK_REMOTE_LOOKUP_PROCESS;
        EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
        EXPECT_EQ(op.taskQueue.size(), 1u);
    }
    {
        // No server: the kernels and the recover run; nothing is copied or sent.
        OpRemoteLookUpExecutor exec(noMr, nullptr, kWorker);
        ASSERT_EQ(
            exec.Init(std::map<uint32_t, TransportHeterog *>{}, std::map<uint32_t, uint32_t>{}),
            PELK_OK);
        // Filling with 0xAB lets the last byte show whether anything wrote to the end of the area.
        std::memset(EnvelopeMem(), 0xAB, kEnvelopeBytes);
        for (OpTaskType kind :
             {OpTaskType::TASK_REMOTE_LOOKUP_PROCESS, OpTaskType::TASK_SEND_KEYS_RECORD,
              OpTaskType::TASK_EVENT_WAIT_RECV_DONE, OpTaskType::TASK_EVENT_WAIT_SEND_DONE}) {
            EsOperator op;
            PartitionMapTask t = Chunk(stream, g_worker.area, out, &tableId);
            t.taskType = kind;
            // One byte below the template size is still accepted with no server, and the last
            // envelope byte keeps 0xAB.
            t.rdmaEnveInfosTransferMemSize = kEnvelopeBytes - 1;  // unused without RoCE
            op.taskQueue.push_back(std::make_unique<PartitionMapTask>(t));
            EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK) << static_cast<int>(kind);
        }
        ASSERT_EQ(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_EQ(EnvelopeMem()[kEnvelopeBytes - 1], 0xAB);
        // Rows were gathered from the value buffer by the reverse indices.
        EXPECT_EQ(std::memcmp(out.data(), ValueMem() + (kKeys - 1) * kDim * sizeof(float),
                              kDim * sizeof(float)),
                  0);
    }
    // The stream is destroyed only after the synchronise, so every queued kernel has finished with
    // area and out.
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
}

}  // namespace
}  // namespace remote_lookup_device_links_test
