#include "net/shared_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/listener.h"
#include "net/shared_conn_chan.h"

namespace pelk {
namespace fabric {
namespace {

// The channel whose link reads on this thread now.
thread_local const void *tlsServingChan = nullptr;

}  // namespace

std::string EncodeConnHello(uint16_t road) {
    ConnHello h{CONN_MAGIC, CONN_VERSION, road};
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
}

std::string EncodeChanCtrl(uint16_t type, uint32_t chan, uint32_t status, const std::string &body) {
    ChanCtrl c{type, 0, status, chan};
    ChanHeader h{CHAN_MAGIC, 0, sizeof(c) + body.size()};
    std::string out(reinterpret_cast<const char *>(&h), sizeof(h));
    out.append(reinterpret_cast<const char *>(&c), sizeof(c));
    out += body;
    return out;
}

// The connections whose fates are tied.  Members are added by TieChannels and severed
// together once one of them fails.
struct SharedConn::Bundle {
    std::vector<std::weak_ptr<SharedConn>> members;  // guarded by BundleMutex()
    bool severed = false;                            // guarded by BundleMutex()
};

namespace {
std::mutex &BundleMutex() {
    static std::mutex *const mu = new std::mutex();  // never destroyed, as the table
    return *mu;
}
}  // namespace

// A link's view of one channel.
class ChannelStream : public ByteStream {
public:
    ChannelStream(std::shared_ptr<SharedConn> conn, std::shared_ptr<SharedConn::Chan> ch)
        : conn_(std::move(conn)), ch_(std::move(ch)) {
        desc_ = "tcp " + conn_->Describe() + " channel " + std::to_string(ch_->id);
    }
    ~ChannelStream() override {
        Shutdown();
        conn_->Detach(ch_);
        conn_->Leave(ch_->id);
    }

    ssize_t ReadSome(void *buf, size_t len) override {
        // Only the thread that serves the channel reads (the connection's reader).
        if (ch_->down.load(std::memory_order_acquire)) {
            return -1;
        }
        if (ch_->current.load(std::memory_order_acquire)) {
            if (conn_->remaining_ == 0) {
                // The link wants more than the peer put in the frame: frames of a
                // channel never straddle channel frames.
                ch_->overrun.store(true, std::memory_order_release);
                return -1;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len, conn_->remaining_));
            const ssize_t r = conn_->ReadUpTo(buf, n, &ch_->down);
            if (r > 0) {
                conn_->remaining_ -= static_cast<uint64_t>(r);
                return r;
            }
            return -1;
        }
        if (ch_->peerEnded.load(std::memory_order_acquire) &&
            !conn_->failed_.load(std::memory_order_acquire)) {
            return 0;
        }
        return -1;
    }

    PelkResult WriteAll(const struct iovec *iov, int iovcnt, const Deadline &deadline,
                        const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                        uint64_t &written) override {
        written = 0;
        if (ch_->writeEnded.load(std::memory_order_acquire)) {
            return PELK_E_NET;
        }
        return conn_->WriteFrame(ch_->id, iov, iovcnt, deadline, abortEpoch, epoch, written,
                                 ch_.get());
    }

    void ShutdownWrite() override { conn_->Withdraw(*ch_); }

    void Shutdown() override {
        if (!ch_->down.exchange(true)) {
            conn_->WakeAfterShutdown(ch_);
        }
        ShutdownWrite();
    }

    std::string Describe() const override { return desc_; }

    bool Readable() const override {
        if (ch_->current.load(std::memory_order_acquire)) {
            return conn_->remaining_ > 0 || ch_->down.load(std::memory_order_acquire);
        }
        return ch_->peerEnded.load(std::memory_order_acquire) || conn_->Ended() ||
               conn_->failed_.load(std::memory_order_acquire) ||
               ch_->down.load(std::memory_order_acquire);
    }

    bool PeerEnded() const override { return ch_->peerEnded.load(std::memory_order_acquire); }

