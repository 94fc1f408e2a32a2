// The collective-update executor of a parameter server between processes: one server
// and its workers on two simulated servers (shared memory between processes of one
// server, TCP between the two).  The server builds each request's task queue as the
// update algorithm lays it out (probe keys, probe values, receive each worker's keys and
// values into its slice, wait, reduce; then one response per worker and the wait for
// them); the workers send raw messages on the tag's links.  Rows hold small integers,
// so every sum equals the reference exactly whatever the order of the reduce.
//
// This header holds what the tests share: the workers' requests and how they spoil them,
// the server's request as the algorithm lays it out, the reference sums and the job of
// linked processes.
#ifndef PELK_TESTS_ES_UPDATE_EXECUTOR_WORLD_H
#define PELK_TESTS_ES_UPDATE_EXECUTOR_WORLD_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core_testing/profiler_testing.h"
#include "es/alg_coll_remote_update.h"
#include "es/es_utils.h"
#include "es/op_coll_remote_update_executor.h"
#include "es/op_task.h"
#include "harness/multi_rank.h"
#include "platform/infra/msg/msg_test_util.h"

namespace pelk {
namespace update_executor_test {

using fabric_test::Road;

constexpr int32_t TAG = 21;
constexpr int64_t LINK_TIMEOUT_MS = 20000;
constexpr uint32_t DIM = 4;
constexpr uint32_t SLICE_KEYS = 48;      // keys one worker may send per request
constexpr uint32_t SYNC_TABLE = 0xFEED;  // table id of the workers' synchronisation record
constexpr uint32_t SERVER_RANK = 0;
constexpr uint32_t THREADS = 8;
constexpr uint32_t CANCEL_WORD = 0xCA;

// How a worker spoils its request (the garbled-worker cases).
enum class Garble {
    NONE,
    TOO_MANY_BYTES,  // more keys than its slice holds
    TYPE_255,        // keys of data type 255
    TYPE_13,         // keys of data type 13 (no such type)
    INT32_KEYS,      // 4-byte keys
    ROW_WIDTH,       // rows one element wider than the others'
    ROW_FRACTION,    // one value element more than whole rows
    ZERO_KEYS,       // no keys but values
    KILLED,          // killed after its keys
};

// One worker's request of one round.
struct Request {
    std::vector<int64_t> keys;
    std::vector<float> rows;  // DIM per key
};

// A request of `keyCount` keys (0: a random count that fits the worker's slice).
inline Request MakeRequest(uint32_t worker, uint32_t round, uint32_t seed, uint32_t keyCount = 0) {
    std::mt19937 rng(seed * 1000003u + worker * 7919u + round * 31u);
    Request r;
    const uint32_t random = 1 + rng() % (SLICE_KEYS - 16);
    const uint32_t n = keyCount != 0 ? keyCount : random;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pick = rng() % 16;
        int64_t key;
        if (pick == 0) {
            key = -1;
        } else if (pick < 4) {
            key = static_cast<int64_t>(rng() % 8) << 40;  // low 10 bits agree: one thread
        } else {
            key = static_cast<int64_t>(rng() % 40);  // overlaps and duplicates
        }
        r.keys.push_back(key);
        for (uint32_t e = 0; e < DIM; ++e) {
            r.rows.push_back(static_cast<float>(static_cast<int>(rng() % 201) - 100));
        }
    }
    return r;
}

inline PelkEndPoints Ends(uint32_t src, uint32_t dst) {
    return msg_test::Ends(src, dst, TAG);
}

// --- worker side ---------------------------------------------------------------------

inline PelkResult SendDesc(TransportHeterog &link, const PelkTransferDesc &desc, uint32_t me) {
    PelkRequestInfo *req = nullptr;
    PelkResult ret = link.Isend(desc, Ends(me, SERVER_RANK), req);
    if (ret != PELK_OK) {
        return ret;
    }
    PelkStatus st;
    return msg_test::Complete(link, req, st, msg_test::Bound(LINK_TIMEOUT_MS));
}

inline void RandomDelay(std::mt19937 &rng) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
}

