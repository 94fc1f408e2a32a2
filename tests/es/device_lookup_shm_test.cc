// The collective device lookup over shared memory, end to end between processes with the
// kernel library's kernels: the worker (rank 0) and the first parameter server (rank 1)
// share a simulated server and a shared-memory link, the second server (rank 2) is reached
// over RoCE from another one.  The worker registers its links with the transport
// registration kernel; its send-keys kernel sends the shared-memory server its slice on the
// link, and that server takes each request on its usual road (collective lookup algorithm,
// lookup executor) and writes the rows into the worker's value transfer buffer.  Rows are a
// function of (table id, key), checked byte for byte: plain with duplicates, paired, with the
// key counter, keys of the shared-memory server only and no keys; and lookups split into
// four chunks by a lowered chunk limit (plain and with the key counter), keys repeated within
// and across the chunks.
//
// A server that dies or stops after it took the keys ends the worker's stream with an error
// within the link time-out setting, also when it took only the first chunk of a split lookup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "es/alg_coll_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "lookup_answer.h"
#include "lookup_world.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "split_lookup.h"

namespace device_lookup_shm_test {
namespace {

using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::TransportHeterog;
using P = pelk::EmbeddingServiceParam;

constexpr uint32_t kDim = 16;
constexpr uint64_t kMaxKeys = 4096;
constexpr int32_t kTag = 12;
constexpr uint32_t kTableId = 6;
constexpr int64_t kLinkTimeOutMs = 30000;
constexpr uint32_t kServerIds[2] = {3, 9};  // dense index 0: rank 1 (shared memory), 1: rank 2
constexpr int32_t kPidTag = 98;
constexpr int32_t kByeTag = 99;

enum class Mode { PLAIN, PAIRED, COUNTER };

struct Lookup {
    Mode mode = Mode::PLAIN;
    std::vector<uint64_t> keys;    // the request's keys (paired: the unique keys, grouped)
    std::vector<int32_t> indices;  // paired: output row j is unique key indices[j]
    std::vector<uint64_t> counts;  // key counter: the count of each key
    uint64_t Rows() const { return mode == Mode::PAIRED ? indices.size() : keys.size(); }
};

int32_t ServerOf(uint64_t key, uint32_t servers) {
    int32_t id = -1;
    EXPECT_EQ(orlaGetBatchPsIds(&key, &id, 1), PELK_OK);
    EXPECT_LT(id, static_cast<int32_t>(servers));
    return id;
}

std::vector<Lookup> Lookups() {
    std::vector<Lookup> all;
    Lookup dup;
    for (uint64_t i = 0; i < 3000; ++i) {
        dup.keys.push_back(10000 + (i * 7919) % 1200);  // every key about 2.5 times
    }
    all.push_back(dup);
    Lookup paired;
    paired.mode = Mode::PAIRED;
    for (int32_t s = 0; s < 2; ++s) {  // unique keys grouped by server
        for (uint64_t k = 500; k < 900; ++k) {
            if (ServerOf(k, 2) == s) {
                paired.keys.push_back(k);
            }
        }
    }
    for (uint64_t j = 0; j < 1000; ++j) {
        paired.indices.push_back(static_cast<int32_t>((j * 37) % paired.keys.size()));
    }
    all.push_back(paired);
    Lookup counter;
    counter.mode = Mode::COUNTER;
    for (uint64_t i = 0; i < 800; ++i) {
        counter.keys.push_back(70000 + (i * 13) % 300);
        counter.counts.push_back(i % 5 + 1);
    }
    all.push_back(counter);
    Lookup one;  // keys of the shared-memory server only
    for (uint64_t k = 1; one.keys.size() < 50; ++k) {
        if (ServerOf(k, 2) == 0) {
            one.keys.push_back(k);
        }
    }
    all.push_back(one);
    all.push_back(Lookup());
    return all;
}

pelk::LinkSpec Spec(uint32_t me, uint32_t peer, bool sameServer,
                    const pelk_test::PortBlock &ports) {
    const uint32_t server = me == 0 ? peer : me;
    pelk::LinkSpec s;
    s.tag = std::to_string(kTag);
    s.localIp =
        pelk::PelkIpAddress(pelk_test::ServerAddress(sameServer ? 0 : static_cast<int>(me)));
    s.remoteIp =
        pelk::PelkIpAddress(pelk_test::ServerAddress(sameServer ? 0 : static_cast<int>(peer)));
    const uint16_t workerPort = ports.Port(static_cast<int>(2 * server - 1));
    const uint16_t serverPort = ports.Port(static_cast<int>(2 * server));
    s.localPort = me == 0 ? workerPort : serverPort;
    s.remotePort = me == 0 ? serverPort : workerPort;
    s.localRank = me;
    s.remoteRank = peer;
    s.timeOutMs = kLinkTimeOutMs;
    return s;
}

// The shared-memory link of the worker (with its key and value transfer buffers as the
// link's member buffers) or of the server.
std::unique_ptr<pelk::TransportShmEvent> MakeShm(uint32_t me, const pelk_test::PortBlock &ports,
                                                 const pelk::DeviceMem &keys,
                                                 const pelk::DeviceMem &values) {
    const uint32_t peer = me == 0 ? 1 : 0;
    auto link = std::make_unique<pelk::TransportShmEvent>(Spec(me, peer, true, ports));
    pelk::TransportShmEventMember member;
    member.peerRank = peer;
    member.tag = kTag;
    member.buffers[0] = keys;
    member.buffers[1] = values;
    if (link->Init(member) != PELK_OK) {
        return nullptr;
    }
    return link;
}

std::unique_ptr<TransportHeterog> MakeRoce(uint32_t me, const pelk_test::PortBlock &ports) {
    auto link =
        std::make_unique<pelk::TransportHeterogRoce>(Spec(me, me == 0 ? 2 : 0, false, ports));
    if (link->Init() != PELK_OK || link->WaitBuildLinkComplete() != PELK_OK) {
        return nullptr;
    }
    return link;
}

// Takes one collective request; 0 and the keys, or an error code.
int TakeRequest(OpRemoteLookUpExecutor &exec, pelk::AlgCollRemoteLookUp &alg, EsOperator &op,
                std::vector<uint64_t> &keys, pelk::tagReqStatus &status,
                pelk::tagLookupReqStatus &lookupStatus, uint32_t me,
                const std::list<pelk::DeviceMem> &views) {
    P &p = op.param_;
    p.opType = P::OP_GET_LOOKUP_REQUEST;
    p.tag = kTag;
    p.keys = keys.data();
    p.keyNum = keys.size();
    p.workerList = {0};
    p.serverMap = {{kServerIds[0], 1}, {kServerIds[1], 2}};
    p.psRankId = me;
    p.reqStatus = &status;
    p.lookupReqStatus = &lookupStatus;
    if (!views.empty()) {
        p.workerTransferMems[0] = views;
    }
    if (alg.Process(&op) != PELK_OK || exec.ExecuteOp(&op) != PELK_OK) {
        return 10;
    }
    return status.tableId == kTableId ? 0 : 11;
}

// Answers the request taken: the rows of its keys (with the key counter every other
// element is a count).
int Answer(OpRemoteLookUpExecutor &exec, pelk::AlgCollRemoteLookUp &alg, EsOperator &op,
           const std::vector<uint64_t> &keys, bool counter) {
    const uint64_t n = alg.ActualKeyCount();
    std::vector<uint64_t> asked;
    for (uint64_t i = 0; i < n; i += counter ? 2 : 1) {
        asked.push_back(keys[i]);
    }
    std::vector<float> rows = lookup_test::Rows(kTableId, asked.data(), asked.size(), kDim);
    return lookup_test::AnswerRows(exec, alg, op, rows, asked.size() * kDim);
}

// What the first server does after taking the first request in the failure tests.
enum class Fate { SERVE, DIE, STOP };

// The split lookups: 150 keys in chunks of 40 (40, 40, 40, 30), each key about three times,
// the repeats falling in other chunks; plain, then with the key counter.
constexpr uint64_t kSplitChunkKeys = 40;
constexpr uint64_t kSplitChunks = 4;

std::vector<lookup_test::SplitRequest> SplitRequests(uint32_t *tableId) {
    std::vector<lookup_test::SplitRequest> all(2);
    for (size_t c = 0; c < all.size(); ++c) {
        lookup_test::SplitRequest &r = all[c];
        r.tag = kTag;
        r.tableId = tableId;
        r.chunkKeys = kSplitChunkKeys;
        r.dim = kDim;
        for (uint64_t i = 0; i < 150; ++i) {
            r.keys.push_back(20000 + (i * 17) % 53);
            if (c == 1) {
                r.counts.push_back(i % 3 + 1);
            }
        }
    }
    return all;
}

// The modes of the requests a server takes when it serves the whole run: one per lookup,
// one per chunk of the split lookups.
std::vector<Mode> ServedModes() {
    std::vector<Mode> modes;
    for (const Lookup &l : Lookups()) {
        modes.push_back(l.mode);
    }
    for (const auto &r : SplitRequests(nullptr)) {
        modes.insert(modes.end(), kSplitChunks, r.counts.empty() ? Mode::PLAIN : Mode::COUNTER);
    }
    return modes;
}

int Server(uint32_t me, const pelk_test::PortBlock &ports, Fate fate) {
    std::unique_ptr<TransportHeterog> link;
    std::list<pelk::DeviceMem> views;
    if (me == 1) {
        auto shm = MakeShm(1, ports, pelk::DeviceMem(), pelk::DeviceMem());
        if (shm == nullptr) {
            return 2;
        }
        std::vector<pelk::DeviceMem> mems;
        if (shm->GetScratchMem(mems) != PELK_OK || mems.size() != 2) {
            return 4;
        }
        views.assign(mems.begin(), mems.end());
        link = std::move(shm);
    } else {
        link = MakeRoce(me, ports);
        if (link == nullptr) {
            return 2;
        }
    }
    int ret = 0;
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        OpRemoteLookUpExecutor exec(noMr, nullptr, me);
        EXPECT_EQ(exec.Init(std::map<uint32_t, TransportHeterog *>{{0, link.get()}},
                            std::map<uint32_t, uint32_t>{{kServerIds[0], 1}, {kServerIds[1], 2}}),
                  PELK_OK);
        exec.SetWaitTimeOut(kLinkTimeOutMs);
        const std::vector<Mode> modes =
            fate == Fate::SERVE ? ServedModes() : std::vector<Mode>(1, Mode::PLAIN);
        for (const Mode mode : modes) {
            pelk::AlgCollRemoteLookUp alg;
            EsOperator op;
            std::vector<uint64_t> keys(2 * kMaxKeys);
            pelk::tagReqStatus status;
            pelk::tagLookupReqStatus lookupStatus;
            ret = TakeRequest(exec, alg, op, keys, status, lookupStatus, me, views);
            if (ret != 0) {
                break;
            }
            if (fate != Fate::SERVE) {
                const int64_t pid = getpid();
                if (lookup_test::SendMsg(*link, kPidTag, me, 0, &pid, 1, PELK_DATA_TYPE_INT64) !=
                    PELK_OK) {
                    return 5;
                }
                raise(fate == Fate::DIE ? SIGKILL : SIGSTOP);
                return 6;  // not reached: the worker ends the stopped server
            }
            ret = Answer(exec, alg, op, keys, mode == Mode::COUNTER);
            if (ret != 0) {
                break;
            }
        }
    }
    lookup_test::Msg bye;
    if (ret == 0 && lookup_test::RecvAny(*link, bye) != PELK_OK) {
        ret = 3;
    }
    (void)link->DeInit();
    return ret;
}

// The worker's registration of its links with the kernels, as the communicator makes it.
PelkResult RegisterLinks(const std::vector<TransportHeterog *> &links) {
    pelk::EsTransportRegTable table;
    for (uint32_t i = 0; i < links.size(); ++i) {
        pelk::EsTransportRegEntry &e = table.entries[i];
        e.rankId = i + 1;
        e.tag = kTag;
        auto *shm = dynamic_cast<pelk::TransportShmEvent *>(links[i]);
        if (shm == nullptr) {
            e.type = pelk::ES_COMM_TYPE_ROCE;
            continue;
        }
        pelk::TransportShmEventMember member;
        EXPECT_EQ(shm->GetTransportMember(member), PELK_OK);
        e.type = pelk::ES_COMM_TYPE_SHM_EVENT;
        e.buf0Addr = reinterpret_cast<uint64_t>(member.buffers[0].ptr());
        e.buf0Size = member.buffers[0].size();
        e.buf1Addr = reinterpret_cast<uint64_t>(member.buffers[1].ptr());
        e.buf1Size = member.buffers[1].size();
        ++table.shmNum;
    }
    table.psNum = static_cast<uint32_t>(links.size());
    OrlaKernelLaunchNames names{"libkyto_kernels.so", "KytoRegTransport", "RegTransport"};
    void *stream = nullptr;
    PelkResult ret = orlaStreamCreate(&stream, 0);
    if (ret != PELK_OK) {
        return ret;
    }
    ret = orlaQcpuKernelLaunch(&names, 1, &table, sizeof(table), nullptr, stream);
    if (ret == PELK_OK) {
        ret = pelkStreamSynchronize(stream);
    }
    (void)orlaStreamDestroy(stream);
    return ret;
}

// The worker's transfer buffers: keys (with room for the counter and the row indices),
// rows and the envelope rows, back to back in one allocation.
struct Workspace {
    const uint64_t keyBytes = kMaxKeys * (2 * sizeof(uint64_t) + sizeof(int32_t));
    const uint64_t valueBytes = kMaxKeys * kDim * sizeof(float);
    const uint64_t envelopeBytes = pelk::PELK_ES_LOOKUP_TEMPLATE_BYTES;
    pelk::DeviceMem area = pelk::DeviceMem::alloc(keyBytes + valueBytes + envelopeBytes);
    pelk::DeviceMem Keys() const { return area.range(0, keyBytes); }
    pelk::DeviceMem Values() const { return area.range(keyBytes, valueBytes); }
    uint8_t *Envelopes() const {
        return static_cast<uint8_t *>(area.ptr()) + keyBytes + valueBytes;
    }
    lookup_test::TransferBuffers Buffers() const {
        return {Keys().ptr(), Values().ptr(), Envelopes(), envelopeBytes, area.size()};
    }
};

// One lookup on the worker's stream; the stream's result.
PelkResult RunLookup(OpRemoteLookUpExecutor &exec, const Workspace &ws, void *stream,
                     const Lookup &l, std::vector<float> &out) {
    uint32_t tableId = kTableId;
    uint64_t uniques = l.keys.size();
    PartitionMapTask t(OpTaskType::TASK_REMOTE_LOOKUP_PROCESS);
    t.lookupTag = kTag;
    t.tag = kTag;
    t.keys = const_cast<uint64_t *>(l.keys.data());
    t.keyMaxNum = l.Rows();
    t.keyNum = l.Rows();
    if (l.mode == Mode::PAIRED) {
        t.paired = 1;
        t.indices = const_cast<int32_t *>(l.indices.data());
        t.numUniqued = &uniques;
    }
    if (l.mode == Mode::COUNTER) {
        t.enableKeyCounter = 1;
        t.keyCount = const_cast<uint64_t *>(l.counts.data());
    }
    t.valueItemSize = kDim * sizeof(float);
    t.value = out.data();
    t.kernelTableIdAddr = &tableId;
    t.stream = stream;
    t.keyTransferMem = ws.Keys().ptr();
    t.valueTransferMem = ws.Values().ptr();
    t.rdmaEnveInfosTransferMem = ws.Envelopes();
    t.rdmaEnveInfosTransferMemSize = ws.envelopeBytes;
    t.workerspaceMemSize = ws.area.size();
    EsOperator op;
    op.taskQueue.push_back(std::make_unique<PartitionMapTask>(t));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    return pelkStreamSynchronize(stream);
}

std::vector<float> Want(const Lookup &l) {
    std::vector<uint64_t> keys;
    if (l.mode == Mode::PAIRED) {
        for (int32_t i : l.indices) {
            keys.push_back(l.keys[static_cast<size_t>(i)]);
        }
    } else {
        keys = l.keys;
    }
    return lookup_test::Rows(kTableId, keys.data(), keys.size(), kDim);
}

struct WorkerWorld {
    Workspace ws;
    std::vector<std::unique_ptr<TransportHeterog>> links;
    PelkDispatcher dispatcher = nullptr;
    void *stream = nullptr;

