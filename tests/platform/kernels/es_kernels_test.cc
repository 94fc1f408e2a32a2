// The embedding service's kernels of the kernel library, launched by name on the null
// stream: the key step's de-duplication, partition and row indices in each mode, the
// send step's envelope rows, the recover, the service-cancel check, the update's
// segment ids and int8 envelopes, and what each refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "kernels/host_kernels.h"
#include "pelk/pelk_es_records.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_partition.h"

namespace es_kernels_test {
namespace {

using pelk::CollLookupKernelPara;
using pelk::KytoEmbeddingServiceParam;
using pelk::LookupEnvelopeTemplate;
using pelk::PelkEsRdmaInfoForUpdate;

constexpr uint32_t kServers = 2;
constexpr uint32_t kDim = 4;
constexpr uint32_t kRowBytes = kDim * sizeof(float);

template <typename Block>
PelkResult Launch(const char *name, const Block &block, uint32_t size = sizeof(Block)) {
    const OrlaKernelLaunchNames names{pelk_kernels::kKernelLibraryName, name, "op"};
    return orlaQcpuKernelLaunch(&names, 1, &block, size, nullptr, nullptr);
}

int32_t ServerOf(uint64_t key) {
    int32_t id = -1;
    EXPECT_EQ(orlaGetBatchPsIds(&key, &id, 1), PELK_OK);
    return id;
}

// Registers the tag's servers with the kernels, as the embedding service does when it
// builds the tag's links: `n` servers, all reached over RoCE.
void RegisterRoceServers(int32_t tag, uint32_t n) {
    pelk::EsTransportRegTable reg;
    reg.psNum = n;
    for (uint32_t s = 0; s < n; ++s) {
        reg.entries[s].type = pelk::ES_COMM_TYPE_ROCE;
        reg.entries[s].tag = tag;
    }
    ASSERT_EQ(Launch("KytoRegTransport", reg), PELK_OK);
}

// A worker's transfer area and its blocks.
struct Area {
    explicit Area(uint64_t n, int32_t tag)
        : keyMem(n * 16 + n * 4 + 64),
          valueMem(n * kRowBytes),
          envelopes(pelk::PELK_ES_UPDATE_TABLE_BYTES) {
        block.tag = tag;
        block.keyMaxNum = n;
        block.keyType = PELK_DATA_TYPE_INT64;
        block.valueType = PELK_DATA_TYPE_FLOAT32;
        block.valueItemSize = kRowBytes;
        block.keyTransferMem = reinterpret_cast<uint64_t>(keyMem.data());
        block.keyTransferMemSize = keyMem.size();
        block.valueTransferMem = reinterpret_cast<uint64_t>(valueMem.data());
        block.valueTransferMemSize = valueMem.size();
        block.rdmaEnveInfosTransferMem = reinterpret_cast<uint64_t>(envelopes.data());
        block.rdmaEnveInfosTransferMemSize = envelopes.size();
        small.tag = tag;
        small.tableIdAddr = reinterpret_cast<uint64_t>(&tableId);
    }
    void Keys(const std::vector<uint64_t> &k) {
        keys = k;
        block.keys = reinterpret_cast<uint64_t>(keys.data());
    }
    // Envelope rows of `kinds` (lookup rows), as the host copies them; servers all over
    // RoCE are registered too.
    void LookupRows(const std::vector<uint32_t> &kinds) {
        auto *rows = reinterpret_cast<LookupEnvelopeTemplate *>(envelopes.data());
        for (size_t s = 0; s < kinds.size(); ++s) {
            rows[s] = LookupEnvelopeTemplate();
            rows[s].commType = kinds[s];
            rows[s].envelope.memKey = 40 + static_cast<uint32_t>(s);
        }
        block.haveRdmaConn = 1;
        if (std::all_of(kinds.begin(), kinds.end(),
                        [](uint32_t k) { return k == pelk::ES_COMM_TYPE_ROCE; })) {
            RegisterRoceServers(block.tag, static_cast<uint32_t>(kinds.size()));
        }
    }
    const uint64_t *KeyAt(uint64_t row, uint64_t entry = 8) const {
        return reinterpret_cast<const uint64_t *>(keyMem.data() + row * entry);
    }
    const int32_t *Index(uint64_t entry = 8) const {
        return reinterpret_cast<const int32_t *>(keyMem.data() + block.keyMaxNum * entry);
    }
    std::vector<uint8_t> keyMem, valueMem, envelopes;
    std::vector<uint64_t> keys;
    KytoEmbeddingServiceParam block;
    CollLookupKernelPara small;
    uint32_t tableId = 6;
};

class EsKernels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
        const uint32_t ids[kServers] = {3, 9};
        ASSERT_EQ(orlaInitPartitionMap(65537, kServers, ids), PELK_OK);
    }
};

