// Shared-memory byte stream: one segment, two single-producer single-consumer rings.
//
// A waiting side spins for a short while (a cache line moves between processes in well
// under a microsecond) and then sleeps on a futex word of the segment; the other side
// wakes it only when it announced that it sleeps.  Sleeps are cut into slices so that a
// dead peer (its process is gone) and a shutdown are noticed.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/byte_stream.h"
#include "net/net_hooks.h"

namespace pelk {
namespace fabric {
namespace {

constexpr uint64_t SHM_MAGIC = 0x50454c4b53484d31ULL;  // "PELKSHM1"
constexpr int SLICE_MS = 50;
constexpr auto SPIN_TIME = std::chrono::microseconds(100);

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
    std::atomic<uint32_t> idleSleeps;    // ... of which the reader waits while callers poll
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
    ShmStream(void *base, size_t mapBytes, uint64_t ringBytes, int side, std::string name)
        : base_(base), mapBytes_(mapBytes), side_(side), name_(std::move(name)) {
        hdr_ = static_cast<SegHeader *>(base_);
        const uint64_t rb = ringBytes;
        char *data = static_cast<char *>(base_) + sizeof(SegHeader);
        out_ = &hdr_->ring[side_];
        in_ = &hdr_->ring[1 - side_];
        outData_ = data + rb * static_cast<uint64_t>(side_);
        inData_ = data + rb * static_cast<uint64_t>(1 - side_);
        cap_ = rb;
        peerPid_ = hdr_->pid[1 - side_].load();
        ProbePeerRead();
    }

    ~ShmStream() override {
        Shutdown();
        munmap(base_, mapBytes_);
    }

    ssize_t ReadSome(void *buf, size_t len) override {
        uint64_t tail = in_->tail.load(std::memory_order_relaxed);
        uint64_t head = 0;
        if (!WaitData(tail, head)) {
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
        for (int i = 0; i < iovcnt; ++i) {
            const char *src = static_cast<const char *>(iov[i].iov_base);
            size_t left = iov[i].iov_len;
            while (left > 0) {
                uint64_t tail = 0;
                const PelkResult ret = WaitSpace(head, tail, deadline, abortEpoch, epoch);
                if (ret != PELK_OK) {
                    return ret;
                }
                const uint64_t room = cap_ - (head - tail);
                size_t n = left < room ? left : static_cast<size_t>(room);
                const uint64_t off = head % cap_;
                const size_t first =
                    static_cast<size_t>(cap_ - off) < n ? static_cast<size_t>(cap_ - off) : n;
                std::memcpy(outData_ + off, src, first);
                if (n > first) {
                    std::memcpy(outData_, src + first, n - first);
                }
                head += n;
                src += n;
                left -= n;
                written += n;
                out_->head.store(head);
                // A consumer thread that polls reads the bytes: its reader sleeps on.
                if (out_->readerSleeps.load() != 0 ||
                    (out_->idleSleeps.load() != 0 && out_->pollers.load() == 0)) {
                    out_->dataSeq.fetch_add(1);
                    Futex(&out_->dataSeq, FUTEX_WAKE, 8, 0);  // the reader thread and a caller
                }
            }
        }
        return PELK_OK;
    }

    void ShutdownWrite() override {
        out_->closed.store(1);
        out_->dataSeq.fetch_add(1);
        Futex(&out_->dataSeq, FUTEX_WAKE, 8, 0);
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
    }

    std::string Describe() const override { return "shm " + name_; }

    bool CallerReads() const override { return true; }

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
               in_->tail.load(std::memory_order_relaxed);
    }

    bool WaitReadable() override {
        uint64_t head = 0;
        return WaitData(in_->tail.load(std::memory_order_acquire), head, true);
    }

    void SetPolling(bool on) override {
        if (on) {
            in_->pollers.fetch_add(1);
            return;
        }
        // Sequentially consistent, as the writer's head store and pollers load: either the
        // writer woke the reader or the last poller sees the bytes it left.
        if (in_->pollers.fetch_sub(1) == 1 && in_->idleSleeps.load() != 0 &&
            in_->head.load() != in_->tail.load()) {
            in_->dataSeq.fetch_add(1);
            Futex(&in_->dataSeq, FUTEX_WAKE, 8, 0);
        }
    }

private:
    // The peer wrote its last bytes before it marked its direction closed, but they may
    // have landed after this end last looked: look once more, so that a close never
    // hides the data sent ahead of it.
    bool DataBeforeClose(uint64_t tail, uint64_t &head) {
        head = in_->head.load();
        return head != tail;
    }

