// Sharing the arena: the grant server (one thread while any grant is open) that hands the
// arena's file to granted peers over an abstract Unix socket, and the peer side that maps
// it and translates addresses.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "arena_layout.h"
#include "arena_own.h"
#include "log/plat_log.h"
#include "runtime/orla_arena.h"

namespace orla_arena {

// A peer's view of one owner's arena, created by ArenaMap and released by ArenaUnmap.
struct PeerArena {
    pid_t owner = -1;
    int fd = -1;
    uint8_t *local = nullptr;  // ARENA_RESERVE bytes mapped over the owner's file
    uint64_t ownerBase = 0;
    // Atomic because concurrent ArenaTranslate calls may refresh it.
    std::atomic<uint64_t> knownBytes{0};  // file size last seen; the file never shrinks
};

}  // namespace orla_arena

namespace runtime_internal {

namespace {

// Sent as raw bytes in one message; the peer accepts it only at exactly this size with ARENA_MAGIC
// and a reserve equal to its own ARENA_RESERVE. pad keeps base 8-byte aligned.
struct GrantReply {
    uint64_t magic = 0;
    uint32_t granted = 0;
    uint32_t pad = 0;
    uint64_t base = 0;
    uint64_t reserve = 0;
};

// sun_path[0] stays NUL and the name follows, e.g. pid 4321 gives "pelk-arena-4321". The length
// ends at the name's last character, because abstract names are compared over exactly that many
// bytes.
socklen_t ArenaAddress(pid_t owner, sockaddr_un &addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // Abstract name: nothing to unlink, gone with the socket.
    int n = std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "pelk-arena-%d",
                          static_cast<int>(owner));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// SO_PEERCRED reports the pid and uid the other end had when the connection was made; a short
// result counts as failure.
bool PeerCred(int fd, ucred &cred) {
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
}

// Answers handshakes while grants are open.  Grant/Revoke run one at a time (life_);
// the thread and the callers share grants_ under mutex_.
class GrantServer {
public:
    ~GrantServer() { StopAndJoin(); }
    PelkResult Grant(pid_t peer);
    PelkResult Revoke(pid_t peer);

    // Same order as Grant and Revoke take them, life_ then mutex_, released in reverse.
    void LockForFork() {
        life_.lock();
        mutex_.lock();
    }
    void UnlockAfterFork() {
        mutex_.unlock();
        life_.unlock();
    }
    void ForgetInChild();

private:
    void Run();
    void Answer(int conn);
    void StopAndJoin();

    std::mutex life_;                // serialises Grant and Revoke (start and stop of the thread)
    std::mutex mutex_;               // guards grants_
    std::map<pid_t, int> grants_;    // pid -> open grants
    std::thread *thread_ = nullptr;  // guarded by life_; running while grants are open
    int listenFd_ = -1;              // guarded by life_; read by the thread
    int stopFd_ = -1;                // guarded by life_; read by the thread
};

GrantServer &Server() {
    static GrantServer server;
    return server;
}

PelkResult GrantServer::Grant(pid_t peer) {
    // A process cannot grant itself, and a pid of 0 or below names no single process.
    if (peer <= 0 || peer == getpid()) {
        return PELK_E_BAD_PARAM;
    }
    int arenaFd = -1;
    uint64_t base = 0;
    // Creates the arena before any socket exists, so Answer's own export later finds it ready; the
    // values are not used further here.
    if (!ArenaExport(arenaFd, base)) {
        return PELK_E_DEVICE_RUNTIME;
    }
    std::lock_guard<std::mutex> life(life_);
    // The first open grant starts the server: a non-blocking listening socket on this process's
    // name, an eventfd to stop it, then the thread. The grant is counted before the thread starts,
    // so the first handshake already finds it.
    if (thread_ == nullptr) {
        int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        socklen_t len = ArenaAddress(getpid(), addr);
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(lfd, 64) != 0) {
            PLAT_LOG(WLOG_ERROR, "device-memory arena: grant socket failed (errno %d)", errno);
            if (lfd >= 0) {
                close(lfd);
            }
            return PELK_E_DEVICE_RUNTIME;
        }
        int sfd = eventfd(0, EFD_CLOEXEC);
        if (sfd < 0) {
            close(lfd);
            return PELK_E_DEVICE_RUNTIME;
        }
        listenFd_ = lfd;
        stopFd_ = sfd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++grants_[peer];
        }
        thread_ = new std::thread([this] { Run(); });
        return PELK_OK;
    }
    // Later grants only count up; a pid granted twice needs two Revoke calls.
    std::lock_guard<std::mutex> lock(mutex_);
    ++grants_[peer];
    return PELK_OK;
}

