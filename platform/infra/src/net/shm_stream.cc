// Shared-memory byte stream: one segment, two single-producer single-consumer rings.
// The segment is a memfd with no name in the file system; the attacher is handed its
// descriptor over a Unix socket, so a process that ends, however it ends, leaves nothing.
//
// A waiting side spins for a short while (a cache line moves between processes in well
// under a microsecond) and then sleeps on a futex word of the segment; the other side
// wakes it only when it announced that it sleeps.  Sleeps are cut into slices so that a
// dead peer (its process is gone) and a shutdown are noticed; a peer that merely stops
// (SIGSTOP) is noticed by the bound of the wait: the writer's deadline, and for a read
// in the middle of a frame the link time-out (BoundReads).
//
// The writer publishes a large write in slices, so that the reader copies one slice out
// while the writer copies the next one in: a message costs about one copy of latency,
// not two.
//
// Between frames nobody sleeps on the ring: the process's reader pool waits for many
// streams at once on a doorbell per stream, a Unix socket connected to the peer's end
// while the segment is joined (each side checks the other's process id from the
// kernel).  The pool says when it is about to wait (ArmBell); the writer then rings
// once, with one byte, for the next bytes it writes.  The socket closes with the peer's
// process, so a peer that dies wakes the pool as well.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "net/byte_stream.h"
#include "net/net_hooks.h"
#include "net/shm_rendezvous.h"

namespace pelk {
namespace fabric {
namespace {

constexpr uint64_t SHM_MAGIC = 0x50454c4b53484d32ULL;  // "PELKSHM2"
constexpr int SLICE_MS = 50;
constexpr auto SPIN_TIME = std::chrono::microseconds(100);
// The writer publishes at most this many bytes at a time (measured: bench/fabric).
constexpr size_t PUBLISH_SLICE = 32 * 1024;
constexpr int64_t MIN_READ_BOUND_MS = 100;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

long Futex(std::atomic<uint32_t> *word, int op, uint32_t val, int timeoutMs) {
    timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val,
                   op == FUTEX_WAIT ? &ts : nullptr, nullptr, 0);
}

struct alignas(64) RingCtl {
    alignas(64) std::atomic<uint64_t> head;  // bytes produced, written by the producer
    alignas(64) std::atomic<uint64_t> tail;  // bytes consumed, written by the consumer
    alignas(64) std::atomic<uint32_t> dataSeq;
    std::atomic<uint32_t> readerSleeps;  // threads of the consumer asleep on dataSeq
    std::atomic<uint32_t> bellArmed;     // the consumer's pool waits for the doorbell
    std::atomic<uint32_t> pollers;       // threads of the consumer polling the ring themselves
    alignas(64) std::atomic<uint32_t> spaceSeq;
    std::atomic<uint32_t> writerSleeps;
    std::atomic<uint32_t> closed;  // the producer ended its direction
};

struct alignas(64) SegHeader {
    uint64_t magic;
    uint64_t ringBytes;
    std::atomic<uint32_t> ready;     // the creator finished initialising
    std::atomic<uint32_t> attached;  // the other end took the segment
    std::atomic<int32_t> pid[2];
    std::atomic<uint64_t> base[2];       // where each end mapped the segment
    std::atomic<uint32_t> readsPeer[2];  // 0 not known yet, 1 reads its peer, 2 cannot
    std::atomic<uint64_t> bellId;        // the creator's doorbell listener, 0: none
    std::atomic<uint32_t> bellState;     // the attacher: 0 not yet, 1 connected, 2 no doorbell
    RingCtl ring[2];  // ring[0]: creator to attacher, ring[1]: attacher to creator
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "lock-free 64-bit atomics");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "lock-free 32-bit atomics");

bool ProcessAlive(int32_t pid) {
    return pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH;
}

class ShmStream : public ByteStream {
public:
    // `ringBytes` is this end's own figure (the segment's copy is the peer's to write).
    // `bellFd`: the doorbell connected to the peer's end (owned from now on), or -1.
    ShmStream(void *base, size_t mapBytes, uint64_t ringBytes, int side, std::string name,
              int bellFd)
        : base_(base), mapBytes_(mapBytes), side_(side), name_(std::move(name)), bellFd_(bellFd) {
        hdr_ = static_cast<SegHeader *>(base_);
        const uint64_t rb = ringBytes;
        char *data = static_cast<char *>(base_) + sizeof(SegHeader);
        out_ = &hdr_->ring[side_];
        in_ = &hdr_->ring[1 - side_];
        outData_ = data + rb * static_cast<uint64_t>(side_);
        inData_ = data + rb * static_cast<uint64_t>(1 - side_);
        cap_ = rb;
        tailSeen_ = out_->tail.load(std::memory_order_acquire);
        peerPid_ = hdr_->pid[1 - side_].load();
        ProbePeerRead();
    }

