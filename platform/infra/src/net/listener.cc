/*
 * Accepts TCP connections on one bound socket on a background thread and hands each to the
 * AcceptSlot registered under the key derived from its first message. That message is either a
 * link hello, after which the socket itself goes to the slot, or a connection hello, after which
 * the socket becomes a SharedConn whose channels arrive later through OnOpen. Sockets and channels
 * with no registered slot are parked until RegisterLocked takes them or their park time ends. A
 * channel answered with HELLO_OK sits in confirming_ until OnSettle, DropUnsettled or shutdown
 * resolves it. ListenerRegistry keeps one reference-counted Listener per bound address text, plus
 * per-host white lists that admit peers. Listener state is guarded by mutex_, and writes to
 * connections are done after it is released.
 */
#include "net/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "net/byte_stream.h"
#include "net/net_hooks.h"
#include "net/shared_conn.h"

namespace pelk {
namespace fabric {
namespace {

// Time an accepted socket has to deliver its complete first message; after that Run closes it.
constexpr int HANDSHAKE_MS = 5000;
constexpr int LISTEN_BACKLOG = 1024;
// How long Acquire keeps retrying while the port is in use by someone else.
constexpr int64_t BIND_BUSY_MS = 2000;
// How long bytes of a channel wait for the link that took it to read them (in every sound
// case the link starts right after it got all its streams).
constexpr int64_t CHAN_WAIT_MS = 30000;

// Bytes of a connection's first message still to read, never past its end: what follows
// a connection hello belongs to the connection's reader.
size_t HelloBytesWanted(const std::string &got) {
    // The first four bytes carry the magic, so only the missing ones are asked for: with 1 byte
    // held, 3 are wanted.
    if (got.size() < 4) {
        return 4 - got.size();
    }
    uint32_t magic = 0;
    std::memcpy(&magic, got.data(), sizeof(magic));
    // A connection hello has a fixed size. Once it is complete this returns 1, not 0, because a
    // zero-length recv returns 0 and Run would take that as the peer closing.
    if (magic == CONN_MAGIC) {
        return got.size() < sizeof(ConnHello) ? sizeof(ConnHello) - got.size() : 1;
    }
    return HelloBytesLeft(got.data(), got.size());
}

// Peeks one byte without consuming it or blocking, so the byte stays for the next reader. It
// returns true on orderly shutdown or a real error; EAGAIN and EINTR mean the peer is still there
// with nothing sent.
bool PeerClosed(int fd) {
    char c = 0;
    const ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// ---------------------------------------------------------------------------------------
Listener::Listener(const SockAddr &addr, int fd) : addr_(addr), fd_(fd) {}

// Stop joins the thread before the descriptors it polls are closed. The descriptors are closed
// even when Start failed partway.
Listener::~Listener() {
    Stop();
    if (fd_ >= 0) {
        close(fd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

// The eventfd must exist before the thread starts, since Run polls it from its first iteration. On
// either failure the descriptors stay open until the destructor closes them.
PelkResult Listener::Start() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        return PELK_E_SYS_FUNC;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception &) {
        return PELK_E_SYS_FUNC;
    }
    return PELK_OK;
}

// Does nothing if the thread never started or was already joined, so both Release and the
// destructor may call it. The eventfd write wakes poll at once instead of after its 100 ms
// timeout.
void Listener::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    stop_.store(true);
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
    thread_.join();
}

// Negative channel answers are collected under the lock and sent after it is released.
void Listener::Register(const std::shared_ptr<AcceptSlot> &slot) {
    std::vector<ChanAnswer> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RegisterLocked(slot, answers);
    }
    // Answered outside the lock: a channel's reader may be waiting for it.
    SendAnswers(answers);
}

// Caller holds mutex_. The slot replaces any earlier slot with the same key. Every parked entry
// with that key is then resolved and erased, whatever the outcome.
void Listener::RegisterLocked(const std::shared_ptr<AcceptSlot> &slot,
                              std::vector<ChanAnswer> &answers) {
    slots_[slot->Key()] = slot;
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->key != slot->Key()) {
            ++it;
            continue;
        }
        // fd < 0 marks a parked channel of a shared connection. Its connection is held weakly, so
        // a connection that is already gone drops the entry without any answer.
        if (it->fd < 0) {
            auto conn = it->conn.lock();
            uint32_t st = HELLO_OK;
            if (conn != nullptr && conn->PeerHungUp()) {
                // A build that gave up before this link waited: its peer has left the
                // connection, and its next build opens a channel of its own.
                answers.push_back({conn, it->chan, HELLO_NO_LINK});
            } else if (conn != nullptr && !OfferChannelLocked(slot, conn, it->chan, it->hello,
                                                              std::move(it->token), st)) {
                answers.push_back({conn, it->chan, st});
            }
        } else if (PeerClosed(it->fd) || it->hello.streamCount != slot->StreamCount()) {
            SendAck(it->fd, HELLO_BAD);
            close(it->fd);
        } else {
            SendAck(it->fd, HELLO_OK);
            accepted_.fetch_add(1);
            (void)slot->Offer(it->fd, it->hello, it->token);
        }
        it = parked_.erase(it);
    }
}

// Caller holds mutex_. On false, status holds the refusal and the caller must send it after
// unlocking. On true, the positive CHAN_OPEN_ACK has already been sent here.
bool Listener::OfferChannelLocked(const std::shared_ptr<AcceptSlot> &slot,
                                  const std::shared_ptr<SharedConn> &conn, uint32_t chan,
                                  const Hello &hello, std::shared_ptr<ConnToken> token,
                                  uint32_t &status) {
    if (hello.streamCount != slot->StreamCount()) {
        status = HELLO_BAD;
        return false;
    }
    std::unique_ptr<ByteStream> stream = conn->Adopt(chan, std::move(token));
    if (stream == nullptr) {
        status = HELLO_NO_LINK;  // the peer withdrew it meanwhile
        return false;
    }
    // The link gets the channel once the peer confirms it.  A peer whose build gave up
    // before it read this answer withdraws the channel instead; the link then goes on
    // waiting for the channels of the peer's next build.
    Confirming pending;
    // A raw pointer, used only as an identity that OnSettle matches together with chan.
    pending.conn = conn.get();
    pending.chan = chan;
    pending.hello = hello;
    pending.key = slot->Key();
    pending.slot = slot;
    // With CHAN_WAIT_MS at 30000, an answer given at time T is dropped by DropUnsettled at T+30 s
    // if the peer has neither confirmed nor withdrawn the channel.
    pending.deadline = Clock::now() + std::chrono::milliseconds(CHAN_WAIT_MS);
    pending.stream = std::move(stream);
    confirming_.push_back(std::move(pending));
    // Each Answered is later balanced by Settled in OnSettle, DropUnsettled or Run's shutdown. The
    // exception is a confirmed channel that goes to this same slot, where Offer gets same=true
    // instead.
    slot->Answered();
    conn->SendCtrl(CHAN_OPEN_ACK, chan, HELLO_OK);
    status = HELLO_OK;
    return true;
}

// Runs when the peer confirms or withdraws a channel answered HELLO_OK. Pairs that are no longer
// in confirming_ (for example, already expired) are ignored.
void Listener::OnSettle(SharedConn *conn, uint32_t chan, bool confirmed) {
    std::unique_ptr<ByteStream> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(confirming_.begin(), confirming_.end(), [&](const Confirming &c) {
            return c.conn == conn && c.chan == chan;
        });
        if (it == confirming_.end()) {
            return;
        }
        Confirming settled = std::move(*it);
        confirming_.erase(it);
        if (confirmed) {
            // The link that waits under the channel's name now (a build of it that gave up
            // meanwhile has left, and a newer one takes the channel).
            auto s = slots_.find(settled.key);
            // The slot is looked up again by key rather than reusing settled.slot, so a slot that
            // replaced the old one under the same name receives the stream.
            std::shared_ptr<AcceptSlot> slot = s == slots_.end() ? nullptr : s->second.lock();
            if (slot != nullptr) {
                const bool same = slot == settled.slot;
                (void)slot->Offer(std::move(settled.stream), settled.hello, same);
                if (!same) {
                    settled.slot->Settled();
                }
                accepted_.fetch_add(1);
                return;
            }
            PLAT_INFO(
                "[Fabric][Accept]link[%s] from %s stopped waiting before its channel %u "
                "was confirmed",
                settled.hello.tag.c_str(), conn->Describe().c_str(), chan);
        }
        // Reached when the channel was withdrawn, or confirmed with no slot waiting. The stream is
        // released only after the lock is gone.
        settled.slot->Settled();
        dropped = std::move(settled.stream);
    }
    // Withdrawn outside the lock (it writes to the connection).
    dropped.reset();
}

