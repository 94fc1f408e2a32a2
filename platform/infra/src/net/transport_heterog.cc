/*
 * Builds and runs one point-to-point link. StartBuild spawns a builder thread running
 * LinkCore::RunBuild, which makes the link's streams: over TCP or RDMA the lower end listens and
 * the higher end connects through shared connections; over shared memory both ends join one named
 * segment. RunBuild then starts a LinkEngine on those streams, publishes it under mu and through
 * the atomic enginePtr, sets buildDone and wakes cv. Setters take effect only in LINK_STATE_INIT.
 * Every data call obtains the engine through LINK_ENGINE_OR_RETURN, which waits for the build to
 * finish. DeInit bumps buildAbort, joins the builder, stops the engine and releases the listener,
 * the QP attachment, registered memory and any arena grant.
 */
#include "infra/net/transport_heterog.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "net/byte_stream.h"
#include "net/handshake.h"
#include "net/link_core.h"
#include "net/link_engine.h"
#include "net/listener.h"
#include "net/mr_registry.h"
#include "net/net_hooks.h"
#include "net/ra_state.h"
#include "net/shared_conn.h"
#include "net/transport_msg_state.h"
#include "net/transport_signals.h"

namespace pelk {
namespace fabric {
namespace {

// Upper bound on streams per link; the LinkCore constructor clamps spec.streamNum into
// 1..MAX_STREAMS.
constexpr uint32_t MAX_STREAMS = 8;
// Connections per pair of processes on the TCP road: links with more streams share them.
constexpr uint16_t TCP_LANES = 4;

// Sixteen zero-padded lowercase hex digits; for example 255 gives "00000000000000ff".
std::string Hex64(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Abort and DeInit increment buildAbort, so any change from the value captured at the start of the
// build means the build must stop.
bool Aborted(const std::atomic<uint64_t> &epoch, uint64_t start) {
    return epoch.load(std::memory_order_acquire) != start;
}

}  // namespace

// Normalises the stream count: 0 becomes 1, 12 becomes 8, and shared memory always uses exactly 1.
LinkCore::LinkCore(const char *cls, int roadIn, const LinkSpec &s)
    : linkClass(cls), road(roadIn), spec(s) {
    local = ToSock(spec.localIp, spec.localPort);
    remote = ToSock(spec.remoteIp, spec.remotePort);
    if (spec.streamNum == 0) {
        spec.streamNum = 1;
    }
    if (spec.streamNum > MAX_STREAMS) {
        spec.streamNum = MAX_STREAMS;
    }
    if (road == ROAD_KIND_SHM) {
        spec.streamNum = 1;
    }
}

// Returns true on the side that connects. With two distinct known ranks, the higher rank connects.
// Otherwise the endpoint whose text compares greater connects, so both ends, seeing the same pair
// swapped, reach opposite answers. Equal endpoint text means the link points at itself, and ok is
// set to false.
bool LinkCore::ConnectSide(bool &ok) const {
    ok = true;
    if (spec.localRank != NO_RANK && spec.remoteRank != NO_RANK &&
        spec.localRank != spec.remoteRank) {
        return spec.localRank > spec.remoteRank;
    }
    const std::string le = local.Text();
    const std::string re = remote.Text();
    if (le == re) {
        ok = false;
        return false;
    }
    return le > re;
}

PelkResult LinkCore::BuildTcp(std::vector<std::unique_ptr<ByteStream>> &streams) {
    // The same deadline covers the whole build, including every retry.
    const Deadline deadline = Deadline::AfterMs(spec.timeOutMs);
    const uint64_t epoch = BUILD_EPOCH;
    // RDMA links build their channels with ROAD_RDMA; every other road reaching here uses
    // ROAD_TCP.
    const uint16_t roadCode = road == ROAD_KIND_RDMA ? ROAD_RDMA : ROAD_TCP;
    bool ok = true;
    const bool connect = ConnectSide(ok);
    if (!ok) {
        PLAT_ERROR("[Fabric][Link]link[%s] connects %s to itself", spec.tag.c_str(),
                   local.Text().c_str());
        return PELK_E_LINK_SETUP;
    }
    const uint16_t n = static_cast<uint16_t>(spec.streamNum);
    // Listening side: take a reference on the shared listener for the local endpoint and register
    // a slot keyed by this direction to collect n accepted streams.
    if (!connect) {
        PelkResult ret = ListenerRegistry::Instance().Acquire(local);
        if (ret != PELK_OK) {
            PLAT_ERROR("[Fabric][Link]link[%s] cannot listen on %s", spec.tag.c_str(),
                       local.Text().c_str());
            return PELK_E_LINK_SETUP;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            // Recorded at once so DeInit releases the listener even if the wait below fails.
            listenerHeld = true;
        }
        auto slot =
            std::make_shared<AcceptSlot>(DirectionKey(spec.tag, roadCode, spec.remoteRank,
                                                      spec.localRank, remote.Text(), local.Text()),
                                         n);
        (void)ListenerRegistry::Instance().Register(local, slot);
        // A channel answered before the time-out keeps the wait going until its peer has
        // said whether its build took it (at most one more time-out): both ends agree.
        ret = slot->Wait(deadline, &buildAbort, epoch, streams, spec.timeOutMs);
        // Unregistered whatever the result, so later hellos are no longer routed to a slot that
        // nobody waits on.
        ListenerRegistry::Instance().Unregister(local, slot);
        if (ret != PELK_OK) {
            PLAT_ERROR(
                "[Fabric][Link]link[%s] localRank[%u] remoteRank[%u]: no connection from %s within "
                "%lld ms%s",
                spec.tag.c_str(), spec.localRank, spec.remoteRank, remote.Text().c_str(),
                static_cast<long long>(spec.timeOutMs), ret == PELK_E_RETRY ? " (aborted)" : "");
            return PELK_E_LINK_SETUP;
        }
        return PELK_OK;
    }
    // Connecting side: retry until success, a definite refusal, the deadline or an abort. The
    // sleep doubles 1, 2, 4, 8, 16, 32, then stays at 50 ms, and is also clipped by
    // deadline.RemainingMs(100).
    int backoffMs = 1;
    while (true) {
        if (Aborted(buildAbort, epoch)) {
            PLAT_ERROR("[Fabric][Link]link[%s] build aborted", spec.tag.c_str());
            return PELK_E_LINK_SETUP;
        }
        // The connections the two processes share (made now when there are none yet): one
        // channel per stream of the link, stream i on connection i % lanes of the pair's
        // bundle, so that a large message striped over the streams moves over parallel
        // connections while everything else keeps to the first.
        const uint16_t lanes = roadCode == ROAD_TCP ? std::min<uint16_t>(n, TCP_LANES) : 1;
        // A fresh value for each attempt, the same in every hello of that attempt.
        const uint64_t nonce = RandomU64();
        uint32_t status = HELLO_OK;
        PelkResult got = PELK_OK;
        // Filled by stream index, so streams ends up in stream order 0..n-1 whatever order the
        // lanes open in.
        std::vector<std::unique_ptr<ByteStream>> byIdx(n);
        for (uint16_t lane = 0; lane < lanes && got == PELK_OK; ++lane) {
            std::shared_ptr<SharedConn> conn;
            got = ConnTable::Instance().Get(roadCode, local, remote, deadline, spec.timeOutMs, conn,
                                            status, lane);
            if (got != PELK_OK) {
                break;
            }
            std::vector<Hello> hellos;
            for (uint16_t i = lane; i < n; i = static_cast<uint16_t>(i + lanes)) {
                hellos.emplace_back();
                Hello &hello = hellos.back();
                hello.road = roadCode;
                hello.streamIdx = i;
                hello.streamCount = n;
                hello.srcRank = spec.localRank;
                hello.dstRank = spec.remoteRank;
                hello.nonce = nonce;
                hello.tag = spec.tag;
                hello.srcEp = local.Text();
                hello.dstEp = remote.Text();
            }
            std::vector<std::unique_ptr<ByteStream>> opened;
            got = conn->Open(hellos, deadline, &buildAbort, epoch, opened, status);
            for (size_t k = 0; got == PELK_OK && k < opened.size(); ++k) {
                // opened[k] answers hellos[k], so the hello's streamIdx gives its slot.
                byIdx[hellos[k].streamIdx] = std::move(opened[k]);
            }
        }
        if (got == PELK_OK) {
            for (auto &s : byIdx) {
                streams.push_back(std::move(s));
            }
            return PELK_OK;
        }
        // A failed attempt drops every stream it opened; only a refusal, a bad stream count or an
        // expired deadline ends the loop without a retry.
        byIdx.clear();
        streams.clear();
        if (status == HELLO_REFUSED) {
            PLAT_ERROR(
                "[Fabric][Link]link[%s] localRank[%u] remoteRank[%u]: %s refused the connection "
                "from %s "
                "(white list)",
                spec.tag.c_str(), spec.localRank, spec.remoteRank, remote.Text().c_str(),
                local.HostText().c_str());
            return PELK_E_LINK_SETUP;
        }
        if (status == HELLO_BAD) {
            PLAT_ERROR("[Fabric][Link]link[%s] the peer at %s does not accept %u streams",
                       spec.tag.c_str(), remote.Text().c_str(), n);
            return PELK_E_LINK_SETUP;
        }
        if (deadline.Expired()) {
            PLAT_ERROR(
                "[Fabric][Link]link[%s] localRank[%u] remoteRank[%u]: could not reach %s within "
                "%lld ms",
                spec.tag.c_str(), spec.localRank, spec.remoteRank, remote.Text().c_str(),
                static_cast<long long>(spec.timeOutMs));
            return PELK_E_LINK_SETUP;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(backoffMs, deadline.RemainingMs(100))));
        backoffMs = std::min(backoffMs * 2, 50);
    }
}

// Both ends derive the same segment name from the tag, the sorted pair of ranks (or endpoint
// texts) and the creator's port first. The lower rank, or the smaller endpoint text, creates the
// segment and the other end joins it.
PelkResult LinkCore::BuildShm(std::vector<std::unique_ptr<ByteStream>> &streams) {
    const Deadline deadline = Deadline::AfterMs(spec.timeOutMs);
    const uint64_t epoch = BUILD_EPOCH;
    const bool ranks = spec.localRank != NO_RANK && spec.remoteRank != NO_RANK &&
                       spec.localRank != spec.remoteRank;
    bool creator = false;
    std::string lo;
    std::string hi;
    if (ranks) {
        creator = spec.localRank < spec.remoteRank;
        lo = std::to_string(std::min(spec.localRank, spec.remoteRank));
        hi = std::to_string(std::max(spec.localRank, spec.remoteRank));
    } else {
        const std::string le = local.Text();
        const std::string re = remote.Text();
        if (le == re) {
            PLAT_ERROR("[Fabric][Link]link[%s] connects %s to itself", spec.tag.c_str(),
                       le.c_str());
            return PELK_E_LINK_SETUP;
        }
        creator = le < re;
        lo = std::min(le, re);
        hi = std::max(le, re);
    }
    // loPort is always the creator's port: the creator uses its local port, and the joiner uses
    // its remote one, which is the same number.
    const uint32_t loPort = creator ? spec.localPort : spec.remotePort;
    const uint32_t hiPort = creator ? spec.remotePort : spec.localPort;
    // Shaped "/pelk-<euid>-<16 hex digits>"; the effective user id keeps segments of different
    // users apart.
    const std::string name = "/pelk-" + std::to_string(geteuid()) + "-" +
                             Hex64(Fnv1a64(spec.tag + "|" + lo + "|" + hi + "|" +
                                           std::to_string(loPort) + "|" + std::to_string(hiPort)));
    ShmStreamParams p;
    p.name = name;
    p.creator = creator;
    // The ring gets at least 4096 bytes; for example, a request of 1000 becomes 4096.
    p.ringBytes = spec.shmRingBytes < 4096 ? 4096 : spec.shmRingBytes;
    std::unique_ptr<ByteStream> stream;
    const PelkResult ret = MakeShmStream(p, deadline, &buildAbort, epoch, stream);
    if (ret != PELK_OK) {
        PLAT_ERROR(
            "[Fabric][Link]link[%s] localRank[%u] remoteRank[%u]: shared memory %s not joined "
            "within %lld "
            "ms%s",
            spec.tag.c_str(), spec.localRank, spec.remoteRank, name.c_str(),
            static_cast<long long>(spec.timeOutMs), ret == PELK_E_RETRY ? " (aborted)" : "");
        return PELK_E_LINK_SETUP;
    }
    streams.push_back(std::move(stream));
    return PELK_OK;
}

// Runs on the builder thread. A test hook may fail the build first. The road-specific build, the
// channel tie, engine start and the optional afterStart step run next without holding mu; only the
// final outcome is published under mu.
void LinkCore::RunBuild() {
    PelkResult ret =
        hooks::RunLinkBuildHook({linkClass, spec.tag, spec.localRank, spec.remoteRank});
    std::vector<std::unique_ptr<ByteStream>> streams;
    if (ret == PELK_OK) {
        ret = road == ROAD_KIND_SHM ? BuildShm(streams) : BuildTcp(streams);
    }
    if (ret == PELK_OK) {
        TieChannels(streams);  // the connections under one link share its fate
    }
    std::unique_ptr<LinkEngine> eng;
    if (ret == PELK_OK) {
        EngineConfig cfg;
        cfg.linkClass = linkClass;
        cfg.tag = spec.tag;
        cfg.localRank = spec.localRank;
        cfg.remoteRank = spec.remoteRank;
        cfg.rdma = road == ROAD_KIND_RDMA;
        cfg.opTimeoutMs = spec.timeOutMs;
        cfg.qpDepth = road == ROAD_KIND_RDMA ? QpDepthOf(local) : 128;
        cfg.refMin = hooks::ReferenceMinBytes();
        // Off shared memory the threshold is the largest uint64, out of reach for any real message
        // size.
        cfg.arenaRefMin = road == ROAD_KIND_SHM ? hooks::ArenaReferenceMinBytes() : ~0ULL;
        cfg.onControl = onControl;
        cfg.onBroken = onBroken;
        eng = std::make_unique<LinkEngine>(cfg);
        {
            std::lock_guard<std::mutex> lock(mu);
            // Set before Start so arrivals during start are notified. It is set again at
            // publication because SetArrivalNotifier may change it while mu is released.
            eng->SetArrivalNotifier(arrival);
        }
        ret = eng->Start(std::move(streams));
        if (ret == PELK_OK && afterStart) {
            ret = afterStart(*eng);
            if (ret != PELK_OK) {
                // The engine is stopped here and then destroyed when eng leaves scope, since it is
                // never published.
                eng->Stop(true);
                ret = PELK_E_LINK_SETUP;
            }
        }
    }
    std::lock_guard<std::mutex> lock(mu);
    if (ret == PELK_OK) {
        engine = std::move(eng);
        // A non-negative opTimeoutMs, set by SetOpTimeOut while the build ran, overrides the
        // spec's time-out given to the engine config.
        if (opTimeoutMs >= 0) {
            engine->SetOpTimeoutMs(opTimeoutMs);
        }
        engine->SetArrivalNotifier(arrival);
        // Stored only after engine is set, with release order, so the lock-free fast path in
        // Engine() sees a fully started engine.
        enginePtr.store(engine.get(), std::memory_order_release);
        state = LINK_STATE_READY;
        if (road == ROAD_KIND_RDMA) {
            // Counted on the local endpoint; DeInit undoes it with -1 when qpAttached is set.
            QpAttach(local, +1);
            qpAttached = true;
        }
        FABRIC_RECORD("LinkReady(" + linkClass + "," + spec.tag + "," +
                      std::to_string(spec.localRank) + "->" + std::to_string(spec.remoteRank) +
                      ")");
    } else {
        state = LINK_STATE_FAILED;
        FABRIC_RECORD("LinkFailed(" + linkClass + "," + spec.tag + "," +
                      std::to_string(spec.localRank) + "->" + std::to_string(spec.remoteRank) +
                      ")");
    }
    buildResult = ret == PELK_OK ? PELK_OK : (ret == PELK_E_LINK_SETUP ? PELK_E_LINK_SETUP : ret);
    // Wakes AwaitBuild and every Engine() caller blocked on cv.
    buildDone = true;
    cv.notify_all();
}

}  // namespace fabric

using fabric::LinkCore;

// The callbacks capture this; core_ is owned by this object and DeInit stops the engine before the
// object goes away.
TransportHeterog::TransportHeterog(const char *linkClass, Road road, const LinkSpec &spec)
    : core_(std::make_unique<LinkCore>(
          linkClass,
          road == Road::SHM ? fabric::ROAD_KIND_SHM
                            : (road == Road::TCP ? fabric::ROAD_KIND_TCP : fabric::ROAD_KIND_RDMA),
          spec)),
      msg_(std::make_unique<fabric::MsgState>(spec)),
      sig_(std::make_unique<fabric::LinkSignals>()) {
    core_->onControl = [this](const uint8_t *rec, uint32_t len) { OnLinkRecord(rec, len); };
    core_->onBroken = [this] { OnLinkBroken(); };
}

// Has effect only before the build and only on shared memory: afterStart then runs ExchangeMembers
// on the started engine, and a failure there fails the whole build.
void TransportHeterog::EnableMemberExchange() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->state != LINK_STATE_INIT || core_->road != fabric::ROAD_KIND_SHM) {
        return;
    }
    core_->afterStart = [this](fabric::LinkEngine &e) {
        return ExchangeMembers(e, core_->spec.timeOutMs);
    };
}

