// What a garbled peer can do to the message API, on every road, between processes.  The
// test peer writes raw messages (its envelope bytes as it likes, through the link's
// tagged messages) and raw remote writes.  Every case must end in an error within the
// link time-out, write nothing outside the receiver's buffers, and leave the traffic
// behind it unaffected: after each case a good message arrives intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "msg_test_util.h"

namespace garbled_msg_test {
namespace {

using fabric_test::Road;
using msg_test::Bound;
using msg_test::Complete;
using msg_test::Desc;
using msg_test::Ends;
using msg_test::Pools;
using msg_test::ProbeFor;
using pelk::LinkRequest;
using pelk::PelkEnvelopeDef;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::TransportHeterog;

constexpr int64_t TIMEOUT_MS = 3000;
constexpr int32_t TAG = 11;
constexpr uint32_t PEER = 3;  // the garbling end
constexpr uint32_t SELF = 5;  // the receiving end
constexpr uint64_t CANARY = 64;
constexpr uint32_t GOOD_WORDS = 32;

// One case: what the peer writes raw (it may use `area`, the receiver's registered range
// and key, on the RDMA road), and the answer the receiver's probe gives (0: the probe
// finds it and the receive refuses a too small buffer).
struct Case {
    const char *name;
    bool rdmaOnly;
    std::function<PelkResult(TransportHeterog &peer, uint64_t areaAddr, uint32_t areaKey)> write;
    PelkResult probe;
};

PelkEnvelopeDef Envelope(uint64_t count, PelkDataType type) {
    PelkEnvelopeDef e;
    e.desc.count = count;
    e.desc.dataType = type;
    e.ends = Ends(PEER, SELF, TAG);
    return e;
}

// A raw message: any envelope bytes, any payload.
PelkResult Raw(TransportHeterog &peer, const PelkEnvelopeDef &env, uint32_t envBytes,
               uint64_t payloadBytes) {
    std::vector<uint8_t> payload(payloadBytes, 0x77);
    return peer.Send(TAG, payload.data(), payload.size(), &env, envBytes);
}

std::vector<Case> Cases() {
    const uint32_t full = sizeof(PelkEnvelopeDef);
    return {
        {"count above the receive's capacity", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(GOOD_WORDS * 2, PELK_DATA_TYPE_UINT32), full, GOOD_WORDS * 8);
         },
         PELK_OK},
        {"count negative as 64 bits", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(~0ULL, PELK_DATA_TYPE_UINT32), full, 4);
         },
         PELK_E_BAD_PARAM},
        {"count negative as 32 bits", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(0xFFFFFFFFULL, PELK_DATA_TYPE_UINT32), full, 4);
         },
         PELK_E_BAD_PARAM},
        {"data type 13", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(1, static_cast<PelkDataType>(13)), full, 1);
         },
         PELK_E_BAD_PARAM},
        {"data type 255", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(1, static_cast<PelkDataType>(255)), full, 1);
         },
         PELK_E_BAD_PARAM},
        {"key offset past the area", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             PelkEnvelopeDef e = Envelope(1, PELK_DATA_TYPE_UINT32);
             e.reserved2 = 1ULL << 40;
             return Raw(p, e, full, 4);
         },
         PELK_E_BAD_PARAM},
        {"another rank's source", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             PelkEnvelopeDef e = Envelope(1, PELK_DATA_TYPE_UINT32);
             e.ends.srcRank = PEER + 1;
             return Raw(p, e, full, 4);
         },
         PELK_E_BAD_PARAM},
        {"truncated envelope", false,
         [=](TransportHeterog &p, uint64_t, uint32_t) {
             return Raw(p, Envelope(1, PELK_DATA_TYPE_UINT32), full - 28, 4);
         },
         PELK_E_BAD_PARAM},
        // Remote writes: refused on the receiver, so the peer's request fails and the
        // receiver's area keeps its bytes.  The case waits for the refusal.
        {"write to an unregistered range", true,
         [=](TransportHeterog &p, uint64_t addr, uint32_t key) {
             std::vector<uint8_t> bytes(64, 0x77);
             LinkRequest req;
             PelkResult ret = p.Write(bytes.data(), addr - 4096, key, bytes.size(), req);
             return ret != PELK_OK ? ret : p.Wait(req);
         },
         PELK_E_NET},
        {"write with a wrong key", true,
         [=](TransportHeterog &p, uint64_t addr, uint32_t key) {
             std::vector<uint8_t> bytes(64, 0x77);
             LinkRequest req;
             PelkResult ret = p.Write(bytes.data(), addr, key ^ 0x5a5a, bytes.size(), req);
             return ret != PELK_OK ? ret : p.Wait(req);
         },
         PELK_E_NET},
    };
}

