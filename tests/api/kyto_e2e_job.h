// The job of the device-cache executor tests between processes: a worker process (rank 1)
// runs both executors against three parameter-server processes (ranks 2, 0 and 3, given
// to Init in that order, so server ids 0, 1 and 2 are not the rank order) on two
// simulated servers (ranks 0 and 1 on one, 2 and 3 on the other).  The servers answer
// through the exported message-passing calls with rows computed from the keys; a server
// whose envelope row is of the RDMA kind is reached over an emulated RDMA link of its
// own instead: the worker posts its envelope row there, the server reads the keys (and
// rows) from the worker's registered transfer buffers, writes its rows or its status
// word back and says it is done.
#ifndef PELK_TESTS_API_KYTO_E2E_JOB_H
#define PELK_TESTS_API_KYTO_E2E_JOB_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/op_task.h"
#include "es/pelk_comm_rpc.h"
#include "es/pelk_impl_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_partition.h"

namespace kyto_e2e {

using namespace pelk;
using Op = PelkOperator<EmbeddingServiceParam>;

constexpr int kRanks = 4;
constexpr uint32_t kWorker = 1;
// The tags of the job.  A job that registers shared-memory links takes its tags from its
// port block (UseTagsOf): such a link's segment is named by the two ranks and the tag
// alone, so jobs running side by side must not share a tag.
struct JobTags {
    int32_t lookup = 5;
    int32_t update = 11;
};
inline JobTags &Tags() {
    static JobTags tags;
    return tags;
}
inline void UseTagsOf(const pelk_test::PortBlock &ports) {
    Tags().lookup = ports.Base();
    Tags().update = ports.Port(1);
}
constexpr uint32_t kDim = 3;
constexpr size_t kKeys = 120;
// Init order of the server ranks: server id = position.
inline constexpr uint32_t kServerRanks[] = {2, 0, 3};
inline std::vector<uint32_t> ServerRanks() {
    return {std::begin(kServerRanks), std::end(kServerRanks)};
}
inline uint32_t ServerIdOf(uint32_t rank) {
    const uint32_t *const end = std::end(kServerRanks);
    return static_cast<uint32_t>(std::find(std::begin(kServerRanks), end, rank) - kServerRanks);
}

// Exit codes of the ranks (0: success).
enum Step : int {
    STEP_INIT = 10,
    STEP_KEYS = 11,    // a server did not get its keys
    STEP_CHECK = 12,   // a server got keys or rows that are not its own
    STEP_ANSWER = 13,  // a server could not answer
    STEP_LOOKUP = 14,  // a lookup step answered what it should not
    STEP_ROWS = 15,    // recovered rows are wrong
    STEP_UPDATE = 16,  // an update step answered what it should not
    STEP_RDMA = 17,    // the emulated RDMA exchange failed
    STEP_FINALIZE = 18,
    STEP_BOUND = 19,  // a failing wait took too long or wrote past the buffer
    STEP_SHM = 20,    // the shared-memory links could not be registered
};

inline float RowValue(int64_t key, uint32_t k) {
    return static_cast<float>(key % 1000) + 0.25F * static_cast<float>(k);
}

// A server process has no key partition of its own: it sets up the workers' (the bucket
// count CsInit uses, server ids 0 .. 2), to know which keys are its own.
inline bool SetUpWorkersPartition() {
    const uint32_t ids[] = {0, 1, 2};
    return orlaInitPartitionMap(65537, 3, ids) == PELK_OK;
}

// The server index the runtime's partition gives a key (the map CsInit set up).
inline uint32_t PsIdOf(int64_t key) {
    int32_t id = -1;
    const uint64_t k = static_cast<uint64_t>(key);
    return orlaGetBatchPsIds(&k, &id, 1) == PELK_OK ? static_cast<uint32_t>(id) : 0xFFFFFFFFU;
}

// The batch's keys, with repeats.
inline std::vector<int64_t> LookupInput() {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < kKeys; ++i) {
        keys.push_back(static_cast<int64_t>((i * 37) % 61) + 100);
    }
    return keys;
}