TransportHeterog::~TransportHeterog() {
    (void)TransportHeterog::DeInit();
}

PelkResult TransportHeterog::Init(uint32_t localRank, uint32_t remoteRank) {
    SetRanks(localRank, remoteRank);
    return Init();
}

// User tags may not equal LINK_OWN_TAG because the engine uses that tag for its own control
// records; the public calls below reject it.
static_assert(LINK_OWN_TAG == fabric::CTRL_TAG, "the link's own tag is the engine's record tag");

// Fills only fields still unset, so values given in the spec or by SetRanks win.
void TransportHeterog::SetPeer(uint32_t remoteRank, const std::string &tag) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->state != LINK_STATE_INIT) {
        return;
    }
    if (core_->spec.remoteRank == LINK_NO_RANK) {
        core_->spec.remoteRank = remoteRank;
    }
    if (core_->spec.tag.empty()) {
        core_->spec.tag = tag;
    }
}

void TransportHeterog::SetRanks(uint32_t localRank, uint32_t remoteRank) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->state == LINK_STATE_INIT) {
        core_->spec.localRank = localRank;
        core_->spec.remoteRank = remoteRank;
    }
}

// Only the first call from INIT starts a build. Later calls return PELK_E_LINK_SETUP if the state
// is FAILED and PELK_OK in any other state.
PelkResult TransportHeterog::StartBuild() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->state != LINK_STATE_INIT) {
        return core_->state == LINK_STATE_FAILED ? PELK_E_LINK_SETUP : PELK_OK;
    }
    core_->state = LINK_STATE_BUILDING;
    FABRIC_RECORD("LinkInit(" + core_->linkClass + "," + core_->spec.tag + "," +
                  std::to_string(core_->spec.localRank) + "->" +
                  std::to_string(core_->spec.remoteRank) + ")");
    try {
        // If the thread cannot be created, the build is marked done and failed, so waiters return
        // at once instead of blocking.
        core_->builder = std::thread([this] { core_->RunBuild(); });
    } catch (const std::exception &) {
        core_->state = LINK_STATE_FAILED;
        core_->buildDone = true;
        core_->buildResult = PELK_E_LINK_SETUP;
        return PELK_E_LINK_SETUP;
    }
    return PELK_OK;
}