    bool Build(const pelk_test::PortBlock &ports, uint32_t servers) {
        links.push_back(MakeShm(0, ports, ws.Keys(), ws.Values()));
        if (servers > 1) {
            links.push_back(MakeRoce(0, ports));
        }
        for (const auto &l : links) {
            if (l == nullptr) {
                return false;
            }
        }
        std::vector<TransportHeterog *> raw;
        for (const auto &l : links) {
            raw.push_back(l.get());
        }
        return RegisterLinks(raw) == PELK_OK && PelkDispatcherInit(0, 0, &dispatcher) == PELK_OK &&
               orlaStreamCreate(&stream, 0) == PELK_OK;
    }
    std::map<uint32_t, TransportHeterog *> LinkMap() const {
        std::map<uint32_t, TransportHeterog *> m;
        for (uint32_t i = 0; i < links.size(); ++i) {
            m[i + 1] = links[i].get();
        }
        return m;
    }
    ~WorkerWorld() {
        if (stream != nullptr) {
            EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
        }
        if (dispatcher != nullptr) {
            EXPECT_EQ(PelkDispatcherDestroy(dispatcher), PELK_OK);
        }
        for (auto &link : links) {
            if (link != nullptr) {
                (void)link->DeInit();
            }
        }
    }
};

int Worker(const pelk_test::PortBlock &ports) {
    WorkerWorld w;
    if (!w.Build(ports, 2)) {
        return 2;
    }
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        OpRemoteLookUpExecutor exec(noMr, w.dispatcher, 0);
        EXPECT_EQ(exec.Init(w.LinkMap(),
                            std::map<uint32_t, uint32_t>{{kServerIds[0], 1}, {kServerIds[1], 2}}),
                  PELK_OK);
        int i = 0;
        for (const Lookup &l : Lookups()) {
            std::vector<float> out(l.Rows() * kDim + kDim, -3.0F);
            const PelkResult synced = RunLookup(exec, w.ws, w.stream, l, out);
            EXPECT_EQ(synced, PELK_OK) << "lookup " << i;
            if (synced != PELK_OK) {
                return 7;
            }
            const auto want = Want(l);
            EXPECT_TRUE(
                lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)))
                << "lookup " << i;
            EXPECT_EQ(out[l.Rows() * kDim], -3.0F) << "lookup " << i;  // nothing past the rows
            ++i;
        }
        uint32_t tableId = kTableId;
        for (const auto &r : SplitRequests(&tableId)) {
            EXPECT_EQ(lookup_test::ChunksOf(r), kSplitChunks);
            std::vector<float> out(r.keys.size() * kDim + kDim, -3.0F);
            const PelkResult synced =
                lookup_test::RunSplitLookup(exec, r, w.ws.Buffers(), w.stream, out);
            EXPECT_EQ(synced, PELK_OK) << "split lookup " << i;
            if (synced != PELK_OK) {
                return 7;
            }
            const auto want = lookup_test::Rows(kTableId, r.keys.data(), r.keys.size(), kDim);
            EXPECT_TRUE(
                lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)))
                << "split lookup " << i;
            EXPECT_EQ(out[r.keys.size() * kDim], -3.0F) << "split lookup " << i;
            ++i;
        }
    }
    for (auto &link : w.links) {
        const uint64_t bye = 0;
        EXPECT_EQ(lookup_test::SendMsg(*link, kByeTag, 0, link->RemoteRank(), &bye, 1,
                                       PELK_DATA_TYPE_INT64),
                  PELK_OK);
    }
    return 0;
}