TEST_F(EsKernels, LookupKeysGoToTheirServersSlicesAndComeBackInRequestOrder) {
    Area a(8, 30);
    a.Keys({11, 12, 11, 13, 14, 12, 15, 11});  // 5 unique keys
    a.LookupRows({2, 2});                      // the host's copy comes before the key step
    ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
    // Grouped by server, first appearance first; every key's index names its unique row.
    std::map<int32_t, std::vector<uint64_t>> want;
    for (uint64_t k : {11, 12, 13, 14, 15}) {
        want[ServerOf(k)].push_back(k);
    }
    std::vector<uint64_t> grouped;
    for (auto &kv : want) {
        grouped.insert(grouped.end(), kv.second.begin(), kv.second.end());
    }
    for (size_t r = 0; r < grouped.size(); ++r) {
        EXPECT_EQ(*a.KeyAt(r), grouped[r]) << r;
    }
    for (size_t i = 0; i < a.keys.size(); ++i) {
        EXPECT_EQ(*a.KeyAt(static_cast<uint64_t>(a.Index()[i])), a.keys[i]) << i;
    }
    ASSERT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_OK);
    const auto *rows = reinterpret_cast<const LookupEnvelopeTemplate *>(a.envelopes.data());
    uint64_t first = 0;
    for (uint32_t s = 0; s < kServers; ++s) {
        const pelk::PelkEnvelopeDef &e = rows[s].envelope;
        EXPECT_EQ(e.desc.buffer, a.block.keyTransferMem + first * 8);
        EXPECT_EQ(e.desc.count, want[static_cast<int32_t>(s)].size());
        EXPECT_EQ(e.desc.dataType, PELK_DATA_TYPE_INT64);
        EXPECT_EQ(e.desc.tableId, 6u);
        EXPECT_EQ(e.errorBuffAddr, a.block.valueTransferMem + first * kRowBytes);
        EXPECT_EQ(e.memKey64, 40u + s);
        first += want[static_cast<int32_t>(s)].size();
    }
    // The servers' rows: row r holds its key in every element.
    auto *values = reinterpret_cast<float *>(a.valueMem.data());
    for (size_t r = 0; r < grouped.size(); ++r) {
        for (uint32_t j = 0; j < kDim; ++j) {
            values[r * kDim + j] = static_cast<float>(grouped[r]);
        }
    }
    std::vector<float> out(a.keys.size() * kDim + kDim, -1.0F);
    a.block.values = reinterpret_cast<uint64_t>(out.data());
    ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);  // with the output
    for (const char *k :
         {"KytoCollLookupSendKeys", "KytoCollLookupResetUniqueHandle", "KytoCollLookupRecvValues",
          "KytoCollLookupRecoverValue", "KytoCollLookupWaitSendKeyFinish"}) {
        ASSERT_EQ(Launch(k, a.small), PELK_OK) << k;
    }
    for (size_t i = 0; i < a.keys.size(); ++i) {
        EXPECT_EQ(out[i * kDim], static_cast<float>(a.keys[i])) << i;
        EXPECT_EQ(out[i * kDim + kDim - 1], static_cast<float>(a.keys[i])) << i;
    }
    EXPECT_EQ(out[a.keys.size() * kDim], -1.0F);  // nothing past the output
    ASSERT_EQ(Launch("KytoCollLookupGatherFinish", a.small), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupRecvValues", a.small), PELK_E_BAD_PARAM);  // finished
}