// Before StartBuild it returns PELK_E_NOT_READY rather than waiting for a build that may never
// start.
PelkResult TransportHeterog::AwaitBuild() {
    std::unique_lock<std::mutex> lock(core_->mu);
    if (core_->state == LINK_STATE_INIT) {
        return PELK_E_NOT_READY;
    }
    core_->cv.wait(lock, [&] { return core_->buildDone; });
    return core_->buildResult;
}

PelkResult TransportHeterog::WaitBuildLinkComplete() {
    return AwaitBuild();
}

// Called again after it finishes, it returns PELK_OK at once once the state is CLOSED. The abort
// bump comes before the join so a build stuck waiting on a peer ends early. The engine is moved
// out under mu but stopped outside it.
PelkResult TransportHeterog::DeInit() {
    LinkCore &c = *core_;
    c.buildAbort.fetch_add(1);
    if (c.builder.joinable()) {
        c.builder.join();
    }
    std::unique_ptr<fabric::LinkEngine> eng;
    bool release = false;
    bool qp = false;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.state == LINK_STATE_CLOSED) {
            return PELK_OK;
        }
        eng = std::move(c.engine);
        c.enginePtr.store(nullptr);
        release = c.listenerHeld;
        c.listenerHeld = false;
        qp = c.qpAttached;
        c.qpAttached = false;
        if (c.state != LINK_STATE_INIT) {
            FABRIC_RECORD("LinkDeInit(" + c.linkClass + "," + c.spec.tag + ")");
        }
        c.state = LINK_STATE_CLOSED;
        c.buildDone = true;
        // A late AwaitBuild or Engine() caller must not see success on a closed link.
        if (c.buildResult == PELK_OK) {
            c.buildResult = PELK_E_LINK_SETUP;
        }
        c.cv.notify_all();
    }
    if (eng != nullptr) {
        eng->Stop(true);
        eng.reset();
    }
    if (release) {
        (void)fabric::ListenerRegistry::Instance().Release(c.local);
    }
    if (qp) {
        fabric::QpAttach(c.local, -1);
    }
    // Registrations are dropped only after the engine has stopped, so no in-flight transfer still
    // refers to them.
    std::vector<uint64_t> mrs;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        mrs.swap(c.mrs);
    }
    for (uint64_t addr : mrs) {
        (void)fabric::MrRegistry::Instance().Deregister(addr, 0);
    }
    pid_t granted = 0;
    {
        // The mapping of the peer's arena stays until the link object goes: views of the
        // peer's buffers handed out may still be held.
        std::lock_guard<std::mutex> lock(sig_->mu);
        granted = sig_->granted;
        sig_->granted = 0;
    }
    if (granted != 0) {
        (void)orla_arena::ArenaRevoke(granted);
    }
    // Runs last, after the engine that could use the message records has been stopped.
    ReleaseMessageRecords();
    return PELK_OK;
}