TEST(DeviceLookupSharedMemory, RowsComeBackFromAServerOverSharedMemoryAndOneOverRoce) {
    pelk_test::PortBlock ports(8);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) {
            EXPECT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
            EXPECT_EQ(orlaInitPartitionMap(65537, 2, kServerIds), PELK_OK);
            return rank == 0 ? Worker(ports)
                             : Server(static_cast<uint32_t>(rank), ports, Fate::SERVE);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The worker's side of the failure tests: the lookup's stream ends with an error within the
// link time-out setting, then the stopped server is ended.
constexpr int32_t kWaitBoundS = 2;

int FailingWorker(const pelk_test::PortBlock &ports, Fate fate, bool split) {
    core_testing::SetLinkTimeOut(kWaitBoundS);
    WorkerWorld w;
    if (!w.Build(ports, 1)) {
        return 2;
    }
    const std::unique_ptr<pelk::MrManager> noMr;
    OpRemoteLookUpExecutor exec(noMr, w.dispatcher, 0);
    EXPECT_EQ(exec.Init(w.LinkMap(), std::map<uint32_t, uint32_t>{{kServerIds[0], 1}}), PELK_OK);
    const Lookup l = Lookups()[0];
    std::vector<float> out(l.Rows() * kDim, 0.0F);
    const auto start = std::chrono::steady_clock::now();
    if (split) {  // the server takes the first of four chunks
        uint32_t tableId = kTableId;
        lookup_test::SplitRequest r;
        r.tag = kTag;
        r.tableId = &tableId;
        r.chunkKeys = (l.keys.size() + kSplitChunks - 1) / kSplitChunks;
        r.dim = kDim;
        r.keys = l.keys;
        EXPECT_EQ(lookup_test::ChunksOf(r), kSplitChunks);
        const PelkResult ret = lookup_test::RunSplitLookup(exec, r, w.ws.Buffers(), w.stream, out);
        EXPECT_NE(ret, PELK_OK);
        EXPECT_LT(ret, 100);  // queued, and failed on the stream
    } else {
        EXPECT_NE(RunLookup(exec, w.ws, w.stream, l, out), PELK_OK);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(kWaitBoundS + 20));
    if (fate == Fate::DIE) {
        return 0;
    }
    lookup_test::Msg pid;
    if (lookup_test::RecvAny(*w.links[0], pid) == PELK_OK && pid.tag == kPidTag &&
        pid.bytes.size() == sizeof(int64_t)) {
        int64_t p = 0;
        std::memcpy(&p, pid.bytes.data(), sizeof(p));
        (void)kill(static_cast<pid_t>(p), SIGKILL);
    } else {
        ADD_FAILURE() << "the server's pid did not arrive";
    }
    return 0;
}

struct FailureCase {
    Fate fate;
    bool split;
};

class DeviceLookupSharedMemoryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceLookupSharedMemoryFailure, AServerGoneMidLookupFailsTheStreamWithinTheLinkTimeOut) {
    pelk_test::PortBlock ports(4);
    const Fate fate = GetParam().fate;
    const bool split = GetParam().split;
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            EXPECT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
            EXPECT_EQ(orlaInitPartitionMap(65537, 1, kServerIds), PELK_OK);
            return rank == 0 ? FailingWorker(ports, fate, split) : Server(1, ports, fate);
        },
        std::chrono::seconds(90));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(results[1].signal, SIGKILL);
    EXPECT_FALSE(results[1].timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Fates, DeviceLookupSharedMemoryFailure,
    ::testing::Values(FailureCase{Fate::DIE, false}, FailureCase{Fate::STOP, false},
                      FailureCase{Fate::DIE, true}, FailureCase{Fate::STOP, true}),
    [](const ::testing::TestParamInfo<FailureCase> &info) {
        return std::string(info.param.fate == Fate::DIE ? "Killed" : "Stopped") +
               (info.param.split ? "InTheFirstChunk" : "");
    });

}  // namespace
}  // namespace device_lookup_shm_test
