// The collective roads of the RPC communicator end to end between processes, through
// PelkCommRpc's calls on both sides: three workers (ranks 2, 3 and 4, one simulated
// server) and two parameter servers with ids 7 and 2 (ranks 0 and 1, a simulated server
// each), started from the role table, linked over emulated RoCE (the worker through its
// device NIC, the servers through their host NICs).
//
// Lookup: every worker runs two blocking collective lookups (CollRemoteLookup, the device
// pipeline with the kernel library's kernels; the second worker's second one paired,
// CollRemoteLookupPaired); each server takes the requests with
// CollRecvLookupRequest, one worker at a time (the worker in turn from its own dense
// index first, else the next one whose request is there), and answers with
// IsendLookupResponse.  The second lookup of the first worker
// has keys of one server only: the other server's request is empty and answered at once.
//
// Update: every worker runs three collective updates (CollRemoteUpdate) with keys that
// repeat inside a worker and overlap between workers; each server takes each round with
// CollRecvUpdateRequest (the update executor reduces the workers' rows by key) and
// answers with IsendUpdateResponse; a fourth round is paired (CollRemoteUpdatePaired: the
// caller's unique keys grouped by server and each row's unique key).  Every summed row is exact.
// Before the last answer each server cancels the service (ServiceCancel): every worker gets the
// cancel word from both servers.
//
// Abort: at the end each server blocks in each receive (collective lookup, host-road
// lookup, update) while the workers send nothing, and another thread's AbortSelf ends it
// with 20.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "kernels/host_kernels.h"
#include "lookup_world.h"
#include "rpc_fixture.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace rpc_coll_roads_test {
namespace {

using pelk::EsOperator;
using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::RoleTableInfoTag;
using rpc_test::JobRank;
using rpc_test::RoleNode;

constexpr uint32_t kRanks = 5;
constexpr uint32_t kWorkers[3] = {2, 3, 4};
constexpr int32_t kLookupTag = 21;
constexpr uint32_t kDim = 8;
constexpr uint32_t kMaxKeys = 512;
constexpr uint32_t kTableId = 6;
constexpr int kLookupsPerWorker = 2;
constexpr int32_t kUpdateTag = 22;
constexpr int kUpdateRounds = 4;  // the last one paired
constexpr uint32_t kUpdateKeys = 60;
// Server rank by dense index: id 2 (rank 1) is index 0, id 7 (rank 0) is index 1.
constexpr uint32_t kServerOfIndex[2] = {1, 0};

enum Step : int {
    STEP_INIT = 10,
    STEP_LOOKUP = 11,
    STEP_ROWS = 12,
    STEP_RECV = 13,
    STEP_ORDER = 14,
    STEP_ANSWER = 15,
    STEP_EMPTY = 16,
    STEP_POOL = 17,
    STEP_DEINIT = 18,
    STEP_BIND = 19,
    STEP_UPDATE = 20,
    STEP_UPDATE_RECV = 21,
    STEP_SUMS = 22,
    STEP_UPDATE_ANSWER = 23,
    STEP_CANCEL = 24,
    STEP_ABORT = 25,
    STEP_WAIT_SERVERS = 26,
};

// The servers that finished their abort checks; the workers keep their links until both
// did.  A page shared by the processes of the job.
std::atomic<int> *g_serversDone = nullptr;

constexpr uint32_t kCancelWord = 0xFFFFFFFFu;

// Servers on simulated servers 0 and 1, the workers on server 2.
std::vector<JobRank> Job(const pelk_test::PortBlock &block) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < kRanks; ++r) {
        const bool worker = r >= 2;
        job.push_back(JobRank{r, worker ? 2 : static_cast<int>(r), worker ? 0 : -1,
                              block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

RoleTableInfoTag Roles(const std::vector<JobRank> &job) {
    RoleTableInfoTag t;
    t.servers = {RoleNode(7, job[0]), RoleNode(2, job[1])};
    for (uint32_t w : kWorkers) {
        t.clients.push_back(RoleNode(0, job[w]));
    }
    return t;
}

// The client/server communicator of rank `me`, started; the worker reaches the servers
// through its device NIC (device 0), the servers answer on their host NICs.
std::unique_ptr<PelkCommRpc> StartComm(const std::vector<JobRank> &job, uint32_t me) {
    core_testing::SetLinkTimeOut(30);
    pelk::SetTcpMode(false);
    const bool worker = me >= 2;
    core_testing::SetRemoteIsVox(!worker);
    std::unique_ptr<PelkCommRpc> comm(new PelkCommRpc(0, 0, "coll"));
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return nullptr;
    }
    PelkImplRpc &impl = *static_cast<PelkImplRpc *>(comm->GetImpl());
    rpc_test::DescribeRank(impl, job, me, "coll");
    pelk::PelkImplLayout l = impl.GetLayout();
    l.workmode = PELK_WORKMODE_RPC;
    if (worker) {
        l.devicePhyId = 0;
        l.deviceLogicId = 0;
        l.isHostRank = false;
    }
    impl.SetLayout(l);
    if (impl.InitPara("coll") != PELK_OK || comm->CsInit(Roles(job)) != PELK_OK) {
        return nullptr;
    }
    if (worker) {
        // The links built from here on leave through the device's NIC.
        pelk::PelkImplNetState s = impl.GetNetState();
        s.isHostUseDevNic = true;
        impl.SetNetState(s);
    }
    return comm;
}

// The keys of lookup `round` of worker `w`: duplicates over both servers, or (the second
// lookup of the first worker) keys of the server at dense index 0 only.
std::vector<uint64_t> LookupKeys(uint32_t w, int round) {
    std::vector<uint64_t> keys;
    if (w == kWorkers[0] && round == 1) {
        for (uint64_t k = 1; keys.size() < 40; ++k) {
            int32_t index = -1;
            EXPECT_EQ(orlaGetBatchPsIds(&k, &index, 1), PELK_OK);
            if (index == 0) {
                keys.push_back(k);
            }
        }
        return keys;
    }
    const uint64_t n = 200 + 40 * (w - 2) + 30 * static_cast<uint64_t>(round);
    for (uint64_t i = 0; i < n; ++i) {
        keys.push_back(1000 * w + (i * 7919) % (n / 2));  // every key about twice
    }
    return keys;
}

// The caller's unique keys grouped by server (dense index, then key) at the front of a
// buffer of `rows` keys, and each row's unique key.
void PairKeys(const std::vector<uint64_t> &keys, uint32_t rows, std::vector<uint64_t> &unique,
              std::vector<int32_t> &indices, uint64_t &uniqued) {
    std::vector<std::pair<int32_t, uint64_t>> byServer;
    for (uint32_t i = 0; i < rows; ++i) {
        uint64_t key = keys[i];
        int32_t at = -1;
        EXPECT_EQ(orlaGetBatchPsIds(&key, &at, 1), PELK_OK);
        byServer.emplace_back(at, key);
    }
    std::sort(byServer.begin(), byServer.end());
    byServer.erase(std::unique(byServer.begin(), byServer.end()), byServer.end());
    unique.assign(rows, 0);
    for (size_t u = 0; u < byServer.size(); ++u) {
        unique[u] = byServer[u].second;
    }
    indices.resize(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        indices[i] = static_cast<int32_t>(
            std::find(unique.begin(), unique.begin() + byServer.size(), keys[i]) - unique.begin());
    }
    uniqued = byServer.size();
}

// A paired collective lookup of the first n keys: their rows land in `out` in key order.
PelkResult PairedLookup(PelkCommRpc &comm, const std::vector<uint64_t> &keys, uint32_t n,
                        std::vector<float> &out, uint32_t &tableId, void *stream) {
    std::vector<uint64_t> unique;
    std::vector<int32_t> indices;
    uint64_t uniqued = 0;
    PairKeys(keys, n, unique, indices, uniqued);
    RimoRemoteOperationParams params;
    params.keyAddr = unique.data();
    params.tableId = &tableId;
    params.value = out.data();
    params.keyMaxNum = static_cast<int32_t>(n);
    params.keyNum = n;
    params.valueDim = kDim;
    params.tag = kLookupTag;
    params.stream = stream;
    params.indices = indices.data();
    params.numUniqued = &uniqued;
    params.maxEmbeddingDim = kDim;
    const PelkResult ret = comm.CollRemoteLookupPaired(params);
    // The stream reads the paired block: it must finish before the block goes.
    const PelkResult synced = pelkStreamSynchronize(stream);
    return ret != PELK_OK ? ret : synced;
}

// Update round `round` of worker `w`: its keys (repeated inside the worker, shared with
// the other workers) and the row of its i-th key.  Rows hold small integers and halves,
// so every sum is exact.
uint64_t UpdateKey(uint32_t w, int round, uint32_t i) {
    return 100 + (i * 7 + w * 5 + static_cast<uint32_t>(round)) % 50;
}
float UpdateElem(uint32_t w, int round, uint32_t i, uint32_t j) {
    return static_cast<float>((w + 1) * 10 + static_cast<uint32_t>(round) + i % 4) + 0.5F * j;
}

int RunUpdates(PelkCommRpc &comm, void *stream) {
    uint32_t tableId = kTableId;
    uint32_t me = 0;
    if (comm.GetUserRank(me) != PELK_OK) {
        return STEP_UPDATE;
    }
    for (int round = 0; round < kUpdateRounds; ++round) {
        std::vector<uint64_t> keys(kUpdateKeys);
        std::vector<float> rows(kUpdateKeys * kDim);
        for (uint32_t i = 0; i < kUpdateKeys; ++i) {
            keys[i] = UpdateKey(me, round, i);
            for (uint32_t j = 0; j < kDim; ++j) {
                rows[i * kDim + j] = UpdateElem(me, round, i, j);
            }
        }
        if (round == kUpdateRounds - 1) {
            // Paired: the caller's unique keys grouped by server, and each row's unique key.
            std::vector<uint64_t> uniqueKeys;
            std::vector<int32_t> indices;
            uint64_t uniqued = 0;
            PairKeys(keys, kUpdateKeys, uniqueKeys, indices, uniqued);
            RimoRemoteOperationParams params;
            params.keyAddr = uniqueKeys.data();
            params.tableId = &tableId;
            params.value = rows.data();
            params.keyMaxNum = kUpdateKeys;
            params.keyNum = kUpdateKeys;
            params.valueDim = kDim;
            params.tag = kUpdateTag;
            params.stream = stream;
            params.indices = indices.data();
            params.numUniqued = &uniqued;
            params.maxEmbeddingDim = kDim;
            if (comm.CollRemoteUpdatePaired(params) != PELK_OK ||
                pelkStreamSynchronize(stream) != PELK_OK) {
                ADD_FAILURE() << "worker " << me << " paired update";
                return STEP_UPDATE;
            }
            continue;
        }
        if (comm.CollRemoteUpdate(kUpdateTag, keys.data(), kUpdateKeys, rows.data(), &tableId, 0,
                                  kDim * sizeof(float), stream, kDim, kUpdateKeys) != PELK_OK ||
            pelkStreamSynchronize(stream) != PELK_OK) {
            ADD_FAILURE() << "worker " << me << " update round " << round;
            return STEP_UPDATE;
        }
    }
    return 0;
}

int RunWorker(PelkCommRpc &comm, uint32_t me) {
    if (pelk_kernels::RegisterHostKernels() != PELK_OK) {
        return STEP_INIT;
    }
    void *stream = nullptr;
    if (orlaStreamCreate(&stream, 0) != PELK_OK) {
        return STEP_INIT;
    }
    uint32_t tableId = kTableId;
    int ret = 0;
    for (int round = 0; round < kLookupsPerWorker && ret == 0; ++round) {
        std::vector<uint64_t> keys = LookupKeys(me, round);
        std::vector<float> out((kMaxKeys + 1) * kDim, -3.0F);  // one guard row
        const uint32_t n = static_cast<uint32_t>(keys.size());
        keys.resize(kMaxKeys);
        PelkResult looked = PELK_OK;
        if (me == kWorkers[1] && round == 1) {
            looked = PairedLookup(comm, keys, n, out, tableId, stream);
        } else {
            looked = comm.CollRemoteLookup(kLookupTag, keys.data(), kMaxKeys, out.data(), &tableId,
                                           0, kDim * sizeof(float), stream, 0, kDim, n);
        }
        if (looked != PELK_OK || pelkStreamSynchronize(stream) != PELK_OK) {
            ret = STEP_LOOKUP;
            break;
        }
        const auto want = lookup_test::Rows(kTableId, keys.data(), n, kDim);
        if (!lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)) ||
            out[static_cast<size_t>(n) * kDim] != -3.0F) {
            ADD_FAILURE() << "worker " << me << " round " << round << " rows differ";
            ret = STEP_ROWS;
        }
    }
    if (ret == 0) {
        ret = RunUpdates(comm, stream);
    }
    (void)orlaStreamDestroy(stream);
    // The service cancel of each server reached this worker on the update tag's link.
    for (uint32_t server = 0; server < 2 && ret == 0; ++server) {
        pelk::TransportPtr link = comm.GetImpl()->GetTransport(kUpdateTag, server);
        lookup_test::Msg msg;
        uint32_t word = 0;
        if (link == nullptr || lookup_test::RecvAny(*link, msg) != PELK_OK ||
            msg.bytes.size() != sizeof(word) ||
            (std::memcpy(&word, msg.bytes.data(), sizeof(word)), word != kCancelWord)) {
            ADD_FAILURE() << "worker " << me << " got no cancel from server " << server;
            ret = STEP_CANCEL;
            break;
        }
        // Once: the response did not send it again.
        int flag = 0;
        pelk::PelkMessageInfoDef *more = nullptr;
        PelkStatus status;
        bool any = true;
        pelk::PelkEndPoints ends;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (link->Improbe(ends, flag, more, status, any) != PELK_OK || flag != 0) {
            ADD_FAILURE() << "worker " << me << " got a second message from server " << server;
            ret = STEP_CANCEL;
        }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ret == 0 && g_serversDone->load() < 2) {
        if (std::chrono::steady_clock::now() > end) {
            ret = STEP_WAIT_SERVERS;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ret;
}

// Takes the three update rounds of every worker; each summed row must be exact, and the
// server must get every key of its own and only those.
int RunUpdateServer(PelkCommRpc &comm, uint32_t index) {
    const uint32_t ids[2] = {2, 7};
    if (orlaInitPartitionMap(65537, 2, ids) != PELK_OK) {
        return STEP_UPDATE_RECV;
    }
    void *earlier = nullptr;  // an answer not yet waited for
    for (int round = 0; round < kUpdateRounds; ++round) {
        // The expected sums of this server's keys.
        std::map<uint64_t, std::vector<float>> want;
        for (uint32_t w : kWorkers) {
            for (uint32_t i = 0; i < kUpdateKeys; ++i) {
                uint64_t key = UpdateKey(w, round, i);
                int32_t at = -1;
                if (orlaGetBatchPsIds(&key, &at, 1) != PELK_OK) {
                    return STEP_UPDATE_RECV;
                }
                if (static_cast<uint32_t>(at) != index) {
                    continue;
                }
                std::vector<float> &sum = want[key];
                sum.resize(kDim, 0.0F);
                for (uint32_t j = 0; j < kDim; ++j) {
                    sum[j] += UpdateElem(w, round, i, j);
                }
            }
        }
        const int32_t capacity = 3 * kUpdateKeys;
        std::vector<uint64_t> keys(capacity);
        std::vector<float> values(static_cast<size_t>(capacity) * kDim);
        void *handle = nullptr;
        pelk::tagUpdateReqStatus status;
        if (comm.CollRecvUpdateRequest(keys.data(), capacity, PELK_DATA_TYPE_UINT64, values.data(),
                                       capacity * static_cast<int32_t>(kDim),
                                       PELK_DATA_TYPE_FLOAT32, kUpdateTag, handle,
                                       &status) != PELK_OK ||
            status.tableId != kTableId) {
            return STEP_UPDATE_RECV;
        }
        if (status.actualKeyCount != want.size() ||
            status.actualValueCount != status.actualKeyCount * kDim) {
            ADD_FAILURE() << "server index " << index << " round " << round << ": "
                          << status.actualKeyCount << " keys, " << want.size() << " expected";
            return STEP_SUMS;
        }
        for (uint32_t q = 0; q < status.actualKeyCount; ++q) {
            auto it = want.find(keys[q]);
            if (it == want.end() || !lookup_test::SameBytes(&values[q * kDim], it->second.data(),
                                                            kDim * sizeof(float))) {
                ADD_FAILURE() << "server index " << index << " round " << round << " key "
                              << keys[q];
                return STEP_SUMS;
            }
            want.erase(it);  // each key once
        }
        if (round == kUpdateRounds - 1 && comm.ServiceCancel(handle) != PELK_OK) {
            return STEP_CANCEL;
        }
        void *sent = nullptr;
        if (comm.IsendUpdateResponse(handle, sent) != PELK_OK) {
            return STEP_UPDATE_ANSWER;
        }
        if (sent == nullptr) {
            continue;
        }
        // The first round's answer is waited for together with the second's, in one call.
        if (round == 0) {
            earlier = sent;
            continue;
        }
        void *answers[2] = {sent, earlier};
        const int32_t count = earlier != nullptr ? 2 : 1;
        earlier = nullptr;
        int32_t done = 0;
        int32_t at[2] = {-1, -1};
        PelkStatus completed[2];
        if (comm.WaitSome(count, answers, &done, at, completed) != PELK_OK || done != count) {
            ADD_FAILURE() << "server index " << index << " round " << round << ": " << done
                          << " of " << count << " answers completed";
            return STEP_UPDATE_ANSWER;
        }
    }
    return earlier == nullptr ? 0 : STEP_UPDATE_ANSWER;
}

// Runs each of `receives` on a thread of its own while no worker sends; AbortSelf from
// this thread must end every one with 20 within 10 s.  Each handle stays taken and
// valid, and a collective lookup's handle keeps none of its own objects.  With `once`,
// the receives began before the one stop (their stop count was read before it), which
// comes at once: it must end them wherever it meets them, also before their executors.
bool AbortEnds(PelkCommRpc &comm, int32_t tag,
               const std::vector<std::function<PelkResult(void *&)>> &receives, bool once = false) {
    const size_t n = receives.size();
    std::atomic<size_t> returned{0};
    std::vector<PelkResult> received(n, PELK_OK);
    std::vector<void *> handles(n, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            received[i] = receives[i](handles[i]);
            returned.fetch_add(1);
        });
    }
    bool waited = true;
    PelkResult aborted = PELK_OK;
    if (once) {
        aborted = comm.AbortSelf(tag);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waited = returned.load() == 0;
    }
    // A stop that comes before a receive of the tag's own executor began is lost with
    // nothing to stop: it is repeated until every receive ended, at most 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (returned.load() != n && std::chrono::steady_clock::now() < end) {
        aborted = aborted != PELK_OK || once ? aborted : comm.AbortSelf(tag);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (returned.load() != n) {
        ADD_FAILURE() << "tag " << tag << ": " << n - returned.load() << " receives did not end";
        std::abort();  // the threads cannot be joined; the deadline reports the rank
    }
    for (std::thread &t : threads) {
        t.join();
    }
    bool ok = waited && aborted == PELK_OK;
    for (size_t i = 0; i < n; ++i) {
        const auto *op = static_cast<const EsOperator *>(handles[i]);
        ok = ok && received[i] == PELK_E_RETRY && op != nullptr && comm.GetEsOpPool().IsOut(op) &&
             op->param_.algPtr == nullptr && op->param_.opExecutorPtr == nullptr;
    }
    if (!ok) {
        ADD_FAILURE() << "tag " << tag << ": waited " << waited << " abort " << aborted
                      << " first receive " << received[0];
        return false;
    }
    return true;
}

