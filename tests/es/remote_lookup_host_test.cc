// The host lookup between processes: a worker (rank 0) looks up rows of two parameter
// servers with ids 3 and 9 (ranks 1 and 2, test-side loops on the message API) through
// the lookup algorithm and executor, on shared memory, TCP and RoCE.  Rows are a function
// of (table id, key), checked byte for byte; a failed batch answers its wait, puts the
// stream in error and writes no row.  A lookup split into chunks by a lowered chunk limit
// gets every row, and a failed chunk fails it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "es/alg_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "harness/multi_rank.h"
#include "lookup_world.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"

namespace remote_lookup_host_test {
namespace {

using lookup_test::Msg;
using lookup_test::Road;
using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using Clock = std::chrono::steady_clock;
using P = pelk::EmbeddingServiceParam;

// A receive must end within the link time-out from its posting, and the 1M-key lookup's
// receives wait for the servers to read 32 MiB of rows each: seconds under a sanitizer on a
// loaded machine.  No case here waits a time-out out.
constexpr int64_t kLinkTimeOutMs = 15000;
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kBigKeys = 1 << 16;  // the thread sanitizer makes every byte slow
#else
constexpr uint64_t kBigKeys = 1 << 20;
#endif
constexpr float kUntouched = -3.0F;

enum Mode : int32_t {
    ANSWER = 30,
    CANCEL = 31,
    SILENT = 32,
    DUPLICATE = 33,
    STOP = 34,
    EXAMPLE = 35,
    BYE = 99,
};

int ServerLoop(pelk::TransportHeterog &link, uint32_t me) {
    while (true) {
        Msg m;
        if (lookup_test::RecvAny(link, m) != PELK_OK) {
            return 4;
        }
        if (m.tag == BYE) {
            return 0;
        }
        if (m.tag == EXAMPLE) {
            // Rank 1 serves key 11 alone, rank 2 keys 10, 12 and 13, in key order.
            const std::vector<uint64_t> want =
                me == 1 ? std::vector<uint64_t>{11} : std::vector<uint64_t>{10, 12, 13};
            if (m.bytes.size() != want.size() * sizeof(uint64_t) ||
                std::memcmp(m.bytes.data(), want.data(), m.bytes.size()) != 0) {
                return 7;
            }
        }
        const Mode mode = me == 1 ? static_cast<Mode>(m.tag) : ANSWER;
        if (mode == SILENT || mode == STOP) {
            continue;
        }
        if (mode == CANCEL) {
            const uint32_t word = 0xFFFFFFFFu;
            if (lookup_test::SendMsg(link, m.tag, me, 0, &word, 1, PELK_DATA_TYPE_INT32, 1) !=
                PELK_OK) {
                return 5;
            }
            continue;
        }
        // The keys come as bytes; the row width rides in the table id's high bits here.
        const uint32_t dim = m.tableId >> 16;
        const uint64_t n = m.bytes.size() / sizeof(uint64_t);
        std::vector<uint64_t> keys(n);
        if (n > 0) {  // a batch without keys of this server still asks it
            std::memcpy(keys.data(), m.bytes.data(), n * sizeof(uint64_t));
        }
        const auto rows = lookup_test::Rows(m.tableId, keys.data(), n, dim);
        for (int k = 0; k < (mode == DUPLICATE ? 2 : 1); ++k) {
            if (lookup_test::SendMsg(link, m.tag, me, 0, rows.data(), rows.size(),
                                     PELK_DATA_TYPE_FLOAT32) != PELK_OK) {
                return 6;
            }
        }
    }
}

// One asynchronous lookup on the worker.
struct Lookup {
    std::vector<uint64_t> keys;
    uint32_t dim = 16;
    uint32_t tableId = 0;
    std::vector<float> out;
    EsOperator op;
    uint64_t *keysAddr = nullptr;  // zero-copy input: the addresses the request names
    uint32_t *tableAddr = nullptr;