// A lookup of 10 keys split into chunks of 4 (4, 4, 2): every chunk's key step runs before
// any later step, as on the sub-streams, and each chunk keeps to its own keys, indices and
// rows, and puts its rows from its first key's row of the output.
TEST_F(EsKernels, SplitLookupChunksKeepToTheirOwnKeysAndRows) {
    constexpr uint64_t kChunk = 4;
    constexpr uint32_t kChunks = 3;
    Area a(10, 34);
    a.Keys({11, 12, 11, 13, 12, 14, 11, 15, 13, 11});  // repeats within and across chunks
    a.LookupRows({2, 2});
    std::vector<float> out(a.keys.size() * kDim + kDim, -1.0F);
    a.block.values = reinterpret_cast<uint64_t>(out.data());
    a.block.multiChunk = 1;
    a.block.chunkKeyNum = kChunk;
    a.block.totalKeyNum = a.keys.size();
    for (uint32_t k = 0; k < kChunks; ++k) {
        a.block.chunkIndex = k;
        ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK) << k;
    }
    a.small.multiChunk = 1;
    const auto *rows = reinterpret_cast<const LookupEnvelopeTemplate *>(a.envelopes.data());
    auto *values = reinterpret_cast<float *>(a.valueMem.data());
    for (uint32_t k = 0; k < kChunks; ++k) {
        const uint64_t first = k * kChunk;
        const uint64_t n = std::min<uint64_t>(kChunk, a.keys.size() - first);
        a.small.chunkIndex = k;
        ASSERT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_OK) << k;
        // The chunk's slices lie in its part of the key and value transfer buffers.
        uint64_t sent = 0;
        for (uint32_t s = 0; s < kServers; ++s) {
            const pelk::PelkEnvelopeDef &e = rows[s].envelope;
            EXPECT_EQ(e.desc.buffer, a.block.keyTransferMem + (first + sent) * 8) << k;
            EXPECT_EQ(e.errorBuffAddr, a.block.valueTransferMem + (first + sent) * kRowBytes) << k;
            sent += e.desc.count;
        }
        const std::set<uint64_t> unique(a.keys.begin() + first, a.keys.begin() + first + n);
        EXPECT_EQ(sent, unique.size()) << k;
        // Each index names a row of the chunk's part holding its key; the "servers" answer
        // a row that is the key in every element.
        for (uint64_t i = first; i < first + n; ++i) {
            const int32_t row = a.Index()[i];
            ASSERT_GE(row, 0);
            ASSERT_LT(static_cast<uint64_t>(row), sent);
            EXPECT_EQ(*a.KeyAt(first + static_cast<uint64_t>(row)), a.keys[i]) << i;
        }
        for (uint64_t r = first; r < first + sent; ++r) {
            for (uint32_t j = 0; j < kDim; ++j) {
                values[r * kDim + j] = static_cast<float>(*a.KeyAt(r));
            }
        }
    }
    for (uint32_t k = kChunks; k-- > 0;) {  // the recovers in any order
        a.small.chunkIndex = k;
        ASSERT_EQ(Launch("KytoCollLookupRecvValues", a.small), PELK_OK) << k;
        ASSERT_EQ(Launch("KytoCollLookupRecoverValue", a.small), PELK_OK) << k;
    }
    for (size_t i = 0; i < a.keys.size(); ++i) {
        EXPECT_EQ(out[i * kDim], static_cast<float>(a.keys[i])) << i;
        EXPECT_EQ(out[i * kDim + kDim - 1], static_cast<float>(a.keys[i])) << i;
    }
    EXPECT_EQ(out[a.keys.size() * kDim], -1.0F);  // nothing past the output
    ASSERT_EQ(Launch("KytoCollLookupGatherFinish", a.small), PELK_OK);
    for (uint32_t k = 0; k < kChunks; ++k) {  // every chunk's partition went
        a.small.chunkIndex = k;
        EXPECT_EQ(Launch("KytoCollLookupRecvValues", a.small), PELK_E_BAD_PARAM) << k;
    }
}

