// One thread waiting for many links at once through a LinkNotifier: it sleeps until a
// receive completes or a message arrives on any of them, and learns of a link that ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"

namespace notifier_test {
namespace {

using fabric_test::Road;
using pelk::LinkMessage;
using pelk::LinkNotifier;
using pelk::LinkRequest;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

constexpr int LINKS = 12;
constexpr int64_t WAIT_MS = 10000;

class NotifierAcrossLinks : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        if (fabric_test::IsShm(GetParam())) {
            addrs_[0] = addrs_[1] = "127.0.0.1";
        } else {
            addrs_[0] = pelk_test::ServerAddress(0);
            addrs_[1] = pelk_test::ServerAddress(1);
        }
    }

    // LINKS links between two threads; body(me, links, notifier) on each once all are
    // built.
    void RunLinks(const std::function<void(int, std::vector<std::unique_ptr<TransportHeterog>> &,
                                           LinkNotifier &)> &body) {
        const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
        const uint32_t ranks[2] = {2, 5};
        pelk_test::RunRanksAsThreads(2, [&](int me) {
            LinkNotifier notifier;
            std::vector<std::unique_ptr<TransportHeterog>> links;
            for (int i = 0; i < LINKS; ++i) {
                links.push_back(fabric_test::MakeLink(
                    GetParam(), fabric_test::SpecFor(me, "n" + std::to_string(i), addrs_, ports,
                                                     ranks, WAIT_MS)));
            }
            // Built in parallel: each build waits for its peer.
            std::vector<std::thread> builds;
            std::vector<PelkResult> built(LINKS, PELK_E_INNER);
            for (int i = 0; i < LINKS; ++i) {
                builds.emplace_back([&, i] { built[i] = fabric_test::InitLink(*links[i]); });
            }
            for (auto &t : builds) {
                t.join();
            }
            for (int i = 0; i < LINKS; ++i) {
                ASSERT_EQ(built[i], PELK_OK) << "link " << i;
            }
            body(me, links, notifier);
            for (auto &l : links) {
                EXPECT_EQ(l->DeInit(), PELK_OK);
            }
        });
    }

    pelk_test::PortBlock block_{8};
    std::string addrs_[2];
};

// Every link carries a message for a posted receive (tag 1) and one nobody waits for
// (tag 2, found by probing); the peer sends them one link at a time, in reverse order.
// The waiter tests and probes only when signalled, and sleeps otherwise.
TEST_P(NotifierAcrossLinks, WakesOnCompletionsAndArrivalsOfAnyLink) {
    RunLinks([&](int me, std::vector<std::unique_ptr<TransportHeterog>> &links,
                 LinkNotifier &notifier) {
        if (me == 1) {
            for (int i = LINKS - 1; i >= 0; --i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const uint32_t posted = 1000 + static_cast<uint32_t>(i);
                std::vector<uint8_t> probed(100 + static_cast<size_t>(i) * 5000);
                fabric_test::FillPattern(probed, static_cast<uint32_t>(i));
                ASSERT_EQ(links[i]->Send(1, &posted, sizeof(posted)), PELK_OK);
                ASSERT_EQ(links[i]->Send(2, probed.data(), probed.size()), PELK_OK);
            }
            char done = 0;
            ASSERT_EQ(links[0]->Recv(9, &done, 1), PELK_OK);
            return;
        }
        std::vector<uint32_t> posted(LINKS, 0);
        std::vector<std::vector<uint8_t>> probed(LINKS);
        std::vector<LinkRequest> postedReq(LINKS);
        std::vector<LinkRequest> probedReq(LINKS);
        std::vector<int> state(LINKS, 0);  // bit 1: posted done, 2: probed taken, 4: probed done
        for (int i = 0; i < LINKS; ++i) {
            links[i]->SetArrivalNotifier(&notifier);
            postedReq[i].SetNotifier(&notifier);
            probedReq[i].SetNotifier(&notifier);
            ASSERT_EQ(links[i]->Irecv(1, &posted[i], sizeof(posted[i]), postedReq[i]), PELK_OK);
        }
        int finished = 0;
        int rounds = 0;
        const uint64_t first = notifier.Seq();
        const auto end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (finished < LINKS && Clock::now() < end) {
            const uint64_t seq = notifier.Seq();
            ++rounds;
            for (int i = 0; i < LINKS; ++i) {
                int flag = 0;
                if ((state[i] & 1) == 0) {
                    ASSERT_EQ(links[i]->Test(postedReq[i], flag), PELK_OK);
                    state[i] |= flag != 0 ? 1 : 0;
                }
                if ((state[i] & 2) == 0) {
                    LinkMessage *msg = nullptr;
                    ASSERT_EQ(links[i]->Improbe(2, flag, msg), PELK_OK);
                    if (flag != 0) {
                        probed[i].resize(msg->Size());
                        ASSERT_EQ(
                            links[i]->Imrecv(msg, probed[i].data(), probed[i].size(), probedReq[i]),
                            PELK_OK);
                        state[i] |= 2;
                    }
                }
                if ((state[i] & 6) == 2) {
                    ASSERT_EQ(links[i]->Test(probedReq[i], flag), PELK_OK);
                    state[i] |= flag != 0 ? 4 : 0;
                }
                if (state[i] == 7) {
                    state[i] = 15;
                    ++finished;
                }
            }
            if (finished < LINKS) {
                (void)notifier.WaitPast(seq, WAIT_MS);
            }
        }
        ASSERT_EQ(finished, LINKS);
        for (int i = 0; i < LINKS; ++i) {
            EXPECT_EQ(postedReq[i].Status().error, PELK_OK);
            EXPECT_EQ(posted[i], 1000u + static_cast<uint32_t>(i));
            EXPECT_EQ(probedReq[i].Status().error, PELK_OK);
            EXPECT_EQ(probed[i].size(), 100u + static_cast<size_t>(i) * 5000) << "link " << i;
            EXPECT_TRUE(fabric_test::SamePattern(probed[i], static_cast<uint32_t>(i)))
                << "link " << i;
        }
        // It slept between signals: every round but the first followed one, never a busy
        // loop.
        EXPECT_LE(static_cast<uint64_t>(rounds), notifier.Seq() - first + 1);
        const char done = 1;
        ASSERT_EQ(links[0]->Send(9, &done, 1), PELK_OK);
        for (auto &l : links) {
            l->SetArrivalNotifier(nullptr);
        }
    });
}

