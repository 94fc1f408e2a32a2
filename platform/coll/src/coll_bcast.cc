// Broadcast: up to the flat size from the root to every rank at once, above it along a
// pipelined chain that enters every server once.  From the direct size on, ranks of one
// server copy out of one buffer: the chain runs through one rank per server only, and
// inside every server the others copy out of that rank's buffer.
#include <algorithm>
#include <cmath>

#include "coll_op.h"

namespace pelk {
namespace coll {
namespace {

// A pipeline chunk costs about as much as this many bytes on the link, whatever its size.
constexpr double CHUNK_OVERHEAD_BYTES = 128.0 * 1024.0;
constexpr uint64_t CHUNK_ALIGN = 4096;

std::vector<uint32_t> ChainOrderOf(const CommSpec &spec, uint32_t root) {
    const uint32_t n = spec.size;
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t r = 0; r < n; ++r) {
        if (r != root) {
            order.push_back(r);
        }
    }
    auto server = [&spec](uint32_t r) { return r < spec.serverOf.size() ? spec.serverOf[r] : 0U; };
    const uint32_t rootServer = server(root);
    // The root's server first, then the others; inside a server in rank order after the
    // root, so that every server is entered once.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const bool aHome = server(a) == rootServer;
        const bool bHome = server(b) == rootServer;
        if (aHome != bHome) {
            return aHome;
        }
        if (server(a) != server(b)) {
            return server(a) < server(b);
        }
        return (a + n - root) % n < (b + n - root) % n;
    });
    order.insert(order.begin(), root);
    return order;
}

// `ranks` in the chain.
uint64_t ChunkBytesOf(const CommSpec &spec, uint64_t bytes, uint32_t ranks) {
    const CollTuning &t = spec.tuning;
    if (bytes <= t.minChunk) {
        return bytes == 0 ? 1 : bytes;
    }
    // Chain time ~ (hops - 1 + chunks) x (overhead + chunk / rate): minimal for
    // chunks ~ sqrt((hops - 1) x bytes / overhead).
    const double inner = ranks > 2 ? static_cast<double>(ranks - 2) : 0.0;
    double chunks = std::sqrt(inner * static_cast<double>(bytes) / CHUNK_OVERHEAD_BYTES);
    if (chunks < 1.0) {
        chunks = 1.0;
    }
    uint64_t c = static_cast<uint64_t>(std::ceil(static_cast<double>(bytes) / chunks));
    c = std::max(c, t.minChunk);
    c = std::min(c, t.maxChunk);
    c = std::max(c, (bytes + t.maxChunks - 1) / t.maxChunks);
    c = (c + CHUNK_ALIGN - 1) / CHUNK_ALIGN * CHUNK_ALIGN;
    return c;
}

}  // namespace

namespace {

// The root sends to every rank `target` names at once.  `feed`, when given, is offered
// the buffer once this rank has it (the root: once its sends are posted).
template <typename Target>
PelkResult FlatFromRoot(CollOp &op, void *buf, uint64_t bytes, uint32_t root, Target target,
                        StageWriter *feed) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t n = spec.size;
    const bool rendezvous = op.Rendezvous(bytes);
    EnsureSize(res.send, n);
    EnsureSize(res.recv, n);
    EnsureSize(res.ctsRecv, n);
    EnsureSize(res.ctsSend, n);
    EnsureSize(res.ctsIn, n);
    EnsureSize(res.ctsOut, n);
    op.ClearWaits();
    if (spec.rank != root) {
        Binding &link = *res.links[root];
        PELK_COLL_RET(RecvOn(link, buf, bytes, res.recv[root]));
        op.Wait(res.recv[root], bytes);
        if (rendezvous) {
            res.ctsOut[root] = CtsWord{CTS_MAGIC, 0, op.Seq()};
            PELK_COLL_RET(SendOn(link, &res.ctsOut[root], sizeof(CtsWord), res.ctsSend[root]));
            op.Wait(res.ctsSend[root], ANY_BYTES);
        }
        PELK_COLL_RET(op.WaitListed());
        return feed != nullptr ? feed->FeedAll(op, bytes) : PELK_OK;
    }
    if (rendezvous) {
        for (uint32_t r = 0; r < n; ++r) {
            if (target(r)) {
                PELK_COLL_RET(
                    RecvOn(*res.links[r], &res.ctsIn[r], sizeof(CtsWord), res.ctsRecv[r]));
                op.Wait(res.ctsRecv[r], sizeof(CtsWord));
            }
        }
        PELK_COLL_RET(op.WaitListed());
        for (uint32_t r = 0; r < n; ++r) {
            if (target(r)) {
                PELK_COLL_RET(op.CheckCts(res.ctsIn[r]));
            }
        }
        op.ClearWaits();
    }
    for (uint32_t r = 0; r < n; ++r) {
        if (target(r)) {
            PELK_COLL_RET(SendOn(*res.links[r], buf, bytes, res.send[r]));
            op.Wait(res.send[r], ANY_BYTES);
        }
    }
    if (feed != nullptr) {
        PELK_COLL_RET(feed->FeedAll(op, bytes));
    }
    return op.WaitListed();
}

}  // namespace

