// One suite over every link class: two ends of a link run as two threads of this
// process, on two simulated servers (shared memory: on one).  A peer that halts needs a
// process of its own (link_halted_peer_test.cc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"

namespace link_suite_test {
namespace {

using fabric_test::Road;
using pelk::LinkMessage;
using pelk::LinkRequest;
using pelk::LinkStatus;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

class LinkSuite : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        road_ = GetParam();
        // Shared memory: large messages by reference, or (kernel refusing at set-up, or
        // at the first copy) by the ring.
        infra_testing::SendByReferenceFrom(64 << 10);
        infra_testing::RefuseReferenceReads(road_ == Road::SHM_RING);
        infra_testing::RefuseReferenceCopies(road_ == Road::SHM_COPY_REFUSED);
        if (fabric_test::IsShm(road_)) {
            addrs_[0] = addrs_[1] = "127.0.0.1";
        } else {
            addrs_[0] = pelk_test::ServerAddress(0);
            addrs_[1] = pelk_test::ServerAddress(1);
        }
    }

    void TearDown() override {
        infra_testing::RefuseReferenceReads(false);
        infra_testing::RefuseReferenceCopies(false);
        infra_testing::SendNothingByReference();
    }

    std::unique_ptr<TransportHeterog> Make(int me, const std::string &tag,
                                           int64_t timeoutMs = 10000) {
        const uint16_t ports[2] = {portList_[0], portList_[1]};
        return fabric_test::MakeLink(
            road_, fabric_test::SpecFor(me, tag, addrs_, ports, ranks_, timeoutMs));
    }

    // Builds the link on two threads and runs body(me, link) on each.
    void RunPair(const std::string &tag, const std::function<void(int, TransportHeterog &)> &body,
                 int64_t timeoutMs = 10000) {
        pelk_test::RunRanksAsThreads(2, [&](int me) {
            auto link = Make(me, tag, timeoutMs);
            ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK) << "end " << me;
            body(me, *link);
            EXPECT_EQ(link->DeInit(), PELK_OK);
        });
    }

    Road road_ = Road::TCP;
    std::string addrs_[2];
    struct Ports {
        pelk_test::PortBlock block{8};
        uint16_t Port(int i) const { return block.Port(i); }
    } ports_;
    uint16_t portList_[2] = {ports_.Port(1), ports_.Port(2)};
    uint32_t ranks_[2] = {3, 7};
};

TEST_P(LinkSuite, ConnectsToTheNamedPeerAndCarriesTaggedBytesBothWays) {
    RunPair("17", [&](int me, TransportHeterog &link) {
        EXPECT_EQ(link.GetState(), pelk::LINK_STATE_READY);
        std::string tag;
        link.GetLinkTag(tag);
        EXPECT_EQ(tag, "17");
        const std::string mine =
            "rank " + std::to_string(ranks_[me]) + " to " + std::to_string(ranks_[1 - me]);
        const std::string header = "hdr-" + std::to_string(ranks_[me]);
        ASSERT_EQ(link.Send(5, mine.data(), mine.size(), header.data(),
                            static_cast<uint32_t>(header.size())),
                  PELK_OK);
        // Probe until the peer's message arrived; its header and bytes name the peer.
        int flag = 0;
        LinkMessage *msg = nullptr;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (flag == 0 && Clock::now() < end) {
            ASSERT_EQ(link.Improbe(5, flag, msg), PELK_OK);
        }
        ASSERT_EQ(flag, 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(msg->Header()), msg->HeaderLen()),
                  "hdr-" + std::to_string(ranks_[1 - me]));
        std::string got(msg->Size(), '\0');
        LinkRequest req;
        ASSERT_EQ(link.Imrecv(msg, &got[0], got.size(), req), PELK_OK);
        ASSERT_EQ(link.Wait(req), PELK_OK);
        EXPECT_EQ(req.Status().tag, 5);
        EXPECT_EQ(req.Status().bytes, got.size());
        EXPECT_EQ(got,
                  "rank " + std::to_string(ranks_[1 - me]) + " to " + std::to_string(ranks_[me]));
    });
}