// Drops answered channels whose deadline passed or whose connection ended. The vector outlives the
// lock_guard's block, so the streams are destroyed after unlocking.
void Listener::DropUnsettled(Clock::time_point now) {
    std::vector<std::unique_ptr<ByteStream>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = confirming_.begin(); it != confirming_.end();) {
            if (now < it->deadline && !it->conn->Ended()) {
                ++it;
                continue;
            }
            it->slot->Settled();
            dropped.push_back(std::move(it->stream));
            it = confirming_.erase(it);
        }
    }
}

// Must run without mutex_. For a refusal the channel is left before the answer is sent.
void Listener::SendAnswers(std::vector<ChanAnswer> &answers) {
    for (auto &a : answers) {
        if (a.status != HELLO_OK) {
            a.conn->Leave(a.chan);
        }
        a.conn->SendCtrl(CHAN_OPEN_ACK, a.chan, a.status);
    }
    answers.clear();
}

// Called by a SharedConn for each channel-open request. later is false only when status holds an
// answer this method has not sent. It is true when the channel is parked or when
// OfferChannelLocked has already acknowledged it.
void Listener::OnOpen(const std::shared_ptr<SharedConn> &conn, uint32_t chan, const Hello &hello,
                      bool &later, uint32_t &status) {
    later = false;
    std::shared_ptr<ConnToken> token;
    // The white-list check runs before mutex_ is taken. The token it yields travels with the
    // parked entry or the adopted stream.
    if (!ListenerRegistry::Instance().WhiteListAdmit(addr_, conn->PeerAddr(), hello.tag, token)) {
        refused_.fetch_add(1);
        PLAT_WARNING("[Fabric][Accept]link[%s] from %s to %s refused: not on the white list",
                     hello.tag.c_str(), conn->PeerAddr().HostText().c_str(), addr_.Text().c_str());
        status = HELLO_REFUSED;
        return;
    }
    const std::string key = DirectionKey(hello);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    std::shared_ptr<AcceptSlot> slot = it == slots_.end() ? nullptr : it->second.lock();
    if (slot != nullptr) {
        later = OfferChannelLocked(slot, conn, chan, hello, std::move(token), status);
        return;
    }
    Parked parked;
    parked.conn = conn;
    parked.chan = chan;
    parked.hello = hello;
    parked.key = key;
    // The park time comes from the hooks, not from a constant in this file.
    parked.deadline = Clock::now() + std::chrono::milliseconds(hooks::ParkTimeMs());
    parked.token = std::move(token);
    parked_.push_back(std::move(parked));
    later = true;
}