// A link whose peer leaves signals its arrival notifier, and probing it then fails.
TEST_P(NotifierAcrossLinks, WakesWhenALinkEnds) {
    RunLinks(
        [&](int me, std::vector<std::unique_ptr<TransportHeterog>> &links, LinkNotifier &notifier) {
            if (me == 1) {
                char go = 0;
                ASSERT_EQ(links[0]->Recv(1, &go, 1), PELK_OK);
                EXPECT_EQ(links[LINKS - 1]->DeInit(), PELK_OK);
                ASSERT_EQ(links[0]->Recv(2, &go, 1), PELK_OK);  // the others stay until then
                return;
            }
            for (auto &l : links) {
                l->SetArrivalNotifier(&notifier);
            }
            const uint64_t seq = notifier.Seq();
            const char go = 1;
            ASSERT_EQ(links[0]->Send(1, &go, 1), PELK_OK);
            int failed = -1;
            const auto end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
            uint64_t seen = seq;
            while (failed < 0 && Clock::now() < end) {
                seen = notifier.WaitPast(seen, WAIT_MS);
                for (int i = 0; i < LINKS; ++i) {
                    int flag = 0;
                    LinkMessage *msg = nullptr;
                    if (links[i]->Improbe(3, flag, msg) != PELK_OK) {
                        failed = i;
                    }
                }
            }
            EXPECT_EQ(failed, LINKS - 1);
            ASSERT_EQ(links[0]->Send(2, &go, 1), PELK_OK);
            for (auto &l : links) {
                l->SetArrivalNotifier(nullptr);
            }
        });
}

// The waiter frees a notifier as soon as it sees what it was signalled for: a receive's
// completion, or an arrival after which it gives the link another notifier.  The link
// thread that signalled may still be inside the signal; it must not touch freed memory
// (the sanitizer builds catch it).  Each round the waiter asks for the next message only
// once its receive is posted, so the completion comes from the link's own thread.
TEST_P(NotifierAcrossLinks, ANotifierMayBeFreedOnceItsCompletionIsSeen) {
    constexpr int ROUNDS = 500;
    RunLinks([&](int me, std::vector<std::unique_ptr<TransportHeterog>> &links, LinkNotifier &) {
        TransportHeterog &link = *links[0];
        if (me == 1) {
            for (int r = 0; r < 2 * ROUNDS; ++r) {
                uint32_t ask = 0;
                ASSERT_EQ(link.Recv(4, &ask, sizeof(ask)), PELK_OK);
                ASSERT_EQ(link.Send(3, &ask, sizeof(ask)), PELK_OK);
            }
            return;
        }
        for (uint32_t r = 0; r < ROUNDS; ++r) {
            auto notifier = std::make_unique<LinkNotifier>();
            LinkRequest req;
            req.SetNotifier(notifier.get());
            uint32_t got = 0;
            ASSERT_EQ(link.Irecv(3, &got, sizeof(got), req), PELK_OK);
            uint64_t seq = notifier->Seq();
            ASSERT_EQ(link.Send(4, &r, sizeof(r)), PELK_OK);
            int flag = 0;
            const auto end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
            while (Clock::now() < end) {
                ASSERT_EQ(link.Test(req, flag), PELK_OK);
                if (flag != 0) {
                    break;
                }
                seq = notifier->WaitPast(seq, WAIT_MS);
            }
            notifier.reset();
            ASSERT_NE(flag, 0) << "round " << r;
            ASSERT_EQ(got, r);
        }
        for (uint32_t r = 0; r < ROUNDS; ++r) {
            auto notifier = std::make_unique<LinkNotifier>();
            link.SetArrivalNotifier(notifier.get());
            uint64_t seq = notifier->Seq();
            ASSERT_EQ(link.Send(4, &r, sizeof(r)), PELK_OK);
            int flag = 0;
            LinkMessage *msg = nullptr;
            const auto end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
            while (Clock::now() < end) {
                ASSERT_EQ(link.Improbe(3, flag, msg), PELK_OK);
                if (flag != 0) {
                    break;
                }
                seq = notifier->WaitPast(seq, WAIT_MS);
            }
            link.SetArrivalNotifier(nullptr);
            notifier.reset();
            ASSERT_NE(flag, 0) << "round " << r;
            uint32_t got = 0;
            LinkRequest req;
            ASSERT_EQ(link.Imrecv(msg, &got, sizeof(got), req), PELK_OK);
            ASSERT_EQ(link.Wait(req), PELK_OK);
            ASSERT_EQ(got, r);
        }
    });
}