PelkResult GrantServer::Revoke(pid_t peer) {
    std::lock_guard<std::mutex> life(life_);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = grants_.find(peer);
        if (it == grants_.end()) {
            return PELK_E_BAD_PARAM;
        }
        // A pid holding several grants keeps access until its count reaches 0.
        if (--it->second == 0) {
            grants_.erase(it);
        }
        last = grants_.empty();
    }
    // With the last grant gone, the thread stops and the socket closes, so new handshakes fail; a
    // peer that already mapped the arena keeps its mapping.
    if (last) {
        StopAndJoin();
    }
    return PELK_OK;
}

void GrantServer::StopAndJoin() {
    if (thread_ == nullptr) {
        return;
    }
    // The eventfd write wakes the thread's poll; descriptors are closed only after join because
    // the thread reads them.
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof(one));
    thread_->join();
    delete thread_;
    thread_ = nullptr;
    close(listenFd_);
    close(stopFd_);
    listenFd_ = -1;
    stopFd_ = -1;
}

void GrantServer::ForgetInChild() {
    // The thread does not exist in the child; its grants were the parent's.
    thread_ = nullptr;  // not joinable here: the object is left behind on purpose
    // Closes the child's copies; the parent's socket and eventfd stay open in the parent. With
    // grants_ emptied, the child's first Grant starts a server of its own.
    if (listenFd_ >= 0) {
        close(listenFd_);
        close(stopFd_);
    }
    listenFd_ = -1;
    stopFd_ = -1;
    grants_.clear();
}

void GrantServer::Run() {
    for (;;) {
        // The stop eventfd comes first, so a stop wins over pending connections; any poll error
        // other than EINTR also ends the thread.
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[0].revents & POLLIN) != 0) {
            return;
        }
        // On the non-blocking socket accept4 fails instead of blocking when a connection vanished
        // after poll; connections are served one at a time.
        int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            Answer(conn);
            close(conn);
        }
    }
}

// One answer per connection: the file and the base address to a granted process of the
// same user, a refusal to anyone else.  Short send time-out: a peer that does not read
// cannot hold the thread.
void GrantServer::Answer(int conn) {
    timeval tv{1, 0};
    (void)setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ucred cred{};
    bool granted = false;
    // Both the same uid and an open grant for that exact pid are required.
    if (PeerCred(conn, cred) && cred.uid == geteuid()) {
        std::lock_guard<std::mutex> lock(mutex_);
        granted = grants_.count(cred.pid) != 0;
    }
    int arenaFd = -1;
    GrantReply reply;
    reply.magic = ARENA_MAGIC;
    // A refusal still gets a reply with granted 0 and no descriptor, so the peer's recvmsg returns
    // at once rather than at its timeout.
    if (granted && ArenaExport(arenaFd, reply.base)) {
        reply.granted = 1;
        reply.reserve = ARENA_RESERVE;
    }
    iovec iov{&reply, sizeof(reply)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // SCM_RIGHTS gives the receiver its own descriptor for the same file; arenaFd itself stays
    // with the arena.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (reply.granted != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &arenaFd, sizeof(int));
    } else {
        PLAT_LOG(WLOG_WARNING, "device-memory arena: process %d asked for it without a grant",
                 static_cast<int>(cred.pid));
    }
    (void)sendmsg(conn, &msg, MSG_NOSIGNAL);
}

// One handshake attempt: 1 granted (fd and base set), 0 refused or no answer yet.
int TryHandshake(pid_t owner, int timeoutMs, int &fd, GrantReply &reply) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_un addr{};
    socklen_t len = ArenaAddress(owner, addr);
    ucred cred{};
    int got = 0;
    // The reply is read only when the listener is the owner pid itself under the same uid; a
    // socket bound to that name by any other process is left unread.
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), len) == 0 && PeerCred(s, cred) &&
        cred.pid == owner && cred.uid == geteuid()) {
        // The receive time-out is the time left, e.g. 1500 ms becomes 1 s and 500000 µs.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        iovec iov{&reply, sizeof(reply)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC makes the received descriptor close-on-exec.
        ssize_t n = recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
        // A grant must arrive as a full-size reply carrying an SCM_RIGHTS descriptor; a refusal
        // carries none and yields 0.
        cmsghdr *c = n == static_cast<ssize_t>(sizeof(reply)) ? CMSG_FIRSTHDR(&msg) : nullptr;
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
            // A descriptor arriving with an unexpected magic, flag or reserve is closed at once.
            got =
                reply.magic == ARENA_MAGIC && reply.granted == 1 && reply.reserve == ARENA_RESERVE;
            if (got == 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    close(s);
    return got;
}

void ShareServerForkPrepare() {
    Server().LockForFork();
}
void ShareServerForkParent() {
    Server().UnlockAfterFork();
}
// The child drops the parent's server state, then releases both locks held since prepare.
void ShareServerForkChild() {
    Server().ForgetInChild();
    Server().UnlockAfterFork();
}

const bool g_shareServerForkHandlers = [] {
    (void)Server();
    pthread_atfork(ShareServerForkPrepare, ShareServerForkParent, ShareServerForkChild);
    return true;
}();

}  // namespace

}  // namespace runtime_internal