// Takes ownership of p.fd, so Run's cleanup drops this pending entry without closing the socket.
// HELLO_OK is sent before Start, and the callbacks route the connection's events back into this
// listener.
void Listener::OnConnHello(Pending &p, uint16_t road) {
    const int fd = p.fd;
    p.fd = -1;
    auto conn = std::make_shared<SharedConn>(fd, true, road, CHAN_WAIT_MS);
    SendAck(fd, HELLO_OK);
    const PelkResult ret = conn->Start(
        [this](const std::shared_ptr<SharedConn> &c, uint32_t chan, const Hello &hello, bool &later,
               uint32_t &status) { OnOpen(c, chan, hello, later, status); },
        [this](SharedConn *c, uint32_t chan, bool confirmed) { OnSettle(c, chan, confirmed); },
        [this](SharedConn *c) { ForgetConn(c); }, [this] { WakeAcceptor(); });
    if (ret != PELK_OK) {
        conn->Close();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    conns_.push_back(std::move(conn));
}

// Lets a connection's threads cut short Run's poll so parked, unsettled and ended entries are
// handled promptly.
void Listener::WakeAcceptor() {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

// Only connections that have ended and are no longer used are removed. They are closed after the
// lock is released.
void Listener::ReapConns() {
    std::vector<std::shared_ptr<SharedConn>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->Ended() && (*it)->Unused()) {
                ended.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : ended) {
        c->Close();
    }
}

// Erases only the first entry for this pointer and does not close it.
void Listener::ForgetConn(SharedConn *conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == conn) {
            conns_.erase(it);
            return;
        }
    }
}