TEST_P(LinkSuite, MovesEverySizeByteExactIntoPostedAndLateReceives) {
    // Around the size from which shared memory moves messages by reference; shared
    // memory (by reference or by the ring) also the largest a collective moves in one.
    std::vector<uint64_t> sizes = {
        0, 1, 4095, (64u << 10) - 1, 64u << 10, (1u << 20) + 3, (9u << 20) + 5};
#if !defined(__SANITIZE_THREAD__)
    if (fabric_test::IsShm(road_)) {
        sizes.push_back(64u << 20);  // (under the thread sanitizer it outlasts the deadline)
    }
#endif
    RunPair(
        "sizes",
        [&](int me, TransportHeterog &link) {
            if (me == 0) {
                for (uint64_t n : sizes) {
                    std::vector<uint8_t> buf(n);
                    fabric_test::FillPattern(buf, static_cast<uint32_t>(n));
                    ASSERT_EQ(link.Send(1, buf.data(), n), PELK_OK)
                        << n;  // posted on the other side
                    ASSERT_EQ(link.Send(2, buf.data(), n), PELK_OK) << n;  // received late
                }
                char done = 0;
                ASSERT_EQ(link.Recv(9, &done, 1), PELK_OK);
                return;
            }
            for (uint64_t n : sizes) {
                std::vector<uint8_t> buf(n);
                LinkStatus st;
                ASSERT_EQ(link.Recv(1, buf.data(), n, &st), PELK_OK) << n;
                EXPECT_EQ(st.bytes, n);
                EXPECT_TRUE(fabric_test::SamePattern(buf, static_cast<uint32_t>(n))) << n;
            }
            for (uint64_t n : sizes) {
                std::vector<uint8_t> buf(n);
                ASSERT_EQ(link.Recv(2, buf.data(), n), PELK_OK) << n;
                EXPECT_TRUE(fabric_test::SamePattern(buf, static_cast<uint32_t>(n))) << n;
            }
            const char done = 1;
            ASSERT_EQ(link.Send(9, &done, 1), PELK_OK);
        },
        30000);  // the sender's last wait lasts as long as the receiver's checks
}

// Receives posted before their messages arrive, each message with a user header: the
// small ones are copied into the receive as they are read, the others take the general
// road; either way the oldest matching receive takes a message, a receive of any tag
// included, a receive too small fails alone and the next message still arrives whole.
TEST_P(LinkSuite, PostedReceivesTakeSmallAndLargerMessagesInOrder) {
    const std::vector<uint64_t> sizes = {0, 8, 4096, 4097, 70000};
    RunPair("posted", [&](int me, TransportHeterog &link) {
        const std::string header = "h";
        if (me == 0) {
            char go = 0;
            ASSERT_EQ(link.Recv(9, &go, 1), PELK_OK);
            for (uint64_t n : sizes) {
                std::vector<uint8_t> buf(n);
                fabric_test::FillPattern(buf, static_cast<uint32_t>(n));
                for (int copy = 0; copy < 2; ++copy) {
                    ASSERT_EQ(link.Send(3, buf.data(), n, header.data(), 1), PELK_OK) << n;
                }
            }
            const uint32_t last = 42;
            ASSERT_EQ(link.Send(3, &last, sizeof(last)), PELK_OK);
            ASSERT_EQ(link.Recv(9, &go, 1), PELK_OK);
            return;
        }
        // Two receives per size, the second of any tag; the last size's second one a
        // byte too small.
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<LinkRequest> reqs(sizes.size() * 2 + 1);
        for (size_t i = 0; i < sizes.size(); ++i) {
            for (int copy = 0; copy < 2; ++copy) {
                const bool tooSmall = i + 1 == sizes.size() && copy == 1;
                bufs.emplace_back(tooSmall ? sizes[i] - 1 : sizes[i]);
                ASSERT_EQ(link.Irecv(copy == 0 ? 3 : pelk::LINK_ANY_TAG, bufs.back().data(),
                                     bufs.back().size(), reqs[i * 2 + copy]),
                          PELK_OK);
            }
        }
        uint32_t last = 0;
        ASSERT_EQ(link.Irecv(3, &last, sizeof(last), reqs.back()), PELK_OK);
        const char go = 1;
        ASSERT_EQ(link.Send(9, &go, 1), PELK_OK);
        for (size_t i = 0; i < sizes.size(); ++i) {
            for (int copy = 0; copy < 2; ++copy) {
                const size_t k = i * 2 + copy;
                if (i + 1 == sizes.size() && copy == 1) {
                    EXPECT_EQ(link.Wait(reqs[k]), PELK_E_BAD_PARAM);
                    continue;
                }
                ASSERT_EQ(link.Wait(reqs[k]), PELK_OK) << sizes[i];
                EXPECT_EQ(reqs[k].Status().bytes, sizes[i]);
                EXPECT_EQ(reqs[k].Status().tag, 3);
                EXPECT_TRUE(fabric_test::SamePattern(bufs[k], static_cast<uint32_t>(sizes[i])))
                    << sizes[i];
            }
        }
        ASSERT_EQ(link.Wait(reqs.back()), PELK_OK);
        EXPECT_EQ(last, 42u);
        ASSERT_EQ(link.Send(9, &go, 1), PELK_OK);
    });
}