struct LookupMode {
    const char *name;
    bool disableUnique, uniqued, paired, counter;
};
const LookupMode kLookupModes[] = {
    {"plain", false, false, false, false},
    {"plain counter", false, false, false, true},
    {"no unique", true, false, false, false},
    {"no unique counter", true, false, false, true},
    {"paired", false, false, true, false},
    {"uniqued", false, true, false, false},
    {"paired uniqued", false, true, true, false},
    {"paired uniqued counter", false, true, true, true},
};

// The calling library's side of one lookup batch.
struct LookupBatch {
    LookupMode mode;
    std::vector<int64_t> input;
    std::vector<int64_t> keys;  // what the task carries: the input, or its unique keys
    std::vector<int32_t> uniqueIndices;
    std::vector<uint64_t> keyCount;  // per unique key (uniqued) or per input key
    std::vector<float> out;
    std::vector<int32_t> indices;
    std::vector<PsBufferInfo> psSeg;
    uint64_t keyNumInput = 0;
    uint64_t numUniqued = 0;
    uint64_t psSegNum = 0;

    explicit LookupBatch(const LookupMode &m, std::vector<int64_t> in = LookupInput())
        : mode(m), input(std::move(in)), psSeg(ServerRanks().size()) {
        if (mode.uniqued) {
            std::unordered_map<int64_t, int32_t> seen;
            for (const int64_t k : input) {
                auto it = seen.find(k);
                if (it == seen.end()) {
                    it = seen.emplace(k, static_cast<int32_t>(keys.size())).first;
                    keys.push_back(k);
                    keyCount.push_back(0);
                }
                ++keyCount[static_cast<size_t>(it->second)];
                uniqueIndices.push_back(it->second);
            }
            keyNumInput = keys.size();
        } else {
            keys = input;
            for (size_t i = 0; i < input.size(); ++i) {
                keyCount.push_back(500 + i);
            }
        }
        out.assign(input.size() * kDim, -1.0F);
        indices.assign(input.size(), -7);
    }

    // What server `id` must get: key -> the count its entry carries (counter modes) or
    // how often it comes (every other mode: 1, or the repeats without de-duplication).
    std::multimap<int64_t, uint64_t> Expected(uint32_t id) const {
        std::map<int64_t, uint64_t> repeats;
        for (const int64_t k : input) {
            ++repeats[k];
        }
        std::multimap<int64_t, uint64_t> want;
        if (mode.disableUnique) {
            for (size_t i = 0; i < input.size(); ++i) {
                if (PsIdOf(input[i]) == id) {
                    want.emplace(input[i], mode.counter ? keyCount[i] : 1);
                }
            }
            return want;
        }
        for (const auto &entry : repeats) {
            if (PsIdOf(entry.first) == id) {
                want.emplace(entry.first, mode.counter ? entry.second : 1);
            }
        }
        return want;
    }
};

// The transfer buffers of the worker, registered once for the RDMA server.
struct Transfer {
    std::vector<int64_t> keys = std::vector<int64_t>(3 * kKeys + 8, 0);
    // The rows, then a guard that no answer may reach.
    std::vector<float> values = std::vector<float>(kKeys * kDim + 64, 0.0F);
    std::vector<LookupEnvelopeTemplate> lookupRows =
        std::vector<LookupEnvelopeTemplate>(PELK_ES_MAX_SERVERS);
    std::vector<PelkEsRdmaInfoForUpdate> updateRows =
        std::vector<PelkEsRdmaInfoForUpdate>(PELK_ES_MAX_SERVERS);

    static constexpr float kGuard = -12345.0F;
    void ArmGuard() { std::fill(values.begin() + kKeys * kDim, values.end(), kGuard); }
    bool GuardIntact() const {
        return std::all_of(values.begin() + kKeys * kDim, values.end(),
                           [](float v) { return v == kGuard; });
    }
};