int AbortEveryReceive(PelkCommRpc &comm) {
    std::vector<uint64_t> keys(kMaxKeys);
    std::vector<uint64_t> otherKeys(kMaxKeys);
    std::vector<float> values(kMaxKeys * kDim);
    pelk::tagLookupReqStatus lookupStatus;
    pelk::tagLookupReqStatus otherStatus;
    pelk::tagReqStatus hostStatus;
    pelk::tagUpdateReqStatus updateStatus;
    // A collective receive that began when the tag's stop count was the one read here.
    auto collLookup = [&comm](std::vector<uint64_t> &into, pelk::tagLookupReqStatus &status) {
        return [&comm, &into, &status, mark = comm.AbortMark(kLookupTag)](void *&handle) {
            return comm.CollRecvLookupRequest(into.data(), kMaxKeys, PELK_DATA_TYPE_UINT64,
                                              kLookupTag, handle, &status, false, mark);
        };
    };
    const bool ok =
        AbortEnds(comm, kLookupTag, {collLookup(keys, lookupStatus)}) &&
        // Two collective receives of one tag in flight: the stop reaches both.
        AbortEnds(comm, kLookupTag,
                  {collLookup(keys, lookupStatus), collLookup(otherKeys, otherStatus)}) &&
        // A stop that meets receives before they reached their executors ends them too.
        AbortEnds(comm, kLookupTag,
                  {collLookup(keys, lookupStatus), collLookup(otherKeys, otherStatus)}, true) &&
        AbortEnds(comm, kLookupTag, {[&](void *&handle) {
                      return comm.GetLookupRequest(kLookupTag, handle, keys.data(), kMaxKeys,
                                                   &hostStatus);
                  }}) &&
        AbortEnds(comm, kUpdateTag, {[&](void *&handle) {
                      return comm.CollRecvUpdateRequest(keys.data(), kMaxKeys,
                                                        PELK_DATA_TYPE_UINT64, values.data(),
                                                        kMaxKeys * kDim, PELK_DATA_TYPE_FLOAT32,
                                                        kUpdateTag, handle, &updateStatus);
                  }});
    return ok ? 0 : STEP_ABORT;
}