// The writer skips the wake-up while the receiver polls; a receiver that stops polling
// and goes to sleep just as the writer writes must still be woken.  The sender's pauses
// sweep across the end of the receiver's spin, so that many messages land right at the
// moment the receiver stops polling or the moment it falls asleep.
TEST_P(LinkSuite, NoWakeUpIsLostWhileTheReceiverGoesFromPollingToSleep) {
    constexpr int kCount = 600;
    RunPair(
        "wakeups",
        [&](int me, TransportHeterog &link) {
            for (int i = 0; i < kCount; ++i) {
                if (me == 0) {
                    // 0 to 400 us, stepping past the receiver's 100 us spin.
                    std::this_thread::sleep_for(std::chrono::microseconds((i * 53) % 401));
                    ASSERT_EQ(link.Send(4, &i, sizeof(i)), PELK_OK) << i;
                    continue;
                }
                int v = -1;
                const auto start = Clock::now();
                ASSERT_EQ(link.Recv(4, &v, sizeof(v)), PELK_OK) << i;
                ASSERT_EQ(v, i);
                // A lost wake-up would leave the receive to the 2 s time-out (the sender
                // waits for the last answer, so nothing else wakes it).
                ASSERT_LT(Clock::now() - start, std::chrono::seconds(1)) << i;
            }
            char done = 1;
            if (me == 0) {
                ASSERT_EQ(link.Recv(9, &done, 1), PELK_OK);
            } else {
                ASSERT_EQ(link.Send(9, &done, 1), PELK_OK);
            }
        },
        2000);
}

TEST_P(LinkSuite, KeepsOrderPerTagAndMatchesTagsIndependently) {
    constexpr int kCount = 50;
    RunPair("order", [&](int me, TransportHeterog &link) {
        if (me == 0) {
            for (int i = 0; i < kCount; ++i) {
                const int tag = 1 + (i % 2);
                ASSERT_EQ(link.Send(tag, &i, sizeof(i)), PELK_OK);
            }
            return;
        }
        // All of tag 2 first, then tag 1: each tag in its own send order.
        for (int tag : {2, 1}) {
            for (int i = tag - 1; i < kCount; i += 2) {
                int v = -1;
                ASSERT_EQ(link.Recv(tag, &v, sizeof(v)), PELK_OK);
                EXPECT_EQ(v, i) << "tag " << tag;
            }
        }
    });
}

