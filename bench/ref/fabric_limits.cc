/*
 * Measures raw loopback TCP and memcpy throughput as baselines for the library's own figures. Each
 * TCP measurement builds a fresh connected socket pair, then one thread writes and a second thread
 * reads or echoes, with WriteAll and ReadAll repeating short transfers until the full count has
 * moved. A failed transfer calls shutdown on the writing end, so the other thread's blocked read
 * ends and join returns. Bandwidth is reported as the best run, and round-trip time as the mean
 * after a warm-up.
 */
#include "fabric_limits.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace pelk_bench {
namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair; fds are -1 on failure.
struct TcpPair {
    int a = -1;
    int b = -1;
    // The listener binds to the zero-filled address on loopback, so its port is 0 and the kernel
    // picks one. getsockname then writes that port back into addr, and connect uses it. If connect
    // fails, a stays open and b stays -1, so Ok() is false and the destructor still closes a.
    TcpPair() {
        int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lis < 0) {
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(lis, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(lis, 1) != 0 ||
            getsockname(lis, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(lis);
            return;
        }
        a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (a >= 0 && connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            b = accept(lis, nullptr, nullptr);
        }
        close(lis);
        // TCP_NODELAY turns off Nagle batching on both ends, so small round-trip messages (8
        // bytes, for example) go out at once instead of waiting to be coalesced.
        int one = 1;
        if (a >= 0) {
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        if (b >= 0) {
            setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    ~TcpPair() {
        if (a >= 0) {
            close(a);
        }
        if (b >= 0) {
            close(b);
        }
    }
    bool Ok() const { return a >= 0 && b >= 0; }
};

// A short write only moves the pointer on and the loop continues. The first call that returns 0 or
// a negative value ends the loop with false.
bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A read of 0 means the peer closed or was shut down. It is treated as failure, like an error, and
// this is what frees the reader after shutdown.
bool ReadAll(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

double RawTcpBandwidth(size_t bytes, size_t chunk, int repeats) {
    TcpPair pair;
    if (!pair.Ok() || bytes == 0) {
        return 0;
    }
    // Both buffers are min(bytes, chunk) long. For example, 64 MiB with the default 1 MiB chunk
    // gives 64 writes of 1 MiB, while 4 KiB gives one 4 KiB write. The reader does not have to
    // match write boundaries, because ReadAll loops.
    std::vector<char> src(std::min(bytes, chunk), 1);
    std::vector<char> dst(std::min(bytes, chunk), 0);
    double best = 0;
    for (int r = 0; r < repeats; ++r) {
        bool ok = true;
        // The clock starts before the reader thread is created, so the time includes starting and
        // joining that thread.
        auto start = Clock::now();
        std::thread reader([&] {
            size_t left = bytes;
            while (left > 0 && ok) {
                size_t n = std::min(left, dst.size());
                ok = ReadAll(pair.b, dst.data(), n) && ok;
                left -= n;
            }
        });
        size_t left = bytes;
        while (left > 0) {
            size_t n = std::min(left, src.size());
            if (!WriteAll(pair.a, src.data(), n)) {
                ok = false;
                shutdown(pair.a, SHUT_RDWR);
                break;
            }
            left -= n;
        }
        reader.join();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        // A failure in any single repeat returns 0 and throws away the best figure from earlier
        // repeats. If repeats is 0 or less, the function also returns 0.
        if (!ok) {
            return 0;
        }
        best = std::max(best, static_cast<double>(bytes) / secs);
    }
    return best;
}

double RawTcpRoundTrip(size_t bytes, int iterations) {
    TcpPair pair;
    if (!pair.Ok() || iterations <= 0) {
        return -1;
    }
    // Messages are at least 1 byte, so bytes == 0 still makes a real exchange. For example,
    // iterations 2000 gives a warm-up of min(2000, 100) = 100, so there are 2100 exchanges and
    // only the last 2000 are timed.
    std::vector<char> buf(std::max<size_t>(bytes, 1), 1);
    std::vector<char> echo(buf.size(), 0);
    const int warmup = std::min(iterations, 100);
    bool ok = true;
    std::thread peer([&] {
        for (int i = 0; i < warmup + iterations; ++i) {
            if (!ReadAll(pair.b, echo.data(), echo.size()) ||
                !WriteAll(pair.b, echo.data(), echo.size())) {
                return;
            }
        }
    });
    Clock::time_point start;
    for (int i = 0; i < warmup + iterations && ok; ++i) {
        // warmup is at least 1 whenever iterations > 0, so start is always set before it is read.
        if (i == warmup) {
            start = Clock::now();
        }
        ok = WriteAll(pair.a, buf.data(), buf.size()) && ReadAll(pair.a, buf.data(), buf.size());
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Shutting down a makes the echo thread's pending read return 0, so the join below cannot hang
    // on a failed exchange.
    if (!ok) {
        shutdown(pair.a, SHUT_RDWR);
    }
    peer.join();
    return ok ? secs / iterations : -1;
}

double MemcpyBandwidth(size_t bytes, int repeats) {
    if (bytes == 0) {
        return 0;
    }
    std::vector<char> src(bytes, 1);
    // The timer only sees secs > 0 readings. A copy too fast for the clock to register is skipped
    // rather than counted as infinite bandwidth.
    std::vector<char> dst(bytes, 0);  // both pre-faulted by their fill
    double best = 0;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (secs > 0) {
            best = std::max(best, static_cast<double>(bytes) / secs);
        }
        // The index r % bytes stays inside the buffer for any bytes >= 1, and 0 has already
        // returned.
        src[r % bytes] = static_cast<char>(dst[(r + 1) % bytes] + 1);  // keep the copies live
    }
    return best;
}

}  // namespace pelk_bench