class GarbledMsg : public ::testing::TestWithParam<Road> {
protected:
    // Runs the receiver (0) and the garbling peer (1) in two processes.
    std::vector<pelk_test::ProcResult> RunPair(
        const std::string &tag,
        const std::function<int(int me, TransportHeterog &link, Pools &pools)> &fn) {
        pelk_test::PortBlock ports(4);
        const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
        const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
        const uint32_t ranks[2] = {SELF, PEER};
        const Road road = GetParam();
        return pelk_test::RunRanksAsProcesses(
            2,
            [&](int me) {
                Pools pools;
                auto link =
                    msg_test::MakeMsgLink(road,
                                          fabric_test::SpecFor(me, tag, addrs, portList, ranks,
                                                               TIMEOUT_MS * msg_test::SLOWDOWN),
                                          pools);
                if (fabric_test::InitLink(*link) != PELK_OK) {
                    return 90;
                }
                return fn(me, *link, pools);
            },
            Bound(120000));
    }
};

// The receiver's side of one case: the probe's answer, the refused receive, and a good
// message right behind, each byte in place and nothing outside the buffers written.
int ReceiveCase(TransportHeterog &link, const Case &c, const std::vector<uint8_t> &area) {
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus st;
    std::vector<uint32_t> buf(GOOD_WORDS + CANARY, 0xeeeeeeee);
    if (c.probe == PELK_OK) {
        if (ProbeFor(link, Ends(PEER, SELF, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK) {
            return 10;
        }
        PelkRequestInfo *req = nullptr;
        // Twice the room this buffer has: refused, nothing written, still probed.
        if (link.Imrecv(Desc(buf.data(), GOOD_WORDS, PELK_DATA_TYPE_UINT32), msg, req) !=
                PELK_E_BAD_PARAM ||
            buf[0] != 0xeeeeeeee || link.Discard(msg) != PELK_OK) {
            return 11;
        }
    } else if (c.probe == PELK_E_BAD_PARAM) {
        PelkResult ret = PELK_OK;
        const auto end = std::chrono::steady_clock::now() + Bound(TIMEOUT_MS);
        int flag = 0;
        msg_test::PollPause pause;
        while (ret == PELK_OK && flag == 0 && std::chrono::steady_clock::now() < end) {
            ret = link.Improbe(Ends(PEER, SELF, TAG), flag, msg, st);
            pause();
        }
        if (ret != PELK_E_BAD_PARAM) {
            return 12;
        }
    }
    // The good message behind it.
    if (ProbeFor(link, Ends(PEER, SELF, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
        st.count != GOOD_WORDS) {
        return 13;
    }
    PelkRequestInfo *req = nullptr;
    if (link.Imrecv(Desc(buf.data(), GOOD_WORDS, PELK_DATA_TYPE_UINT32), msg, req) != PELK_OK ||
        Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
        return 14;
    }
    for (uint32_t i = 0; i < buf.size(); ++i) {
        if (buf[i] != (i < GOOD_WORDS ? i * 7 : 0xeeeeeeee)) {
            return 15;
        }
    }
    for (uint8_t b : area) {
        if (b != 0xab) {
            return 16;
        }
    }
    // Ready for the next case.
    return link.IsendRecord(Desc(nullptr, 0, PELK_DATA_TYPE_INT8), Ends(SELF, PEER, TAG)) == PELK_OK
               ? 0
               : 17;
}

TEST_P(GarbledMsg, EveryCaseFailsAloneAndTheNextMessageArrivesIntact) {
    const bool rdma = fabric_test::IsRdma(GetParam());
    const std::vector<Case> cases = Cases();
    auto results = RunPair("garbled-msg", [&](int me, TransportHeterog &link, Pools &pools) {
        if (me == 0) {
            // A registered area the peer is told about; it must keep its bytes.
            std::vector<uint8_t> area(4096, 0xab);
            uint64_t info[2] = {reinterpret_cast<uintptr_t>(area.data()), 0};
            if (rdma) {
                uint32_t key = 0;
                if (link.RegMr(area.data(), area.size(), key) != PELK_OK) {
                    return 1;
                }
                info[1] = key;
            }
            PelkRequestInfo *req = nullptr;
            PelkStatus st;
            if (link.Isend(Desc(info, 2, PELK_DATA_TYPE_UINT64), Ends(SELF, PEER, TAG), req) !=
                    PELK_OK ||
                Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
                return 2;
            }
            for (size_t i = 0; i < cases.size(); ++i) {
                if (cases[i].rdmaOnly && !rdma) {
                    continue;
                }
                const int ret = ReceiveCase(link, cases[i], area);
                if (ret != 0) {
                    ADD_FAILURE() << "case '" << cases[i].name << "': " << ret;
                    return ret;
                }
            }
            const bool home = link.OutstandingRecords() == 0;
            (void)link.DeInit();
            return home && pools.AllHome() ? 0 : 3;
        }
        uint64_t info[2] = {0, 0};
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        PelkRequestInfo *req = nullptr;
        if (ProbeFor(link, Ends(SELF, PEER, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
            link.Imrecv(Desc(info, 2, PELK_DATA_TYPE_UINT64), msg, req) != PELK_OK ||
            Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
            return 20;
        }
        std::vector<uint32_t> good(GOOD_WORDS);
        for (uint32_t i = 0; i < GOOD_WORDS; ++i) {
            good[i] = i * 7;
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].rdmaOnly && !rdma) {
                continue;
            }
            const PelkResult wrote = cases[i].write(link, info[0], static_cast<uint32_t>(info[1]));
            // A raw message leaves; a refused write answers the peer's failure.
            if (wrote != (cases[i].rdmaOnly ? PELK_E_NET : PELK_OK)) {
                ADD_FAILURE() << "case '" << cases[i].name << "' wrote " << wrote;
                return 21;
            }
            if (link.Isend(Desc(good.data(), GOOD_WORDS, PELK_DATA_TYPE_UINT32),
                           Ends(PEER, SELF, TAG), req) != PELK_OK ||
                Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
                return 22;
            }
            if (ProbeFor(link, Ends(SELF, PEER, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
                link.Discard(msg) != PELK_OK) {
                return 23;
            }
        }
        (void)link.DeInit();
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A peer that dies (SIGKILL) or stops (SIGSTOP) half way through a large message: the
// receiver's probe or receive fails with PELK_E_NET -- at once for a dead peer, within
// twice the link time-out for a stopped one -- and nothing is written past its buffer.
// The receiver's reader ends the peer itself once it has read half of the message, so
// the rest -- more than a ring holds -- is still on its way unless the peer's last bytes
// left it before the signal took hold (socket buffers of four streams, a busy machine):
// a receive that then succeeds must hold every byte.
TEST_P(GarbledMsg, APeerThatDiesOrStopsMidMessageFailsTheReceiveWithinTheTimeOut) {
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
        constexpr uint64_t BIG = 32ULL << 20;
        auto results = RunPair("garbled-dead", [&](int me, TransportHeterog &link, Pools &) {
            if (me == 1) {
                // Tells its process id, starts the large message and waits for its end.
                int32_t pid = static_cast<int32_t>(getpid());
                if (link.IsendRecord(Desc(nullptr, 0, PELK_DATA_TYPE_INT8),
                                     Ends(PEER, SELF, TAG)) != PELK_OK) {
                    return 30;
                }
                if (link.Send(TAG + 1, nullptr, 0, &pid, sizeof(pid)) != PELK_OK) {
                    return 31;
                }
                std::vector<uint8_t> big(BIG, 0x11);
                PelkRequestInfo *req = nullptr;
                (void)link.Isend(Desc(big.data(), BIG, PELK_DATA_TYPE_INT8), Ends(PEER, SELF, TAG),
                                 req);
                std::this_thread::sleep_for(std::chrono::seconds(60));
                return 32;
            }
            // Set by this thread before the large message can be half read; the reader's
            // hook waits for it (bounded), signals the peer and notes when.
            std::atomic<int32_t> peerPid{0};
            std::atomic<bool> signalled{false};
            std::atomic<int64_t> signalledAt{0};
            infra_testing::SetHalfReadHook(BIG, [&] {
                const auto end = std::chrono::steady_clock::now() + Bound(TIMEOUT_MS);
                while (peerPid.load() == 0 && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const int32_t pid = peerPid.load();
                if (pid != 0 && !signalled.exchange(true)) {
                    signalledAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
                    (void)kill(pid, sig);
                }
            });
            PelkMessageInfoDef *msg = nullptr;
            PelkStatus st;
            if (ProbeFor(link, Ends(PEER, SELF, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
                link.Discard(msg) != PELK_OK) {
                return 1;
            }
            int32_t pid = 0;
            int flag = 0;
            pelk::LinkMessage *pm = nullptr;
            const auto pidEnd = std::chrono::steady_clock::now() + Bound(TIMEOUT_MS);
            msg_test::PollPause pause;
            while (flag == 0 && std::chrono::steady_clock::now() < pidEnd) {
                if (link.Improbe(TAG + 1, flag, pm) != PELK_OK) {
                    return 2;
                }
                pause();
            }
            if (flag == 0 || pm->HeaderLen() != sizeof(pid)) {
                return 3;
            }
            std::memcpy(&pid, pm->Header(), sizeof(pid));
            (void)link.Discard(pm);
            peerPid.store(pid);
            std::vector<uint8_t> buf(BIG + CANARY, 0xee);
            PelkResult ret = PELK_OK;
            // The probe finds the message or the failure; a probed message's receive fails.
            ret = ProbeFor(link, Ends(PEER, SELF, TAG), msg, st, Bound(4 * TIMEOUT_MS));
            if (ret == PELK_OK) {
                PelkRequestInfo *req = nullptr;
                ret = link.Imrecv(Desc(buf.data(), BIG, PELK_DATA_TYPE_INT8), msg, req);
                if (ret == PELK_OK) {
                    ret = Complete(link, req, st, Bound(4 * TIMEOUT_MS));
                }
            }
            const auto failedAt = std::chrono::steady_clock::now();
            if (sig == SIGSTOP) {
                (void)kill(pid, SIGKILL);
            }
            if (!signalled.load()) {
                ADD_FAILURE() << "the large message was never half read";
                return 8;
            }
            infra_testing::ClearHalfReadHook();
            // A peer whose bytes had all left it before the signal took hold leaves a whole
            // message: the receive then succeeds, every byte in place.
            const bool whole = ret == PELK_OK;
            for (uint64_t c = 0; whole && c < BIG; ++c) {
                if (buf[c] != 0x11) {
                    ADD_FAILURE() << "the receive answered 0 with byte " << c << " missing";
                    return 7;
                }
            }
            if (!whole && ret != PELK_E_NET) {
                ADD_FAILURE() << "the receive answered " << ret;
                return 4;
            }
            // A stopped peer is noticed by the link's stall check, which looks once per
            // time-out: up to twice the time-out after the last byte, plus slack.
            const auto took =
                failedAt - std::chrono::steady_clock::time_point(
                               std::chrono::steady_clock::duration(signalledAt.load()));
            if (took > Bound(3 * TIMEOUT_MS)) {
                ADD_FAILURE() << "the failure took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
                return 5;
            }
            for (uint64_t c = BIG; c < buf.size(); ++c) {
                if (buf[c] != 0xee) {
                    return 6;
                }
            }
            (void)link.DeInit();
            return 0;
        });
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].exitCode, 0) << "receiver";
        EXPECT_EQ(results[1].signal, SIGKILL) << "peer";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, GarbledMsg,
                         ::testing::Values(Road::SHM, Road::TCP, Road::HETEROG_ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(fabric_test::RoadName(info.param));
                         });

}  // namespace
}  // namespace garbled_msg_test