// Sends the worker's request of a round, spoiled as asked.  Answers 0 once sent.
inline int SendRequest(TransportHeterog &link, uint32_t me, const Request &req, Garble garble,
                       std::mt19937 &rng) {
    std::vector<int64_t> keys = req.keys;
    std::vector<float> rows = req.rows;
    PelkDataType keyType = PELK_DATA_TYPE_INT64;
    uint64_t keyCount = keys.size();
    std::vector<int32_t> narrow;
    switch (garble) {
        case Garble::TOO_MANY_BYTES:
            keys.resize(SLICE_KEYS + 3, 5);
            rows.resize(keys.size() * DIM, 1.0F);
            keyCount = keys.size();
            break;
        case Garble::TYPE_255:
            keyType = PELK_DATA_TYPE_RESERVED;
            keyCount = 0;
            break;
        case Garble::INT32_KEYS:
            narrow.assign(keys.begin(), keys.end());
            keyType = PELK_DATA_TYPE_INT32;
            break;
        case Garble::ROW_WIDTH:
            keys.resize(std::min<size_t>(keys.size(), 20));
            keyCount = keys.size();
            rows.assign(keys.size() * (DIM + 1), 2.0F);
            break;
        case Garble::ROW_FRACTION:
            rows.push_back(3.0F);
            break;
        case Garble::ZERO_KEYS:
            keyCount = 0;
            break;
        default:
            break;
    }
    RandomDelay(rng);
    if (garble == Garble::TYPE_13) {
        // Not a type the message API sends: a raw message with its envelope.
        PelkEnvelopeDef env;
        env.desc = msg_test::Desc(keys.data(), keys.size(), static_cast<PelkDataType>(13));
        env.ends = Ends(me, SERVER_RANK);
        if (link.Send(TAG, keys.data(), keys.size() * sizeof(int64_t), &env, sizeof(env)) !=
            PELK_OK) {
            return 10;
        }
    } else {
        const void *keyBuf = narrow.empty() ? static_cast<const void *>(keys.data())
                                            : static_cast<const void *>(narrow.data());
        if (SendDesc(link, msg_test::Desc(keyBuf, keyCount, keyType), me) != PELK_OK) {
            return 11;
        }
    }
    if (garble == Garble::KILLED) {
        raise(SIGKILL);
    }
    RandomDelay(rng);
    if (SendDesc(link, msg_test::Desc(rows.data(), rows.size(), PELK_DATA_TYPE_FLOAT32), me) !=
        PELK_OK) {
        return 12;
    }
    return 0;
}

// The server's answer word of a request.
inline int ReadAnswer(TransportHeterog &link, uint32_t me, uint32_t &word) {
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus st;
    if (msg_test::ProbeFor(link, Ends(SERVER_RANK, me), msg, st,
                           msg_test::Bound(LINK_TIMEOUT_MS)) != PELK_OK) {
        return 20;
    }
    word = 0xFFFFFFFFu;
    PelkRequestInfo *req = nullptr;
    if (link.Imrecv(msg_test::Desc(&word, sizeof(word), PELK_DATA_TYPE_INT8), msg, req) !=
            PELK_OK ||
        msg_test::Complete(link, req, st, msg_test::Bound(LINK_TIMEOUT_MS)) != PELK_OK) {
        return 21;
    }
    return 0;
}

inline int SendSync(TransportHeterog &link, uint32_t me) {
    PelkTransferDesc desc;
    desc.count = 0;
    desc.dataType = PELK_DATA_TYPE_RESERVED;
    desc.tableId = SYNC_TABLE;
    return link.IsendRecord(desc, Ends(me, SERVER_RANK)) == PELK_OK ? 0 : 30;
}

// --- server side ---------------------------------------------------------------------

// One receive-update request of the server as the algorithm lays it out.
struct ServerRequest {
    EsOperator op;
    std::vector<int64_t> keyMem;
    std::vector<float> valueMem;
    std::vector<MemoryStartAndSizeDef> keySeg;
    std::vector<MemoryStartAndSizeDef> valueSeg;
    std::vector<int32_t> keyState;
    std::vector<int32_t> valueState;
    uint32_t keyAmount = 0;
    uint32_t valueAmount = 0;
    std::unordered_map<uint32_t, EsResponseAddr> responseAddrs;
    tagReqStatus reqStatus;
    std::vector<int64_t> outKeys;
    std::vector<float> outValues;
    uint32_t unique = 0;
    int32_t valueCount = 0;
    std::vector<uint32_t> workers;