    bool ServeOnArrival(std::function<bool()> serve) override {
        return conn_->Attach(ch_, std::move(serve));
    }

    void StopServing() override { conn_->Detach(ch_); }

    const void *Carrier() const override { return conn_.get(); }
    const std::shared_ptr<SharedConn> &Conn() const { return conn_; }

    void Condemn() override { conn_->Condemn(); }

private:
    std::shared_ptr<SharedConn> conn_;
    std::shared_ptr<SharedConn::Chan> ch_;
    std::string desc_;
};

// ---------------------------------------------------------------------------------------
SharedConn::SharedConn(int fd, bool acceptor, uint16_t road, int64_t waitMs)
    : acceptor_(acceptor), road_(road), waitMs_(waitMs), fd_(fd), rx_(new char[RX_BYTES]) {
    (void)SetNonBlocking(fd_, true);
    SockAddr a;
    a.len = sizeof(a.ss);
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&a.ss), &a.len) == 0) {
        peerAddr_ = a;
        peer_ = a.Text();
    } else {
        peer_ = "?";
    }
}

SharedConn::~SharedConn() {
    Close();
}

PelkResult SharedConn::Start(OpenHandler onOpen, SettleHandler onSettle,
                             std::function<void(SharedConn *)> onEnd,
                             std::function<void()> onDead) {
    onOpen_ = std::move(onOpen);
    onSettle_ = std::move(onSettle);
    onEnd_ = std::move(onEnd);
    onDead_ = std::move(onDead);
    std::weak_ptr<SharedConn> weak = shared_from_this();
    return ReadPump::Instance().Add(
        fd_,
        [weak] {
            auto self = weak.lock();
            return self != nullptr && self->Serve();
        },
        pumped_);
}

void SharedConn::Close() {
    if (closing_.exchange(true)) {
        return;
    }
    {
        std::lock_guard<SliceLock> w(wmu_);
        if (fd_ >= 0) {
            (void)shutdown(fd_, SHUT_RDWR);
        }
    }
    // Once it returns no reader runs the connection any more.  Never from a thread of
    // the pool: the pool stops with its last registration only when another thread
    // removes it.
    ReadPump::Instance().Remove(pumped_);
    ended_.store(true, std::memory_order_release);
    FailAll();
    {
        std::lock_guard<SliceLock> w(wmu_);
        std::lock_guard<std::mutex> f(fdMu_);
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (onEnd_) {
        onEnd_(this);
    }
}

void SharedConn::End(const char *why) {
    // The reader's end: the descriptor stays registered (and open) until the owner closes
    // the connection from a thread of its own.
    if (!closing_.load()) {
        PLAT_INFO("[Fabric][Conn]connection to %s ended: %s", peer_.c_str(), why);
    }
    ended_.store(true, std::memory_order_release);
    {
        std::lock_guard<SliceLock> w(wmu_);
        if (fd_ >= 0) {
            (void)shutdown(fd_, SHUT_RDWR);
        }
    }
    // A connection that ends with channels the peer never withdrew, or with bytes no sound
    // peer sends, takes its bundle with it; one the peer ended after it withdrew every
    // channel does not.
    bool failed = std::strcmp(why, "garbled") == 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &kv : chans_) {
            failed = failed || !kv.second->peerEnded.load(std::memory_order_acquire);
        }
    }
    if (failed) {
        broke_.store(true, std::memory_order_release);
    }
    FailAll();
    if (failed && !closing_.load()) {
        SeverBundle();
    }
    if (onDead_ && Unused()) {
        onDead_();
    }
}

void SharedConn::Sever() {
    failed_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> f(fdMu_);
    if (fd_ >= 0) {
        (void)shutdown(fd_, SHUT_RDWR);
    }
}

void SharedConn::Condemn() {
    broke_.store(true, std::memory_order_release);
    SeverBundle();
    Sever();
}

