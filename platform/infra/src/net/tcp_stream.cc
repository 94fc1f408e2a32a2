/*
 * Wraps a connected TCP socket as a ByteStream. Reads first poll without blocking for a short
 * window, then block in recv. Writes go through WriteAllFd. Shutdown sets down_ before shutting
 * the socket, so a reader blocked in recv wakes and reports -1 instead of a normal end of stream.
 * The stream owns the descriptor and closes it on destruction, and MakeTcpStream is the only way
 * to create one from outside this file.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/byte_stream.h"

namespace pelk {
namespace fabric {
namespace {

// Length of the non-blocking polling window that ReadSome tries before it falls back to a blocking
// recv.
constexpr auto READ_SPIN = std::chrono::microseconds(50);

class TcpStream : public ByteStream {
public:
    TcpStream(int fd, std::shared_ptr<ConnToken> token) : fd_(fd), token_(std::move(token)) {
        // Reads block in the thread that reads; writes pass MSG_DONTWAIT themselves.
        (void)SetNonBlocking(fd_, false);
        peer_ = PeerText();
    }
    ~TcpStream() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    ssize_t ReadSome(void *buf, size_t len) override {
        // Poll briefly before sleeping in the kernel: a reply that comes within the
        // window costs no wake-up of this thread.
        const auto spinEnd = Clock::now() + READ_SPIN;
        while (Clock::now() < spinEnd && !down_.load(std::memory_order_acquire)) {
            const ssize_t r = recv(fd_, buf, len, MSG_DONTWAIT);
            if (r >= 0) {
                // Once Shutdown has run, a 0 from recv is reported as -1, so a local shutdown is
                // not mistaken for the peer's orderly close.
                return down_.load(std::memory_order_acquire) && r == 0 ? -1 : r;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
        }
        while (true) {
            if (down_.load(std::memory_order_acquire)) {
                return -1;
            }
            // Blocking recv; the shutdown(SHUT_RDWR) in Shutdown makes it return, and the down_
            // checks then turn that into -1.
            const ssize_t r = recv(fd_, buf, len, 0);
            if (r >= 0) {
                return down_.load(std::memory_order_acquire) && r == 0 ? -1 : r;
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }

    PelkResult WriteAll(const struct iovec *iov, int iovcnt, const Deadline &deadline,
                        const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                        uint64_t &written) override {
        return WriteAllFd(fd_, iov, iovcnt, deadline, abortEpoch, epoch, written);
    }

    void ShutdownWrite() override { (void)shutdown(fd_, SHUT_WR); }

    void Shutdown() override {
        down_.store(true, std::memory_order_release);
        (void)shutdown(fd_, SHUT_RDWR);
    }

    std::string Describe() const override { return "tcp " + peer_; }

    int PollFd() const override { return fd_; }

    bool Readable() const override {
        char c = 0;
        const ssize_t r = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // The end of the stream (0) or a failure is for the next read to find.
        return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

private:
    std::string PeerText() const {
        SockAddr a;
        a.len = sizeof(a.ss);
        if (getpeername(fd_, reinterpret_cast<sockaddr *>(&a.ss), &a.len) != 0) {
            return "?";
        }
        return a.Text();
    }

    // Owned by the stream; the destructor closes it when it is non-negative.
    int fd_;
    // The class never reads it; holding it keeps the token alive for as long as the stream exists.
    std::shared_ptr<ConnToken> token_;
    std::atomic<bool> down_{false};
    std::string peer_;
};

}  // namespace

// Takes ownership of fd; the returned stream closes it.
std::unique_ptr<ByteStream> MakeTcpStream(int fd, std::shared_ptr<ConnToken> token) {
    return std::make_unique<TcpStream>(fd, std::move(token));
}

}  // namespace fabric
}  // namespace pelk
