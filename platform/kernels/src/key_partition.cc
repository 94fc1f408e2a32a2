#include "key_partition.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/plat_log.h"
#include "run_parts.h"
#include "runtime/orla_partition.h"

namespace pelk_kernels {

using pelk::KytoEmbeddingServiceParam;

// The keys of the block's chunk (see key_partition.h).
PelkResult ChunkRange(const char *who, const KytoEmbeddingServiceParam &b, uint64_t &first,
                      uint64_t &n) {
    first = 0;
    n = b.keyMaxNum;
    if (b.multiChunk == 0) {
        return PELK_OK;
    }
    if (b.paired != 0) {
        // A paired request's keys are its unique keys, its rows those of its indices: a
        // chunk of rows does not name a chunk of keys.
        PLAT_ERROR("[%s]a paired lookup split into chunks is not supported", who);
        return PELK_E_UNSUPPORTED;
    }
    const uint64_t size = b.chunkKeyNum != 0 ? b.chunkKeyNum : MAX_ROW;
    first = static_cast<uint64_t>(b.chunkIndex) * size;  // below 2^63: no wrap
    if (first >= b.keyMaxNum) {
        PLAT_ERROR("[%s]chunk[%u] of %llu keys starts past the request's %llu keys", who,
                   b.chunkIndex, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(b.keyMaxNum));
        return PELK_E_BAD_PARAM;
    }
    n = std::min(size, b.keyMaxNum - first);
    return PELK_OK;
}

namespace {

// A batch of many keys is cut into parts, one per core: one thread alone does not keep up
// with the copies of the rows.
constexpr uint64_t PART_KEYS = uint64_t{1} << 16;
constexpr uint32_t MAX_PARTS = 4;

uint32_t KeyParts(uint64_t n) {
    return PartsFor(n, PART_KEYS, MAX_PARTS);
}

// The duplicates of a batch.  A batch's keys spread over a table far larger than the caches
// would cost a cache miss per key, so the keys are first grouped by the top bits of their
// hash into buckets of about BUCKET_KEYS keys (two passes over the keys, in order; each key
// is copied into its bucket with its place and the low bits of its hash), and each bucket is
// then de-duplicated with an open-addressing table of its own (4-byte slots naming the
// bucket's entries) that stays in the cache.  Equal keys share a bucket; a bucket keeps its
// keys in batch order (the parts' keys in part order), so the first place found for a key is
// the first in the batch.  Only a repeated key writes outside its bucket.  The passes are cut
// into parts of keys, the buckets into parts of buckets; the arrays are kept between calls.
class KeyIndex {
public:
    // dupOf[i] becomes 0 when keys[i] first appears at i, else its first place + 1.
    void Duplicates(const uint64_t *keys, uint64_t n, uint32_t parts,
                    std::vector<uint32_t> &dupOf) {
        uint32_t bits = 0;
        while (bits < MAX_BUCKET_BITS && (uint64_t{1} << bits) * BUCKET_KEYS < n) {
            ++bits;
        }
        const uint64_t buckets = uint64_t{1} << bits;
        const uint32_t shift = 64 - bits;  // 64 for one bucket: every key goes to bucket 0
        auto bucketOf = [shift](uint64_t hash) { return shift == 64 ? 0 : hash >> shift; };
        // next_[k x buckets + b]: part k's keys of bucket b, then where the next one goes.
        next_.assign(parts * buckets, 0);
        ForEachPart(parts, [&](uint32_t k) {
            uint64_t *count = next_.data() + k * buckets;
            for (uint64_t i = PartBegin(n, parts, k); i < PartBegin(n, parts, k + 1); ++i) {
                ++count[bucketOf(Mix(keys[i]))];
            }
        });
        start_.resize(buckets + 1);
        uint64_t at = 0;
        uint64_t largest = 0;
        for (uint64_t b = 0; b < buckets; ++b) {
            start_[b] = at;
            for (uint32_t k = 0; k < parts; ++k) {
                const uint64_t count = next_[k * buckets + b];
                next_[k * buckets + b] = at;
                at += count;
            }
            largest = std::max(largest, at - start_[b]);
        }
        start_[buckets] = at;
        order_.resize(n);
        dupOf.resize(n);
        ForEachPart(parts, [&](uint32_t k) {
            uint64_t *next = next_.data() + k * buckets;
            const uint64_t from = PartBegin(n, parts, k);
            const uint64_t to = PartBegin(n, parts, k + 1);
            for (uint64_t i = from; i < to; ++i) {
                const uint64_t hash = Mix(keys[i]);
                order_[next[bucketOf(hash)]++] =
                    Entry{keys[i], static_cast<uint32_t>(i), static_cast<uint32_t>(hash)};
            }
            std::fill(dupOf.begin() + static_cast<std::ptrdiff_t>(from),
                      dupOf.begin() + static_cast<std::ptrdiff_t>(to), 0U);
        });
        uint64_t slots = 16;
        while (slots < 2 * largest) {
            slots <<= 1;
        }
        slots_.resize(parts);
        ForEachPart(parts, [&](uint32_t k) {
            std::vector<uint32_t> &table = slots_[k];
            table.resize(slots);
            for (uint64_t b = PartBegin(buckets, parts, k); b < PartBegin(buckets, parts, k + 1);
                 ++b) {
                DedupeBucket(start_[b], start_[b + 1], table, dupOf);
            }
        });
    }

private:
    static constexpr uint64_t BUCKET_KEYS = 2048;
    static constexpr uint32_t MAX_BUCKET_BITS = 16;