void SharedConn::SeverBundle() {
    std::vector<std::shared_ptr<SharedConn>> others;
    {
        std::lock_guard<std::mutex> lock(BundleMutex());
        if (bundle_ == nullptr || bundle_->severed) {
            return;
        }
        bundle_->severed = true;
        for (auto &w : bundle_->members) {
            auto c = w.lock();
            if (c != nullptr && c.get() != this) {
                others.push_back(std::move(c));
            }
        }
    }
    if (!others.empty()) {
        PLAT_WARNING("[Fabric][Conn]connection to %s failed: %zu more of the pair severed",
                     peer_.c_str(), others.size());
    }
    for (auto &c : others) {
        c->Sever();
    }
}

void TieChannels(const std::vector<std::unique_ptr<ByteStream>> &streams) {
    std::vector<std::shared_ptr<SharedConn>> conns;
    for (const auto &s : streams) {
        const auto *ch = dynamic_cast<const ChannelStream *>(s.get());
        if (ch == nullptr) {
            continue;
        }
        const std::shared_ptr<SharedConn> &c = ch->Conn();
        if (std::find(conns.begin(), conns.end(), c) == conns.end()) {
            conns.push_back(c);
        }
    }
    if (conns.size() < 2) {
        return;
    }
    bool sever = false;
    {
        // A new bundle of these connections and of every live one tied to them before.
        std::lock_guard<std::mutex> lock(BundleMutex());
        auto into = std::make_shared<SharedConn::Bundle>();
        std::vector<std::shared_ptr<SharedConn>> all;
        auto add = [&all, &sever](const std::shared_ptr<SharedConn> &c) {
            if (c == nullptr || std::find(all.begin(), all.end(), c) != all.end()) {
                return;
            }
            sever = sever || c->broke_.load(std::memory_order_acquire);
            if (!c->Ended()) {
                all.push_back(c);
            }
        };
        for (auto &c : conns) {
            if (c->bundle_ != nullptr && !c->bundle_->severed) {
                for (auto &w : c->bundle_->members) {
                    add(w.lock());
                }
            }
            add(c);
        }
        for (auto &c : all) {
            c->bundle_ = into;
            into->members.push_back(c);
        }
    }
    // A connection that failed while the link was being built fails the others now.
    if (sever) {
        conns[0]->SeverBundle();
    }
}

void SharedConn::FailAll() {
    failed_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Chan>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &kv : chans_) {
            all.push_back(kv.second);
        }
        cv_.notify_all();
    }
    for (auto &ch : all) {
        WakeChannel(ch);
    }
}

void SharedConn::WakeChannel(const std::shared_ptr<Chan> &ch) {
    {
        std::lock_guard<std::mutex> s(ch->serveMu);
        RunServeLocked(*ch);
    }
    Recheck(ch);
}

void SharedConn::WakeAfterShutdown(const std::shared_ptr<Chan> &ch) {
    // A reading under way on this thread finds the shut-down itself when it returns.
    if (tlsServingChan != ch.get()) {
        Recheck(ch);
    }
}

void SharedConn::Recheck(const std::shared_ptr<Chan> &ch) {
    // Never waits for the channel's reading: whoever holds it looks again once it let go,
    // so a shut-down is learnt by the link whoever saw it first.
    while (ch->down.load() && ch->attached.load() && !ch->detached.load() &&
           !ch->servedEnd.load()) {
        std::unique_lock<std::mutex> s(ch->serveMu, std::try_to_lock);
        if (!s.owns_lock()) {
            return;
        }
        RunServeLocked(*ch);
    }
}

bool SharedConn::RunServeLocked(Chan &ch) {
    if (!ch.serve || ch.detached.load() || ch.servedEnd) {
        return true;
    }
    const void *outer = tlsServingChan;
    tlsServingChan = &ch;
    bool ok = ch.serve();
    // A shut-down that came while the link read is learnt now: nobody else runs it.
    while (ok && ch.down.load(std::memory_order_acquire)) {
        ok = ch.serve();
    }
    tlsServingChan = outer;
    if (!ok) {
        ch.servedEnd = true;
    }
    return ok;
}