PelkResult BcastFlat(CollOp &op, void *buf, uint64_t bytes, uint32_t root) {
    return FlatFromRoot(
        op, buf, bytes, root, [root](uint32_t r) { return r != root; }, nullptr);
}

namespace {

// The pipelined chain along `chain` (its first rank has the data); a rank not in it
// takes no part.
// `feed`, when given, is offered every byte as it arrives (or at once, at the chain's
// first rank); the chain ends once the feed is done too.
PelkResult BcastChainAlong(CollOp &op, void *buf, uint64_t bytes,
                           const std::vector<uint32_t> &chain, StageWriter *feed = nullptr) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const auto n = static_cast<uint32_t>(chain.size());
    const auto pos =
        static_cast<uint32_t>(std::find(chain.begin(), chain.end(), spec.rank) - chain.begin());
    if (pos >= n) {
        return PELK_OK;
    }
    const uint32_t prev = pos > 0 ? chain[pos - 1] : NO_RANK;
    const uint32_t next = pos + 1 < n ? chain[pos + 1] : NO_RANK;
    const uint64_t chunk = ChunkBytesOf(spec, bytes, n);
    const uint64_t k = (bytes + chunk - 1) / chunk;
    auto lenOf = [&](uint64_t i) { return std::min(chunk, bytes - i * chunk); };
    char *const base = static_cast<char *>(buf);

    EnsureSize(res.recv, k);
    EnsureSize(res.send, k);
    EnsureSize(res.ctsRecv, 1);
    EnsureSize(res.ctsSend, 1);
    EnsureSize(res.ctsIn, 1);
    EnsureSize(res.ctsOut, 1);