    struct Entry {
        uint64_t key;
        uint32_t place;
        uint32_t hash;  // the low bits of the key's hash: its first slot
    };

    static uint64_t Mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    void DedupeBucket(uint64_t from, uint64_t to, std::vector<uint32_t> &table,
                      std::vector<uint32_t> &dupOf) const {
        uint64_t size = 16;
        while (size < 2 * (to - from)) {
            size <<= 1;
        }
        const auto mask = static_cast<uint32_t>(size - 1);
        std::fill_n(table.begin(), size, 0U);
        const Entry *entries = order_.data() + from;
        for (uint32_t j = 0; j < to - from; ++j) {
            const Entry &e = entries[j];
            for (uint32_t at = e.hash & mask;; at = (at + 1) & mask) {
                const uint32_t slot = table[at];
                if (slot == 0) {
                    table[at] = j + 1;
                    break;
                }
                if (entries[slot - 1].key == e.key) {
                    dupOf[e.place] = entries[slot - 1].place + 1;
                    break;
                }
            }
        }
    }

    std::vector<uint64_t> start_;  // bucket b's keys are order_[start_[b], start_[b + 1])
    std::vector<uint64_t> next_;
    std::vector<Entry> order_;                  // the keys with their places, bucket by bucket
    std::vector<std::vector<uint32_t>> slots_;  // a part's table
};

struct KeyScratch {
    KeyIndex index;
    std::vector<uint32_t> dupOf;
    std::vector<uint64_t> ukeys;
    std::vector<uint64_t> ucounts;
    std::vector<uint32_t> uid;  // the unique key of each key that first appears there
    std::vector<int32_t> psIds;
    std::vector<uint32_t> row;
    std::vector<uint64_t> uniqueStart;  // part k's unique keys from uniqueStart[k]
    std::vector<uint64_t> perServer;    // [k x PELK_ES_MAX_SERVERS + s]
};

// What a part of the server-id pass found.
struct PartIds {
    PelkResult ret = PELK_OK;
    bool bad = false;  // an id out of range: the first is `id`
    int32_t id = 0;
    uint32_t servers = 0;  // the largest id + 1
};

}  // namespace

PelkResult PartitionKeys(const char *who, const KytoEmbeddingServiceParam &b, bool dedupe,
                         Partition &p) {
    const uint64_t total = b.keyMaxNum;
    const bool paired = b.paired != 0;
    const bool counter = b.enableKeyCounter != 0;
    uint64_t first = 0;
    uint64_t n = 0;
    const PelkResult range = ChunkRange(who, b, first, n);
    if (range != PELK_OK) {
        return range;
    }
    if (n > 0 && (b.keys == 0 || b.keyTransferMem == 0 || (counter && b.keyCount == 0))) {
        PLAT_ERROR("[%s]keys, key transfer buffer or key counts missing", who);
        return PELK_E_PTR;
    }
    if (n > MAX_ROW) {
        PLAT_ERROR("[%s]keyMaxNum[%llu] above the int32 rows", who,
                   static_cast<unsigned long long>(n));
        return PELK_E_BAD_PARAM;
    }
    const uint64_t *keys = At<const uint64_t>(b.keys) + first;
    const uint64_t *counts = counter ? At<const uint64_t>(b.keyCount) + first : nullptr;
    uint64_t m = n;
    if (paired && b.numUniqued != 0) {
        m = *At<const uint64_t>(b.numUniqued);
        if (m > n) {
            PLAT_ERROR("[%s]numUniqued[%llu] above keyMaxNum[%llu]", who,
                       static_cast<unsigned long long>(m), static_cast<unsigned long long>(n));
            return PELK_E_BAD_PARAM;
        }
    }
    // The key step's arrays live as long as the stream thread that runs it: a lookup of a
    // million keys would otherwise fault in tens of megabytes of fresh pages every call.
    // The parts' threads work on this thread's arrays.
    thread_local KeyScratch threadScratch;
    KeyScratch &scratch = threadScratch;
    const uint32_t parts = KeyParts(n);
    constexpr uint32_t MAX_SERVERS = pelk::PELK_ES_MAX_SERVERS;
    const bool unique = dedupe && !paired;
    // The unique keys (and their summed counts) in the order they first appear; part k of
    // the keys holds unique keys [start[k], start[k + 1]).
    std::vector<uint64_t> &start = scratch.uniqueStart;
    start.assign(parts + 1, 0);
    const uint64_t *ukeys = keys;
    const uint64_t *ucounts = counts;
    const uint32_t *dupOf = nullptr;
    const uint32_t *uid = nullptr;
    uint64_t u = m;
    if (unique) {
        scratch.index.Duplicates(keys, n, parts, scratch.dupOf);
        dupOf = scratch.dupOf.data();
        ForEachPart(parts, [&](uint32_t k) {
            uint64_t firsts = 0;
            for (uint64_t i = PartBegin(n, parts, k); i < PartBegin(n, parts, k + 1); ++i) {
                firsts += dupOf[i] == 0 ? 1 : 0;
            }
            start[k + 1] = firsts;
        });
        for (uint32_t k = 0; k < parts; ++k) {
            start[k + 1] += start[k];
        }
        u = start[parts];
        scratch.uid.resize(n);
        scratch.ukeys.resize(u);
        scratch.ucounts.resize(counter ? u : 0);
        ukeys = scratch.ukeys.data();
        ucounts = counter ? scratch.ucounts.data() : nullptr;
        uid = scratch.uid.data();
    } else {
        for (uint32_t k = 0; k <= parts; ++k) {
            start[k] = PartBegin(u, parts, k);
        }
    }
    // Part k: its unique keys (and their first counts), their server ids, checked and
    // counted per server.
    std::vector<int32_t> &psIds = scratch.psIds;
    psIds.resize(u);
    std::vector<uint64_t> &perServer = scratch.perServer;
    perServer.assign(static_cast<uint64_t>(parts) * MAX_SERVERS, 0);
    std::vector<PartIds> found(parts);
    ForEachPart(parts, [&](uint32_t k) {
        if (unique) {
            auto *uk = scratch.ukeys.data();
            auto *uc = scratch.ucounts.data();
            auto *ui = scratch.uid.data();
            uint64_t v = start[k];
            for (uint64_t i = PartBegin(n, parts, k); i < PartBegin(n, parts, k + 1); ++i) {
                if (dupOf[i] == 0) {
                    ui[i] = static_cast<uint32_t>(v);
                    uk[v] = keys[i];
                    if (counter) {
                        uc[v] = counts[i];
                    }
                    ++v;
                }
            }
        }
        const uint64_t from = start[k];
        const uint64_t to = start[k + 1];
        PartIds &f = found[k];
        if (to > from) {
            f.ret = orlaGetBatchPsIds(ukeys + from, psIds.data() + from, to - from);
            if (f.ret != PELK_OK) {
                return;
            }
        }
        uint64_t *count = perServer.data() + static_cast<uint64_t>(k) * MAX_SERVERS;
        for (uint64_t j = from; j < to; ++j) {
            const int32_t s = psIds[j];
            if (s < 0 || s >= static_cast<int32_t>(MAX_SERVERS)) {
                f.bad = true;
                f.id = s;
                return;
            }
            ++count[s];
            f.servers = std::max(f.servers, static_cast<uint32_t>(s) + 1);
        }
    });
    uint32_t servers = 0;
    for (const PartIds &f : found) {
        if (f.ret != PELK_OK) {
            PLAT_ERROR("[%s]orlaGetBatchPsIds answered %d", who, f.ret);
            return f.ret;
        }
        if (f.bad) {
            PLAT_ERROR("[%s]server id[%d] out of range", who, f.id);
            return PELK_E_BAD_PARAM;
        }
        servers = std::max(servers, f.servers);
    }
    for (uint64_t i = 1; paired && i < u; ++i) {
        if (psIds[i] < psIds[i - 1]) {
            PLAT_ERROR("[%s]the keys of a paired request are not grouped by server", who);
            return PELK_E_BAD_PARAM;
        }
    }
    if (unique && counter) {
        // A repeated key's count goes to its unique key, whose first count is there already.
        auto *uc = scratch.ucounts.data();
        for (uint64_t i = 0; i < n; ++i) {
            if (dupOf[i] != 0) {
                uc[uid[dupOf[i] - 1]] += counts[i];
            }
        }
    }
    p.block = b;
    p.entryBytes = counter ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    p.uniques = u;
    p.first = first;
    p.rows = n;
    // A chunk keeps to its own part of each transfer buffer (the part of its keys), so the
    // chunks in flight on the sub-streams never share bytes.
    p.keyBase = b.keyTransferMem + first * p.entryBytes;
    p.indexBase = b.keyTransferMem + total * p.entryBytes + first * sizeof(int32_t);
    p.valueBase = b.valueTransferMem + first * static_cast<uint64_t>(b.valueItemSize);
    p.count.assign(servers, 0);
    p.offset.assign(servers, 0);
    // Each server's slice, and in it each part's keys after those of the parts before.
    uint64_t at = 0;
    for (uint32_t s = 0; s < servers; ++s) {
        p.offset[s] = at;
        for (uint32_t k = 0; k < parts; ++k) {
            uint64_t &c = perServer[static_cast<uint64_t>(k) * MAX_SERVERS + s];
            p.count[s] += c;
            const uint64_t next = at + c;
            c = at;
            at = next;
        }
    }
    std::vector<uint32_t> &row = scratch.row;
    row.resize(u);
    auto *dst = At<uint8_t>(p.keyBase);
    const uint64_t entry = p.entryBytes;
    ForEachPart(parts, [&](uint32_t k) {
        uint64_t *next = perServer.data() + static_cast<uint64_t>(k) * MAX_SERVERS;
        for (uint64_t j = start[k]; j < start[k + 1]; ++j) {
            const uint64_t r = next[psIds[j]]++;
            row[j] = static_cast<uint32_t>(r);
            std::memcpy(dst + r * entry, &ukeys[j], sizeof(uint64_t));
            if (counter) {
                std::memcpy(dst + r * entry + sizeof(uint64_t), &ucounts[j], sizeof(uint64_t));
            }
        }
    });
    if (!paired) {
        auto *index = At<int32_t>(p.indexBase);
        const uint32_t *rows = row.data();
        ForEachPart(parts, [&](uint32_t k) {
            const uint64_t from = PartBegin(n, parts, k);
            const uint64_t to = PartBegin(n, parts, k + 1);
            if (!unique) {
                for (uint64_t i = from; i < to; ++i) {
                    index[i] = static_cast<int32_t>(rows[i]);
                }
                return;
            }
            for (uint64_t i = from; i < to; ++i) {
                const uint32_t d = dupOf[i];
                index[i] = static_cast<int32_t>(rows[uid[d == 0 ? i : d - 1]]);
            }
        });
    }
    return PELK_OK;
}

}  // namespace pelk_kernels