TEST_F(EsKernels, LookupModes) {
    const std::vector<uint64_t> keys = {21, 22, 21, 23};
    struct Case {
        const char *name;
        uint8_t disableUnique, uniqued, counter;
        uint64_t rows;  // keys sent
    };
    const Case cases[] = {
        {"unique", 0, 0, 0, 3},
        {"disableUnique", 1, 0, 0, 4},
        {"uniqued", 0, 1, 0, 4},
        {"keyCounter", 0, 0, 1, 3},
    };
    for (const Case &c : cases) {
        Area a(keys.size(), 31);
        a.Keys(keys);
        std::vector<uint64_t> counts = {1, 10, 100, 1000};
        a.block.disableUnique = c.disableUnique;
        a.block.uniqued = c.uniqued;
        a.block.enableKeyCounter = c.counter;
        a.block.keyCount = reinterpret_cast<uint64_t>(counts.data());
        a.LookupRows({2, 2});
        ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK) << c.name;
        const uint64_t entry = c.counter != 0 ? 16 : 8;
        std::map<uint64_t, uint64_t> seen;  // key -> rows naming it
        for (size_t i = 0; i < keys.size(); ++i) {
            const int32_t row = a.Index(entry)[i];
            ASSERT_GE(row, 0) << c.name;
            ASSERT_LT(static_cast<uint64_t>(row), c.rows) << c.name;
            EXPECT_EQ(*a.KeyAt(static_cast<uint64_t>(row), entry), keys[i]) << c.name;
            if (c.counter != 0) {  // duplicates' counts summed
                EXPECT_EQ(a.KeyAt(static_cast<uint64_t>(row), entry)[1],
                          keys[i] == 21 ? 101u : counts[i])
                    << c.name;
            }
            ++seen[static_cast<uint64_t>(row)];
        }
        EXPECT_EQ(seen.size(), c.rows) << c.name;
        ASSERT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_OK) << c.name;
        const auto *rows = reinterpret_cast<const LookupEnvelopeTemplate *>(a.envelopes.data());
        EXPECT_EQ(rows[0].envelope.desc.count + rows[1].envelope.desc.count, c.rows * (entry / 8))
            << c.name;
    }
    {  // paired: the keys come grouped by server, no index is written
        std::vector<uint64_t> grouped[kServers];
        for (uint64_t k = 100; grouped[0].size() < 2 || grouped[1].size() < 2; ++k) {
            grouped[ServerOf(k)].push_back(k);
        }
        Area a(4, 32);
        a.Keys({grouped[0][0], grouped[0][1], grouped[1][0], grouped[1][1]});
        a.block.paired = 1;
        std::memset(a.keyMem.data(), 0x5A, a.keyMem.size());
        a.LookupRows({2, 2});
        ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
        EXPECT_EQ(a.Index()[0], 0x5A5A5A5A);
        ASSERT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_OK);
        const auto *rows = reinterpret_cast<const LookupEnvelopeTemplate *>(a.envelopes.data());
        EXPECT_EQ(rows[1].envelope.desc.buffer, a.block.keyTransferMem + 16);
        EXPECT_EQ(rows[1].envelope.desc.count, 2u);
        a.Keys({grouped[1][0], grouped[0][0], grouped[1][1], grouped[0][1]});
        EXPECT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_E_BAD_PARAM);
    }
}