bool SharedConn::Attach(const std::shared_ptr<Chan> &ch, std::function<bool()> serve) {
    {
        std::lock_guard<std::mutex> s(ch->serveMu);
        ch->serve = std::move(serve);
        ch->attached.store(true, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    // An end that came before the link read the channel is its to learn now.
    if (ch->peerEnded.load() || failed_.load() || ended_.load()) {
        WakeChannel(ch);
    } else {
        Recheck(ch);
    }
    return true;
}

void SharedConn::Detach(const std::shared_ptr<Chan> &ch) {
    {
        std::lock_guard<std::mutex> s(ch->serveMu);
        ch->detached.store(true, std::memory_order_release);
        ch->serve = nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
}

void SharedConn::Leave(uint32_t chan) {
    bool idle = false;
    bool dead = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        chans_.erase(chan);
        // The connecting side keeps a connection while a link of the two processes
        // uses it: one that the last channel left is closed (and never opened on again).
        idle = !acceptor_ && chans_.empty();
        if (idle) {
            ended_.store(true, std::memory_order_release);
        }
        // The listening side's owner closes an ended one once no link holds a channel.
        dead = acceptor_ && chans_.empty() && ended_.load();
    }
    if (idle) {
        Close();
    } else if (dead && onDead_) {
        onDead_();
    }
}

bool SharedConn::PeerHungUp() {
    if (ended_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire)) {
        return true;
    }
    std::unique_lock<SliceLock> w(wmu_, std::defer_lock);
    if (!w.try_lock_until(std::chrono::steady_clock::now())) {
        return false;
    }
    if (fd_ < 0) {
        return true;
    }
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool SharedConn::Unused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chans_.empty();
}

// ------------------------------------------------------------------------ opening
PelkResult SharedConn::Open(const std::vector<Hello> &hellos, const Deadline &deadline,
                            const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                            std::vector<std::unique_ptr<ByteStream>> &out, uint32_t &status) {
    status = HELLO_NO_LINK;
    // Channels are opened in the order of their ids: the peer takes a lower id after a
    // higher one for a garbled record.
    std::unique_lock<SliceLock> opening(openMu_, std::defer_lock);
    if (!opening.try_lock_until(deadline.At())) {
        return PELK_E_NET;
    }
    std::vector<std::shared_ptr<Chan>> chs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (acceptor_ || ended_.load() || failed_.load()) {
            return PELK_E_NET;
        }
        for (size_t i = 0; i < hellos.size(); ++i) {
            auto ch = std::make_shared<Chan>(nextChan_++);
            chans_[ch->id] = ch;
            chs.push_back(ch);
        }
    }
    bool sent = true;
    for (size_t i = 0; i < hellos.size() && sent; ++i) {
        const std::string rec = EncodeChanCtrl(CHAN_OPEN, chs[i]->id, 0, EncodeHello(hellos[i]));
        struct iovec iov {
            const_cast<char *>(rec.data()) + sizeof(ChanHeader), rec.size() - sizeof(ChanHeader)
        };
        uint64_t written = 0;
        sent = WriteFrame(0, &iov, 1, deadline, nullptr, 0, written) == PELK_OK;
    }
    opening.unlock();
    PelkResult ret = sent ? PELK_OK : PELK_E_NET;
    if (sent) {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            bool all = true;
            for (auto &ch : chs) {
                if (ch->answered && ch->status != HELLO_OK) {
                    status = ch->status;
                    ret = PELK_E_NET;
                }
                all = all && ch->answered;
            }
            if (ret != PELK_OK || all) {
                break;
            }
            if (abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch) {
                ret = PELK_E_RETRY;
                break;
            }
            if (deadline.Expired() || ended_.load() || failed_.load()) {
                ret = PELK_E_NET;
                break;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(deadline.RemainingMs(WAIT_SLICE_MS) + 1));
        }
    }
    if (ret == PELK_OK) {
        // The build takes the channels: only now does the listener hand them to its link.
        // A build that gave up withdraws them instead (below), so the listener never hands
        // its link a channel that this side left, however late it reads either record.
        const Deadline confirmBy =
            Deadline::AfterMs(std::max<int64_t>(deadline.RemainingMs(1 << 30), CTRL_WRITE_MS));
        for (auto &ch : chs) {
            const std::string rec = EncodeChanCtrl(CHAN_CONFIRM, ch->id, 0);
            struct iovec iov {
                const_cast<char *>(rec.data()) + sizeof(ChanHeader), rec.size() - sizeof(ChanHeader)
            };
            uint64_t written = 0;
            if (WriteFrame(0, &iov, 1, confirmBy, nullptr, 0, written) != PELK_OK) {
                ret = PELK_E_NET;
                break;
            }
        }
    }
    if (ret != PELK_OK) {
        for (auto &ch : chs) {
            ch->down.store(true);
            if (sent) {
                Withdraw(*ch);
            }
            ch->writeEnded.store(true);
            Leave(ch->id);
        }
        return ret;
    }
    for (auto &ch : chs) {
        out.push_back(std::make_unique<ChannelStream>(shared_from_this(), ch));
    }
    status = HELLO_OK;
    return PELK_OK;
}