namespace orla_arena {

using namespace runtime_internal;

PelkResult ArenaGrant(pid_t peer) {
    return Server().Grant(peer);
}

PelkResult ArenaRevoke(pid_t peer) {
    return Server().Revoke(peer);
}

// Retries the handshake until a grant arrives or timeoutMs passes, then maps the whole reservation
// over the received file.
PelkResult ArenaMap(pid_t owner, uint32_t timeoutMs, PeerArena **out) {
    if (out == nullptr) {
        return PELK_E_PTR;
    }
    if (owner <= 0 || owner == getpid()) {
        return PELK_E_BAD_PARAM;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    GrantReply reply;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each try may wait up to the time left, at least 1 ms.
        if (TryHandshake(owner, static_cast<int>(std::max<int64_t>(1, left.count())), fd, reply) ==
            1) {
            break;
        }
        if (std::chrono::steady_clock::now() + pause >= deadline) {
            PLAT_LOG(WLOG_WARNING,
                     "device-memory arena: process %d did not grant its arena within %u ms",
                     static_cast<int>(owner), timeoutMs);
            return PELK_E_NET;
        }
        std::this_thread::sleep_for(pause);
        // The pause between tries doubles from 200 µs to a 20 ms cap: 200, 400, 800 … 12800, then
        // 20000.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    // The full reservation is mapped although the file may be smaller; ArenaTranslate hands out
    // only offsets below a file size it has checked.
    void *local =
        mmap(nullptr, ARENA_RESERVE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    struct stat st {};
    if (local == MAP_FAILED || fstat(fd, &st) != 0) {
        PLAT_LOG(WLOG_ERROR, "device-memory arena: mapping process %d's arena failed (errno %d)",
                 static_cast<int>(owner), errno);
        if (local != MAP_FAILED) {
            munmap(local, ARENA_RESERVE);
        }
        close(fd);
        return PELK_E_DEVICE_RUNTIME;
    }
    auto *arena = new PeerArena();
    arena->owner = owner;
    arena->fd = fd;
    arena->local = static_cast<uint8_t *>(local);
    arena->ownerBase = reply.base;
    arena->knownBytes.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
    *out = arena;
    return PELK_OK;
}

// An owner address and its local copy share the offset from their bases: ownerBase B and peerAddr
// B + 2 MiB + 64 give local + 2 MiB + 64.
PelkResult ArenaTranslate(PeerArena *arena, uint64_t peerAddr, uint64_t len, void **local) {
    if (arena == nullptr || local == nullptr) {
        return PELK_E_PTR;
    }
    // The subtraction form keeps offset + len from overflowing, as in ArenaTableHolds.
    if (peerAddr < arena->ownerBase || len > ARENA_RESERVE ||
        peerAddr - arena->ownerBase > ARENA_RESERVE - len) {
        return PELK_E_BAD_PARAM;
    }
    uint64_t offset = peerAddr - arena->ownerBase;
    // The owner may have grown the file; fstat runs only when the cached size is too small, so
    // most calls make no system call.
    if (offset + len > arena->knownBytes.load(std::memory_order_acquire)) {
        struct stat st {};
        if (fstat(arena->fd, &st) != 0 || offset + len > static_cast<uint64_t>(st.st_size)) {
            return PELK_E_BAD_PARAM;
        }
        arena->knownBytes.store(static_cast<uint64_t>(st.st_size), std::memory_order_release);
    }
    // Last, the range must lie inside one allocation the owner currently has live, read through
    // the shared header.
    if (!ArenaTableHolds(reinterpret_cast<const ArenaHeader *>(arena->local), offset, len)) {
        return PELK_E_BAD_PARAM;
    }
    *local = arena->local + offset;
    return PELK_OK;
}

pid_t ArenaOwner(const PeerArena *arena) {
    return arena == nullptr ? -1 : arena->owner;
}

void ArenaUnmap(PeerArena *arena) {
    if (arena == nullptr) {
        return;
    }
    // Pointers returned by ArenaTranslate for this arena are no longer valid afterwards.
    munmap(arena->local, ARENA_RESERVE);
    close(arena->fd);
    delete arena;
}

void *ArenaShareAlloc(uint64_t size) {
    // Size 0 gives null instead of reaching ArenaAlloc, which expects sizes above 0.
    return size == 0 ? nullptr : ArenaAlloc(size);
}

PelkResult ArenaShareFree(void *ptr) {
    if (ptr == nullptr) {
        return PELK_OK;
    }
    // An address outside the arena and one starting no live allocation both give PELK_E_BAD_PARAM.
    return ArenaFree(ptr) == ArenaFreeResult::FREED ? PELK_OK : PELK_E_BAD_PARAM;
}

// Checks this process's own arena, not a mapped peer's.
bool ArenaHolds(const void *ptr, uint64_t len) {
    return ArenaOwnHolds(ptr, len);
}

}  // namespace orla_arena
