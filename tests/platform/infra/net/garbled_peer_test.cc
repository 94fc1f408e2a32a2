// What a garbled peer can do to a link.  The link's far end is played by hand
// (infra_testing::RawLinkPeer): it connects with the hellos and writes the frames a test
// chooses.  A frame no sound peer sends ends the link at once (or, when it only names
// something that never comes, within the link time-out); it never crashes the process,
// never makes the link reserve what the peer names, and never writes outside what the
// link's user gave it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra/net/network_manager.h"
#include "infra_testing/net_testing.h"
#include "infra_testing/raw_peer.h"

namespace garbled_peer_test {
namespace {

using fabric_test::Road;
using infra_testing::RawFrame;
using infra_testing::RawHello;
using infra_testing::RawLinkPeer;
using pelk::LinkRequest;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

constexpr int64_t LINK_TIME_OUT_MS = 1500;
constexpr uint32_t LINK_RANK = 3;  // listens: the smaller rank accepts
constexpr uint32_t PEER_RANK = 7;
constexpr int32_t WAITING_TAG = 99;  // the link waits for a message of this tag

class GarbledPeer : public ::testing::Test {
protected:
    // The link (rank 3 on simulated server 0) and its hand-played peer (rank 7 on
    // server 1), connected.
    void Connect(Road road, uint16_t streams) {
        Prepare(road, streams, LINK_TIME_OUT_MS);
        PelkResult built = PELK_E_INNER;
        std::thread init([&] { built = fabric_test::InitLink(*link_); });
        uint32_t status = 0;
        const PelkResult connected =
            RawLinkPeer::Connect(hello_, LINK_TIME_OUT_MS + 1000, peer_, status);
        init.join();
        ASSERT_EQ(connected, PELK_OK) << "status " << status;
        ASSERT_EQ(built, PELK_OK);
    }

    // The link and the hellos of its peer, not connected yet.
    void Prepare(Road road, uint16_t streams, int64_t timeOutMs) {
        const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
        const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
        const uint32_t ranks[2] = {LINK_RANK, PEER_RANK};
        auto spec = fabric_test::SpecFor(0, "garbled", addrs, ports, ranks, timeOutMs);
        spec.streamNum = streams;
        link_ = fabric_test::MakeLink(road, spec);
        hello_.rdma = fabric_test::IsRdma(road);
        hello_.tag = "garbled";
        hello_.srcRank = PEER_RANK;
        hello_.dstRank = LINK_RANK;
        hello_.fromAddr = addrs[1];
        hello_.fromPort = ports[1];
        hello_.toAddr = addrs[0];
        hello_.toPort = ports[0];
        hello_.streams = streams;
    }

