// Listening servers of the process, reference-counted per (address, port).
//
// A listener owns one TCP socket and one acceptor thread.  The acceptor reads the hello
// of every new connection (bounded).  A connection hello makes the connection a shared
// one (net/shared_conn.h), which the listener keeps: the peer then asks for channels on
// it, and for each the listener checks the white list of the listening address, answers
// it once a link waits under the hello's direction key, and hands it to that link when the
// peer confirms it (a channel the peer withdraws instead is dropped, and the link goes on
// waiting).  A link hello (a single-link socket) hands the whole connection over at once.
// A channel or connection whose link has not registered yet is parked until the link
// shows up or the park time runs out.  The last Release of an (address, port) stops the acceptor,
// joins it and closes everything the listener still holds, its shared connections included.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_LISTENER_H
#define PELK_PLATFORM_INFRA_SRC_NET_LISTENER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/handshake.h"
#include "net/net_util.h"

namespace pelk {
namespace fabric {

// Held by every accepted connection that a white-list entry admitted; dropping it frees
// the entry's connection slot.
class ConnToken {
public:
    explicit ConnToken(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
    ~ConnToken() {
        if (live_ != nullptr) {
            live_->fetch_sub(1);
        }
    }
    ConnToken(const ConnToken &) = delete;
    ConnToken &operator=(const ConnToken &) = delete;

private:
    std::shared_ptr<std::atomic<int>> live_;
};

struct WhiteListEntry {
    uint8_t addr[16] = {0};
    uint32_t limit = 0;
    std::string tag;  // empty: every tag
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

class SharedConn;
class ByteStream;

// Where a link waits for the streams of one build.
class AcceptSlot {
public:
    AcceptSlot(std::string key, uint16_t streamCount);
    ~AcceptSlot();
    AcceptSlot(const AcceptSlot &) = delete;
    AcceptSlot &operator=(const AcceptSlot &) = delete;

    const std::string &Key() const { return key_; }
    uint16_t StreamCount() const { return streamCount_; }
    // Called by the listener under its mutex: takes the connection or refuses it.
    bool Offer(int fd, const Hello &hello, std::shared_ptr<ConnToken> token);
    // The same for a channel of a shared connection.  `settles`: it is a channel that was
    // answered for this slot (Answered), whose peer confirmed it now.
    bool Offer(std::unique_ptr<ByteStream> stream, const Hello &hello, bool settles = false);
    // The listener answered a channel for this slot and waits for the peer's word on it;
    // Settled once the word came (the channel went elsewhere or was dropped).
    void Answered();
    void Settled();
    // Waits until every stream arrived.  Success: descriptors in stream order (the slot
    // gives up ownership).  Fails at the deadline or when `abortEpoch` moves, and when a
    // stream came as a channel.
    PelkResult Wait(const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                    uint64_t epoch, std::vector<int> &fds,
                    std::vector<std::shared_ptr<ConnToken>> &tokens);
    // The same for a link: the streams in order, channels or connections of their own.
    // While a channel answered for this slot waits for its peer's word at the deadline,
    // the wait goes on for up to `settleMs` more: the peer's build decides whether it
    // took the channel, so both ends agree.
    PelkResult Wait(const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                    uint64_t epoch, std::vector<std::unique_ptr<ByteStream>> &streams,
                    int64_t settleMs = 0);
    void Wake();

private:
    void ResetLocked();
    PelkResult WaitLocked(std::unique_lock<std::mutex> &lock, const Deadline &deadline,
                          const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                          int64_t settleMs);
    bool TakeLocked(const Hello &hello);

    const std::string key_;
    const uint16_t streamCount_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t nonce_ = 0;                              // guarded by mutex_
    std::vector<int> fds_;                            // guarded by mutex_
    std::vector<std::shared_ptr<ConnToken>> tokens_;  // guarded by mutex_
    std::vector<std::unique_ptr<ByteStream>> chans_;  // guarded by mutex_
    int got_ = 0;                                     // guarded by mutex_
    int unsettled_ = 0;                               // guarded by mutex_
};

class Listener {
public:
    Listener(const SockAddr &addr, int fd);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    PelkResult Start();
    void Stop();
    void Register(const std::shared_ptr<AcceptSlot> &slot);
    void Unregister(const std::shared_ptr<AcceptSlot> &slot);
    const SockAddr &Addr() const { return addr_; }
    uint64_t Accepted() const { return accepted_.load(); }
    uint64_t Refused() const { return refused_.load(); }

private:
    struct Pending {
        int fd = -1;
        std::string buf;
        Clock::time_point deadline;
        SockAddr peer;
    };
    struct Parked {
        int fd = -1;                     // a connection of its own, or
        std::weak_ptr<SharedConn> conn;  // a channel of a shared connection
        uint32_t chan = 0;
        Hello hello;
        std::string key;
        Clock::time_point deadline;
        std::shared_ptr<ConnToken> token;
    };
    // A channel answered for a link, until its peer confirms or withdraws it.
    struct Confirming {
        SharedConn *conn = nullptr;  // kept alive by the stream
        uint32_t chan = 0;
        Hello hello;
        std::string key;
        std::shared_ptr<AcceptSlot> slot;  // the slot it was answered for
        Clock::time_point deadline;
        std::unique_ptr<ByteStream> stream;
    };
    // An answer to a channel OPEN, sent once the listener's lock is let go.
    struct ChanAnswer {
        std::shared_ptr<SharedConn> conn;
        uint32_t chan;
        uint32_t status;
    };