    ~ShmStream() override {
        Shutdown();
        if (bellFd_ >= 0) {
            close(bellFd_);
        }
        munmap(base_, mapBytes_);
    }

    ssize_t ReadSome(void *buf, size_t len) override {
        uint64_t tail = in_->tail.load(std::memory_order_relaxed);
        uint64_t head = 0;
        if (!WaitData(tail, head, readBound_.load(std::memory_order_acquire))) {
            return in_->closed.load() != 0 && !down_.load() ? 0 : -1;
        }
        const uint64_t avail = head - tail;
        if (avail > cap_) {
            // The peer's producer position is not one a ring can have: the segment
            // was written by something else than a sound peer.
            PLAT_ERROR("[Fabric][Shm]%s: the peer's ring position is corrupt", name_.c_str());
            Shutdown();
            return -1;
        }
        size_t n = len < avail ? len : static_cast<size_t>(avail);
        const uint64_t off = tail % cap_;
        const size_t first =
            static_cast<size_t>(cap_ - off) < n ? static_cast<size_t>(cap_ - off) : n;
        std::memcpy(buf, inData_ + off, first);
        if (n > first) {
            std::memcpy(static_cast<char *>(buf) + first, inData_, n - first);
        }
        // Sequentially consistent store and load (here and in the waits): either the
        // sleeper sees the new position or we see that it sleeps.
        in_->tail.store(tail + n);
        if (in_->writerSleeps.load() != 0) {
            in_->spaceSeq.fetch_add(1);
            Futex(&in_->spaceSeq, FUTEX_WAKE, 1, 0);
        }
        return static_cast<ssize_t>(n);
    }

    PelkResult WriteAll(const struct iovec *iov, int iovcnt, const Deadline &deadline,
                        const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                        uint64_t &written) override {
        written = 0;
        uint64_t head = out_->head.load(std::memory_order_relaxed);
        int i = 0;
        size_t done = 0;  // bytes of iov[i] already written
        while (i < iovcnt) {
            if (iov[i].iov_len == done) {
                ++i;
                done = 0;
                continue;
            }
            uint64_t tail = 0;
            const size_t want = std::min(iov[i].iov_len - done, PUBLISH_SLICE);
            const PelkResult ret = WaitSpace(head, want, tail, deadline, abortEpoch, epoch);
            if (ret != PELK_OK) {
                return ret;
            }
            // Everything that fits, up to a slice, across the pieces: a small frame is
            // published whole with one position store.
            uint64_t room = cap_ - (head - tail);
            room = room < PUBLISH_SLICE ? room : PUBLISH_SLICE;
            const uint64_t from = head;
            while (room > 0 && i < iovcnt) {
                const size_t left = iov[i].iov_len - done;
                const size_t n = left < room ? left : static_cast<size_t>(room);
                CopyIn(head, static_cast<const char *>(iov[i].iov_base) + done, n);
                head += n;
                room -= n;
                done += n;
                if (done == iov[i].iov_len) {
                    ++i;
                    done = 0;
                }
            }
            written += head - from;
            Publish(head);
        }
        return PELK_OK;
    }

    void ShutdownWrite() override {
        out_->closed.store(1);
        out_->dataSeq.fetch_add(1);
        Futex(&out_->dataSeq, FUTEX_WAKE, 8, 0);
        Ring();
    }