// Erases only if the entry is expired or still refers to this slot, so a newer slot registered
// under the same key is kept.
void Listener::Unregister(const std::shared_ptr<AcceptSlot> &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(slot->Key());
    if (it != slots_.end()) {
        auto held = it->second.lock();
        if (held == nullptr || held == slot) {
            slots_.erase(it);
        }
    }
}

// Whatever happens, p.fd leaves p: it is closed, handed to the slot, or parked. Run then drops the
// pending entry.
void Listener::OnHello(Pending &p, const Hello &hello) {
    std::shared_ptr<ConnToken> token;
    if (!ListenerRegistry::Instance().WhiteListAdmit(addr_, p.peer, hello.tag, token)) {
        refused_.fetch_add(1);
        PLAT_WARNING(
            "[Fabric][Accept]connection from %s to %s for link[%s] refused: not on the white list",
            p.peer.HostText().c_str(), addr_.Text().c_str(), hello.tag.c_str());
        SendAck(p.fd, HELLO_REFUSED);
        close(p.fd);
        p.fd = -1;
        return;
    }
    const std::string key = DirectionKey(hello);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    std::shared_ptr<AcceptSlot> slot = it == slots_.end() ? nullptr : it->second.lock();
    if (slot != nullptr) {
        // A connector that gave up before its hello was read (this process was stopped,
        // say) has closed the connection: no link is built over it.
        if (PeerClosed(p.fd) || hello.streamCount != slot->StreamCount()) {
            SendAck(p.fd, HELLO_BAD);
            close(p.fd);
        } else {
            SendAck(p.fd, HELLO_OK);
            accepted_.fetch_add(1);
            (void)slot->Offer(p.fd, hello, std::move(token));
        }
        p.fd = -1;
        return;
    }
    // The parked socket is answered later, by RegisterLocked or by ExpireParked with
    // HELLO_NO_LINK.
    Parked parked;
    parked.fd = p.fd;
    parked.hello = hello;
    parked.key = key;
    parked.deadline = Clock::now() + std::chrono::milliseconds(hooks::ParkTimeMs());
    parked.token = std::move(token);
    parked_.push_back(std::move(parked));
    p.fd = -1;
}

// Answers for parked channels are sent after the lock is released. Parked channels whose
// connection is gone are simply erased.
void Listener::ExpireParked(Clock::time_point now) {
    std::vector<ChanAnswer> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (now < it->deadline) {
                ++it;
                continue;
            }
            if (it->fd >= 0) {
                SendAck(it->fd, HELLO_NO_LINK);
                close(it->fd);
            } else if (auto conn = it->conn.lock()) {
                answers.push_back({conn, it->chan, HELLO_NO_LINK});
            }
            it = parked_.erase(it);
        }
    }
    SendAnswers(answers);
}

