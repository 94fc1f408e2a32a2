// The collective device lookup end to end between processes, with the kernel library's
// kernels: a worker runs each chunk (kind 8) on its stream against two parameter servers
// on their own simulated servers, which take each request with the collective lookup
// algorithm and the lookup executor and answer their rows.  Rows are a function of
// (table id, key), checked byte for byte, with duplicates, keys of one server only and
// no keys; and a lookup split into four chunks by a lowered chunk limit, with keys repeated
// within and across the chunks.  (The shared-memory road: device_lookup_shm_test.cc.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "es/alg_coll_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/net/transport_heterog_roce.h"
#include "kernels/host_kernels.h"
#include "lookup_answer.h"
#include "lookup_world.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "split_lookup.h"

namespace device_lookup_e2e_test {
namespace {

using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::TransportHeterog;
using P = pelk::EmbeddingServiceParam;

// Row width in floats; each row is 64 bytes, the task's valueItemSize.
constexpr uint32_t kDim = 16;
// Sizes the server's key buffer for any request and the worker's key and row transfer regions.
constexpr uint64_t kMaxKeys = 4096;
// Used both as the links' tag string and as the lookup tag of every task and request.
constexpr int32_t kTag = 11;
constexpr uint32_t kTableId = 5;
constexpr int64_t kLinkTimeOutMs = 8000;
constexpr uint32_t kServerIds[2] = {3, 9};  // ranks 1 and 2

// The lookups of the run: each a key list.
std::vector<std::vector<uint64_t>> Lookups() {
    std::vector<std::vector<uint64_t>> all;
    std::vector<uint64_t> dup;
    // 7919 shares no factor with 1200, so the keys cycle through all 1200 values; 3000 draws give
    // 600 keys three times and 600 twice.
    for (uint64_t i = 0; i < 3000; ++i) {
        dup.push_back(10000 + (i * 7919) % 1200);  // every key about 2.5 times
    }
    all.push_back(dup);
    std::vector<uint64_t> one;  // keys of the first server only
    // Asks the partition map for each key's server until 50 keys land on index 0;
    // orlaInitPartitionMap must already have run in this process.
    for (uint64_t k = 1; one.size() < 50; ++k) {
        int32_t id = -1;
        EXPECT_EQ(orlaGetBatchPsIds(&k, &id, 1), PELK_OK);
        if (id == 0) {
            one.push_back(k);
        }
    }
    all.push_back(one);
    // The empty lookup still reaches each server as a request, and Server counts it as one.
    all.push_back({});
    return all;
}

// Link between the worker (rank 0) and server rank `server`, built by `me`.
std::unique_ptr<TransportHeterog> MakeLink(uint32_t me, uint32_t server,
                                           const pelk_test::PortBlock &ports) {
    // A worker's peer is the server it names; a server's peer is the worker, rank 0.
    const uint32_t peer = me == 0 ? server : 0;
    pelk::LinkSpec s;
    s.tag = std::to_string(kTag);
    s.localIp = pelk::PelkIpAddress(pelk_test::ServerAddress(me));
    s.remoteIp = pelk::PelkIpAddress(pelk_test::ServerAddress(peer));
    // Each server rank s gets its own port pair, 2s-1 for the worker end and 2s for the server
    // end: rank 1 uses indexes 1 and 2, rank 2 uses 3 and 4.
    const uint16_t workerPort = ports.Port(static_cast<int>(2 * server - 1));
    const uint16_t serverPort = ports.Port(static_cast<int>(2 * server));
    // Both ends derive the same pair and swap local and remote, so their ends meet.
    s.localPort = me == 0 ? workerPort : serverPort;
    s.remotePort = me == 0 ? serverPort : workerPort;
    s.localRank = me;
    s.remoteRank = peer;
    s.timeOutMs = kLinkTimeOutMs;
    auto link = std::make_unique<pelk::TransportHeterogRoce>(s);
    // Null on a failed Init or a failed link build; callers turn it into exit code 2.
    if (link->Init() != PELK_OK || link->WaitBuildLinkComplete() != PELK_OK) {
        return nullptr;
    }
    return link;
}

// One collective request: keys in, rows out through the executor.
int Serve(OpRemoteLookUpExecutor &exec, uint32_t me) {
    pelk::AlgCollRemoteLookUp alg;
    EsOperator op;
    // Big enough for the largest request; the algorithm's ActualKeyCount tells how many keys
    // arrived.
    std::vector<uint64_t> keys(kMaxKeys);
    pelk::tagReqStatus status;
    pelk::tagLookupReqStatus lookupStatus;
    P &p = op.param_;
    p.opType = P::OP_GET_LOOKUP_REQUEST;
    p.tag = kTag;
    p.keys = keys.data();
    p.keyNum = kMaxKeys;
    p.workerList = {0};
    p.serverMap = {{kServerIds[0], 1}, {kServerIds[1], 2}};
    p.psRankId = me;
    p.reqStatus = &status;
    p.lookupReqStatus = &lookupStatus;
    // The algorithm takes the keys first, then the executor runs the same operator; codes 10 and
    // 11 tell a failed take from a wrong table id in the process's exit code.
    if (alg.Process(&op) != PELK_OK || exec.ExecuteOp(&op) != PELK_OK) {
        return 10;
    }
    if (status.tableId != kTableId) {
        return 11;
    }
    const uint64_t n = alg.ActualKeyCount();
    // Rows come from (table id, key) alone, so the worker can compute the same bytes to compare.
    std::vector<float> rows = lookup_test::Rows(status.tableId, keys.data(), n, kDim);
    return lookup_test::AnswerRows(exec, alg, op, rows, n * kDim);
}

// Serves `requests` requests (every lookup when 0).
int Server(uint32_t me, const pelk_test::PortBlock &ports, size_t requests = 0) {
    // A server is its own link index, so rank me uses the port pair of server me.
    auto link = MakeLink(me, me, ports);
    if (link == nullptr) {
        return 2;
    }
    int ret = 0;
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        // Servers run the executor with an empty MrManager pointer and no dispatcher.
        OpRemoteLookUpExecutor exec(noMr, nullptr, me);
        EXPECT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{{0, link.get()}},
                            std::map<uint32_t, uint32_t>{{kServerIds[0], 1}, {kServerIds[1], 2}}),
                  PELK_OK);
        exec.SetWaitTimeOut(20000);
        // Zero means one request per lookup, the empty one included; the split test passes one per
        // chunk.
        const size_t lookups = requests != 0 ? requests : Lookups().size();
        // The first nonzero code ends the loop and becomes the process's result.
        for (size_t i = 0; i < lookups && ret == 0; ++i) {
            ret = Serve(exec, me);
        }
    }
    lookup_test::Msg bye;
    // Holds the link open until the worker's bye arrives; a missing bye makes the exit code 3.
    if (ret == 0 && lookup_test::RecvAny(*link, bye) != PELK_OK) {
        ret = 3;
    }
    (void)link->DeInit();
    return ret;
}