// ---------------------------------------------------------------------------------------
// The emulated RDMA link between the worker and one server.

constexpr int32_t kEnvelopeTag = 71;
constexpr int32_t kDoneTag = 72;

inline std::unique_ptr<TransportHeterog> MakeRdmaLink(const pelk_test::PortBlock &ports,
                                                      uint32_t me, uint32_t peer) {
    LinkSpec spec;
    spec.tag = "kyto_rows";
    spec.localIp = PelkIpAddress(pelk_test::ServerAddress(static_cast<int>(me) / 2));
    spec.localPort = ports.Port(8 + static_cast<int>(me));
    spec.remoteIp = PelkIpAddress(pelk_test::ServerAddress(static_cast<int>(peer) / 2));
    spec.remotePort = ports.Port(8 + static_cast<int>(peer));
    spec.localRank = me;
    spec.remoteRank = peer;
    spec.timeOutMs = 20000;
    auto link = std::make_unique<TransportRoce>(spec);
    return link->Init() == PELK_OK ? std::move(link) : nullptr;
}

inline bool WaitLink(TransportHeterog &link, LinkRequest &req) {
    return link.Wait(req) == PELK_OK;
}

// ---------------------------------------------------------------------------------------
// Shared-memory links: rank 0 shares the worker's simulated server, and a job on the
// shared-memory road registers a link of each tag between the two, as a calling library
// does (RegTransportLinks); the other servers keep their TCP links.

constexpr uint32_t kShmServer = 0;