// Each iteration rebuilds the poll set: the listening socket at index 0, the wake eventfd at 1,
// then the pending sockets in order.
void Listener::Run() {
    std::vector<pollfd> pfds;
    char buf[4096];
    while (!stop_.load()) {
        pfds.clear();
        pfds.push_back({fd_, POLLIN, 0});
        pfds.push_back({wakeFd_, POLLIN, 0});
        for (const auto &p : pending_) {
            pfds.push_back({p.fd, POLLIN, 0});
        }
        // The 100 ms timeout bounds how late deadlines are noticed when nothing wakes the loop.
        const int pr = poll(pfds.data(), pfds.size(), 100);
        if (stop_.load()) {
            break;
        }
        // Any poll error other than EINTR ends the loop and goes straight to shutdown cleanup.
        if (pr < 0 && errno != EINTR) {
            break;
        }
        // Draining the eventfd counter keeps the next poll from returning at once.
        if (pfds[1].revents != 0) {
            uint64_t v = 0;
            (void)!read(wakeFd_, &v, sizeof(v));
        }
        const auto now = Clock::now();
        // Handshakes first: pending_ indexes match pfds[2...].
        for (size_t i = 0; i < pending_.size(); ++i) {
            Pending &p = pending_[i];
            if (pfds[i + 2].revents == 0) {
                continue;
            }
            // Never more than the hello: what follows belongs to the connection's reader.
            const ssize_t r =
                recv(p.fd, buf, std::min(sizeof(buf), HelloBytesWanted(p.buf)), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close(p.fd);
                p.fd = -1;
                continue;
            }
            if (r < 0) {
                continue;
            }
            p.buf.append(buf, static_cast<size_t>(r));
            // magic stays 0 until four bytes are held, so a short buffer falls through to
            // DecodeHello.
            uint32_t magic = 0;
            if (p.buf.size() >= sizeof(magic)) {
                std::memcpy(&magic, p.buf.data(), sizeof(magic));
            }
            if (magic == CONN_MAGIC) {
                if (p.buf.size() < sizeof(ConnHello)) {
                    continue;
                }
                ConnHello ch{};
                std::memcpy(&ch, p.buf.data(), sizeof(ch));
                // Only CONN_VERSION with a TCP or RDMA road is accepted; anything else gets
                // HELLO_BAD.
                if (ch.version != CONN_VERSION || (ch.road != ROAD_TCP && ch.road != ROAD_RDMA)) {
                    SendAck(p.fd, HELLO_BAD);
                    close(p.fd);
                    p.fd = -1;
                } else {
                    OnConnHello(p, ch.road);
                }
                continue;
            }
            Hello hello;
            size_t used = 0;
            const int d = DecodeHello(p.buf.data(), p.buf.size(), hello, used);
            // Judging by its use here, DecodeHello is negative for a malformed hello, 0 for an
            // incomplete one, and positive once complete. An incomplete hello already longer than
            // 4*HELLO_MAX_TEXT is rejected rather than awaited.
            if (d < 0 || (d == 0 && p.buf.size() > 4 * HELLO_MAX_TEXT)) {
                SendAck(p.fd, HELLO_BAD);
                close(p.fd);
                p.fd = -1;
            } else if (d > 0) {
                OnHello(p, hello);
            }
        }
        // Uses the now taken before the reads, so a socket can be closed in the same iteration in
        // which it sent a partial hello.
        for (auto &p : pending_) {
            if (p.fd >= 0 && now >= p.deadline) {
                close(p.fd);
                p.fd = -1;
            }
        }
        // Removal has to wait until after the read loop, whose indexes must match pfds. Entries
        // with fd < 0 were handed off, rejected or timed out.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [](const Pending &p) { return p.fd < 0; }),
                       pending_.end());
        // The listening socket is non-blocking, so accepting stops once accept4 fails, normally
        // with EAGAIN when no connection is queued.
        if (pfds[0].revents != 0) {
            while (true) {
                Pending p;
                p.peer.len = sizeof(p.peer.ss);
                const int cfd = accept4(fd_, reinterpret_cast<sockaddr *>(&p.peer.ss), &p.peer.len,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (cfd < 0) {
                    break;
                }
                SetStreamOptions(cfd);
                p.fd = cfd;
                // Each new socket gets now + 5000 ms to complete its hello.
                p.deadline = now + std::chrono::milliseconds(HANDSHAKE_MS);
                pending_.push_back(std::move(p));
            }
        }
        ExpireParked(now);
        DropUnsettled(now);
        ReapConns();
    }
    // At shutdown, pending sockets are closed. Parked sockets get HELLO_CLOSING, while parked
    // channels are dropped without an answer. Unsettled channels release their slots, and
    // connections are closed after the lock.
    for (auto &p : pending_) {
        close(p.fd);
    }
    pending_.clear();
    std::vector<std::shared_ptr<SharedConn>> conns;
    std::vector<Confirming> unsettled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &p : parked_) {
            if (p.fd >= 0) {
                SendAck(p.fd, HELLO_CLOSING);
                close(p.fd);
            }
        }
        parked_.clear();
        unsettled.swap(confirming_);
        conns.swap(conns_);
    }
    for (auto &u : unsettled) {
        u.slot->Settled();
    }
    unsettled.clear();
    // Outside the lock: a connection's reader may be waiting for it.
    for (auto &c : conns) {
        c->Close();
    }
}