// Notifiers destroyed while a receive given one is still pending and while every link
// still holds one as its arrival notifier: the receive that completes later, the message
// that arrives later with nobody waiting, and the end of every link signal nothing freed
// (the sanitizer builds catch a signal into freed memory); the receive completes and the
// message can be taken as usual.
TEST_P(NotifierAcrossLinks, ANotifierMayBeDestroyedWhileRequestsAndLinksHoldIt) {
    RunLinks([&](int me, std::vector<std::unique_ptr<TransportHeterog>> &links, LinkNotifier &) {
        TransportHeterog &link = *links[0];
        if (me == 1) {
            uint32_t v = 0;
            ASSERT_EQ(link.Recv(4, &v, sizeof(v)), PELK_OK);  // the peer's notifiers are gone
            ASSERT_EQ(link.Send(3, &v, sizeof(v)), PELK_OK);  // for its posted receive
            ++v;
            ASSERT_EQ(link.Send(5, &v, sizeof(v)), PELK_OK);  // for nobody yet
            ASSERT_EQ(link.Recv(6, &v, sizeof(v)), PELK_OK);  // the peer took both
            return;
        }
        uint32_t got = 0;
        LinkRequest req;
        {
            auto notifier = std::make_unique<LinkNotifier>();
            req.SetNotifier(notifier.get());
            ASSERT_EQ(link.Irecv(3, &got, sizeof(got), req), PELK_OK);
            std::vector<std::unique_ptr<LinkNotifier>> arrivals;
            for (auto &l : links) {
                arrivals.push_back(std::make_unique<LinkNotifier>());
                l->SetArrivalNotifier(arrivals.back().get());
            }
        }
        const uint32_t ask = 41;
        ASSERT_EQ(link.Send(4, &ask, sizeof(ask)), PELK_OK);
        ASSERT_EQ(link.Wait(req), PELK_OK);
        EXPECT_EQ(got, ask);
        int flag = 0;
        LinkMessage *msg = nullptr;
        const auto end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (flag == 0 && Clock::now() < end) {
            ASSERT_EQ(link.Improbe(5, flag, msg), PELK_OK);
            if (flag == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_NE(flag, 0);
        LinkRequest late;
        ASSERT_EQ(link.Imrecv(msg, &got, sizeof(got), late), PELK_OK);
        ASSERT_EQ(link.Wait(late), PELK_OK);
        EXPECT_EQ(got, ask + 1);
        ASSERT_EQ(link.Send(6, &got, sizeof(got)), PELK_OK);
    });
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndTcp, NotifierAcrossLinks,
                         ::testing::Values(Road::SHM, Road::TCP),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return fabric_test::RoadName(info.param);
                         });

// A wait with nothing to signal ends at its bound; one that was already passed, at once.
TEST(LinkNotifier, WaitsUntilSignalledOrItsBound) {
    LinkNotifier n;
    const uint64_t first = n.Seq();
    auto start = Clock::now();
    EXPECT_EQ(n.WaitPast(first, 50), first);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n.Notify();
    });
    start = Clock::now();
    EXPECT_EQ(n.WaitPast(first, WAIT_MS), first + 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(WAIT_MS));
    signaller.join();
    start = Clock::now();
    EXPECT_EQ(n.WaitPast(first, WAIT_MS), first + 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace notifier_test