    void Run();
    void RegisterLocked(const std::shared_ptr<AcceptSlot> &slot,
                        std::vector<ChanAnswer> &answers);  // mutex_ held
    void OnHello(Pending &p, const Hello &hello);
    void OnConnHello(Pending &p, uint16_t road);
    void OnOpen(const std::shared_ptr<SharedConn> &conn, uint32_t chan, const Hello &hello,
                bool &later, uint32_t &status);
    // Accepts a parked or new channel for its slot (mutex_ held) and answers it: true.  False
    // with the refusal in `status`, for the caller to send.
    bool OfferChannelLocked(const std::shared_ptr<AcceptSlot> &slot,
                            const std::shared_ptr<SharedConn> &conn, uint32_t chan,
                            const Hello &hello, std::shared_ptr<ConnToken> token, uint32_t &status);
    static void SendAnswers(std::vector<ChanAnswer> &answers);
    // The peer confirmed (or withdrew) an accepted channel: it goes to the link that waits
    // under its name now (or is dropped).  The connection's reader.
    void OnSettle(SharedConn *conn, uint32_t chan, bool confirmed);
    // Drops accepted channels that were never settled: past their deadline, or on a
    // connection that ended (acceptor thread).
    void DropUnsettled(Clock::time_point now);
    void ForgetConn(SharedConn *conn);
    // Closes the shared connections whose reader found them ended (acceptor thread).
    void ReapConns();
    void WakeAcceptor();
    void ExpireParked(Clock::time_point now);

    const SockAddr addr_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> refused_{0};
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<AcceptSlot>> slots_;  // guarded by mutex_
    std::vector<Parked> parked_;                              // guarded by mutex_
    std::vector<Confirming> confirming_;                      // guarded by mutex_
    std::vector<std::shared_ptr<SharedConn>> conns_;          // guarded by mutex_
    std::vector<Pending> pending_;                            // acceptor thread only
};

// The process's listeners and white lists.
class ListenerRegistry {
public:
    static ListenerRegistry &Instance();

    // Opens the listener on first use, otherwise counts one more user.  Port 0: a new
    // listener on a port the kernel picks (`bound` tells which).  A port another
    // process holds is tried again for up to two seconds before PELK_E_NET.
    PelkResult Acquire(const SockAddr &addr, SockAddr *bound = nullptr);
    // Drops one user; the last one closes the listener.  Unknown: PELK_E_MISSING.
    PelkResult Release(const SockAddr &addr);
    // Registers a link's slot at the listener of `addr`; PELK_E_MISSING when none is open.
    PelkResult Register(const SockAddr &addr, const std::shared_ptr<AcceptSlot> &slot);
    void Unregister(const SockAddr &addr, const std::shared_ptr<AcceptSlot> &slot);

    // White list of a listening address (host part only).  Once an address has a list,
    // connections to any of its listeners from other addresses are refused.
    void WhiteListAdd(const SockAddr &host, const std::vector<WhiteListEntry> &entries);
    void WhiteListClear(const SockAddr &host);
    // Admits or refuses a connection from `peer` to `host` naming `tag`.
    bool WhiteListAdmit(const SockAddr &host, const SockAddr &peer, const std::string &tag,
                        std::shared_ptr<ConnToken> &token);

    // Inspection for tests.
    int RefCount(const SockAddr &addr);
    uint64_t RefusedCount(const SockAddr &addr);
    size_t OpenCount();

private:
    ListenerRegistry() = default;
    ~ListenerRegistry() = delete;
    PelkResult OpenLocked(const SockAddr &addr, SockAddr *bound, int &err);  // mutex_ held

    struct Entry {
        std::unique_ptr<Listener> listener;
        int refs = 0;
    };
    struct WhiteList {
        std::vector<WhiteListEntry> entries;
    };

    std::mutex mutex_;
    std::map<std::string, Entry> listeners_;  // guarded by mutex_; key "addr:port"
    std::mutex wlMutex_;
    std::map<std::string, WhiteList> whiteLists_;     // guarded by wlMutex_; key host text
    std::map<std::string, uint64_t> refusedHistory_;  // guarded by mutex_
};

}  // namespace fabric
}  // namespace pelk

#endif