// Receives every worker's lookups, one worker at a time in turn, and answers them.
int RunServer(PelkCommRpc &comm, uint32_t me) {
    const uint32_t index = me == kServerOfIndex[0] ? 0 : 1;
    const uint32_t workers[] = {kWorkers[0], kWorkers[1], kWorkers[2]};
    if (comm.PsAssociateWorkers(kLookupTag, workers, 3) != PELK_OK) {
        return STEP_BIND;
    }
    std::vector<uint64_t> keys(kMaxKeys);
    int empty = 0;
    int served[3] = {0, 0, 0};
    for (int i = 0; i < 3 * kLookupsPerWorker; ++i) {
        void *handle = nullptr;
        pelk::tagLookupReqStatus status;
        if (comm.CollRecvLookupRequest(keys.data(), kMaxKeys, PELK_DATA_TYPE_UINT64, kLookupTag,
                                       handle, &status, false) != PELK_OK ||
            status.tableId != kTableId || status.actualCount > kMaxKeys) {
            return STEP_RECV;
        }
        // Turns 0, 1, 2, 0, ... from the server's own dense index; the request comes from
        // the worker in turn or, while that one has sent nothing, from the next that has.
        const uint32_t position = static_cast<uint32_t>(i % 3);
        const uint32_t *from = std::find(kWorkers, kWorkers + 3, status.workerId);
        if (from == kWorkers + 3 || ++served[from - kWorkers] > kLookupsPerWorker) {
            ADD_FAILURE() << "server " << me << " receive " << i << " from " << status.workerId;
            return STEP_ORDER;
        }
        if (status.actualCount == 0) {
            // Answered at once: the handle is back in the pool.
            ++empty;
            if (comm.GetEsOpPool().IsOut(static_cast<EsOperator *>(handle))) {
                return STEP_EMPTY;
            }
            continue;
        }
        if (static_cast<EsOperator *>(handle)->param_.roundRobinIndex != position) {
            return STEP_ORDER;
        }
        const auto rows = lookup_test::Rows(status.tableId, keys.data(), status.actualCount, kDim);
        void *sent = nullptr;
        if (comm.IsendLookupResponse(const_cast<float *>(rows.data()), status.actualCount * kDim,
                                     PELK_DATA_TYPE_FLOAT32, handle, sent) != PELK_OK) {
            return STEP_ANSWER;
        }
        if (sent != nullptr) {
            int32_t done = 0;
            int32_t at = -1;
            PelkStatus completed;
            if (comm.WaitSome(1, &sent, &done, &at, &completed) != PELK_OK || done != 1) {
                return STEP_ANSWER;
            }
        }
    }
    // Only the first worker's second lookup left a server without keys.
    if (empty != (index == 1 ? 1 : 0)) {
        ADD_FAILURE() << "server " << me << " empty requests " << empty;
        return STEP_EMPTY;
    }
    if (comm.GetEsOpPool().FreeCount() != comm.GetEsOpPool().Capacity()) {
        return STEP_POOL;
    }
    int ret = RunUpdateServer(comm, index);
    if (ret == 0 && comm.GetEsOpPool().FreeCount() != comm.GetEsOpPool().Capacity()) {
        ret = STEP_POOL;
    }
    if (ret == 0) {
        ret = AbortEveryReceive(comm);
    }
    g_serversDone->fetch_add(1);
    return ret;
}

TEST(RpcCollRoads, LookupUpdateCancelAndAbortOverRoce) {
    pelk_test::PortBlock block(16);
    const std::vector<JobRank> job = Job(block);
    void *page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_serversDone = new (page) std::atomic<int>(0);
    const auto results = pelk_test::RunRanksAsProcesses(
        kRanks,
        [&](int rank) {
            const uint32_t me = static_cast<uint32_t>(rank);
            std::unique_ptr<PelkCommRpc> comm = StartComm(job, me);
            if (comm == nullptr) {
                return static_cast<int>(STEP_INIT);
            }
            const int ret = me >= 2 ? RunWorker(*comm, me) : RunServer(*comm, me);
            if (ret != 0) {
                return ret;
            }
            return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : static_cast<int>(STEP_DEINIT);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    munmap(page, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace rpc_coll_roads_test