// ---------------------------------------------------------------------------------------
ListenerRegistry &ListenerRegistry::Instance() {
    // Never destroyed: links and managers may release listeners while the process exits.
    static ListenerRegistry *registry = new ListenerRegistry();
    return *registry;
}

// Port 0 skips the lookup and always opens a new listener. Otherwise an open listener with the
// same address text is shared by adding a reference.
PelkResult ListenerRegistry::Acquire(const SockAddr &addr, SockAddr *bound) {
    const bool ephemeral = addr.Port() == 0;
    const Deadline busyDeadline = Deadline::AfterMs(BIND_BUSY_MS);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = ephemeral ? listeners_.end() : listeners_.find(addr.Text());
            if (it != listeners_.end()) {
                ++it->second.refs;
                FABRIC_RECORD("ListenerAcquire(" + it->first +
                              ") refs=" + std::to_string(it->second.refs));
                if (bound != nullptr) {
                    *bound = addr;
                }
                return PELK_OK;
            }
            int err = 0;
            const PelkResult ret = OpenLocked(addr, bound, err);
            // Only EADDRINUSE is retried, every 20 ms for up to BIND_BUSY_MS, and the lock is
            // released during each sleep.
            if (ret == PELK_OK || err != EADDRINUSE || busyDeadline.Expired()) {
                return ret;
            }
        }
        // Another process still holds the port (a job that is ending, or a neighbour
        // that uses the same default port): wait a little for it to let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Caller holds mutex_. err receives errno for socket, bind or listen failures, so Acquire can tell
// a busy port apart from other errors.
PelkResult ListenerRegistry::OpenLocked(const SockAddr &addr, SockAddr *bound, int &err) {
    const int fd = socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        PLAT_ERROR("[Fabric][Listen]socket for %s failed, errno[%d]", addr.Text().c_str(), err);
        return PELK_E_NET;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr.ss), addr.len) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        err = errno;
        if (err != EADDRINUSE) {
            PLAT_ERROR("[Fabric][Listen]cannot listen on %s, errno[%d]", addr.Text().c_str(), err);
        }
        close(fd);
        return PELK_E_NET;
    }
    // getsockname fills in the real port for port 0. The map key is built from it, so Release and
    // Register must pass the bound address.
    SockAddr actual = addr;
    actual.len = sizeof(actual.ss);
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&actual.ss), &actual.len);
    const std::string key = actual.Text();
    auto listener = std::make_unique<Listener>(actual, fd);
    const PelkResult ret = listener->Start();
    // On Start failure the listener is destroyed. Its destructor closes the socket, and Stop does
    // nothing because no thread was joined.
    if (ret != PELK_OK) {
        return ret;
    }
    Entry e;
    e.listener = std::move(listener);
    e.refs = 1;
    listeners_.emplace(key, std::move(e));
    if (bound != nullptr) {
        *bound = actual;
    }
    FABRIC_RECORD("ListenerOpen(" + key + ")");
    PLAT_INFO("[Fabric][Listen]listening on %s", key.c_str());
    return PELK_OK;
}