TEST_P(LinkSuite, ConcurrentNonBlockingSendsAndReceivesFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    RunPair("threads", [&](int me, TransportHeterog &link) {
        pelk_test::RunRanksAsThreads(kThreads, [&](int t) {
            std::vector<std::vector<uint8_t>> out(kPerThread, std::vector<uint8_t>(3000 + t));
            std::vector<std::vector<uint8_t>> in(kPerThread, std::vector<uint8_t>(3000 + t));
            std::vector<LinkRequest> sends(kPerThread);
            std::vector<LinkRequest> recvs(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                fabric_test::FillPattern(out[i], static_cast<uint32_t>(me * 100000 + t * 1000 + i));
                ASSERT_EQ(link.Irecv(100 + t, in[i].data(), in[i].size(), recvs[i]), PELK_OK);
                ASSERT_EQ(link.Isend(100 + t, out[i].data(), out[i].size(), sends[i]), PELK_OK);
            }
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_EQ(link.Wait(sends[i]), PELK_OK);
                ASSERT_EQ(link.Wait(recvs[i]), PELK_OK);
                EXPECT_TRUE(fabric_test::SamePattern(
                    in[i], static_cast<uint32_t>((1 - me) * 100000 + t * 1000 + i)));
            }
        });
    });
}

// Non-blocking sends posted back to back, without waiting: small ones, ones that fit the
// room of a shared-memory ring (the caller may write those itself), ones larger than the
// ring (a writer thread writes those), in one tag and mixed, arrive whole and in the
// order they were posted, also when a frame that fits follows one that waits.
TEST_P(LinkSuite, BackToBackNonBlockingSendsOfMixedSizesArriveInOrder) {
    const std::vector<uint64_t> sizes = {
        100,  200u << 10,       (3u << 20) + 7, 70000,          (1u << 20),
        5000, (300u << 10) + 1, (2u << 20),     (64u << 10) + 1};
    RunPair("mixed", [&](int me, TransportHeterog &link) {
        std::vector<std::vector<uint8_t>> bufs;
        for (uint64_t n : sizes) {
            bufs.emplace_back(n);
        }
        std::vector<LinkRequest> reqs(sizes.size());
        if (me == 0) {
            for (size_t i = 0; i < sizes.size(); ++i) {
                fabric_test::FillPattern(bufs[i], static_cast<uint32_t>(i + 1));
                ASSERT_EQ(link.Isend(4, bufs[i].data(), sizes[i], reqs[i]), PELK_OK) << sizes[i];
            }
            for (size_t i = 0; i < sizes.size(); ++i) {
                ASSERT_EQ(link.Wait(reqs[i]), PELK_OK) << sizes[i];
            }
            char done = 0;
            ASSERT_EQ(link.Recv(9, &done, 1), PELK_OK);
            return;
        }
        for (size_t i = 0; i < sizes.size(); ++i) {
            LinkStatus st;
            ASSERT_EQ(link.Recv(4, bufs[i].data(), sizes[i], &st), PELK_OK) << sizes[i];
            EXPECT_EQ(st.bytes, sizes[i]);
            EXPECT_TRUE(fabric_test::SamePattern(bufs[i], static_cast<uint32_t>(i + 1)))
                << sizes[i];
        }
        const char done = 1;
        ASSERT_EQ(link.Send(9, &done, 1), PELK_OK);
    });
}