PelkResult TransportHeterog::SetDeviceIndex(int32_t deviceLogicId) {
    deviceIndex_ = deviceLogicId;
    return PELK_OK;
}

// A READY link whose engine has broken reports CLOSED if the peer closed it, otherwise FAILED; the
// stored state itself stays READY.
int32_t TransportHeterog::GetState() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->state == LINK_STATE_READY && core_->engine != nullptr && core_->engine->Broken()) {
        return core_->engine->PeerClosed() ? LINK_STATE_CLOSED : LINK_STATE_FAILED;
    }
    return core_->state;
}

void TransportHeterog::GetLinkTag(std::string &tag) const {
    tag = core_->spec.tag;
}

uint32_t TransportHeterog::LocalRank() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->spec.localRank;
}

uint32_t TransportHeterog::RemoteRank() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->spec.remoteRank;
}

const char *TransportHeterog::LinkClass() const {
    return core_->linkClass.c_str();
}

namespace {

// Fast path: an atomic load with no lock once the engine is published. Otherwise it waits for the
// build, and returns PELK_E_NOT_READY before StartBuild and PELK_E_LINK_SETUP when the build ended
// without an engine.
PelkResult Engine(fabric::LinkCore &c, fabric::LinkEngine *&e) {
    e = c.enginePtr.load(std::memory_order_acquire);
    if (e != nullptr) {
        return PELK_OK;
    }
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.state == LINK_STATE_INIT) {
        return PELK_E_NOT_READY;
    }
    c.cv.wait(lock, [&] { return c.buildDone; });
    e = c.engine.get();
    return e == nullptr ? PELK_E_LINK_SETUP : PELK_OK;
}

}  // namespace