    // The link ends within the time-out: the waiting receive fails, the state says so
    // and the peer's connection is ended.
    void ExpectLinkEnded(LinkRequest &waiting, const std::string &what) {
        const auto start = Clock::now();
        EXPECT_EQ(link_->Wait(waiting), PELK_E_NET) << what;
        // The link itself notices too (a wait may end first at the same time-out).
        while (link_->GetState() == pelk::LINK_STATE_READY &&
               Clock::now() - start < std::chrono::milliseconds(LINK_TIME_OUT_MS + 2000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(LINK_TIME_OUT_MS + 2000)) << what;
        EXPECT_EQ(link_->GetState(), pelk::LINK_STATE_FAILED) << what;
        EXPECT_TRUE(peer_->Ended(0, 3000)) << what;
        char c = 0;
        EXPECT_NE(link_->Send(1, &c, 1), PELK_OK) << what;
    }

    void TearDown() override {
        if (peer_ != nullptr) {
            peer_->Close();
        }
        if (link_ != nullptr) {
            EXPECT_EQ(link_->DeInit(), PELK_OK);
        }
    }

    pelk_test::PortBlock block_{8};
    RawHello hello_;
    std::unique_ptr<TransportHeterog> link_;
    std::unique_ptr<RawLinkPeer> peer_;
};

RawFrame Msg(int32_t tag, uint64_t size, uint64_t id = 1) {
    RawFrame f;
    f.kind = infra_testing::RAW_MSG;
    f.tag = tag;
    f.size = size;
    f.id = id;
    return f;
}

RawFrame StripedMsg(int32_t tag, uint64_t size, uint32_t stripes, uint64_t id) {
    RawFrame f = Msg(tag, size, id);
    f.inlinePayload = false;
    f.stripes = stripes;
    return f;
}

RawFrame Slice(uint64_t id, uint64_t offset, uint64_t size) {
    RawFrame f;
    f.kind = infra_testing::RAW_DATA;
    f.id = id;
    f.arg0 = offset;
    f.size = size;
    return f;
}

struct FrameCase {
    const char *name;
    Road road;
    uint16_t streams;
    // Writes what the peer sends, on the connected peer.
    std::function<void(RawLinkPeer &)> send;
};

TEST_F(GarbledPeer, FramesNoSoundPeerSendsEndTheLinkWithinTheTimeOut) {
    const std::vector<uint8_t> bytes(8192, 0x5A);
    const FrameCase cases[] = {
        {"bytes that are no frame", Road::TCP, 1,
         [](RawLinkPeer &p) {
             RawFrame f = Msg(WAITING_TAG, 0);
             f.magic = 0x20544547;  // "GET "
             p.Write(0, f);
         }},
        {"a frame of an unknown kind", Road::TCP, 1,
         [](RawLinkPeer &p) {
             RawFrame f = Msg(WAITING_TAG, 0);
             f.kind = 99;
             p.Write(0, f);
         }},
        {"a user header longer than a link carries", Road::TCP, 1,
         [&](RawLinkPeer &p) {
             RawFrame f = Msg(WAITING_TAG, 0);
             f.hdrLen = 200;
             p.Write(0, f, bytes.data(), 200);
         }},
        {"an unexpected message larger than a link carries", Road::TCP, 1,
         [](RawLinkPeer &p) { p.Write(0, Msg(5, pelk::LINK_MESSAGE_MAX + 1)); }},
        {"an unexpected message of 2^63 bytes", Road::TCP, 1,
         [](RawLinkPeer &p) { p.Write(0, Msg(5, 1ULL << 63)); }},
        {"half a frame header, then the end", Road::TCP, 1,
         [](RawLinkPeer &p) {
             p.WriteBytes(0, "\x50\x4c\x4b\x46\x01\x01", 6);
             p.Close();
         }},
        {"part of a payload, then the end", Road::TCP, 1,
         [&](RawLinkPeer &p) {
             p.Write(0, Msg(WAITING_TAG, 1000), bytes.data(), 10);
             p.Close();
         }},
        {"part of a payload, then silence", Road::TCP, 1,
         [&](RawLinkPeer &p) { p.Write(0, Msg(WAITING_TAG, 1000), bytes.data(), 10); }},
        {"a slice of a message never announced", Road::TCP4, 4,
         [&](RawLinkPeer &p) { p.Write(1, Slice(777, 0, 100), bytes.data(), 100); }},
        {"a slice for a message sent whole", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.Write(0, Msg(WAITING_TAG, 8192, 5), bytes.data(), 100);
             p.Write(1, Slice(5, 0, 100), bytes.data(), 100);
         }},
        {"a slice beyond its message", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.Write(0, StripedMsg(WAITING_TAG, 8192, 2, 5));
             p.Write(1, Slice(5, 8000, 1000), bytes.data(), 1000);
         }},
        {"slices that overlap", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.Write(0, StripedMsg(WAITING_TAG, 8192, 2, 5));
             p.Write(1, Slice(5, 0, 4096), bytes.data(), 4096);
             p.Write(1, Slice(5, 2048, 4096), bytes.data(), 4096);
         }},
        {"more slices than announced", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.Write(0, StripedMsg(WAITING_TAG, 8192, 2, 5));
             p.Write(1, Slice(5, 0, 1024), bytes.data(), 1024);
             p.Write(1, Slice(5, 1024, 1024), bytes.data(), 1024);
             p.Write(1, Slice(5, 2048, 1024), bytes.data(), 1024);
         }},
        {"an empty slice", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.Write(0, StripedMsg(WAITING_TAG, 8192, 2, 5));
             p.Write(1, Slice(5, 0, 0));
         }},
        {"a message striped over more streams than the link has", Road::TCP4, 4,
         [](RawLinkPeer &p) { p.Write(0, StripedMsg(WAITING_TAG, 8192, 9, 5)); }},
        {"a message id still in use", Road::TCP4, 4,
         [](RawLinkPeer &p) {
             p.Write(0, StripedMsg(5, 8192, 2, 5));
             p.Write(0, StripedMsg(6, 8192, 2, 5));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Connect(c.road, c.streams);
        if (HasFatalFailure()) {
            return;
        }
        std::vector<uint8_t> in(16384);  // every payload fits: the bytes go to the user
        LinkRequest waiting;
        ASSERT_EQ(link_->Irecv(WAITING_TAG, in.data(), in.size(), waiting), PELK_OK);
        c.send(*peer_);
        ExpectLinkEnded(waiting, c.name);
        TearDown();
        link_.reset();
        peer_.reset();
    }
}