// A thread that polls reads its messages itself while the link's reader may sleep;
// what arrives after it stopped polling reaches a probe, which reads nothing itself.
// Two threads poll at once, and one stops while the other goes on.
TEST_P(LinkSuite, PollingCallersTakeTheirMessagesAndTheReaderTheRest) {
    constexpr int kCount = 30;
    RunPair("polling", [&](int me, TransportHeterog &link) {
        if (me == 0) {
            char go = 0;
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < kCount; ++i) {
                    for (int tag : {1, 2}) {
                        const int v = round * 1000 + tag * 100 + i;
                        ASSERT_EQ(link.Send(tag, &v, sizeof(v)), PELK_OK);
                    }
                }
                ASSERT_EQ(link.Recv(9, &go, 1), PELK_OK);  // the receiver is done with the round
            }
            return;
        }
        // Round 0: a thread per tag polls for its messages with Test.
        pelk_test::RunRanksAsThreads(2, [&](int t) {
            const int tag = 1 + t;
            link.SetCallerPolling(true);
            for (int i = 0; i < kCount; ++i) {
                int v = -1;
                LinkRequest req;
                ASSERT_EQ(link.Irecv(tag, &v, sizeof(v), req), PELK_OK);
                int flag = 0;
                const auto end = Clock::now() + std::chrono::seconds(10);
                while (flag == 0 && Clock::now() < end) {
                    ASSERT_EQ(link.Test(req, flag), PELK_OK);
                }
                ASSERT_EQ(flag, 1) << "tag " << tag << " message " << i;
                EXPECT_EQ(v, tag * 100 + i);
            }
            link.SetCallerPolling(false);
        });
        const char go = 1;
        ASSERT_EQ(link.Send(9, &go, 1), PELK_OK);
        // Round 1: nobody polls; the messages are probed in order.
        for (int tag : {1, 2}) {
            for (int i = 0; i < kCount; ++i) {
                int flag = 0;
                LinkMessage *msg = nullptr;
                const auto end = Clock::now() + std::chrono::seconds(10);
                while (flag == 0 && Clock::now() < end) {
                    ASSERT_EQ(link.Improbe(tag, flag, msg), PELK_OK);
                }
                ASSERT_EQ(flag, 1) << "tag " << tag << " message " << i;
                int v = -1;
                LinkRequest req;
                ASSERT_EQ(link.Imrecv(msg, &v, sizeof(v), req), PELK_OK);
                ASSERT_EQ(link.Wait(req), PELK_OK);
                EXPECT_EQ(v, 1000 + tag * 100 + i);
            }
        }
        ASSERT_EQ(link.Send(9, &go, 1), PELK_OK);
    });
}

TEST_P(LinkSuite, ReceiveTooSmallIsRefusedAndProbedMessageStays) {
    RunPair("small", [&](int me, TransportHeterog &link) {
        std::vector<uint8_t> big(1000, 7);
        if (me == 0) {
            ASSERT_EQ(link.Send(1, big.data(), big.size()), PELK_OK);
            ASSERT_EQ(link.Send(2, big.data(), big.size()), PELK_OK);
            char done = 0;
            ASSERT_EQ(link.Recv(9, &done, 1), PELK_OK);
            return;
        }
        std::vector<uint8_t> small(10);
        // A posted receive that is too small consumes the message and says so.
        EXPECT_EQ(link.Recv(1, small.data(), small.size()), PELK_E_BAD_PARAM);
        // A probed message refuses a too small buffer and can still be received.
        int flag = 0;
        LinkMessage *msg = nullptr;
        while (flag == 0) {
            ASSERT_EQ(link.Improbe(2, flag, msg), PELK_OK);
        }
        LinkRequest req;
        EXPECT_EQ(link.Imrecv(msg, small.data(), small.size(), req), PELK_E_BAD_PARAM);
        std::vector<uint8_t> got(1000);
        ASSERT_EQ(link.Imrecv(msg, got.data(), got.size(), req), PELK_OK);
        ASSERT_EQ(link.Wait(req), PELK_OK);
        EXPECT_EQ(got, big);
        const char done = 1;
        ASSERT_EQ(link.Send(9, &done, 1), PELK_OK);
    });
}