// Registers this rank's shared-memory links (none on ranks 2 and 3) and checks that the
// communicator now reaches the peer through them.
inline bool RegisterShmLinks(PelkCommBase *comm, uint32_t me) {
    if (me != kWorker && me != kShmServer) {
        return true;
    }
    const uint32_t peer = me == kWorker ? kShmServer : kWorker;
    TransportShmEventMember records[2];
    records[0].tag = Tags().lookup;
    records[1].tag = Tags().update;
    for (TransportShmEventMember &r : records) {
        r.peerRank = peer;
    }
    auto *rpc = dynamic_cast<PelkCommRpc *>(comm);
    auto *impl = rpc == nullptr ? nullptr : static_cast<PelkImplRpc *>(rpc->GetImpl());
    if (impl == nullptr || RegTransportLinks(2, records, comm) != PELK_OK) {
        return false;
    }
    for (const TransportShmEventMember &r : records) {
        void *link = nullptr;
        if (impl->BuildHeterogeneousTransport(0, peer, r.tag, link) != PELK_OK ||
            dynamic_cast<TransportShmEvent *>(static_cast<TransportHeterog *>(link)) == nullptr) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Server side.

// Waits (bounded) for the next message of the worker under `tag`.
inline bool ProbeWorker(PelkCommRpc *comm, int32_t tag, void *&msg, PelkStatus &status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t flag = 0;
    while (flag != 1) {
        if (std::chrono::steady_clock::now() > end ||
            PelkRPCImprobe(kWorker, tag, comm, &flag, &msg, &status) != PELK_OK) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool WaitOne(void *request) {
    void *requests[1] = {request};
    int32_t done = 0;
    int32_t index = 0;
    PelkStatus completed;
    return PelkWaitSome(1, requests, &done, &index, &completed) == PELK_OK && done == 1;
}

// Takes the next message of the worker under `tag` whole, as bytes.
inline bool TakeBytes(PelkCommRpc *comm, int32_t tag, uint64_t elementBytes,
                      std::vector<uint8_t> &bytes) {
    void *msg = nullptr;
    PelkStatus status;
    if (!ProbeWorker(comm, tag, msg, status)) {
        return false;
    }
    int32_t count = 0;
    if (PelkRPCGetCount(&status, PELK_DATA_TYPE_INT8, &count) != PELK_OK || count < 0) {
        return false;
    }
    bytes.assign(static_cast<size_t>(count) * elementBytes, 0);
    uint8_t none = 0;  // an empty message still needs a buffer to name
    void *request = nullptr;
    return PelkRPCImrecv(bytes.empty() ? &none : bytes.data(), static_cast<int32_t>(bytes.size()),
                         PELK_DATA_TYPE_INT8, &msg, &request) == PELK_OK &&
           WaitOne(request);
}

// Sends `bytes` to the worker under `tag`; a flagged message is a signal.
inline bool Answer(PelkCommRpc *comm, uint32_t me, int32_t tag, const void *data, uint64_t bytes,
                   bool flagged) {
    if (!flagged) {
        void *request = nullptr;
        PelkUserRequireDef header;
        return comm->Isend(const_cast<void *>(data), bytes, PELK_DATA_TYPE_INT8, kWorker, tag,
                           request, header) == PELK_OK &&
               WaitOne(request);
    }
    // The exported send carries no signal flag: go to the end point's link.
    auto *impl = static_cast<PelkImplRpc *>(comm->GetImpl());
    void *handle = nullptr;
    if (impl == nullptr || impl->BuildHeterogeneousTransport(0, kWorker, tag, handle) != PELK_OK) {
        return false;
    }
    PelkTransferDesc desc;
    desc.buffer = reinterpret_cast<uint64_t>(data);
    desc.count = bytes;
    desc.dataType = PELK_DATA_TYPE_INT8;
    desc.flag = 1;
    PelkEndPoints ends;
    ends.srcRank = me;
    ends.srcTag = tag;
    ends.dstRank = kWorker;
    ends.dstTag = tag;
    PelkRequestInfo *request = nullptr;
    if (static_cast<TransportHeterog *>(handle)->Isend(desc, ends, request) != PELK_OK) {
        return false;
    }
    request->comm = impl->GetEsComm();  // as the communicator's own sends record it
    return WaitOne(request);
}

// The keys of a lookup slice in the server's order, checked against what the batch
// gives server `id`.
inline bool CheckLookupKeys(const LookupBatch &batch, uint32_t id, const uint8_t *entries,
                            uint64_t count, std::vector<int64_t> &keys) {
    const uint64_t words = batch.mode.counter ? 2 : 1;
    auto want = batch.Expected(id);
    if (want.size() != count) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        int64_t entry[2] = {0, 0};
        std::memcpy(entry, entries + i * words * 8, words * 8);
        auto range = want.equal_range(entry[0]);
        auto it = range.first;
        while (it != range.second && batch.mode.counter &&
               it->second != static_cast<uint64_t>(entry[1])) {
            ++it;
        }
        if (it == range.second) {
            return false;
        }
        want.erase(it);
        keys.push_back(entry[0]);
    }
    return true;
}

inline std::vector<float> RowsOf(const std::vector<int64_t> &keys) {
    std::vector<float> rows;
    for (const int64_t key : keys) {
        for (uint32_t k = 0; k < kDim; ++k) {
            rows.push_back(RowValue(key, k));
        }
    }
    return rows;
}

// The update input of round `round`: repeated keys and rows that change per round.
struct UpdateInput {
    std::vector<int64_t> keys;
    std::vector<float> rows;
    // skipId: the server id none of the keys goes to (-1: none skipped).
    explicit UpdateInput(int round, int skipId = -1) {
        for (size_t i = 0; i < 100; ++i) {
            const int64_t key = static_cast<int64_t>((i * 37) % 51) + 100;
            if (skipId < 0 || PsIdOf(key) != static_cast<uint32_t>(skipId)) {
                keys.push_back(key);
            }
        }
        for (size_t i = 0; i < keys.size() * kDim; ++i) {
            rows.push_back(static_cast<float>(i % 13) + 0.25F + static_cast<float>(round));
        }
    }
    // Distinct key -> summed row, of server `id`.
    std::map<int64_t, std::vector<float>> Sums(uint32_t id) const {
        std::map<int64_t, std::vector<float>> sums;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (PsIdOf(keys[i]) != id) {
                continue;
            }
            auto &row = sums[keys[i]];
            row.resize(kDim, 0.0F);
            for (uint32_t k = 0; k < kDim; ++k) {
                row[k] += rows[i * kDim + k];
            }
        }
        return sums;
    }
};

// Exactly the distinct keys of server `id`, each with the sum of its rows.
inline bool CheckUpdate(const UpdateInput &in, uint32_t id, const std::vector<uint8_t> &keyBytes,
                        const std::vector<uint8_t> &rowBytes) {
    const auto sums = in.Sums(id);
    const size_t n = keyBytes.size() / 8;
    if (n != sums.size() || keyBytes.size() != n * 8 || rowBytes.size() != n * kDim * 4) {
        return false;
    }
    std::set<int64_t> seen;
    for (size_t i = 0; i < n; ++i) {
        int64_t key = 0;
        std::memcpy(&key, keyBytes.data() + 8 * i, 8);
        std::vector<float> row(kDim);
        std::memcpy(row.data(), rowBytes.data() + i * kDim * 4, kDim * 4);
        const auto it = sums.find(key);
        if (!seen.insert(key).second || it == sums.end()) {
            return false;
        }
        for (uint32_t k = 0; k < kDim; ++k) {
            if (std::abs(it->second[k] - row[k]) > 1e-3F) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Worker side.

inline std::unique_ptr<PartitionMapTask> LookupTask(LookupBatch &b, Transfer &x, void *comm,
                                                    OpTaskType kind, uint32_t *tableId, bool rdma) {
    auto t = std::make_unique<PartitionMapTask>(kind, Tags().lookup);
    t->lookupTag = Tags().lookup;
    t->keys = b.keys.data();
    t->value = b.out.data();
    t->keyMaxNum = b.input.size();
    t->valueItemSize = kDim * 4;
    t->keyTransferMem = x.keys.data();
    t->valueTransferMem = x.values.data();
    t->rdmaEnveInfosTransferMem = x.lookupRows.data();
    t->keyCount = b.keyCount.data();
    t->uniqueIndices = b.uniqueIndices.data();
    t->indices = b.indices.data();
    t->keyNumInput = &b.keyNumInput;
    t->numUniqued = &b.numUniqued;
    t->psSeg = b.psSeg.data();
    t->psSegNum = &b.psSegNum;
    t->disableUnique = b.mode.disableUnique ? 1 : 0;
    t->uniqued = b.mode.uniqued ? 1 : 0;
    t->paired = b.mode.paired ? 1 : 0;
    t->enableKeyCounter = b.mode.counter ? 1 : 0;
    t->haveRdmaConn = rdma ? 1 : 0;
    t->comm = comm;
    t->tableIdAddr = tableId;
    if (b.mode.uniqued && !b.mode.paired) {
        b.numUniqued = b.keyNumInput;  // the caller's own count
    }
    return t;
}

template <typename T>
std::unique_ptr<T> UpdateTask(std::unique_ptr<T> t, OpTaskType kind, const UpdateInput &in,
                              Transfer &x, void *comm, uint32_t *tableId, int64_t *globalStep,
                              bool rdma) {
    t->taskType = kind;
    t->tag = Tags().update;
    t->keys = const_cast<int64_t *>(in.keys.data());
    t->value = const_cast<float *>(in.rows.data());
    t->keyNum = in.keys.size();
    t->valueItemSize = kDim * 4;
    t->keyTransferMem = x.keys.data();
    t->valueTransferMem = x.values.data();
    t->rdmaEnveInfosTransferMem = x.updateRows.data();
    t->comm = comm;
    t->tableIdAddr = tableId;
    t->globalStepAddr = globalStep;
    t->haveRdmaConn = rdma ? 1 : 0;
    return t;
}

// Runs one task of the operator; its result.
template <typename Exec>
PelkResult RunOne(Exec &exec, Op &op, std::unique_ptr<OpTask> task) {
    op.taskQueue.clear();
    op.taskQueue.push_back(std::move(task));
    return exec.ExecuteOp(&op);
}

}  // namespace kyto_e2e

#endif