// When the last reference is released, its refused count is folded into refusedHistory_ so
// RefusedCount keeps the total. Joining the thread happens after the registry lock is released.
PelkResult ListenerRegistry::Release(const SockAddr &addr) {
    const std::string key = addr.Text();
    std::unique_ptr<Listener> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listeners_.find(key);
        if (it == listeners_.end()) {
            return PELK_E_MISSING;
        }
        if (--it->second.refs > 0) {
            hooks::RecordCall("ListenerRelease(" + key +
                              ") refs=" + std::to_string(it->second.refs));
            return PELK_OK;
        }
        refusedHistory_[key] += it->second.listener->Refused();
        closing = std::move(it->second.listener);
        listeners_.erase(it);
    }
    closing->Stop();
    closing.reset();
    FABRIC_RECORD("ListenerClose(" + key + ")");
    PLAT_INFO("[Fabric][Listen]closed %s", key.c_str());
    return PELK_OK;
}

// The registry mutex_ is held while Listener::Register takes the listener's own mutex_. Locks are
// taken in that order, registry first.
PelkResult ListenerRegistry::Register(const SockAddr &addr,
                                      const std::shared_ptr<AcceptSlot> &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(addr.Text());
    if (it == listeners_.end()) {
        return PELK_E_MISSING;
    }
    it->second.listener->Register(slot);
    return PELK_OK;
}

void ListenerRegistry::Unregister(const SockAddr &addr, const std::shared_ptr<AcceptSlot> &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(addr.Text());
    if (it != listeners_.end()) {
        it->second.listener->Unregister(slot);
    }
}

// Lists are keyed by host text, so every port on that host shares them. Entries are appended, and
// duplicates are kept.
void ListenerRegistry::WhiteListAdd(const SockAddr &host,
                                    const std::vector<WhiteListEntry> &entries) {
    std::lock_guard<std::mutex> lock(wlMutex_);
    auto &wl = whiteLists_[host.HostText()];
    for (const auto &e : entries) {
        wl.entries.push_back(e);
    }
}

void ListenerRegistry::WhiteListClear(const SockAddr &host) {
    std::lock_guard<std::mutex> lock(wlMutex_);
    whiteLists_.erase(host.HostText());
}

// A host without a list admits everyone and leaves token empty. Otherwise entries are tried in the
// order they were added; the address compare uses 4 bytes for IPv4 peers and 16 otherwise, and an
// empty entry tag matches any tag.
bool ListenerRegistry::WhiteListAdmit(const SockAddr &host, const SockAddr &peer,
                                      const std::string &tag, std::shared_ptr<ConnToken> &token) {
    std::lock_guard<std::mutex> lock(wlMutex_);
    auto it = whiteLists_.find(host.HostText());
    if (it == whiteLists_.end()) {
        return true;
    }
    uint8_t peerBin[16];
    peer.Binary16(peerBin);
    const size_t cmpLen = peer.Family() == AF_INET ? 4 : 16;
    for (auto &e : it->second.entries) {
        if (std::memcmp(e.addr, peerBin, cmpLen) != 0 || (!e.tag.empty() && e.tag != tag)) {
            continue;
        }
        // limit 0 means no limit. With limit 2 and live 2 the entry is skipped and the next one is
        // tried; if none fits, the peer is refused. The check and the increment both happen under
        // wlMutex_.
        if (e.limit != 0 && e.live->load() >= static_cast<int>(e.limit)) {
            continue;
        }
        e.live->fetch_add(1);
        token = std::make_shared<ConnToken>(e.live);
        return true;
    }
    return false;
}

int ListenerRegistry::RefCount(const SockAddr &addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(addr.Text());
    return it == listeners_.end() ? 0 : it->second.refs;
}

uint64_t ListenerRegistry::RefusedCount(const SockAddr &addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] adds a zero entry for an address that was never closed.
    uint64_t n = refusedHistory_[addr.Text()];
    auto it = listeners_.find(addr.Text());
    if (it != listeners_.end()) {
        n += it->second.listener->Refused();
    }
    return n;
}

size_t ListenerRegistry::OpenCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
}

}  // namespace fabric
}  // namespace pelk