    Lookup(std::vector<uint64_t> k, uint32_t d, uint32_t table)
        : keys(std::move(k)), dim(d), tableId((d << 16) | table) {
        out.assign((keys.size() + 1) * dim, kUntouched);  // one guard row
    }
    void Fill(int32_t tag, void *stream) {
        P &p = op.param_;
        p.opType = P::OP_REMOTE_LOOKUP;
        p.tag = tag;
        p.keys = keys.data();
        p.keyNum = keys.size();
        p.values = out.data();
        p.valueItemSize = dim * sizeof(float);
        p.tableId = &tableId;
        p.stream = stream;
        p.rankId = 0;
        p.intZerocpyFlag = 0;
        p.outZerocpyFlag = 0;
    }
    bool RowsRight() const {
        const auto want = lookup_test::Rows(tableId, keys.data(), keys.size(), dim);
        return lookup_test::SameBytes(out.data(), want.data(), want.size() * sizeof(float)) &&
               Untouched(keys.size());
    }
    bool Untouched(uint64_t fromRow) const {
        for (uint64_t i = fromRow * dim; i < out.size(); ++i) {
            if (out[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }
};

PelkResult Start(OpRemoteLookUpExecutor &exec, pelk::AlgRemoteLookUp &alg, Lookup &l, int32_t tag,
                 void *stream) {
    l.Fill(tag, stream);
    const PelkResult ret = alg.Process(&l.op);
    return ret != PELK_OK ? ret : exec.ExecuteOp(&l.op);
}

PelkResult Wait(OpRemoteLookUpExecutor &exec, pelk::AlgRemoteLookUp &alg, Lookup &l) {
    l.op.param_.opType = P::OP_WAIT_LOOKUP_DATA;
    const PelkResult ret = alg.Process(&l.op);
    return ret != PELK_OK ? ret : exec.ExecuteOp(&l.op);
}

std::vector<uint64_t> KeysOfServer(int32_t psId, uint64_t n, uint64_t from) {
    std::vector<uint64_t> keys;
    for (uint64_t k = from; keys.size() < n; ++k) {
        int32_t id = -1;
        EXPECT_EQ(orlaGetBatchPsIds(&k, &id, 1), PELK_OK);
        if (id == psId) {
            keys.push_back(k);
        }
    }
    return keys;
}

int WorkerRank(Road road, const pelk_test::PortBlock &block) {
    std::unique_ptr<pelk::TransportHeterog> links[2];
    std::map<uint32_t, pelk::TransportHeterog *> linkMap;
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        links[leaf - 1] = lookup_test::StarLink(road, 0, leaf, block, kLinkTimeOutMs);
        if (links[leaf - 1] == nullptr) {
            return 2;
        }
        linkMap[leaf] = links[leaf - 1].get();
    }
    const uint32_t ids[2] = {3, 9};
    EXPECT_EQ(orlaInitPartitionMap(65537, 2, ids), PELK_OK);
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    const std::unique_ptr<pelk::MrManager> noMr;
    pelk::AlgRemoteLookUp alg;
    auto fresh = [&]() {
        auto e = std::make_unique<OpRemoteLookUpExecutor>(noMr, nullptr, 0);
        EXPECT_EQ(e->Init(linkMap, {{3, 1}, {9, 2}}), PELK_OK);
        e->SetWaitTimeOut(5000);
        return e;
    };
    auto exec = fresh();
    {  // duplicate keys, each looked up per occurrence; two batches started back to back
        std::vector<uint64_t> keys(1000);
        for (uint64_t i = 0; i < keys.size(); ++i) {
            keys[i] = (i * 7919) % 300;
        }
        Lookup a(keys, 16, 5);
        Lookup b(KeysOfServer(1, 50, 20000), 64, 6);  // server 9 only
        EXPECT_EQ(Start(*exec, alg, a, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Start(*exec, alg, b, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, a), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, b), PELK_OK);
        EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(a.RowsRight());
        EXPECT_TRUE(b.RowsRight());
        // The host recover of the last batch gives the rows the gather gave.
        std::vector<float> again(b.keys.size() * b.dim, kUntouched);
        OpRemoteLookUpExecutor::DropDuplicatesParams params;
        params.task.keyMaxNum = b.keys.size();
        params.task.valueItemSize = b.dim * sizeof(float);
        params.task.value = again.data();
        EXPECT_EQ(exec->RecoverValue(params), PELK_OK);
        EXPECT_TRUE(
            lookup_test::SameBytes(again.data(), b.out.data(), again.size() * sizeof(float)));
        OpRemoteLookUpExecutor::PrintValue(exec.get());  // nothing queued: nothing taken
    }
    {  // keys 10 to 13 fall on servers [0, 1, 0, 0].  With server 0 (id 3) on rank 2 and
       // server 1 (id 9) on rank 1, rank 1 is sent key 11 alone (8 bytes) and rank 2 keys 10,
       // 12 and 13 (24 bytes; the servers check both), rank 1's row comes first in the
       // receive buffer, and the gather indices [1, 0, 2, 3] put the rows in key order.
        auto swapped = std::make_unique<OpRemoteLookUpExecutor>(noMr, nullptr, 0);
        EXPECT_EQ(swapped->Init(linkMap, {{3, 2}, {9, 1}}), PELK_OK);
        swapped->SetWaitTimeOut(5000);
        const std::vector<uint64_t> keys = {10, 11, 12, 13};
        std::vector<int32_t> servers(keys.size(), -1);
        EXPECT_EQ(orlaGetBatchPsIds(keys.data(), servers.data(), keys.size()), PELK_OK);
        EXPECT_EQ(servers, (std::vector<int32_t>{0, 1, 0, 0}));
        Lookup example(keys, 4, 18);  // rows of 16 bytes
        EXPECT_EQ(Start(*swapped, alg, example, EXAMPLE, stream), PELK_OK);
        EXPECT_EQ(Wait(*swapped, alg, example), PELK_OK);
        EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(example.RowsRight());
    }
    {  // server 3 only; no key at all
        Lookup one(KeysOfServer(0, 33, 0), 4, 7);
        EXPECT_EQ(Start(*exec, alg, one, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, one), PELK_OK);
        Lookup none({}, 4, 7);
        EXPECT_EQ(Start(*exec, alg, none, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, none), PELK_OK);
        EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(one.RowsRight());
        EXPECT_TRUE(none.Untouched(0));
    }
    {  // a lookup split into four chunks (40, 40, 40, 30 keys) by a lowered chunk limit, its
       // keys repeated within and across the chunks
        pelk::AlgRemoteLookUp split(40);
        std::vector<uint64_t> keys;
        for (uint64_t i = 0; i < 150; ++i) {
            keys.push_back(20000 + (i * 17) % 53);
        }
        Lookup s(keys, 16, 16);
        EXPECT_EQ(Start(*exec, split, s, ANSWER, stream), PELK_OK);
        EXPECT_EQ(s.op.taskQueue.size(), 0u);
        EXPECT_EQ(Wait(*exec, split, s), PELK_OK);
        EXPECT_EQ(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(s.RowsRight());
        // A chunk answered with the cancel word fails the whole lookup: the later chunks are
        // not sent, and no row is written.
        Lookup c(keys, 8, 17);
        EXPECT_EQ(Start(*exec, split, c, CANCEL, stream), PELK_E_INNER);
        EXPECT_EQ(c.op.taskQueue.size(), 3u);
        EXPECT_NE(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(c.Untouched(0));
    }
    {  // 1M keys of 16 floats, then two batches of other sizes
        std::vector<uint64_t> keys(kBigKeys);
        std::iota(keys.begin(), keys.end(), 1ULL << 33);
        Lookup big(keys, 16, 8);
        exec->SetWaitTimeOut(60000);  // 64 MiB of rows on a shared machine
        EXPECT_EQ(Start(*exec, alg, big, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, big), PELK_OK);
        EXPECT_TRUE(big.RowsRight());
        // Large batches of other sizes than the one before and than each other, keys of both
        // servers interleaved and repeated.
        for (const uint64_t n : {3 * (uint64_t{1} << 16) + 77, (uint64_t{1} << 17) + 1}) {
            std::vector<uint64_t> mixed(n);
            for (uint64_t i = 0; i < n; ++i) {
                mixed[i] = 5000000 + (i * 7919) % (n / 2);
            }
            Lookup again(mixed, 8, 19);
            EXPECT_EQ(Start(*exec, alg, again, ANSWER, stream), PELK_OK);
            EXPECT_EQ(Wait(*exec, alg, again), PELK_OK);
            EXPECT_TRUE(again.RowsRight()) << n << " keys";
        }
        exec->SetWaitTimeOut(5000);
    }
    {  // keys and table id given by address; an output given by address is refused
        Lookup zc(KeysOfServer(1, 9, 500), 8, 9);
        zc.keysAddr = zc.keys.data();
        zc.tableAddr = &zc.tableId;
        zc.Fill(ANSWER, stream);
        zc.op.param_.keys = &zc.keysAddr;
        zc.op.param_.tableId = reinterpret_cast<uint32_t *>(&zc.tableAddr);
        zc.op.param_.intZerocpyFlag = 1;
        EXPECT_EQ(alg.Process(&zc.op), PELK_OK);
        EXPECT_EQ(exec->ExecuteOp(&zc.op), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, zc), PELK_OK);
        EXPECT_TRUE(zc.RowsRight());
        Lookup out(KeysOfServer(1, 3, 900), 8, 9);
        out.Fill(ANSWER, stream);
        out.op.param_.outZerocpyFlag = 1;
        EXPECT_EQ(alg.Process(&out.op), PELK_OK);
        EXPECT_EQ(exec->ExecuteOp(&out.op), PELK_E_UNSUPPORTED);
    }
    {  // a cancel answers the wait with 4, fails the stream and gathers nothing
        std::vector<uint64_t> keys(64);
        std::iota(keys.begin(), keys.end(), 70000ULL);
        Lookup c(keys, 8, 10);
        EXPECT_EQ(Start(*exec, alg, c, CANCEL, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, c), PELK_E_INNER);
        EXPECT_NE(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(c.Untouched(0));
        // The executor and the stream serve the next lookup.
        Lookup next(keys, 8, 11);
        EXPECT_EQ(Start(*exec, alg, next, ANSWER, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, next), PELK_OK);
        EXPECT_TRUE(next.RowsRight());
    }
    {  // a duplicate answer is dropped before the next batch of the tag
        std::vector<uint64_t> keys(40);
        std::iota(keys.begin(), keys.end(), 90000ULL);
        Lookup first(keys, 8, 12);
        EXPECT_EQ(Start(*exec, alg, first, DUPLICATE, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, first), PELK_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::iota(keys.begin(), keys.end(), 95000ULL);
        Lookup second(keys, 8, 13);
        EXPECT_EQ(Start(*exec, alg, second, DUPLICATE, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, second), PELK_OK);
        EXPECT_TRUE(first.RowsRight());
        EXPECT_TRUE(second.RowsRight());
    }
    {  // a silent server: the wait ends at the bound, the stream fails, no row is written
        exec->SetWaitTimeOut(400);
        std::vector<uint64_t> keys(16);
        std::iota(keys.begin(), keys.end(), 1000ULL);
        Lookup s(keys, 8, 14);
        const auto start = Clock::now();
        EXPECT_EQ(Start(*exec, alg, s, SILENT, stream), PELK_OK);
        EXPECT_EQ(Wait(*exec, alg, s), PELK_E_NET);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_NE(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(s.Untouched(0));
    }
    {  // the stop ends a batch that waits without a bound, and the wait with it
        auto stopped = fresh();
        stopped->SetWaitTimeOut(0);
        std::vector<uint64_t> keys(16);
        std::iota(keys.begin(), keys.end(), 2000ULL);
        Lookup s(keys, 8, 15);
        EXPECT_EQ(Start(*stopped, alg, s, STOP, stream), PELK_OK);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EsOperator abort;
            abort.param_.opType = P::OP_ABORT_SELF;
            EXPECT_EQ(stopped->ExecuteOp(&abort), PELK_OK);
        });
        EXPECT_EQ(Wait(*stopped, alg, s), PELK_E_RETRY);
        stopper.join();
        EXPECT_NE(pelkStreamSynchronize(stream), PELK_OK);
        EXPECT_TRUE(s.Untouched(0));
    }
    exec.reset();
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        EXPECT_EQ(
            lookup_test::SendMsg(*links[leaf - 1], BYE, 0, leaf, nullptr, 0, PELK_DATA_TYPE_INT8),
            PELK_OK);
    }
    for (auto &link : links) {
        Msg closed;  // the server's close
        (void)lookup_test::RecvAny(*link, closed);
        (void)link->DeInit();
    }
    return 0;
}

class HostLookup : public ::testing::TestWithParam<Road> {};

TEST_P(HostLookup, RowsOfTwoServersInKeyOrderAndFailedBatchesWriteNothing) {
    const Road road = GetParam();
    pelk_test::PortBlock block(8);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) -> int {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (me == 0) {
                return WorkerRank(road, block);
            }
            auto link = lookup_test::StarLink(road, me, me, block, kLinkTimeOutMs);
            if (link == nullptr) {
                return 2;
            }
            const int ret = ServerLoop(*link, me);
            (void)link->DeInit();
            return ret;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, HostLookup, ::testing::Values(Road::SHM, Road::TCP, Road::ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return lookup_test::RoadName(info.param);
                         });

}  // namespace
}  // namespace remote_lookup_host_test