TEST_P(LinkSuite, InitWithoutPeerFailsWithinTheLinkTimeOut) {
    auto link = Make(0, "lonely", 300);
    const auto start = Clock::now();
    PelkResult ret = link->Init();
    if (ret == PELK_OK) {
        ret = link->WaitBuildLinkComplete();
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(ret, PELK_E_LINK_SETUP);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(link->GetState(), pelk::LINK_STATE_FAILED);
    char c = 0;
    EXPECT_EQ(link->Send(1, &c, 1), PELK_E_LINK_SETUP);
}

// An owner that registers a link with whoever may abort it before it calls Init (a peer
// hub that is torn down while it connects) must not lose an Abort that lands in between.
TEST_P(LinkSuite, AnAbortBeforeInitFailsTheBuildAtOnce) {
    auto link = Make(0, "aborted-early", 30000);
    link->Abort();
    const auto start = Clock::now();
    PelkResult ret = link->Init();
    if (ret == PELK_OK) {
        ret = link->WaitBuildLinkComplete();
    }
    EXPECT_EQ(ret, PELK_E_LINK_SETUP);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(link->GetState(), pelk::LINK_STATE_FAILED);
}

TEST_P(LinkSuite, AbortEndsAWaitingReceiveAndTheLinkGoesOn) {
    RunPair("abort", [&](int me, TransportHeterog &link) {
        if (me == 1) {
            std::thread breaker([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                link.Abort();
            });
            char c = 0;
            const auto start = Clock::now();
            EXPECT_EQ(link.Recv(1, &c, 1), PELK_E_RETRY);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
            breaker.join();
            const char ready = 1;
            ASSERT_EQ(link.Send(2, &ready, 1), PELK_OK);
        }
        // The withdrawn receive took nothing: the next message of tag 1 arrives intact.
        if (me == 0) {
            char ready = 0;
            ASSERT_EQ(link.Recv(2, &ready, 1), PELK_OK);
            const char v = 42;
            ASSERT_EQ(link.Send(1, &v, 1), PELK_OK);
        } else {
            char v = 0;
            ASSERT_EQ(link.Recv(1, &v, 1), PELK_OK);
            EXPECT_EQ(v, 42);
        }
    });
}

TEST_P(LinkSuite, WaitEndsAtTheOperationTimeOut) {
    RunPair("timeout", [&](int me, TransportHeterog &link) {
        if (me == 1) {
            link.SetOpTimeOut(200);
            char c = 0;
            const auto start = Clock::now();
            EXPECT_EQ(link.Recv(1, &c, 1), PELK_E_NET);
            const auto took = Clock::now() - start;
            EXPECT_GE(took, std::chrono::milliseconds(150));
            EXPECT_LT(took, std::chrono::seconds(3));
            const char done = 1;
            ASSERT_EQ(link.Send(9, &done, 1), PELK_OK);
        } else {
            char done = 0;
            ASSERT_EQ(link.Recv(9, &done, 1), PELK_OK);
        }
    });
}

TEST_P(LinkSuite, PeerClosingEndsPendingReceives) {
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto link = Make(me, "close");
        ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
        if (me == 0) {
            char c = 0;
            ASSERT_EQ(link->Recv(1, &c, 1), PELK_OK);  // the peer says it is waiting
            EXPECT_EQ(link->DeInit(), PELK_OK);
            EXPECT_EQ(link->GetState(), pelk::LINK_STATE_CLOSED);
            return;
        }
        LinkRequest req;
        char c = 0;
        ASSERT_EQ(link->Irecv(2, &c, 1, req), PELK_OK);
        const char waiting = 1;
        ASSERT_EQ(link->Send(1, &waiting, 1), PELK_OK);
        const auto start = Clock::now();
        EXPECT_EQ(link->Wait(req), PELK_E_NET);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(link->GetState(), pelk::LINK_STATE_READY);
        EXPECT_NE(link->Send(3, &c, 1), PELK_OK);
    });
}