    uint64_t received = k;
    bool ctsOutDone = true;
    if (prev != NO_RANK) {
        Binding &in = *res.links[prev];
        for (uint64_t i = 0; i < k; ++i) {
            PELK_COLL_RET(RecvOn(in, base + i * chunk, lenOf(i), res.recv[i]));
        }
        received = 0;
        res.ctsOut[0] = CtsWord{CTS_MAGIC, 0, op.Seq()};
        PELK_COLL_RET(SendOn(in, &res.ctsOut[0], sizeof(CtsWord), res.ctsSend[0]));
        ctsOutDone = false;
    }
    bool nextReady = true;
    if (next != NO_RANK) {
        PELK_COLL_RET(RecvOn(*res.links[next], &res.ctsIn[0], sizeof(CtsWord), res.ctsRecv[0]));
        nextReady = false;
    }
    uint64_t sent = 0;
    uint64_t sendDone = 0;
    const uint64_t toSend = next == NO_RANK ? 0 : k;
    bool fed = feed == nullptr;
    while (received < k || sendDone < toSend || !ctsOutDone || !fed) {
        bool progress = false;
        bool done = false;
        if (!nextReady) {
            PELK_COLL_RET(op.Test(res.ctsRecv[0], done, sizeof(CtsWord)));
            if (done) {
                PELK_COLL_RET(op.CheckCts(res.ctsIn[0]));
                nextReady = true;
                progress = true;
            }
        }
        while (received < k) {
            PELK_COLL_RET(op.Test(res.recv[received], done, lenOf(received)));
            if (!done) {
                break;
            }
            ++received;
            progress = true;
        }
        if (nextReady && next != NO_RANK) {
            Binding &out = *res.links[next];
            for (; sent < received; ++sent) {
                PELK_COLL_RET(SendOn(out, base + sent * chunk, lenOf(sent), res.send[sent]));
                progress = true;
            }
        }
        while (sendDone < sent) {
            PELK_COLL_RET(op.Test(res.send[sendDone], done, ANY_BYTES));
            if (!done) {
                break;
            }
            ++sendDone;
            progress = true;
        }
        if (!ctsOutDone) {
            PELK_COLL_RET(op.Test(res.ctsSend[0], done, ANY_BYTES));
            ctsOutDone = done;
            progress = progress || done;
        }
        if (!fed) {
            const uint64_t avail = prev == NO_RANK ? bytes : std::min(bytes, received * chunk);
            PELK_COLL_RET(feed->Advance(op, avail, fed, progress));
        }
        if (received < k || sendDone < toSend || !ctsOutDone || !fed) {
            PELK_COLL_RET(op.Pause(progress));
        }
    }
    return PELK_OK;
}

}  // namespace

PelkResult BcastChain(CollOp &op, void *buf, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    if (res.chainRoot != root) {
        res.chain = ChainOrderOf(op.Spec(), root);
        res.chainRoot = root;
    }
    return BcastChainAlong(op, buf, bytes, res.chain);
}

namespace {

// From the direct size on: the chain through the first rank of every server in chain
// order (the root for its own server), then inside every server the copies out of that
// rank's buffer.
PelkResult BcastByServer(CollOp &op, void *buf, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    if (res.chainRoot != root) {
        res.chain = ChainOrderOf(spec, root);
        res.chainRoot = root;
    }
    std::vector<uint32_t> leaders;
    std::vector<uint32_t> home;
    const uint32_t myServer = ServerOf(spec, spec.rank);
    for (uint32_t r : res.chain) {
        if (leaders.empty() || ServerOf(spec, leaders.back()) != ServerOf(spec, r)) {
            leaders.push_back(r);  // the chain visits every server in one run
        }
        if (ServerOf(spec, r) == myServer) {
            home.push_back(r);
        }
    }
    if (leaders.size() > 1) {
        PELK_COLL_RET(BcastChainAlong(op, buf, bytes, leaders));
    }
    return home.size() > 1 ? BcastDirect(op, buf, bytes, home.front(), home) : PELK_OK;
}

}  // namespace

bool SharesAServer(const CommSpec &spec) {
    std::vector<uint32_t> servers;
    servers.reserve(spec.size);
    for (uint32_t r = 0; r < spec.size; ++r) {
        servers.push_back(ServerOf(spec, r));
    }
    std::sort(servers.begin(), servers.end());
    return std::adjacent_find(servers.begin(), servers.end()) != servers.end();
}

namespace {

// The rank that writes server `s`'s staging area in a broadcast from `root`: the root
// for its own server, the lowest rank of every other server (so that a tag needs few
// staging areas whatever the root).
uint32_t StageWriterOf(const CommSpec &spec, uint32_t s, uint32_t root) {
    if (ServerOf(spec, root) == s) {
        return root;
    }
    for (uint32_t q = 0; q < spec.size; ++q) {
        if (ServerOf(spec, q) == s) {
            return q;
        }
    }
    return NO_RANK;
}

}  // namespace