// The tag's two servers, both over RoCE, as the embedding service registers them with
// the kernels when it builds the tag's links.
void RegisterServers() {
    pelk::EsTransportRegTable reg;
    // Two entries, rank ids 1 and 2, matching the server ranks the executor's map uses.
    reg.psNum = 2;
    for (uint32_t s = 0; s < reg.psNum; ++s) {
        reg.entries[s].type = pelk::ES_COMM_TYPE_ROCE;
        reg.entries[s].rankId = s + 1;
        reg.entries[s].tag = kTag;
    }
    const OrlaKernelLaunchNames names{pelk_kernels::kKernelLibraryName, "KytoRegTransport",
                                      "RegTransport"};
    // Launched with no stream, before any lookup task is queued.
    EXPECT_EQ(orlaQcpuKernelLaunch(&names, 1, &reg, sizeof(reg), nullptr, nullptr), PELK_OK);
}

int Worker(const pelk_test::PortBlock &ports) {
    // links[s - 1] is the link to server rank s; failing either gives exit code 2.
    std::unique_ptr<TransportHeterog> links[2];
    for (uint32_t s = 1; s <= 2; ++s) {
        links[s - 1] = MakeLink(0, s, ports);
        if (links[s - 1] == nullptr) {
            return 2;
        }
    }
    PelkDispatcher dispatcher = nullptr;
    EXPECT_EQ(PelkDispatcherInit(0, 0, &dispatcher), PELK_OK);
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    // Each key slot holds a uint64_t and an int32_t: 4096 × 12 = 49152 bytes; rows take 4096 × 16
    // × 4 = 262144 bytes.
    const uint64_t keyBytes = kMaxKeys * (sizeof(uint64_t) + sizeof(int32_t));
    const uint64_t valueBytes = kMaxKeys * kDim * sizeof(float);
    const uint64_t envelopeBytes = pelk::PELK_ES_LOOKUP_TEMPLATE_BYTES;
    // One device allocation, carved back to back into key, row and envelope regions by the task's
    // three transfer pointers below.
    pelk::DeviceMem area = pelk::DeviceMem::alloc(keyBytes + valueBytes + envelopeBytes);
    auto *base = static_cast<uint8_t *>(area.ptr());
    // Its address goes into every task, so it lives across all the lookups.
    uint32_t tableId = kTableId;
    RegisterServers();
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        OpRemoteLookUpExecutor exec(noMr, dispatcher, 0);
        // Keyed by the server rank each link reaches, as the id map also maps server ids 3 and 9
        // to ranks 1 and 2.
        EXPECT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{{1, links[0].get()},
                                                                   {2, links[1].get()}},
                            std::map<uint32_t, uint32_t>{{kServerIds[0], 1}, {kServerIds[1], 2}}),
                  PELK_OK);
        for (const auto &keys : Lookups()) {
            // One extra row of -3.0 past the expected rows works as a guard checked after the
            // lookup; the empty lookup gets only the guard row.
            std::vector<float> out(keys.size() * kDim + kDim, -3.0F);
            PartitionMapTask t(OpTaskType::TASK_REMOTE_LOOKUP_PROCESS);
            t.lookupTag = kTag;
            t.tag = kTag;
            t.keys = const_cast<uint64_t *>(keys.data());
            t.keyMaxNum = keys.size();
            t.keyNum = keys.size();
            t.valueItemSize = kDim * sizeof(float);
            t.value = out.data();
            t.kernelTableIdAddr = &tableId;
            t.stream = stream;
            t.keyTransferMem = base;
            t.valueTransferMem = base + keyBytes;
            t.rdmaEnveInfosTransferMem = base + keyBytes + valueBytes;
            t.rdmaEnveInfosTransferMemSize = envelopeBytes;
            // The total of the three regions, 49152 + 262144 + the envelope bytes.
            t.workerspaceMemSize = keyBytes + valueBytes + envelopeBytes;
            EsOperator op;
            // The operator gets its own copy of the task.
            op.taskQueue.push_back(std::make_unique<PartitionMapTask>(t));
            EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
            // The rows are checked only after the stream has finished.
            const PelkResult synced = pelkStreamSynchronize(stream);
            EXPECT_EQ(synced, PELK_OK) << keys.size();
            // A failed stream stops the loop, leaving later lookups unchecked.
            if (synced != PELK_OK) {
                break;
            }
            const auto want = lookup_test::Rows(kTableId, keys.data(), keys.size(), kDim);
            EXPECT_TRUE(
                lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)))
                << keys.size();
            EXPECT_EQ(out[keys.size() * kDim], -3.0F);  // nothing past the rows
        }
    }
    // A bye with tag 99 to each server ends that server's final wait.
    for (auto &link : links) {
        const uint64_t bye = 0;
        EXPECT_EQ(
            lookup_test::SendMsg(*link, 99, 0, link->RemoteRank(), &bye, 1, PELK_DATA_TYPE_INT64),
            PELK_OK);
    }
    // Stream and dispatcher go before the links are shut down.
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(dispatcher), PELK_OK);
    for (auto &link : links) {
        (void)link->DeInit();
    }
    return 0;
}