    // `idle`: the reader's wait between messages, which leaves the bytes to a polling
    // caller (no spin, and no wake-up while one polls).
    bool WaitData(uint64_t tail, uint64_t &head, bool idle = false) {
        const auto spinEnd = Clock::now() + SPIN_TIME;
        std::atomic<uint32_t> &sleeps = idle ? in_->idleSleeps : in_->readerSleeps;
        int n = 0;
        while (!idle || in_->pollers.load(std::memory_order_relaxed) == 0) {
            head = in_->head.load(std::memory_order_acquire);
            if (head != tail) {
                return true;
            }
            if (down_.load(std::memory_order_relaxed)) {
                return false;
            }
            if (in_->closed.load() != 0) {
                return DataBeforeClose(tail, head);
            }
            if ((++n & 63) == 0 && Clock::now() >= spinEnd) {
                break;
            }
            CpuRelax();
        }
        while (true) {
            const uint32_t seq = in_->dataSeq.load();
            sleeps.fetch_add(1);
            head = in_->head.load();
            if (head != tail) {
                sleeps.fetch_sub(1);
                return true;
            }
            if (down_.load()) {
                sleeps.fetch_sub(1);
                return false;
            }
            if (in_->closed.load() != 0) {
                sleeps.fetch_sub(1);
                return DataBeforeClose(tail, head);
            }
            Futex(&in_->dataSeq, FUTEX_WAIT, seq, SLICE_MS);
            sleeps.fetch_sub(1);
            if (!ProcessAlive(peerPid_)) {
                head = in_->head.load(std::memory_order_acquire);
                if (head != tail) {
                    return true;
                }
                return false;
            }
        }
    }

    PelkResult WaitSpace(uint64_t head, uint64_t &tail, const Deadline &deadline,
                         const std::atomic<uint64_t> *abortEpoch, uint64_t epoch) {
        const auto spinEnd = Clock::now() + SPIN_TIME;
        int n = 0;
        while (true) {
            tail = out_->tail.load(std::memory_order_acquire);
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
            if (deadline.Expired() || !ProcessAlive(peerPid_)) {
                return PELK_E_NET;
            }
            const uint32_t seq = out_->spaceSeq.load();
            out_->writerSleeps.store(1);
            tail = out_->tail.load();
            if (head - tail < cap_) {
                out_->writerSleeps.store(0);
                return PELK_OK;
            }
            Futex(&out_->spaceSeq, FUTEX_WAIT, seq, deadline.RemainingMs(SLICE_MS));
            out_->writerSleeps.store(0);
        }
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
    int32_t peerPid_ = 0;
    bool readsPeer_ = false;
    std::atomic<bool> down_{false};
};

size_t MapBytes(uint64_t ringBytes) {
    return sizeof(SegHeader) + 2 * static_cast<size_t>(ringBytes);
}

bool Aborted(const std::atomic<uint64_t> *abortEpoch, uint64_t epoch) {
    return abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch;
}

PelkResult CreateSide(const ShmStreamParams &p, const Deadline &deadline,
                      const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                      std::unique_ptr<ByteStream> &out) {
    const size_t bytes = MapBytes(p.ringBytes);
    (void)shm_unlink(p.name.c_str());  // a segment of an earlier, dead build of the same link
    const int fd = shm_open(p.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        PLAT_ERROR("[Fabric][Shm]shm_open %s failed, errno[%d]", p.name.c_str(), errno);
        return PELK_E_LINK_SETUP;
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        (void)shm_unlink(p.name.c_str());
        return PELK_E_LINK_SETUP;
    }
    void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
        (void)shm_unlink(p.name.c_str());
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
    hdr->attached.store(0);
    hdr->ready.store(1, std::memory_order_release);
    while (hdr->attached.load(std::memory_order_acquire) == 0) {
        if (deadline.Expired() || Aborted(abortEpoch, epoch)) {
            (void)shm_unlink(p.name.c_str());
            munmap(base, bytes);
            return Aborted(abortEpoch, epoch) ? PELK_E_RETRY : PELK_E_LINK_SETUP;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (void)shm_unlink(p.name.c_str());
    out = std::make_unique<ShmStream>(base, bytes, p.ringBytes, 0, p.name);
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
        const int fd = shm_open(p.name.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < bytes) {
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
            hdr->ringBytes == p.ringBytes && ProcessAlive(hdr->pid[0].load()) &&
            hdr->attached.load() == 0) {
            hdr->pid[1].store(getpid());
            hdr->base[1].store(reinterpret_cast<uint64_t>(base));
            if (hdr->attached.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                // Both ends have it mapped: the name goes now, so no segment outlives a
                // killed process (the creator unlinks it too, whichever comes first).
                (void)shm_unlink(p.name.c_str());
                out = std::make_unique<ShmStream>(base, bytes, p.ringBytes, 1, p.name);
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