    ServerRequest(const std::vector<uint32_t> &live, uint32_t slots, uint32_t allWorkers)
        : workers(live) {
        op.param_.opType = EmbeddingServiceParam::OP_RECV_UPDATE_REQUEST;
        const uint64_t keyNum = static_cast<uint64_t>(allWorkers) * SLICE_KEYS;
        keyMem.assign(keyNum, 0);
        valueMem.assign(keyNum * DIM, 0.0F);
        keySeg.resize(slots);
        valueSeg.resize(slots);
        keyState.assign(slots, -1);
        valueState.assign(slots, -1);
        outKeys.assign(keyNum, 0);
        outValues.assign(keyNum * DIM, 0.0F);
        for (const uint32_t w : live) {
            keyState[w] = 1;
            valueState[w] = 1;
        }
        struct Side {
            std::vector<MemoryStartAndSizeDef> *seg;
            std::vector<int32_t> *state;
            uint32_t *amount;
        };
        const Side sides[] = {{&keySeg, &keyState, &keyAmount},
                              {&valueSeg, &valueState, &valueAmount}};
        for (const Side &side : sides) {
            auto probe = std::make_unique<UpdateTransTask>(OpTaskType::TASK_PROBE);
            probe->tag = TAG;
            probe->peerList = live;
            for (const uint32_t w : live) {
                probe->probePeers[w] = true;
            }
            probe->workerMems = side.seg;
            probe->pendingFlags = side.state;
            probe->countOut = side.amount;
            probe->responseAddrs = &responseAddrs;
            if (side.seg == &keySeg) {
                probe->outputs.push_back(&reqStatus);
            }
            op.taskQueue.push_back(std::move(probe));
        }
        for (uint32_t j = 0; j < allWorkers; ++j) {
            const uint32_t w = j + 1;
            if (std::find(live.begin(), live.end(), w) == live.end()) {
                continue;
            }
            for (int side = 0; side < 2; ++side) {
                auto recv = std::make_unique<UpdateTransTask>(OpTaskType::TASK_IMRECV);
                recv->tag = TAG;
                recv->peerRank = w;
                recv->isProbe = 0;
                if (side == 0) {
                    recv->recvBuf = keyMem.data() + static_cast<uint64_t>(j) * SLICE_KEYS;
                    recv->count = SLICE_KEYS;
                    recv->dataType = PELK_DATA_TYPE_INT64;
                    recv->transferBase = keyMem.data();
                    recv->transferBytes = keyMem.size() * sizeof(int64_t);
                    keySeg[w].start = reinterpret_cast<uintptr_t>(recv->recvBuf);
                } else {
                    recv->recvBuf = valueMem.data() + static_cast<uint64_t>(j) * SLICE_KEYS * DIM;
                    recv->count = SLICE_KEYS * DIM;
                    recv->dataType = PELK_DATA_TYPE_FLOAT32;
                    recv->transferBase = valueMem.data();
                    recv->transferBytes = valueMem.size() * sizeof(float);
                    valueSeg[w].start = reinterpret_cast<uintptr_t>(recv->recvBuf);
                }
                op.taskQueue.push_back(std::move(recv));
            }
        }
        op.taskQueue.push_back(std::make_unique<WaitSomeTask>());
        auto reduce = std::make_unique<PsReduceSumTask>();
        reduce->tag = TAG;
        reduce->keys = outKeys.data();
        reduce->value = outValues.data();
        reduce->keyDataType = PELK_DATA_TYPE_INT64;
        reduce->valueDataType = PELK_DATA_TYPE_FLOAT32;
        reduce->keyNum = keyNum;
        reduce->valueCount = keyNum * DIM;
        reduce->workerKeyMems = &keySeg;
        reduce->workerValueMems = &valueSeg;
        reduce->keyTotal = &keyAmount;
        reduce->valueTotal = &valueAmount;
        reduce->actualKeyCountOut = &unique;
        reduce->actualValueCountOut = &valueCount;
        reduce->workerCount = static_cast<uint32_t>(live.size());
        op.taskQueue.push_back(std::move(reduce));
    }

    // Runs the request as the server's road does: until every worker's keys were taken.
    PelkResult Run(OpCollRemoteUpdateExecutor &ex) {
        while (true) {
            size_t taken = 0;
            for (const uint32_t w : workers) {
                taken += keyState[w] == 0 ? 1 : 0;
            }
            if (taken == workers.size()) {
                ex.ClearAllTask(&op);
                return PELK_OK;
            }
            const PelkResult ret = ex.ExecuteOp(&op);
            if (ret != PELK_OK) {
                return ret;
            }
        }
    }
};