    void Shutdown() override {
        if (down_.exchange(true)) {
            return;
        }
        out_->closed.store(1);
        // Wake our own reader (it waits on the incoming ring) and the peer's reader.
        in_->dataSeq.fetch_add(1);
        Futex(&in_->dataSeq, FUTEX_WAKE, 8, 0);
        out_->dataSeq.fetch_add(1);
        Futex(&out_->dataSeq, FUTEX_WAKE, 8, 0);
        out_->spaceSeq.fetch_add(1);
        Futex(&out_->spaceSeq, FUTEX_WAKE, 8, 0);
        in_->spaceSeq.fetch_add(1);
        Futex(&in_->spaceSeq, FUTEX_WAKE, 8, 0);
        Ring();
    }

    std::string Describe() const override { return "shm " + name_; }

    bool CallerReads() const override { return true; }

    void BoundReads(const std::atomic<int64_t> *ms) override {
        readBound_.store(ms, std::memory_order_release);
    }

    int32_t PeerToRead() const override { return readsPeer_ ? peerPid_ : 0; }

    bool PeerReadsMe() const override {
        return hdr_->readsPeer[1 - side_].load(std::memory_order_acquire) == 1;
    }

    bool PeerEnded() const override { return in_->closed.load() != 0; }

    bool Writable(size_t len) const override {
        return cap_ - (out_->head.load(std::memory_order_relaxed) -
                       out_->tail.load(std::memory_order_acquire)) >=
               len;
    }

    bool Readable() const override {
        return in_->head.load(std::memory_order_acquire) !=
                   in_->tail.load(std::memory_order_relaxed) ||
               in_->closed.load() != 0 || peerGone_.load(std::memory_order_acquire);
    }

    int PollFd() const override { return bellFd_; }