// Declares e in the caller's scope and returns from the caller on any Engine() error.
#define LINK_ENGINE_OR_RETURN(e)                 \
    fabric::LinkEngine *e = nullptr;             \
    do {                                         \
        const PelkResult r_ = Engine(*core_, e); \
        if (r_ != PELK_OK) {                     \
            return r_;                           \
        }                                        \
    } while (0)

PelkResult TransportHeterog::Send(int32_t tag, const void *buf, uint64_t size, const void *header,
                                  uint32_t headerLen) {
    // LINK_OWN_TAG is reserved for the engine's control records, as the static_assert above ties
    // them together.
    if (tag == LINK_OWN_TAG) {
        return PELK_E_BAD_PARAM;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Send(tag, header, headerLen, buf, size);
}

PelkResult TransportHeterog::Isend(int32_t tag, const void *buf, uint64_t size, LinkRequest &req,
                                   const void *header, uint32_t headerLen) {
    if (tag == LINK_OWN_TAG) {
        return PELK_E_BAD_PARAM;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Isend(tag, header, headerLen, buf, size, req);
}

PelkResult TransportHeterog::Recv(int32_t tag, void *buf, uint64_t capacity, LinkStatus *status) {
    if (tag == LINK_OWN_TAG) {
        return PELK_E_BAD_PARAM;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Recv(tag, buf, capacity, status);
}

PelkResult TransportHeterog::Irecv(int32_t tag, void *buf, uint64_t capacity, LinkRequest &req) {
    if (tag == LINK_OWN_TAG) {
        return PELK_E_BAD_PARAM;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Irecv(tag, buf, capacity, req);
}

PelkResult TransportHeterog::Improbe(int32_t tag, int &flag, LinkMessage *&msg) {
    if (tag == LINK_OWN_TAG) {
        return PELK_E_BAD_PARAM;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Improbe(tag, flag, msg);
}

PelkResult TransportHeterog::Imrecv(LinkMessage *msg, void *buf, uint64_t capacity,
                                    LinkRequest &req) {
    if (msg == nullptr) {
        return PELK_E_PTR;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Imrecv(msg, buf, capacity, req);
}

PelkResult TransportHeterog::Discard(LinkMessage *msg) {
    if (msg == nullptr) {
        return PELK_E_PTR;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->Discard(msg);
}

PelkResult TransportHeterog::Test(LinkRequest &req, int &flag) {
    LINK_ENGINE_OR_RETURN(e);
    return e->Test(req, flag);
}

// Never waits for the build; before an engine is published the call does nothing.
void TransportHeterog::SetCallerPolling(bool on) {
    fabric::LinkEngine *e = core_->enginePtr.load(std::memory_order_acquire);
    if (e != nullptr) {
        e->SetCallerPolling(on);
    }
}

PelkResult TransportHeterog::Wait(LinkRequest &req) {
    LINK_ENGINE_OR_RETURN(e);
    return e->Wait(req);
}

PelkResult TransportHeterog::Cancel(LinkRequest &req) {
    LINK_ENGINE_OR_RETURN(e);
    return e->CancelRequest(req);
}

// flag is ignored. Successful registrations are remembered in core_->mrs so DeInit can deregister
// them.
PelkResult TransportHeterog::RegMr(void *addr, uint64_t size, uint32_t &key, uint32_t flag) {
    (void)flag;
    if (core_->road != fabric::ROAD_KIND_RDMA) {
        return PELK_E_UNSUPPORTED;
    }
    if (addr == nullptr) {
        return PELK_E_PTR;
    }
    PelkResult fault = PELK_OK;
    if (fabric::hooks::TakeLinkRegMrFault(fault)) {
        return fault;
    }
    const uint64_t a = reinterpret_cast<uintptr_t>(addr);
    const PelkResult ret = fabric::MrRegistry::Instance().Register(a, size, key);
    if (ret == PELK_OK) {
        std::lock_guard<std::mutex> lock(core_->mu);
        core_->mrs.push_back(a);
    }
    return ret;
}

// Accepts only addresses registered through this link. A second call on the same address returns
// PELK_E_MISSING.
PelkResult TransportHeterog::DeRegMr(void *addr) {
    if (core_->road != fabric::ROAD_KIND_RDMA) {
        return PELK_E_UNSUPPORTED;
    }
    const uint64_t a = reinterpret_cast<uintptr_t>(addr);
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        auto it = std::find(core_->mrs.begin(), core_->mrs.end(), a);
        if (it == core_->mrs.end()) {
            return PELK_E_MISSING;
        }
        core_->mrs.erase(it);
    }
    return fabric::MrRegistry::Instance().Deregister(a, 0);
}

PelkResult TransportHeterog::Write(const void *local, uint64_t remoteAddr, uint32_t rkey,
                                   uint64_t size, LinkRequest &req) {
    if (core_->road != fabric::ROAD_KIND_RDMA) {
        return PELK_E_UNSUPPORTED;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->WriteRemote(local, remoteAddr, rkey, size, req);
}

PelkResult TransportHeterog::Read(void *local, uint64_t remoteAddr, uint32_t rkey, uint64_t size,
                                  LinkRequest &req) {
    if (core_->road != fabric::ROAD_KIND_RDMA) {
        return PELK_E_UNSUPPORTED;
    }
    LINK_ENGINE_OR_RETURN(e);
    return e->ReadRemote(local, remoteAddr, rkey, size, req);
}

// The epoch bump stops a build in progress; a running engine is aborted under mu.
void TransportHeterog::Abort() {
    core_->buildAbort.fetch_add(1);
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->engine != nullptr) {
        core_->engine->Abort();
    }
}

// Stored as well as applied, so an engine that RunBuild publishes later also gets it.
void TransportHeterog::SetOpTimeOut(int64_t ms) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->opTimeoutMs = ms;
    if (core_->engine != nullptr) {
        core_->engine->SetOpTimeoutMs(ms);
    }
}

// The notifier's Shared() handle is kept, so an engine published later also gets it; null clears
// it.
void TransportHeterog::SetArrivalNotifier(LinkNotifier *notifier) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->arrival = notifier == nullptr ? nullptr : notifier->Shared();
    if (core_->engine != nullptr) {
        core_->engine->SetArrivalNotifier(core_->arrival);
    }
}

}  // namespace pelk