// Answers every worker with `word` through the executor (one response send each, then
// the wait for them all).
inline PelkResult Answer(OpCollRemoteUpdateExecutor &ex, const std::vector<uint32_t> &workers,
                         uint32_t word) {
    EsOperator op;
    op.param_.opType = EmbeddingServiceParam::OP_ISEND_UPDATE_RESPONSE;
    PelkRequestInfo *slot = nullptr;
    for (const uint32_t w : workers) {
        auto send = std::make_unique<TransTask>(OpTaskType::TASK_ISEND, TAG);
        send->peerRank = w;
        send->count = sizeof(word);
        send->dataType = PELK_DATA_TYPE_INT8;
        send->sendBuf = &word;
        send->requestOut = &slot;
        op.taskQueue.push_back(std::move(send));
    }
    int32_t completed = -1;
    int32_t index = -1;
    PelkStatus status;
    auto wait = std::make_unique<WaitSomeTask>();
    wait->requestCount = 1;
    wait->requests = &slot;
    wait->completedCount = &completed;
    wait->completedIndices = &index;
    wait->statuses = &status;
    op.taskQueue.push_back(std::move(wait));
    const PelkResult ret = ex.ExecuteOp(&op);
    if (ret == PELK_OK && (completed != 1 || index != 0 || slot != nullptr)) {
        return PELK_E_INNER;
    }
    return ret;
}