// What a peer sent before it closed is received after the close: the last message of a
// job (its final broadcast) is sent right before the sender leaves.  The close lands
// while the receiver's reader may be between two looks at the link, so many rounds.
TEST_P(LinkSuite, MessagesSentRightBeforeTheCloseStillArrive) {
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        pelk_test::RunRanksAsThreads(2, [&](int me) {
            auto link = Make(me, "last" + std::to_string(round));
            ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
            std::vector<uint64_t> words(1 + round * 37);
            if (me == 0) {
                for (size_t i = 0; i < words.size(); ++i) {
                    words[i] = i * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(round);
                }
                ASSERT_EQ(link->Send(4, words.data(), words.size() * 8), PELK_OK);
                EXPECT_EQ(link->DeInit(), PELK_OK);
                return;
            }
            // The sender's close returns once this end saw it: receive only after that.
            while (link->GetState() == pelk::LINK_STATE_READY) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            ASSERT_EQ(link->Recv(4, words.data(), words.size() * 8), PELK_OK) << "round " << round;
            for (size_t i = 0; i < words.size(); ++i) {
                ASSERT_EQ(words[i], i * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(round))
                    << "round " << round << " word " << i;
            }
            EXPECT_EQ(link->DeInit(), PELK_OK);
        });
    }
}

// Both ends closing at the same moment is the normal end of a job: no error line.
TEST_P(LinkSuite, BothEndsClosingAtOnceLogNoError) {
    log_testing::LogCapture logs;
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> ready{0};
        pelk_test::RunRanksAsThreads(2, [&](int me) {
            auto link = Make(me, "bye" + std::to_string(round));
            ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
            char c = static_cast<char>(me);
            ASSERT_EQ(link->Send(1, &c, 1), PELK_OK);
            ASSERT_EQ(link->Recv(1, &c, 1), PELK_OK);
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            EXPECT_EQ(link->DeInit(), PELK_OK);
        });
    }
    for (const auto &line : logs.Lines()) {
        EXPECT_LT(line.level, 3) << line.text;
    }
}

// A shared-memory link whose ends find no doorbell reads with a thread per end: messages
// still arrive after quiet gaps (both readers sleep in between), and the ends close in
// order without an error.
TEST(ShmWithoutDoorbell, CarriesMessagesAcrossQuietGapsAndClosesInOrder) {
    log_testing::LogCapture logs;
    infra_testing::RefuseDoorbells(true);
    pelk_test::PortBlock block(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    std::atomic<int> done{0};
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto link = fabric_test::MakeLink(
            Road::SHM, fabric_test::SpecFor(me, "no-bell", addrs, ports, ranks, 30000));
        ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
        for (uint64_t round = 1; round <= 3; ++round) {
            uint64_t v = 0;
            if (me == 0) {
                ASSERT_EQ(link->Send(1, &round, sizeof(round)), PELK_OK);
                ASSERT_EQ(link->Recv(2, &v, sizeof(v)), PELK_OK);
                EXPECT_EQ(v, round * 10);
            } else {
                ASSERT_EQ(link->Recv(1, &v, sizeof(v)), PELK_OK);
                EXPECT_EQ(v, round);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                v *= 10;
                ASSERT_EQ(link->Send(2, &v, sizeof(v)), PELK_OK);
            }
        }
        // Both ends close together (an end that is still up when the peer's close
        // arrives reports its link broken).
        done.fetch_add(1);
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (done.load() < 2 && Clock::now() < giveUp) {
            std::this_thread::yield();
        }
        EXPECT_EQ(link->DeInit(), PELK_OK);
    });
    infra_testing::RefuseDoorbells(false);
    for (const auto &line : logs.Lines()) {
        EXPECT_LT(line.level, 3) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, LinkSuite,
                         ::testing::Values(Road::SHM, Road::SHM_RING, Road::SHM_COPY_REFUSED,
                                           Road::TCP, Road::TCP4, Road::ROCE, Road::HETEROG_ROCE,
                                           Road::EVENT_ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return fabric_test::RoadName(info.param);
                         });

}  // namespace
}  // namespace link_suite_test