// Batches far larger than one bucket of the de-duplication: keys of fewer values in a
// scrambled order, each value first seen at a known place; the larger batch is worked on in
// parts.  Each server's slice holds its distinct keys in the order they first appear, every
// key's index names its own key, and with the key counter each unique key carries the sum
// of its keys' counts; without de-duplication every key is sent, in request order per server.
TEST_F(EsKernels, ALargeBatchKeepsFirstAppearanceOrderAndSumsCounts) {
    struct Case {
        uint64_t n, values, stride;
    };
    const Case cases[] = {{60000, 25000, 7919}, {300007, 120011, 104729}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<uint64_t> keys(c.n);
        std::vector<uint64_t> counts(c.n);
        for (uint64_t i = 0; i < c.n; ++i) {
            keys[i] = ((i * c.stride) % c.values) * 1000003 + 17;
            counts[i] = i % 7 + 1;
        }
        std::map<uint64_t, uint64_t> sum;
        std::map<int32_t, std::vector<uint64_t>> want;   // server -> first-appearance order
        std::map<int32_t, std::vector<uint64_t>> every;  // server -> request order
        for (uint64_t i = 0; i < c.n; ++i) {
            const int32_t server = ServerOf(keys[i]);
            if (sum.count(keys[i]) == 0) {
                want[server].push_back(keys[i]);
            }
            every[server].push_back(keys[i]);
            sum[keys[i]] += counts[i];
        }
        ASSERT_EQ(sum.size(), c.values);
        // Modes: de-duplicated, with the key counter, not de-duplicated.
        for (const uint8_t mode : {0, 1, 2}) {
            SCOPED_TRACE(mode);
            const bool counter = mode == 1;
            const uint64_t entry = counter ? 16 : 8;
            Area a(c.n, 33);
            a.Keys(keys);
            a.block.enableKeyCounter = counter ? 1 : 0;
            a.block.disableUnique = mode == 2 ? 1 : 0;
            a.block.keyCount = reinterpret_cast<uint64_t>(counts.data());
            ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
            uint64_t row = 0;
            for (auto &kv : mode == 2 ? every : want) {
                for (const uint64_t key : kv.second) {
                    ASSERT_EQ(*a.KeyAt(row, entry), key) << "row " << row;
                    if (counter) {
                        ASSERT_EQ(a.KeyAt(row, entry)[1], sum[key]) << "row " << row;
                    }
                    ++row;
                }
            }
            std::vector<bool> named(row, false);
            for (uint64_t i = 0; i < c.n; ++i) {
                const int32_t at = a.Index(entry)[i];
                ASSERT_TRUE(at >= 0 && static_cast<uint64_t>(at) < row) << i;
                ASSERT_EQ(*a.KeyAt(static_cast<uint64_t>(at), entry), keys[i]) << i;
                named[static_cast<uint64_t>(at)] = true;
            }
            EXPECT_EQ(std::count(named.begin(), named.end(), false), 0);
            ASSERT_EQ(Launch("KytoCollLookupGatherFinish", a.small), PELK_OK);
        }
    }
}