    void TakeBell() override {
        char buf[64];
        while (true) {
            const ssize_t r = recv(bellFd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (r > 0) {
                continue;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The peer's end of the doorbell closed: its process is gone (an end that
                // closes in order marks its direction closed first).
                peerGone_.store(true, std::memory_order_release);
            }
            return;
        }
    }

    bool ArmBell() override {
        // Sequentially consistent, as the writer's position store and its look at the
        // flag: either the writer sees the flag and rings, or we see its bytes here.
        in_->bellArmed.store(1);
        if (down_.load()) {
            in_->bellArmed.store(0);
            return false;
        }
        // A thread of this end polls: it reads what waits, or, once it stops polling,
        // finds the bell armed and bytes waiting and reads them then (SetPolling).  The
        // pool would only take turns with it.
        if (in_->pollers.load() != 0) {
            return true;
        }
        if (in_->head.load() != in_->tail.load(std::memory_order_relaxed) || Readable()) {
            in_->bellArmed.store(0);
            return false;
        }
        return true;
    }

    bool WaitReadable() override {
        // Between frames: a quiet peer may stay quiet as long as it likes.
        uint64_t head = 0;
        return WaitData(in_->tail.load(std::memory_order_acquire), head, nullptr);
    }

    bool Polled() const override { return in_->pollers.load(std::memory_order_relaxed) != 0; }

    bool SetPolling(bool on) override {
        if (on) {
            in_->pollers.fetch_add(1);
            return false;
        }
        // Sequentially consistent, as the writer's position store and its look at the
        // pollers: either the writer rang the bell or the last poller sees the bytes.
        return in_->pollers.fetch_sub(1) == 1 && in_->bellArmed.load() != 0 &&
               in_->head.load() != in_->tail.load();
    }

private:
    // Copies `n` bytes into the outgoing ring at stream position `pos` (room is known).
    void CopyIn(uint64_t pos, const char *src, size_t n) {
        const uint64_t off = pos % cap_;
        const size_t first =
            static_cast<size_t>(cap_ - off) < n ? static_cast<size_t>(cap_ - off) : n;
        std::memcpy(outData_ + off, src, first);
        if (n > first) {
            std::memcpy(outData_, src + first, n - first);
        }
    }

    // Makes the bytes up to `head` the reader's, and wakes it or rings for them.
    void Publish(uint64_t head) {
        out_->head.store(head);
        if (out_->readerSleeps.load() != 0) {
            out_->dataSeq.fetch_add(1);
            Futex(&out_->dataSeq, FUTEX_WAKE, 8, 0);  // the reader thread and a caller
        }
        // A consumer thread that polls reads the bytes itself: no bell for them.
        if (out_->bellArmed.load() != 0 && out_->pollers.load() == 0 &&
            out_->bellArmed.exchange(0) != 0) {
            Ring();
        }
    }

    // The peer wrote its last bytes before it marked its direction closed, but they may
    // have landed after this end last looked: look once more, so that a close never
    // hides the data sent ahead of it.
    bool DataBeforeClose(uint64_t tail, uint64_t &head) {
        head = in_->head.load();
        return head != tail;
    }

    // Whether the peer's process is gone: it no longer exists, or its end of the doorbell
    // closed (a process killed but not yet reaped still exists).
    bool PeerGone() {
        if (peerGone_.load(std::memory_order_acquire)) {
            return true;
        }
        bool gone = !ProcessAlive(peerPid_);
        if (!gone && bellFd_ >= 0) {
            pollfd p{bellFd_, POLLRDHUP, 0};
            gone = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        }
        if (gone) {
            peerGone_.store(true, std::memory_order_release);
        }
        return gone;
    }

    // Waits for bytes past `tail`: true with `head` once they came; false when the
    // stream ended, was shut down, the peer is gone, or (`boundMs` set) the peer wrote
    // nothing for that long, which shuts the stream down.
    bool WaitData(uint64_t tail, uint64_t &head, const std::atomic<int64_t> *boundMs) {
        // Bytes that wait already cost no look at the clock.
        head = in_->head.load(std::memory_order_acquire);
        if (head != tail) {
            return true;
        }
        const auto spinEnd = Clock::now() + SPIN_TIME;
        int n = 0;
        while (true) {
            head = in_->head.load(std::memory_order_acquire);
            if (head != tail) {
                return true;
            }
            if (down_.load(std::memory_order_relaxed)) {
                return false;
            }
            if (in_->closed.load() != 0 || peerGone_.load(std::memory_order_relaxed)) {
                return DataBeforeClose(tail, head);
            }
            if ((++n & 63) == 0 && Clock::now() >= spinEnd) {
                break;
            }
            CpuRelax();
        }
        // A bound below MIN_READ_BOUND_MS (an operation time-out of 0: do not wait) would
        // take a peer that is merely slow for a broken one.
        const int64_t bound =
            boundMs != nullptr ? std::max<int64_t>(boundMs->load(), MIN_READ_BOUND_MS) : 0;
        const Deadline deadline = Deadline::AfterMs(bound);
        while (true) {
            const uint32_t seq = in_->dataSeq.load();
            in_->readerSleeps.fetch_add(1);
            head = in_->head.load();
            if (head != tail) {
                in_->readerSleeps.fetch_sub(1);
                return true;
            }
            if (down_.load()) {
                in_->readerSleeps.fetch_sub(1);
                return false;
            }
            if (in_->closed.load() != 0) {
                in_->readerSleeps.fetch_sub(1);
                return DataBeforeClose(tail, head);
            }
            Futex(&in_->dataSeq, FUTEX_WAIT, seq,
                  boundMs != nullptr ? deadline.RemainingMs(SLICE_MS) : SLICE_MS);
            in_->readerSleeps.fetch_sub(1);
            const bool gone = PeerGone();
            if (gone || (boundMs != nullptr && deadline.Expired())) {
                head = in_->head.load(std::memory_order_acquire);
                if (head != tail) {
                    return true;
                }
                if (!gone && !down_.load()) {
                    PLAT_ERROR(
                        "[Fabric][Shm]%s: the peer wrote nothing for %lld ms in the middle of "
                        "a frame",
                        name_.c_str(), static_cast<long long>(bound));
                    Shutdown();
                }
                return false;
            }
        }
    }

    // The consumer position from the peer's line, kept only when a ring can have it: at
    // most one ring behind `head` and never ahead of it.  False (and the stream shut
    // down) when the segment was written by something else than a sound peer.
    bool LoadTail(uint64_t head, uint64_t &tail, std::memory_order order) {
        const uint64_t t = out_->tail.load(order);
        if (head - t > cap_) {
            PLAT_ERROR("[Fabric][Shm]%s: the peer's ring position is corrupt", name_.c_str());
            Shutdown();
            return false;
        }
        tail = tailSeen_ = t;
        return true;
    }

    // Waits for room past `head`: at least `want` bytes by the consumer position last
    // seen (no look at the peer's cache line then), else at least one.
    PelkResult WaitSpace(uint64_t head, size_t want, uint64_t &tail, const Deadline &deadline,
                         const std::atomic<uint64_t> *abortEpoch, uint64_t epoch) {
        const uint64_t used = head - tailSeen_;
        if (used <= cap_ && cap_ - used >= want) {
            tail = tailSeen_;
            return PELK_OK;
        }
        // Room that exists already costs no look at the clock.
        if (!LoadTail(head, tail, std::memory_order_acquire)) {
            return PELK_E_NET;
        }
        if (head - tail < cap_) {
            return PELK_OK;
        }
        const auto spinEnd = Clock::now() + SPIN_TIME;
        int n = 0;
        while (true) {
            if (!LoadTail(head, tail, std::memory_order_acquire)) {
                return PELK_E_NET;
            }
            if (head - tail < cap_) {
                return PELK_OK;
            }
            if ((++n & 63) == 0 && Clock::now() >= spinEnd) {
                break;
            }
            CpuRelax();
        }
        while (true) {
            // A peer that ended its own direction has shut its end down: nobody reads.
            if (down_.load() || in_->closed.load() != 0) {
                return PELK_E_NET;
            }
            if (abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch) {
                return PELK_E_RETRY;
            }
            if (deadline.Expired() || PeerGone()) {
                return PELK_E_NET;
            }
            const uint32_t seq = out_->spaceSeq.load();
            out_->writerSleeps.store(1);
            if (!LoadTail(head, tail, std::memory_order_seq_cst)) {
                out_->writerSleeps.store(0);
                return PELK_E_NET;
            }
            if (head - tail < cap_) {
                out_->writerSleeps.store(0);
                return PELK_OK;
            }
            Futex(&out_->spaceSeq, FUTEX_WAIT, seq, deadline.RemainingMs(SLICE_MS));
            out_->writerSleeps.store(0);
        }
    }

    void Ring() {
        if (bellFd_ < 0) {
            return;
        }
        const char one = 1;
        // A full socket holds rings enough; a peer gone is for its reader to find.
        (void)send(bellFd_, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // One trial read of the peer's copy of the segment header: whether the kernel lets
    // this process read the peer's memory by reference.  Told to the peer in the header.
    void ProbePeerRead() {
        uint64_t magic = 0;
        const uint64_t peerBase = hdr_->base[1 - side_].load();
        struct iovec local = {&magic, sizeof(magic)};
        struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(peerBase)),
                               sizeof(magic)};
        const bool refused = hooks::RefuseReferenceReads();
        readsPeer_ = !refused && peerPid_ > 0 && peerBase != 0 &&
                     process_vm_readv(peerPid_, &local, 1, &remote, 1, 0) ==
                         static_cast<ssize_t>(sizeof(magic)) &&
                     magic == SHM_MAGIC;
        if (!readsPeer_) {
            PLAT_INFO(
                "[Fabric][Shm]%s: process %d cannot be read by reference (errno %d); "
                "large messages go through the ring",
                name_.c_str(), static_cast<int>(peerPid_), refused ? EPERM : errno);
        }
        hdr_->readsPeer[side_].store(readsPeer_ ? 1 : 2, std::memory_order_release);
    }

    void *base_;
    size_t mapBytes_;
    int side_;
    std::string name_;
    SegHeader *hdr_ = nullptr;
    RingCtl *out_ = nullptr;
    RingCtl *in_ = nullptr;
    char *outData_ = nullptr;
    char *inData_ = nullptr;
    uint64_t cap_ = 0;
    // The consumer position of the outgoing ring as the writer last read it (writers
    // take turns, the caller serialises them): room it shows exists for sure.
    uint64_t tailSeen_ = 0;
    int32_t peerPid_ = 0;
    bool readsPeer_ = false;
    std::atomic<bool> down_{false};
    int bellFd_ = -1;
    std::atomic<bool> peerGone_{false};  // the doorbell closed: the peer's process ended
    // Set by BoundReads: the longest wait of ReadSome, in milliseconds (null: unbounded).
    std::atomic<const std::atomic<int64_t> *> readBound_{nullptr};
};

size_t MapBytes(uint64_t ringBytes) {
    return sizeof(SegHeader) + 2 * static_cast<size_t>(ringBytes);
}

bool Aborted(const std::atomic<uint64_t> *abortEpoch, uint64_t epoch) {
    return abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch;
}

// The creator takes the attacher's doorbell connection: only one from the process that
// attached.  PELK_OK with the descriptor, or -1 when the attacher has none.
PelkResult AcceptBell(int lfd, SegHeader *hdr, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch, int &bellFd) {
    bellFd = -1;
    while (true) {
        const uint32_t state = hdr->bellState.load(std::memory_order_acquire);
        if (state == 2) {
            return PELK_OK;
        }
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (PeerIs(fd, hdr->pid[1].load())) {
                bellFd = fd;
                return PELK_OK;
            }
            close(fd);  // somebody else's: the attacher's is still to come
            continue;
        }
        if (deadline.Expired() || Aborted(abortEpoch, epoch)) {
            return Aborted(abortEpoch, epoch) ? PELK_E_RETRY : PELK_E_LINK_SETUP;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(state == 1 ? 20 : 200));
    }
}

PelkResult CreateSide(const ShmStreamParams &p, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                      std::unique_ptr<ByteStream> &out) {
    const size_t bytes = MapBytes(p.ringBytes);
    // The segment has no name in the file system: the attacher is handed its descriptor
    // over a Unix socket, so no process, however it ends, leaves a segment behind.
    const int memFd = memfd_create(p.name.c_str() + (p.name[0] == '/' ? 1 : 0), MFD_CLOEXEC);
    if (memFd < 0 || ftruncate(memFd, static_cast<off_t>(bytes)) != 0) {
        PLAT_ERROR("[Fabric][Shm]segment %s not made, errno[%d]", p.name.c_str(), errno);
        if (memFd >= 0) {
            close(memFd);
        }
        return PELK_E_LINK_SETUP;
    }
    void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memFd, 0);
    if (base == MAP_FAILED) {
        close(memFd);
        return PELK_E_LINK_SETUP;
    }
    auto *hdr = new (base) SegHeader();
    hdr->magic = SHM_MAGIC;
    hdr->ringBytes = p.ringBytes;
    hdr->pid[0].store(getpid());
    hdr->pid[1].store(0);
    hdr->base[0].store(reinterpret_cast<uint64_t>(base));
    hdr->base[1].store(0);
    hdr->readsPeer[0].store(0);
    hdr->readsPeer[1].store(0);
    uint64_t bellId = 0;
    const int lfd = ListenBell(p.name, bellId);
    hdr->bellId.store(bellId);
    hdr->bellState.store(0);
    // Each end's pool waits from the start: the first bytes either way ring.
    hdr->ring[0].bellArmed.store(1);
    hdr->ring[1].bellArmed.store(1);
    hdr->attached.store(0);
    hdr->ready.store(1, std::memory_order_release);
    PelkResult ret = PELK_OK;
    // Where the attacher asks for the segment.  An earlier build of the same link may
    // still hold the name for a moment while its process ends: try again until then.
    int segFd = -1;
    while (true) {
        sockaddr_un addr{};
        const socklen_t len = SegAddress(p.name, addr);
        segFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (segFd >= 0 && bind(segFd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
            listen(segFd, 4) == 0) {
            break;
        }
        const int err = errno;
        if (segFd >= 0) {
            close(segFd);
            segFd = -1;
        }
        if (err != EADDRINUSE || deadline.Expired() || Aborted(abortEpoch, epoch)) {
            PLAT_ERROR("[Fabric][Shm]segment %s cannot be handed out, errno[%d]", p.name.c_str(),
                       err);
            ret = Aborted(abortEpoch, epoch) ? PELK_E_RETRY : PELK_E_LINK_SETUP;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The processes the segment was handed to, by the kernel's word: the one that
    // attaches must be one of them.
    std::vector<int32_t> askers;
    while (ret == PELK_OK && hdr->attached.load(std::memory_order_acquire) == 0) {
        int32_t asker = 0;
        const int conn = accept4(segFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) {
            if (PeerOfThisUser(conn, asker)) {
                askers.push_back(asker);
                HandOutSegment(conn, memFd);
            }
            close(conn);
            continue;
        }
        if (deadline.Expired() || Aborted(abortEpoch, epoch)) {
            ret = Aborted(abortEpoch, epoch) ? PELK_E_RETRY : PELK_E_LINK_SETUP;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (segFd >= 0) {
        close(segFd);
    }
    close(memFd);
    if (ret == PELK_OK &&
        std::find(askers.begin(), askers.end(), hdr->pid[1].load()) == askers.end()) {
        PLAT_ERROR("[Fabric][Shm]segment %s was joined by process %d, which was not handed it",
                   p.name.c_str(), static_cast<int>(hdr->pid[1].load()));
        ret = PELK_E_LINK_SETUP;
    }
    int bellFd = -1;
    if (ret == PELK_OK && lfd >= 0) {
        ret = AcceptBell(lfd, hdr, deadline, abortEpoch, epoch, bellFd);
    }
    if (lfd >= 0) {
        close(lfd);
    }
    if (ret != PELK_OK) {
        munmap(base, bytes);
        return ret;
    }
    out = std::make_unique<ShmStream>(base, bytes, p.ringBytes, 0, p.name, bellFd);
    return PELK_OK;
}

PelkResult AttachSide(const ShmStreamParams &p, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                      std::unique_ptr<ByteStream> &out) {
    const size_t bytes = MapBytes(p.ringBytes);
    while (true) {
        if (deadline.Expired() || Aborted(abortEpoch, epoch)) {
            return Aborted(abortEpoch, epoch) ? PELK_E_RETRY : PELK_E_LINK_SETUP;
        }
        int32_t creatorPid = 0;
        const int fd = TakeSegment(p.name, deadline, creatorPid);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != bytes) {
            close(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        close(fd);
        if (base == MAP_FAILED) {
            return PELK_E_LINK_SETUP;
        }
        auto *hdr = static_cast<SegHeader *>(base);
        uint32_t expected = 0;
        if (hdr->ready.load(std::memory_order_acquire) == 1 && hdr->magic == SHM_MAGIC &&
            hdr->ringBytes == p.ringBytes && hdr->pid[0].load() == creatorPid &&
            hdr->attached.load() == 0) {
            hdr->pid[1].store(getpid());
            hdr->base[1].store(reinterpret_cast<uint64_t>(base));
            if (hdr->attached.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                const uint64_t bellId = hdr->bellId.load();
                const int bellFd =
                    bellId != 0 ? ConnectBell(p.name, hdr->pid[0].load(), bellId) : -1;
                hdr->bellState.store(bellFd >= 0 ? 1 : 2, std::memory_order_release);
                out = std::make_unique<ShmStream>(base, bytes, p.ringBytes, 1, p.name, bellFd);
                return PELK_OK;
            }
        }
        munmap(base, bytes);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace

PelkResult MakeShmStream(const ShmStreamParams &params, const Deadline &deadline,
                         const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                         std::unique_ptr<ByteStream> &out) {
    return params.creator ? CreateSide(params, deadline, abortEpoch, epoch, out)
                          : AttachSide(params, deadline, abortEpoch, epoch, out);
}

}  // namespace fabric
}  // namespace pelk