std::unique_ptr<ByteStream> SharedConn::Adopt(uint32_t chan, std::shared_ptr<ConnToken> token) {
    std::shared_ptr<Chan> ch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = chans_.find(chan);
        if (it == chans_.end() || it->second->peerEnded.load() ||
            it->second->adopted.exchange(true)) {
            return nullptr;
        }
        ch = it->second;
        ch->token = std::move(token);
    }
    return std::make_unique<ChannelStream>(shared_from_this(), ch);
}

// ---------------------------------------------------------------------------------------
ConnTable &ConnTable::Instance() {
    // Never destroyed: links may end while the process exits.
    static ConnTable *table = new ConnTable();
    return *table;
}

PelkResult ConnTable::Get(uint16_t road, const SockAddr &local, const SockAddr &peer,
                          const Deadline &deadline, int64_t waitMs,
                          std::shared_ptr<SharedConn> &out, uint32_t &status, uint32_t lane) {
    status = HELLO_NO_LINK;
    const std::string key = std::to_string(road) + "|" + local.HostText() + "|" + peer.Text() +
                            (lane == 0 ? std::string() : "|" + std::to_string(lane));
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto &s = slots_[key];
        if (s == nullptr) {
            s = std::make_shared<Slot>();
        }
        if (s->conn != nullptr && !s->conn->Ended()) {
            out = s->conn;
            return PELK_OK;
        }
        slot = s;
    }
    // One build per peer at a time; the others take what it made.
    std::unique_lock<SliceLock> build(slot->build, std::defer_lock);
    if (!build.try_lock_until(deadline.At())) {
        return PELK_E_NET;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (slot->conn != nullptr && !slot->conn->Ended()) {
            out = slot->conn;
            return PELK_OK;
        }
    }
    int fd = -1;
    if (ConnectWithBytes(local, peer, EncodeConnHello(road), deadline, fd, status) != PELK_OK) {
        return PELK_E_NET;
    }
    auto conn = std::make_shared<SharedConn>(fd, false, road, waitMs);
    if (conn->Start(nullptr, nullptr, [](SharedConn *c) { ConnTable::Instance().Forget(c); }) !=
        PELK_OK) {
        conn->Close();
        status = HELLO_BAD;
        return PELK_E_NET;
    }
    std::lock_guard<std::mutex> lock(mu_);
    slots_[key] = slot;
    slot->conn = conn;
    out = conn;
    return PELK_OK;
}

void ConnTable::Forget(SharedConn *conn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second->conn.get() == conn) {
            slots_.erase(it);
            return;
        }
    }
}

size_t ConnTable::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto &kv : slots_) {
        n += kv.second->conn != nullptr && !kv.second->conn->Ended() ? 1 : 0;
    }
    return n;
}

}  // namespace fabric
}  // namespace pelk