TEST_F(EsKernels, RefusedBlocksRoadsAndWords) {
    Area a(4, 33);
    a.Keys({1, 2, 3, 4});
    EXPECT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block, 359), PELK_E_BAD_PARAM);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_BAD_PARAM);  // no key step yet
    a.block.multiChunk = 1;  // a split lookup: a chunk past the keys, a paired one
    a.block.chunkKeyNum = 2;
    a.block.chunkIndex = 2;
    EXPECT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_E_BAD_PARAM);
    a.block.chunkIndex = 1;
    a.block.paired = 1;
    EXPECT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_E_UNSUPPORTED);
    a.block.paired = 0;
    a.block.multiChunk = 0;
    a.block.chunkKeyNum = 0;
    a.block.chunkIndex = 0;
    a.block.keys = 0;
    EXPECT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_E_PTR);
    uint64_t second = 1;  // a key of the second server
    while (ServerOf(second) != 1) {
        ++second;
    }
    a.Keys({1, 2, 3, second});
    a.LookupRows({2, 1});  // a server over shared memory whose link was never registered
    ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_BAD_PARAM);
    // A registered shared-memory link whose key buffer is not this key transfer buffer
    // (the buffers were made anew after the link was built), then one whose link is gone.
    pelk::EsTransportRegTable reg;
    reg.psNum = 2;
    reg.shmNum = 1;
    reg.entries[0].type = pelk::ES_COMM_TYPE_ROCE;
    reg.entries[0].tag = a.block.tag;
    pelk::EsTransportRegEntry &shm = reg.entries[1];
    shm.type = pelk::ES_COMM_TYPE_SHM_EVENT;
    shm.tag = a.block.tag;
    shm.rankId = 7;
    std::vector<uint8_t> stale(a.keyMem.size());
    shm.buf0Addr = reinterpret_cast<uint64_t>(stale.data());
    shm.buf0Size = stale.size();
    ASSERT_EQ(Launch("KytoRegTransport", reg), PELK_OK);
    ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_BAD_PARAM);
    shm.buf0Addr = a.block.keyTransferMem;
    shm.buf0Size = a.keyMem.size();
    std::vector<uint8_t> staleValues(a.valueMem.size());  // the value buffer was made anew
    shm.buf1Addr = reinterpret_cast<uint64_t>(staleValues.data());
    shm.buf1Size = staleValues.size();
    ASSERT_EQ(Launch("KytoRegTransport", reg), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_BAD_PARAM);
    shm.buf1Addr = a.block.valueTransferMem;
    shm.buf1Size = a.valueMem.size();
    ASSERT_EQ(Launch("KytoRegTransport", reg), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_MISSING);  // no such link
    reg.entries[1].type = pelk::ES_COMM_TYPE_ROCE;  // leave the tag's table without the link
    reg.shmNum = 0;
    ASSERT_EQ(Launch("KytoRegTransport", reg), PELK_OK);
    a.LookupRows({2});  // keys of a server without a row
    std::memset(a.envelopes.data() + sizeof(LookupEnvelopeTemplate), 0,
                sizeof(LookupEnvelopeTemplate));
    ASSERT_EQ(Launch("KytoCollLookupKeysDuplicates", a.block), PELK_OK);
    EXPECT_EQ(Launch("KytoCollLookupSendKeys", a.small), PELK_E_BAD_PARAM);
    // The service-cancel check reads the error word.
    for (const auto &c : std::vector<std::pair<uint32_t, PelkResult>>{
             {0, PELK_OK}, {0xFFFFFFFFu, PELK_E_INNER}, {7, PELK_E_BAD_PARAM}}) {
        uint32_t word = c.first;
        KytoEmbeddingServiceParam b;
        b.errorMsgAddr = reinterpret_cast<uint64_t>(&word);
        EXPECT_EQ(Launch("KytoChkServiceCancel", b), c.second) << c.first;
    }
    EXPECT_EQ(Launch("KytoChkServiceCancel", KytoEmbeddingServiceParam()), PELK_E_PTR);
}

TEST_F(EsKernels, UpdateSegmentIdsAndInt8Envelopes) {
    Area a(6, 34);
    a.Keys({51, 52, 51, 53, 52, 51});
    uint32_t tableId = 8;
    int64_t step = 77;
    a.block.tableIdAddr = reinterpret_cast<uint64_t>(&tableId);
    a.block.globalStepAddr = reinterpret_cast<uint64_t>(&step);
    ASSERT_EQ(Launch("KytoCollRemoteUpdateKeyReduce", a.block), PELK_OK);
    for (size_t i = 0; i < a.keys.size(); ++i) {  // segment ids behind the room of the keys
        EXPECT_EQ(*a.KeyAt(static_cast<uint64_t>(a.Index()[i])), a.keys[i]) << i;
    }
    auto *rows = reinterpret_cast<PelkEsRdmaInfoForUpdate *>(a.envelopes.data());
    rows[0] = PelkEsRdmaInfoForUpdate();
    rows[1] = PelkEsRdmaInfoForUpdate();
    rows[0].commType = rows[1].commType = pelk::ES_COMM_TYPE_ROCE;
    a.block.haveRdmaConn = 1;
    RegisterRoceServers(a.block.tag, kServers);
    for (const char *k :
         {"KytoCollRemoteUpdateSendRequest", "KytoCollRemoteUpdateResetUniqueHandle",
          "KytoCollRemoteUpdateRecvResponse"}) {
        ASSERT_EQ(Launch(k, a.block), PELK_OK) << k;
    }
    uint64_t keys = 0;
    for (uint32_t s = 0; s < kServers; ++s) {
        const pelk::PelkEnvelopeDef &k = rows[s].keyEnvelope;
        const pelk::PelkEnvelopeDef &v = rows[s].valueEnvelope;
        EXPECT_EQ(k.desc.dataType, PELK_DATA_TYPE_INT8);
        EXPECT_EQ(v.desc.dataType, PELK_DATA_TYPE_INT8);
        EXPECT_EQ(k.desc.buffer, a.block.keyTransferMem + keys * 8);
        EXPECT_EQ(v.desc.buffer, a.block.valueTransferMem + keys * kRowBytes);
        EXPECT_EQ(v.desc.count, k.desc.count / 8 * kRowBytes);
        EXPECT_EQ(k.desc.tableId, 8u);
        EXPECT_EQ(v.desc.globalStep, 77);
        keys += k.desc.count / 8;
    }
    EXPECT_EQ(keys, 3u);
    EXPECT_EQ(Launch("KytoCollRemoteUpdateSendRequest", a.block), PELK_E_BAD_PARAM);  // over
    a.block.keyTransferMemSize = 6 * 12 - 1;  // no room for the segment ids
    EXPECT_EQ(Launch("KytoCollRemoteUpdateKeyReduce", a.block), PELK_E_BAD_PARAM);
}