// What the peer writes on the connection the two processes share, outside any link's
// frames: the connection is not trusted after it, and the link on it ends.
TEST_F(GarbledPeer, ConnectionFramesNoSoundPeerSendsDropTheConnection) {
    const std::vector<uint8_t> bytes(64, 0x5A);
    const FrameCase cases[] = {
        {"bytes that are no channel frame", Road::TCP, 1,
         [](RawLinkPeer &p) { p.WriteRaw("GET / HTTP/1.0\r\n\r\n", 18); }},
        {"bytes on a channel never opened", Road::TCP, 1,
         [&](RawLinkPeer &p) { p.WriteChannel(99, bytes.data(), bytes.size()); }},
        {"bytes on a channel after withdrawing it", Road::TCP4, 4,
         [&](RawLinkPeer &p) {
             p.WriteRecord(infra_testing::RAW_WITHDRAW, 2);
             p.WriteBytes(1, bytes.data(), bytes.size());
         }},
        {"a channel opened again", Road::TCP, 1,
         [](RawLinkPeer &p) { p.WriteRecord(infra_testing::RAW_OPEN, 1); }},
        {"the withdrawal of a channel never opened", Road::TCP, 1,
         [](RawLinkPeer &p) { p.WriteRecord(infra_testing::RAW_WITHDRAW, 7); }},
        {"a channel confirmed twice", Road::TCP, 1,
         [](RawLinkPeer &p) { p.WriteRecord(infra_testing::RAW_CONFIRM, 1); }},
        {"the confirmation of a channel never opened", Road::TCP, 1,
         [](RawLinkPeer &p) { p.WriteRecord(infra_testing::RAW_CONFIRM, 7); }},
        {"bytes on a channel before confirming it", Road::TCP, 1,
         [&](RawLinkPeer &p) {
             RawHello other = hello_;
             other.tag = "garbled2";  // parked: no link waits for it
             p.WriteOpens(other);
             p.WriteBytes(0, bytes.data(), bytes.size());
         }},
        {"a record of an unknown kind", Road::ROCE, 1,
         [](RawLinkPeer &p) { p.WriteRecord(77, 1); }},
        {"a record longer than any", Road::TCP, 1,
         [&](RawLinkPeer &p) {
             const std::vector<uint8_t> big(1 << 16, 0);
             p.WriteChannel(0, big.data(), big.size());
         }},
        {"a link frame cut by the end of its channel frame", Road::TCP, 1,
         [&](RawLinkPeer &p) { p.WriteBytes(0, bytes.data(), 20); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Connect(c.road, c.streams);
        if (HasFatalFailure()) {
            return;
        }
        std::vector<uint8_t> in(16);
        LinkRequest waiting;
        ASSERT_EQ(link_->Irecv(WAITING_TAG, in.data(), in.size(), waiting), PELK_OK);
        c.send(*peer_);
        ExpectLinkEnded(waiting, c.name);
        EXPECT_EQ(in, std::vector<uint8_t>(16, 0)) << c.name;
        TearDown();
        link_.reset();
        peer_.reset();
    }
}

// A peer whose build gave up (it was stopped, say) withdraws channels the listener may
// already have answered.  Whatever the order in which this side reads the opening, starts
// the link and reads the withdrawal, the link never takes the withdrawn channels: it goes
// on waiting, and is built over the peer's next ones.
TEST_F(GarbledPeer, ChannelsThePeerWithdrewAfterTheirAnswerAreNotTheLinksItsNextOnesAre) {
    // An opening waits for the link far longer than the link takes to start on a loaded
    // machine.
    infra_testing::SetParkTimeMs(3000);
    struct OrderCase {
        const char *name;
        Road road;
        uint16_t streams;
        bool parkedFirst;  // the opening waits at the listener before the link starts
    };
    const OrderCase cases[] = {
        {"the link waits first", Road::TCP, 1, false},
        {"the opening waits first", Road::TCP, 1, true},
        {"four streams, the link waits first", Road::TCP4, 4, false},
        {"four streams, the opening waits first", Road::TCP4, 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.road, c.streams, 8000);
        // The listener is up before the link waits, so that an opening can wait for it.
        pelk::NetworkManager &nm = pelk::NetworkManager::GetInstance(-1);
        const pelk::PelkIpAddress ip = fabric_test::Ip(hello_.toAddr);
        ASSERT_EQ(nm.HeterogStartListen(ip, hello_.toPort), PELK_OK);
        uint32_t status = 0;
        ASSERT_EQ(RawLinkPeer::ConnectBare(hello_, 5000, peer_, status), PELK_OK) << status;
        PelkResult built = PELK_E_INNER;
        std::thread init;
        auto startLink = [&] {
            init = std::thread([&] { built = fabric_test::InitLink(*link_); });
        };
        bool opened = false;
        if (c.parkedFirst) {
            opened = peer_->WriteOpens(hello_);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            startLink();
        } else {
            startLink();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            opened = peer_->WriteOpens(hello_);
        }
        // The listener answers once the link waits, whichever came first; the peer then
        // gives up on the channels and opens new ones at once.
        uint32_t firstStatus = 0;
        const PelkResult first = peer_->ReadAnswers(5000, firstStatus);
        const bool withdrawn = peer_->Withdraw() && peer_->WriteOpens(hello_);
        const PelkResult second = peer_->ReadAnswers(5000, status);
        const bool confirmed = second == PELK_OK && peer_->Confirm();
        init.join();
        EXPECT_TRUE(opened && withdrawn);
        EXPECT_EQ(first, PELK_OK) << "the first opening was answered " << firstStatus;
        ASSERT_EQ(second, PELK_OK) << "the next opening was answered " << status;
        ASSERT_TRUE(confirmed);
        ASSERT_EQ(built, PELK_OK);
        // Both ways over the channels of the second opening.
        ASSERT_TRUE(peer_->Write(0, Msg(6, 4, 2), "next", 4));
        char got[4] = {0};
        EXPECT_EQ(link_->Recv(6, got, sizeof(got)), PELK_OK);
        EXPECT_EQ(std::string(got, 4), "next");
        ASSERT_EQ(link_->Send(7, "back", 4), PELK_OK);
        RawFrame f;
        char back[4] = {0};
        ASSERT_TRUE(peer_->ReadFrame(0, f, 3000));
        ASSERT_TRUE(peer_->ReadBytes(0, back, sizeof(back), 3000));
        EXPECT_EQ(f.tag, 7);
        EXPECT_EQ(std::string(back, 4), "back");
        EXPECT_EQ(link_->GetState(), pelk::LINK_STATE_READY);
        EXPECT_EQ(nm.HeterogStopListen(ip, hello_.toPort, false), PELK_OK);
        TearDown();
        link_.reset();
        peer_.reset();
    }
    infra_testing::SetParkTimeMs(10000);
}

// The peer's word on an answered channel decides the build on both ends.  A link whose
// time-out passes while a channel answered for it waits for that word goes on waiting
// (at most one more time-out): it is built when the peer confirms, fails as soon as the
// peer withdraws, and fails one time-out late when the peer says nothing (stopped).
TEST_F(GarbledPeer, ALinkPastItsTimeOutWaitsForThePeersWordOnAnAnsweredChannel) {
    constexpr int64_t T = 2000;
    enum Word { CONFIRM, WITHDRAW, SILENCE };
    struct WordCase {
        const char *name;
        Word word;
        int64_t minMs;  // when the build ends, from its start
        int64_t maxMs;
    };
    const WordCase cases[] = {
        {"confirmed after the time-out", CONFIRM, T, 2 * T},
        {"withdrawn after the time-out", WITHDRAW, T, 2 * T - 300},
        {"no word", SILENCE, 2 * T - 50, 2 * T + 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(Road::TCP, 1, T);
        pelk::NetworkManager &nm = pelk::NetworkManager::GetInstance(-1);
        const pelk::PelkIpAddress ip = fabric_test::Ip(hello_.toAddr);
        ASSERT_EQ(nm.HeterogStartListen(ip, hello_.toPort), PELK_OK);
        uint32_t status = 0;
        ASSERT_EQ(RawLinkPeer::ConnectBare(hello_, 5000, peer_, status), PELK_OK) << status;
        const auto start = Clock::now();
        PelkResult built = PELK_E_INNER;
        Clock::time_point ended;
        std::thread init([&] {
            built = fabric_test::InitLink(*link_);
            ended = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(T / 2));
        const bool opened = peer_->WriteOpens(hello_);
        const PelkResult answered = peer_->ReadAnswers(T / 2 - 100, status);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(T + 300));
        bool said = true;
        if (c.word == CONFIRM) {
            said = peer_->Confirm();
        } else if (c.word == WITHDRAW) {
            said = peer_->Withdraw();
        }
        init.join();
        EXPECT_TRUE(opened && said);
        EXPECT_EQ(answered, PELK_OK) << status;
        const int64_t took =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count();
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        if (c.word == CONFIRM) {
            ASSERT_EQ(built, PELK_OK);
            ASSERT_TRUE(peer_->Write(0, Msg(6, 4, 2), "late", 4));
            char got[4] = {0};
            EXPECT_EQ(link_->Recv(6, got, sizeof(got)), PELK_OK);
            EXPECT_EQ(std::string(got, 4), "late");
        } else {
            EXPECT_NE(built, PELK_OK);
        }
        EXPECT_EQ(nm.HeterogStopListen(ip, hello_.toPort, false), PELK_OK);
        TearDown();
        link_.reset();
        peer_.reset();
    }
}

// Remote operations the link itself started: the peer's answers must match them.
struct AnswerCase {
    const char *name;
    bool read;       // the link reads (else writes)
    uint16_t parts;  // the answers the operation waits for
    // Answers the operation the peer was asked for (the frames it got, in stream order).
    std::function<void(RawLinkPeer &, const std::vector<RawFrame> &)> answer;
};

TEST_F(GarbledPeer, AnswersToRemoteOperationsTheLinkNeverAskedForEndTheLink) {
    const std::vector<uint8_t> bytes(1 << 20, 0x5A);
    auto readAnswer = [](const RawFrame &req, uint64_t offset, uint64_t size, uint64_t status) {
        RawFrame f;
        f.kind = infra_testing::RAW_READ_RESP;
        f.id = req.id;
        f.arg0 = status;
        f.arg2 = offset;
        f.size = size;
        return f;
    };
    const AnswerCase cases[] = {
        {"a read's answer to a write", false, 1,
         [&](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             p.Write(0, readAnswer(got[0], 0, got[0].size, 0), bytes.data(), got[0].size);
         }},
        {"a write's answer to a read", true, 1,
         [](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             RawFrame f;
             f.kind = infra_testing::RAW_WRITE_ACK;
             f.id = got[0].id;
             f.size = got[0].size;
             p.Write(0, f);
         }},
        {"a read answer outside the read", true, 1,
         [&](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             p.Write(0, readAnswer(got[0], 1 << 20, 4096, 0), bytes.data(), 4096);
         }},
        {"a read answer shorter than the read", true, 1,
         [&](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             p.Write(0, readAnswer(got[0], 0, 100, 0), bytes.data(), 100);
         }},
        {"a refused read answer that carries bytes", true, 1,
         [&](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             p.Write(0, readAnswer(got[0], 0, 4096, 1), bytes.data(), 4096);
         }},
        {"one part of a read answered twice", true, 4,
         [&](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             p.Write(0, readAnswer(got[0], got[0].arg2, got[0].size, 0), bytes.data(), got[0].size);
             p.Write(1, readAnswer(got[0], got[0].arg2, got[0].size, 0), bytes.data(), got[0].size);
         }},
        {"one part of a write answered twice", false, 4,
         [](RawLinkPeer &p, const std::vector<RawFrame> &got) {
             RawFrame f;
             f.kind = infra_testing::RAW_WRITE_ACK;
             f.id = got[0].id;
             f.arg2 = got[0].arg2;
             f.size = got[0].size;
             p.Write(0, f);
             p.Write(0, f);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Connect(Road::ROCE, c.parts);
        if (HasFatalFailure()) {
            return;
        }
        // One part per stream: an operation of parts MiB is cut into 1 MiB parts.
        const uint64_t size = c.parts == 1 ? 4096 : uint64_t{c.parts} << 20;
        std::vector<uint8_t> local(size, 0x11);
        const std::vector<uint8_t> before = local;
        LinkRequest op;
        const uint64_t remote = 0x10000000;
        ASSERT_EQ(c.read ? link_->Read(local.data(), remote, 42, size, op)
                         : link_->Write(local.data(), remote, 42, size, op),
                  PELK_OK);
        std::vector<RawFrame> got(c.parts);
        for (uint16_t i = 0; i < c.parts; ++i) {
            ASSERT_TRUE(peer_->ReadFrame(i, got[i], 3000));
            if (!c.read) {
                std::vector<uint8_t> sink(got[i].size);
                ASSERT_TRUE(peer_->ReadBytes(i, sink.data(), sink.size(), 3000));
            }
        }
        c.answer(*peer_, got);
        ExpectLinkEnded(op, c.name);
        if (!c.read) {
            EXPECT_EQ(local, before) << "the source of a write was written to";
        }
        TearDown();
        link_.reset();
        peer_.reset();
    }
}

// A remote write whose peer stops half way holds the target range; removing the range
// does not wait on that peer for ever: after a short grace it ends the link.
TEST_F(GarbledPeer, DeregisteringWhileAStoppedPeerWritesEndsTheLinkInsteadOfWaiting) {
    Connect(Road::ROCE, 1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint8_t> target(1 << 20, 0);
    uint32_t key = 0;
    ASSERT_EQ(link_->RegMr(target.data(), target.size(), key), PELK_OK);
    RawFrame w;
    w.kind = infra_testing::RAW_WRITE;
    w.id = 1;
    w.arg0 = reinterpret_cast<uintptr_t>(target.data());
    w.arg1 = key;
    w.size = target.size();
    const std::vector<uint8_t> part(1000, 0x77);
    ASSERT_TRUE(peer_->Write(0, w, part.data(), part.size()));
    // Let the link start reading the write into the range; the peer sends nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread dereg([&] {
        EXPECT_EQ(link_->DeRegMr(target.data()), PELK_OK);
        done.store(true);
    });
    while (!done.load() && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done.load()) << "the removal waited on a stopped peer";
    peer_->Close();  // lets a removal that still waits go
    dereg.join();
    EXPECT_EQ(link_->GetState(), pelk::LINK_STATE_FAILED);
}

TEST_F(GarbledPeer, AMessageLargerThanThePostedReceiveFailsOnlyThatReceive) {
    Connect(Road::TCP, 1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint8_t> payload(4096, 0x33);
    std::vector<uint8_t> small(16, 0);
    LinkRequest req;
    ASSERT_EQ(link_->Irecv(5, small.data(), small.size(), req), PELK_OK);
    ASSERT_TRUE(peer_->Write(0, Msg(5, payload.size(), 1), payload.data(), payload.size()));
    EXPECT_EQ(link_->Wait(req), PELK_E_BAD_PARAM);
    EXPECT_EQ(small, std::vector<uint8_t>(16, 0));
    // The link read past the bytes and goes on with the next message.
    ASSERT_TRUE(peer_->Write(0, Msg(6, 4, 2), "next", 4));
    char next[4] = {0};
    ASSERT_EQ(link_->Recv(6, next, sizeof(next)), PELK_OK);
    EXPECT_EQ(std::string(next, 4), "next");
    EXPECT_EQ(link_->GetState(), pelk::LINK_STATE_READY);
}

// Hellos that do not name the listening link, or are not hellos at all, never become
// the link's connection, and the right peer still gets through afterwards.
TEST_F(GarbledPeer, HellosThatDoNotNameTheLinkAreNotTakenAndTheRightPeerStillConnects) {
    infra_testing::SetParkTimeMs(200);
    const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
    const uint32_t ranks[2] = {LINK_RANK, PEER_RANK};
    link_ = fabric_test::MakeLink(Road::TCP,
                                  fabric_test::SpecFor(0, "garbled", addrs, ports, ranks, 8000));
    RawHello right;
    right.tag = "garbled";
    right.srcRank = PEER_RANK;
    right.dstRank = LINK_RANK;
    right.fromAddr = addrs[1];
    right.fromPort = ports[1];
    right.toAddr = addrs[0];
    right.toPort = ports[0];
    PelkResult built = PELK_E_INNER;
    std::thread init([&] { built = link_->Init(); });

    struct HelloCase {
        const char *name;
        std::string bytes;
        bool endAfter;
        int64_t answer;  // the listener's status word, -1: closed without one
    };
    auto with = [&](const std::function<void(RawHello &)> &change) {
        RawHello h = right;
        change(h);
        return RawLinkPeer::HelloBytes(h, 0);
    };
    const std::string good = RawLinkPeer::HelloBytes(right, 0);
    const HelloCase cases[] = {
        {"another link's tag", with([](RawHello &h) { h.tag = "garbled2"; }), false, 2},
        {"another sending rank", with([](RawHello &h) { h.srcRank = 8; }), false, 2},
        {"another receiving rank", with([](RawHello &h) { h.dstRank = 4; }), false, 2},
        {"the other road", with([](RawHello &h) { h.rdma = true; }), false, 2},
        {"bytes that are no hello", "GET / HTTP/1.0\r\n\r\n", false, 3},
        {"half a hello, then the end", good.substr(0, good.size() / 2), true, -1},
        {"a hello with a stream beyond its count", with([](RawHello &h) { h.streams = 0; }), false,
         3},
    };
    for (const auto &c : cases) {
        const int64_t status = RawLinkPeer::RawHandshake(right, c.bytes, c.endAfter, 3000);
        EXPECT_EQ(status, c.answer) << c.name;
    }
    uint32_t status = 0;
    const PelkResult connected = RawLinkPeer::Connect(right, 8000, peer_, status);
    init.join();
    ASSERT_EQ(connected, PELK_OK) << status;
    ASSERT_EQ(built, PELK_OK);
    ASSERT_TRUE(peer_->Write(0, Msg(6, 4, 2), "good", 4));
    char got[4] = {0};
    ASSERT_EQ(link_->Recv(6, got, sizeof(got)), PELK_OK);
    EXPECT_EQ(std::string(got, 4), "good");
    infra_testing::SetParkTimeMs(10000);
}

}  // namespace
}  // namespace garbled_peer_test
