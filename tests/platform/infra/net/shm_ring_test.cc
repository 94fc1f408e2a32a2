// A shared-memory stream whose peer writes a consumer position no ring can have (ahead
// of what was produced) fails the write and copies nothing past the ring, also when a
// Break ended the write that first saw the position.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/byte_stream.h"
#include "net/net_util.h"

namespace shm_ring_test {
namespace {

using pelk::fabric::ByteStream;
using pelk::fabric::Deadline;

constexpr uint64_t RING = 4096;

// Where this process mapped the segment of stream `name` (both ends map it here).
char *MappedSegment(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string file = "/memfd:" + name.substr(1);
    while (std::getline(maps, line)) {
        if (line.find(file) != std::string::npos) {
            return reinterpret_cast<char *>(
                std::stoull(line.substr(0, line.find('-')), nullptr, 16));
        }
    }
    return nullptr;
}

PelkResult Write(ByteStream &s, std::vector<char> &buf, size_t n, int64_t ms,
                 const std::atomic<uint64_t> *abort, uint64_t &written) {
    iovec v{buf.data(), n};
    return s.WriteAll(&v, 1, Deadline::AfterMs(ms), abort, 0, written);
}

TEST(ShmRing, AConsumerPositionAheadOfTheProducerFailsTheWriteAndNothingPassesTheRing) {
    const std::string name = "/pelk-ring-test-" + std::to_string(getpid());
    std::unique_ptr<ByteStream> ends[2];
    PelkResult made[2] = {PELK_E_NET, PELK_E_NET};
    std::thread attach([&] {
        pelk::fabric::ShmStreamParams p{name, false, RING};
        made[1] = pelk::fabric::MakeShmStream(p, Deadline::AfterMs(10000), nullptr, 0, ends[1]);
    });
    pelk::fabric::ShmStreamParams p{name, true, RING};
    made[0] = pelk::fabric::MakeShmStream(p, Deadline::AfterMs(10000), nullptr, 0, ends[0]);
    attach.join();
    ASSERT_EQ(made[0], PELK_OK);
    ASSERT_EQ(made[1], PELK_OK);
    ByteStream &writer = *ends[0];

    // 1000 bytes through, then a full ring: the consumer's position is the only word
    // of the segment's lines that reads 1000.
    std::vector<char> buf(64 << 10, 'x');
    uint64_t written = 0;
    ASSERT_EQ(Write(writer, buf, 1000, 1000, nullptr, written), PELK_OK);
    std::vector<char> in(1000);
    for (size_t got = 0; got < in.size();) {
        const ssize_t n = ends[1]->ReadSome(in.data() + got, in.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    ASSERT_EQ(Write(writer, buf, RING, 1000, nullptr, written), PELK_OK);
    char *seg = MappedSegment(name);
    ASSERT_NE(seg, nullptr);
    std::atomic<uint64_t> *tail = nullptr;
    for (size_t off = 64; off < 1024; off += 64) {
        auto *w = reinterpret_cast<std::atomic<uint64_t> *>(seg + off);
        if (w->load() == 1000) {
            ASSERT_EQ(tail, nullptr) << "two candidates";
            tail = w;
        }
    }
    ASSERT_NE(tail, nullptr);

    // The peer claims it consumed far more than was ever produced.
    tail->store(1000 + RING + 40000);
    // A write that waits for room is broken off...
    std::atomic<uint64_t> abort{0};
    std::thread breaker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort.store(1);
    });
    written = 0;
    EXPECT_NE(Write(writer, buf, 1, 2000, &abort, written), PELK_OK);
    breaker.join();
    // ...and the next one, larger than the ring, must neither go through nor run past it.
    written = 0;
    EXPECT_NE(Write(writer, buf, 32 << 10, 200, nullptr, written), PELK_OK);
    EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace shm_ring_test