// The writers of the servers' staging areas get the buffer from the root: up to the flat
// size all at once, above it along a pipelined chain in chain order.  Inside every server
// its writer writes the staging area and the others read it.
PelkResult BcastStaged(CollOp &op, void *buf, uint64_t bytes, uint32_t root) {
    TagRes &res = op.Res();
    const CommSpec &spec = op.Spec();
    const uint32_t myServer = ServerOf(spec, spec.rank);
    const uint32_t writer = StageWriterOf(spec, myServer, root);
    if (writer != spec.rank) {
        return StageRead(op, buf, bytes, writer);
    }
    bool hasReaders = false;
    for (uint32_t r = 0; r < spec.size && !hasReaders; ++r) {
        hasReaders = r != spec.rank && ServerOf(spec, r) == myServer;
    }
    StageWriter feed;
    if (hasReaders) {
        std::vector<uint32_t> readers;  // only the area's making looks at them
        if (res.stageOwn == nullptr) {
            for (uint32_t r = 0; r < spec.size; ++r) {
                if (r != spec.rank && ServerOf(spec, r) == myServer) {
                    readers.push_back(r);
                }
            }
        }
        // Up to the flat size, nothing follows the writer's publishing but the root's
        // sends to the other servers.
        bool otherServers = false;
        for (uint32_t r = 0; r < spec.size && !otherServers; ++r) {
            otherServers = ServerOf(spec, r) != myServer;
        }
        const bool endsWithFeed =
            bytes <= spec.tuning.flatMax && (spec.rank != root || !otherServers);
        PELK_COLL_RET(feed.Start(op, buf, bytes, readers, endsWithFeed));
    }
    StageWriter *const feedOrNull = hasReaders ? &feed : nullptr;
    if (bytes <= spec.tuning.flatMax) {
        const uint32_t rootServer = ServerOf(spec, root);
        PELK_COLL_RET(FlatFromRoot(
            op, buf, bytes, root,
            [&spec, root, rootServer](uint32_t r) {
                const uint32_t s = ServerOf(spec, r);
                return s != rootServer && StageWriterOf(spec, s, root) == r;
            },
            feedOrNull));
    } else {
        if (res.chainRoot != root) {
            res.chain = ChainOrderOf(spec, root);
            res.chainRoot = root;
        }
        std::vector<uint32_t> leaders;
        for (uint32_t r : res.chain) {
            const uint32_t s = ServerOf(spec, r);
            if (!leaders.empty() && ServerOf(spec, leaders.back()) == s) {
                continue;  // the chain visits every server in one run
            }
            leaders.push_back(StageWriterOf(spec, s, root));
        }
        PELK_COLL_RET(BcastChainAlong(op, buf, bytes, leaders, feedOrNull));
    }
    if (hasReaders) {
        feed.Finish(op);
    }
    return PELK_OK;
}

PelkResult CollComm::Broadcast(const std::string &tag, void *buf, uint64_t bytes, uint32_t root) {
    return RunOp(
        "Broadcast", tag,
        [&](const TagRes &) {
            if (root >= spec_.size || (buf == nullptr && bytes != 0)) {
                PLAT_ERROR("[Coll][Broadcast]tag[%s] root[%u] of %u ranks, buf[%p]", tag.c_str(),
                           root, spec_.size, buf);
                return PELK_E_BAD_PARAM;
            }
            return PELK_OK;
        },
        bytes == 0 || spec_.size == 1,
        [&](CollOp &op) {
            const CollTuning &t = spec_.tuning;
            if (t.directMin != 0 && bytes >= t.directMin) {
                return BcastByServer(op, buf, bytes, root);
            }
            if (t.stageMin != 0 && (bytes >= t.stageMin || bytes <= t.stageSmallMax) &&
                sharesAServer_) {
                return BcastStaged(op, buf, bytes, root);
            }
            return bytes <= t.flatMax ? BcastFlat(op, buf, bytes, root)
                                      : BcastChain(op, buf, bytes, root);
        });
}

std::vector<uint32_t> CollComm::ChainOrder(uint32_t root) const {
    return ChainOrderOf(spec_, root);
}

uint64_t CollComm::ChunkBytes(uint64_t bytes) const {
    return ChunkBytesOf(spec_, bytes, spec_.size);
}

}  // namespace coll
}  // namespace pelk