// Takes every message a worker sent up to its synchronisation record off its link;
// `left` (when given) counts the other messages taken.
inline bool Drain(TransportHeterog &link, int *left = nullptr) {
    const auto end = std::chrono::steady_clock::now() + msg_test::Bound(LINK_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < end) {
        PelkEndPoints any{};
        int flag = 0;
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        bool anyTag = true;
        const PelkResult ret = link.Improbe(any, flag, msg, st, anyTag);
        if (ret == PELK_E_BAD_PARAM) {
            left != nullptr ? ++*left : 0;
            continue;  // a message the link refused (and dropped)
        }
        if (ret != PELK_OK) {
            return false;
        }
        if (flag == 1) {
            const bool sync = msg->envelope.desc.tableId == SYNC_TABLE;
            if (link.Discard(msg) != PELK_OK) {
                return false;
            }
            if (sync) {
                return true;
            }
            left != nullptr ? ++*left : 0;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return false;
}

// Drains the links of every worker in `workers`; false when any of them failed.
inline bool DrainAll(const std::map<uint32_t, TransportHeterog *> &links,
                     const std::vector<uint32_t> &workers, int *left = nullptr) {
    bool ok = true;
    for (const uint32_t w : workers) {
        ok = Drain(*links.at(w), left) && ok;
    }
    return ok;
}

// What the reduce of a request wrote.
struct Reduced {
    size_t workers;
    uint32_t unique;
    int32_t valueCount;
    const std::vector<int64_t> &outKeys;
    const std::vector<float> &outValues;
};

inline Reduced Of(const ServerRequest &r) {
    return {r.workers.size(), r.unique, r.valueCount, r.outKeys, r.outValues};
}

// The reference of a request: every worker's rows summed per key (one worker: as sent).
inline ::testing::AssertionResult MatchesReference(const Reduced &s,
                                                   const std::map<uint32_t, Request> &sent) {
    if (s.workers == 1) {
        const Request &r = sent.begin()->second;
        if (s.unique != r.keys.size() || s.valueCount != static_cast<int32_t>(r.rows.size()) ||
            !std::equal(r.keys.begin(), r.keys.end(), s.outKeys.begin()) ||
            !std::equal(r.rows.begin(), r.rows.end(), s.outValues.begin())) {
            return ::testing::AssertionFailure() << "single worker not copied as sent";
        }
        return ::testing::AssertionSuccess();
    }
    std::map<int64_t, std::vector<float>> ref;
    for (const auto &kv : sent) {
        for (size_t i = 0; i < kv.second.keys.size(); ++i) {
            std::vector<float> &row = ref[kv.second.keys[i]];
            row.resize(DIM, 0.0F);
            for (uint32_t e = 0; e < DIM; ++e) {
                row[e] += kv.second.rows[i * DIM + e];
            }
        }
    }
    if (s.unique != ref.size() || s.valueCount != static_cast<int32_t>(ref.size() * DIM)) {
        return ::testing::AssertionFailure() << "unique " << s.unique << " values " << s.valueCount
                                             << ", want " << ref.size() << " keys";
    }
    std::set<int64_t> seen;
    for (uint32_t i = 0; i < s.unique; ++i) {
        const int64_t key = s.outKeys[i];
        const auto it = ref.find(key);
        if (it == ref.end() || !seen.insert(key).second) {
            return ::testing::AssertionFailure() << "key " << key << " unexpected or twice";
        }
        for (uint32_t e = 0; e < DIM; ++e) {
            if (s.outValues[i * DIM + e] != it->second[e]) {
                return ::testing::AssertionFailure()
                       << "key " << key << " element " << e << ": " << s.outValues[i * DIM + e]
                       << " want " << it->second[e];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The links of one job: rank 0 is the server, ranks 1..workers its workers; worker w
// lives on simulated server w % 2, the server on server 0.
struct Job {
    uint32_t workers = 0;
    pelk_test::PortBlock ports;

    explicit Job(uint32_t n) : workers(n), ports(static_cast<int>(2 * n + 2)) {}

    LinkSpec Spec(int me, uint32_t worker) const {
        const std::string addrs[2] = {pelk_test::ServerAddress(0),
                                      pelk_test::ServerAddress(static_cast<int>(worker % 2))};
        const uint16_t portList[2] = {ports.Port(static_cast<int>(2 * worker - 1)),
                                      ports.Port(static_cast<int>(2 * worker))};
        const uint32_t ranks[2] = {SERVER_RANK, worker};
        return fabric_test::SpecFor(me, "upd-" + std::to_string(worker), addrs, portList, ranks,
                                    LINK_TIMEOUT_MS);
    }
    static Road RoadOf(uint32_t worker) { return worker % 2 == 0 ? Road::SHM : Road::TCP; }

    // Runs server(links, pools) in rank 0 and worker(rank, link) in the others.
    std::vector<pelk_test::ProcResult> Run(
        const std::function<int(std::map<uint32_t, TransportHeterog *> &)> &server,
        const std::function<int(uint32_t, TransportHeterog &)> &worker) {
        return pelk_test::RunRanksAsProcesses(
            static_cast<int>(workers + 1),
            [&](int rank) {
                if (rank == 0) {
                    std::vector<std::unique_ptr<msg_test::Pools>> pools;
                    std::vector<std::unique_ptr<TransportHeterog>> owned;
                    std::map<uint32_t, TransportHeterog *> links;
                    for (uint32_t w = 1; w <= workers; ++w) {
                        pools.push_back(std::make_unique<msg_test::Pools>());
                        owned.push_back(
                            msg_test::MakeMsgLink(RoadOf(w), Spec(0, w), *pools.back()));
                        links[w] = owned.back().get();
                    }
                    for (auto &link : owned) {
                        if (fabric_test::InitLink(*link) != PELK_OK) {
                            return 90;
                        }
                    }
                    const int ret = server(links);
                    for (auto &link : owned) {
                        (void)link->DeInit();
                    }
                    return ret;
                }
                const uint32_t me = static_cast<uint32_t>(rank);
                msg_test::Pools pools;
                auto link = msg_test::MakeMsgLink(RoadOf(me), Spec(1, me), pools);
                if (fabric_test::InitLink(*link) != PELK_OK) {
                    return 90;
                }
                const int ret = worker(me, *link);
                (void)link->DeInit();
                return ret;
            },
            msg_test::Bound(90000));
    }
};

inline std::vector<uint32_t> AllWorkers(uint32_t n) {
    std::vector<uint32_t> w;
    for (uint32_t i = 1; i <= n; ++i) {
        w.push_back(i);
    }
    return w;
}

// The executor holds nothing of a request, and the links nothing of the executor's.
inline bool Clean(const OpCollRemoteUpdateExecutor &ex,
                  const std::map<uint32_t, TransportHeterog *> &links,
                  const std::vector<uint32_t> &live) {
    if (ex.QueuedMessages() != 0 || ex.PostedReceives() != 0) {
        return false;
    }
    for (const uint32_t w : live) {
        if (links.at(w)->GetRecvEnvelopNum() != 0 || links.at(w)->OutstandingRecords() != 0) {
            return false;
        }
    }
    return true;
}

constexpr uint32_t ROUNDS = 3;
constexpr uint32_t SEED = 7;

}  // namespace update_executor_test
}  // namespace pelk

#endif