// The split lookup: 150 keys in chunks of 40 (40, 40, 40, 30), each key about three times,
// the repeats falling in other chunks.
constexpr uint64_t kSplitChunkKeys = 40;
// 150 keys at 40 per chunk round up to 4 chunks, the last with 30.
constexpr size_t kSplitChunks = 4;

lookup_test::SplitRequest SplitRequest(uint32_t *tableId) {
    lookup_test::SplitRequest r;
    r.tag = kTag;
    r.tableId = tableId;
    r.chunkKeys = kSplitChunkKeys;
    r.dim = kDim;
    for (uint64_t i = 0; i < 150; ++i) {
        // 17 shares no factor with 53, so positions 53 apart repeat a key: 44 keys appear three
        // times, 9 twice, and each repeat falls in another chunk of 40.
        r.keys.push_back(20000 + (i * 17) % 53);
    }
    return r;
}

int SplitWorker(const pelk_test::PortBlock &ports) {
    std::unique_ptr<TransportHeterog> links[2];
    for (uint32_t s = 1; s <= 2; ++s) {
        links[s - 1] = MakeLink(0, s, ports);
        if (links[s - 1] == nullptr) {
            return 2;
        }
    }
    PelkDispatcher dispatcher = nullptr;
    EXPECT_EQ(PelkDispatcherInit(0, 0, &dispatcher), PELK_OK);
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    const uint64_t keyBytes = kMaxKeys * (sizeof(uint64_t) + sizeof(int32_t));
    const uint64_t valueBytes = kMaxKeys * kDim * sizeof(float);
    const uint64_t envelopeBytes = pelk::PELK_ES_LOOKUP_TEMPLATE_BYTES;
    pelk::DeviceMem area = pelk::DeviceMem::alloc(keyBytes + valueBytes + envelopeBytes);
    auto *base = static_cast<uint8_t *>(area.ptr());
    // The same back-to-back regions as in Worker, with the envelope size and the whole area's
    // size.
    const lookup_test::TransferBuffers buffers{base, base + keyBytes, base + keyBytes + valueBytes,
                                               envelopeBytes, area.size()};
    uint32_t tableId = kTableId;
    RegisterServers();
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        OpRemoteLookUpExecutor exec(noMr, dispatcher, 0);
        EXPECT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{{1, links[0].get()},
                                                                   {2, links[1].get()}},
                            std::map<uint32_t, uint32_t>{{kServerIds[0], 1}, {kServerIds[1], 2}}),
                  PELK_OK);
        const lookup_test::SplitRequest r = SplitRequest(&tableId);
        // Checks that the lowered chunk limit splits the request into the count the servers
        // expect.
        EXPECT_EQ(lookup_test::ChunksOf(r), kSplitChunks);
        std::vector<float> out(r.keys.size() * kDim + kDim, -3.0F);
        EXPECT_EQ(lookup_test::RunSplitLookup(exec, r, buffers, stream, out), PELK_OK);
        const auto want = lookup_test::Rows(kTableId, r.keys.data(), r.keys.size(), kDim);
        EXPECT_TRUE(lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)));
        EXPECT_EQ(out[r.keys.size() * kDim], -3.0F);  // nothing past the rows
    }
    for (auto &link : links) {
        const uint64_t bye = 0;
        EXPECT_EQ(
            lookup_test::SendMsg(*link, 99, 0, link->RemoteRank(), &bye, 1, PELK_DATA_TYPE_INT64),
            PELK_OK);
    }
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    EXPECT_EQ(PelkDispatcherDestroy(dispatcher), PELK_OK);
    for (auto &link : links) {
        (void)link->DeInit();
    }
    return 0;
}

// Every chunk is a request to each server (an empty slice too).
TEST(DeviceLookupEndToEnd, ALookupSplitIntoFourChunksGetsEveryRowFromTwoRoceServers) {
    pelk_test::PortBlock ports(8);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) {
            EXPECT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
            EXPECT_EQ(orlaInitPartitionMap(65537, 2, kServerIds), PELK_OK);
            // Each server takes one request per chunk, even a chunk with no keys for it.
            return rank == 0 ? SplitWorker(ports)
                             : Server(static_cast<uint32_t>(rank), ports, kSplitChunks);
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(DeviceLookupEndToEnd, RowsOfEveryKeyComeBackFromTwoRoceServers) {
    pelk_test::PortBlock ports(8);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) {
            EXPECT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
            EXPECT_EQ(orlaInitPartitionMap(65537, 2, kServerIds), PELK_OK);
            // Servers take their default count, one request per lookup.
            return rank == 0 ? Worker(ports) : Server(static_cast<uint32_t>(rank), ports);
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace device_lookup_e2e_test