// The send step serves the servers the tag registered, never the rows behind theirs: the
// host copies only its servers' rows, and behind them the envelope buffer holds whatever
// the transfer area held before (here: every word names a road, shared memory or RoCE).
// An empty batch and a batch of keys each complete exactly the two servers' rows.
TEST_F(EsKernels, TheSendStepServesTheRegisteredServersOnly) {
    for (const uint64_t n : {0, 5}) {
        SCOPED_TRACE(n);
        Area a(n, 35);
        std::vector<uint64_t> keys;
        for (uint64_t k = 0; k < n; ++k) {
            keys.push_back(60 + k);
        }
        a.Keys(keys);
        auto *words = reinterpret_cast<uint32_t *>(a.envelopes.data());
        for (size_t i = 0; i < a.envelopes.size() / sizeof(uint32_t); ++i) {
            words[i] = i % 2 == 0 ? pelk::ES_COMM_TYPE_ROCE : pelk::ES_COMM_TYPE_SHM_EVENT;
        }
        const std::vector<uint8_t> before = a.envelopes;
        auto *rows = reinterpret_cast<PelkEsRdmaInfoForUpdate *>(a.envelopes.data());
        rows[0] = PelkEsRdmaInfoForUpdate();
        rows[1] = PelkEsRdmaInfoForUpdate();
        rows[0].commType = rows[1].commType = pelk::ES_COMM_TYPE_ROCE;
        a.block.haveRdmaConn = 1;
        a.block.tableIdAddr = reinterpret_cast<uint64_t>(&a.tableId);
        RegisterRoceServers(a.block.tag, kServers);
        ASSERT_EQ(Launch("KytoCollRemoteUpdateKeyReduce", a.block), PELK_OK);
        ASSERT_EQ(Launch("KytoCollRemoteUpdateSendRequest", a.block), PELK_OK);
        uint64_t sent = 0;
        for (uint32_t s = 0; s < kServers; ++s) {
            EXPECT_EQ(rows[s].keyEnvelope.desc.dataType, PELK_DATA_TYPE_INT8) << s;
            EXPECT_EQ(rows[s].valueEnvelope.desc.dataType, PELK_DATA_TYPE_INT8) << s;
            sent += rows[s].keyEnvelope.desc.count / 8;
        }
        EXPECT_EQ(sent, n);
        const size_t served = kServers * sizeof(PelkEsRdmaInfoForUpdate);
        EXPECT_TRUE(
            std::equal(before.begin() + served, before.end(), a.envelopes.begin() + served));
        ASSERT_EQ(Launch("KytoCollRemoteUpdateRecvResponse", a.block), PELK_OK);
    }
}

}  // namespace
}  // namespace es_kernels_test
