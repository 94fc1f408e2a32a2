// The links' message API between two processes on every road: sizes from 0 bytes to
// 64 MiB arrive byte-exact and in order with their envelope; every request and message
// record goes back to its pool; the receive checks refuse what does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness/multi_rank.h"
#include "msg_test_util.h"

namespace msg_api_test {
namespace {

using fabric_test::Road;
using msg_test::Bound;
using msg_test::Complete;
using msg_test::Desc;
using msg_test::Ends;
using msg_test::Pools;
using msg_test::ProbeFor;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::TransportHeterog;

// TIMEOUT_MS sets the link's own time-out in SpecFor. Scaled by Bound, it also caps every probe
// and completion loop below.
constexpr int64_t TIMEOUT_MS = 20000;
// Both directions use the same tag. The ranks in Ends tell the two directions apart.
constexpr int32_t TAG = 7;
// These extra bytes sit past each receive buffer, pre-filled with 0xee. A receive that writes
// beyond count times the element size changes them and fails the check.
constexpr uint64_t CANARY = 64;

struct SizeCase {
    uint64_t count;
    PelkDataType type;
};

// The list covers the empty message, a single byte, element counts that are not powers of two, the
// 16-byte type and a message just over 1 MiB. Each message's byte size is its count times
// PelkDataTypeSize of its type.
std::vector<SizeCase> Sizes(Road road) {
    std::vector<SizeCase> sizes = {{0, PELK_DATA_TYPE_INT8},
                                   {1, PELK_DATA_TYPE_INT8},
                                   {3, PELK_DATA_TYPE_FLOAT32},
                                   {4097, PELK_DATA_TYPE_INT64},
                                   {1, PELK_DATA_TYPE_INT128},  // the 16-byte type
                                   {(1u << 20) + 3, PELK_DATA_TYPE_INT8}};
#if !defined(__SANITIZE_THREAD__)
    // The 64 MiB message is added only in builds without the thread sanitizer. The road is
    // ignored, so every road gets the same list.
    sizes.push_back({64u << 20, PELK_DATA_TYPE_INT8});
#endif
    (void)road;
    return sizes;
}

class MsgApi : public ::testing::TestWithParam<Road> {
protected:
    // Runs fn(me, link, pools) in two processes joined by one link of the road.
    void RunPair(const std::string &tag,
                 const std::function<int(int me, TransportHeterog &link, Pools &pools)> &fn) {
        // The block holds four ports; only ports 1 and 2 are used, one per process.
        pelk_test::PortBlock ports(4);
        const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
        const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
        // Process 0 is rank 3 and process 1 is rank 5. So Ends(3, 5, TAG) addresses a message from
        // process 0 to process 1.
        const uint32_t ranks[2] = {3, 5};
        const Road road = GetParam();
        // The exit codes mean: 90 for a failed init, fn's own nonzero code, 91 for records the
        // link still holds, and 92 for pools not all home. Each process builds its own Pools, so
        // AllHome sees only that process's records.
        auto results = pelk_test::RunRanksAsProcesses(
            2,
            [&](int me) {
                Pools pools;
                auto link = msg_test::MakeMsgLink(
                    road, fabric_test::SpecFor(me, tag, addrs, portList, ranks, TIMEOUT_MS), pools);
                if (fabric_test::InitLink(*link) != PELK_OK) {
                    return 90;
                }
                const int ret = fn(me, *link, pools);
                if (ret != 0) {
                    return ret;
                }
                // Records still held once fn has returned fail the run, and this is checked before
                // DeInit.
                if (link->OutstandingRecords() != 0) {
                    return 91;
                }
                (void)link->DeInit();
                // After DeInit, both pools must be back at capacity 64 with all 64 records free. A
                // leaked record, or a pool that grew, fails with 92.
                return pools.AllHome() ? 0 : 92;
            },
            Bound(120000));
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
};

// The sender posts every Isend before completing any, so many messages are in flight at once. The
// receiver probes them one by one, so the i-th probe must be the i-th send.
TEST_P(MsgApi, EverySizeArrivesInOrderWithItsEnvelopeAndEveryRecordGoesHome) {
    const std::vector<SizeCase> sizes = Sizes(GetParam());
    RunPair("msg-sizes", [&](int me, TransportHeterog &link, Pools &) {
        if (me == 0) {
            std::vector<std::vector<uint8_t>> bufs;
            std::vector<PelkRequestInfo *> reqs;
            for (size_t i = 0; i < sizes.size(); ++i) {
                bufs.emplace_back(sizes[i].count * PelkDataTypeSize(sizes[i].type));
                // The seed is the message index, so each message has its own bytes. Two messages
                // swapped in order would fail SamePattern.
                fabric_test::FillPattern(bufs.back(), static_cast<uint32_t>(i));
                auto desc = Desc(bufs.back().data(), sizes[i].count, sizes[i].type);
                // tableId 40+i and globalStep 1000+i mark message i in its envelope. The receiver
                // checks both on the probed record.
                desc.tableId = 40 + static_cast<uint32_t>(i);
                desc.globalStep = 1000 + static_cast<int64_t>(i);
                PelkRequestInfo *req = nullptr;
                // The returned request must name this link in transportHandle.
                if (link.Isend(desc, Ends(3, 5, TAG), req) != PELK_OK || req == nullptr ||
                    req->transportHandle != &link) {
                    return 1;
                }
                reqs.push_back(req);
            }
            for (PelkRequestInfo *req : reqs) {
                PelkStatus st;
                if (Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK || st.error != 0) {
                    return 2;
                }
            }
            // The peer's record says it has checked everything.
            PelkMessageInfoDef *msg = nullptr;
            PelkStatus st;
            // The zero-count record from rank 5 back to rank 3 is the receiver's go-ahead. Without
            // waiting for it, process 0 could return and DeInit while the receiver still reads.
            if (ProbeFor(link, Ends(5, 3, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
                msg->count != 0) {
                return 3;
            }
            // Discarding the probed record returns it to the pool. Without this,
            // OutstandingRecords would stay nonzero and the run would end with 91.
            return link.Discard(msg) == PELK_OK ? 0 : 4;
        }
        for (size_t i = 0; i < sizes.size(); ++i) {
            PelkMessageInfoDef *msg = nullptr;
            PelkStatus st;
            if (ProbeFor(link, Ends(3, 5, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK) {
                return 10;
            }
            const uint64_t bytes = sizes[i].count * PelkDataTypeSize(sizes[i].type);
            // Status and record: counts in elements of the sender's type; bytes 144 to 191.
            if (st.srcRank != 3 || st.tag != TAG || st.count != sizes[i].count ||
                msg->transport != &link || msg->count != sizes[i].count ||
                msg->dataType != sizes[i].type || msg->tableId != 40 + i ||
                msg->globalStep != 1000 + static_cast<int64_t>(i) || msg->keyOffset != 0 ||
                msg->envelope.ends.dstRank != 5 || (bytes != 0 && msg->srcBuffer == 0)) {
                return 11;
            }
            // The receive buffer holds bytes plus 64 canary bytes. For the empty message it is 64
            // bytes, all of which must stay 0xee.
            std::vector<uint8_t> buf(bytes + CANARY, 0xee);
            PelkRequestInfo *req = nullptr;
            // Imrecv consumes the probed record. Its request is completed below, which returns
            // both to their pools.
            if (link.Imrecv(Desc(buf.data(), sizes[i].count, sizes[i].type), msg, req) != PELK_OK) {
                return 12;
            }
            if (Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK ||
                st.count != sizes[i].count || st.srcRank != 3) {
                return 13;
            }
            std::vector<uint8_t> got(buf.begin(), buf.begin() + bytes);
            if (!fabric_test::SamePattern(got, static_cast<uint32_t>(i))) {
                return 14;
            }
            // Every byte past the message must still be 0xee, including the whole buffer when
            // bytes is 0.
            for (uint64_t c = bytes; c < buf.size(); ++c) {
                if (buf[c] != 0xee) {
                    return 15;
                }
            }
        }
        // This record carries no buffer and no request to complete. It is the zero-count message
        // process 0 waits for.
        return link.IsendRecord(Desc(nullptr, 0, PELK_DATA_TYPE_INT8), Ends(5, 3, TAG)) == PELK_OK
                   ? 0
                   : 16;
    });
}

TEST_P(MsgApi, TenThousandExchangesLeaveThePoolsAsTheyWere) {
    constexpr int ROUNDS = 10000;
    RunPair("msg-rounds", [&](int me, TransportHeterog &link, Pools &) {
        const uint32_t self = me == 0 ? 3 : 5;
        const uint32_t peer = me == 0 ? 5 : 3;
        uint64_t value = 0;
        for (int r = 0; r < ROUNDS; ++r) {
            // On even rounds process 0 sends; on odd rounds process 1 sends. So each process
            // alternates between sending and receiving, e.g. r=0 process 0 sends 1, r=1 process 1
            // sends 8.
            if ((r % 2 == 0) == (me == 0)) {
                // The value is 7r+1, and the receiver checks the same formula. For example, r=9999
                // gives 69994.
                value = static_cast<uint64_t>(r) * 7 + 1;
                PelkRequestInfo *req = nullptr;
                PelkStatus st;
                // Each send completes before the next round, because `value` is overwritten every
                // time this side sends.
                if (link.Isend(Desc(&value, 1, PELK_DATA_TYPE_UINT64), Ends(self, peer, TAG),
                               req) != PELK_OK ||
                    Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
                    return 1;
                }
            } else {
                PelkMessageInfoDef *msg = nullptr;
                PelkStatus st;
                PelkRequestInfo *req = nullptr;
                uint64_t got = 0;
                // Ten thousand probes, receives and completions on pools of 64 records pass only
                // if every record and request returns each round.
                if (ProbeFor(link, Ends(peer, self, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK ||
                    link.Imrecv(Desc(&got, 1, PELK_DATA_TYPE_UINT64), msg, req) != PELK_OK ||
                    Complete(link, req, st, Bound(TIMEOUT_MS)) != PELK_OK) {
                    return 2;
                }
                if (got != static_cast<uint64_t>(r) * 7 + 1) {
                    return 3;
                }
            }
        }
        return 0;
    });
}

// The suite runs once per road, and each instantiation is named by RoadName.
INSTANTIATE_TEST_SUITE_P(Roads, MsgApi, ::testing::Values(Road::SHM, Road::TCP, Road::HETEROG_ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(fabric_test::RoadName(info.param));
                         });

// Receive-side checks, with two threads as the ends of a TCP link.
class MsgChecks : public ::testing::Test {
protected:
    // Both links live in this one process, each with its own Pools. They are built before the
    // threads start and checked after the threads join.
    void RunPair(const std::function<void(int me, TransportHeterog &link)> &fn) {
        pelk_test::PortBlock ports(4);
        const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
        const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
        const uint32_t ranks[2] = {0, 1};
        Pools pools[2];
        std::unique_ptr<TransportHeterog> links[2];
        for (int me = 0; me < 2; ++me) {
            links[me] = msg_test::MakeMsgLink(
                Road::TCP, fabric_test::SpecFor(me, "msg-checks", addrs, portList, ranks, 10000),
                pools[me]);
        }
        // An ASSERT in this lambda returns only from that thread's lambda. The failure shows up in
        // res.firstFailedRank.
        auto res = pelk_test::RunRanksAsThreads(2, [&](int me) {
            ASSERT_EQ(fabric_test::InitLink(*links[me]), PELK_OK);
            fn(me, *links[me]);
        });
        EXPECT_EQ(res.firstFailedRank, -1) << res.firstFailure;
        for (int me = 0; me < 2; ++me) {
            EXPECT_EQ(links[me]->OutstandingRecords(), 0u) << "end " << me;
            (void)links[me]->DeInit();
            EXPECT_TRUE(pools[me].AllHome()) << "end " << me;
        }
    }
};

TEST_F(MsgChecks, ATooSmallReceiveIsRefusedAndTheMessageStaysProbed) {
    RunPair([](int me, TransportHeterog &link) {
        uint32_t words[4] = {1, 2, 3, 4};
        if (me == 0) {
            PelkRequestInfo *req = nullptr;
            PelkStatus st;
            ASSERT_EQ(link.Isend(Desc(words, 4, PELK_DATA_TYPE_UINT32), Ends(0, 1, TAG), req),
                      PELK_OK);
            ASSERT_EQ(Complete(link, req, st, Bound(10000)), PELK_OK);
            // A request that went back is refused, like one of no link.
            int flag = 0;
            // After Complete the request is back in its pool. Testing it again is refused, and the
            // flag stays 0.
            EXPECT_EQ(link.Test(req, flag, st), PELK_E_BAD_PARAM);
            EXPECT_EQ(flag, 0);
            // This request never came from the link's pool.
            PelkRequestInfo foreign;
            EXPECT_EQ(link.Test(&foreign, flag, st), PELK_E_BAD_PARAM);
            EXPECT_EQ(link.ReleaseRequest(&foreign), PELK_E_BAD_PARAM);
            return;
        }
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        ASSERT_EQ(ProbeFor(link, Ends(0, 1, TAG), msg, st, Bound(10000)), PELK_OK);
        EXPECT_EQ(st.count, 4u);
        // got[4] is a sentinel just past the 16 bytes of the message.
        uint32_t got[5] = {0, 0, 0, 0, 0xabcd};
        PelkRequestInfo *req = nullptr;
        // 3 words, or 15 bytes, are too few; nothing is written.
        EXPECT_EQ(link.Imrecv(Desc(got, 3, PELK_DATA_TYPE_UINT32), msg, req), PELK_E_BAD_PARAM);
        EXPECT_EQ(link.Imrecv(Desc(got, 15, PELK_DATA_TYPE_INT8), msg, req), PELK_E_BAD_PARAM);
        // Both refused receives left the buffer untouched. The record stays probed, so a later
        // Imrecv can still take it.
        EXPECT_EQ(got[0], 0u);
        // A receive of 16 bytes as int8 takes it.
        ASSERT_EQ(link.Imrecv(Desc(got, 16, PELK_DATA_TYPE_INT8), msg, req), PELK_OK);
        ASSERT_EQ(Complete(link, req, st, Bound(10000)), PELK_OK);
        EXPECT_EQ(st.count, 4u);  // elements of the sender's type
        EXPECT_EQ(std::memcmp(got, words, sizeof(words)), 0);
        // The sentinel shows that nothing was written past 16 bytes.
        EXPECT_EQ(got[4], 0xabcdu);
        // The message went back with the request.
        EXPECT_EQ(link.Imrecv(Desc(got, 4, PELK_DATA_TYPE_UINT32), msg, req), PELK_E_BAD_PARAM);
        EXPECT_EQ(link.Discard(msg), PELK_E_BAD_PARAM);
    });
}

TEST_F(MsgChecks, TheProbeFlagTakesAnyTagAndTheEnvelopeCounterNeverGoesNegative) {
    RunPair([](int me, TransportHeterog &link) {
        if (me == 0) {
            ASSERT_EQ(link.IsendRecord(Desc(nullptr, 0, PELK_DATA_TYPE_FLOAT32), Ends(0, 1, 21)),
                      PELK_OK);
            // The same record, with a count of 1 but no buffer, is refused.
            EXPECT_EQ(link.IsendRecord(Desc(nullptr, 1, PELK_DATA_TYPE_FLOAT32), Ends(0, 1, 21)),
                      PELK_E_BAD_PARAM);
            return;
        }
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        const auto end = std::chrono::steady_clock::now() + Bound(10000);
        int flag = 0;
        // probeFlag starts true, and the test expects Improbe to have set it false once the record
        // arrived.
        bool probeFlag = true;
        msg_test::PollPause pause;
        while (flag == 0 && std::chrono::steady_clock::now() < end) {
            // Empty end points match the record sent with tag 21.
            ASSERT_EQ(link.Improbe(pelk::PelkEndPoints{}, flag, msg, st, probeFlag), PELK_OK);
            pause();
        }
        ASSERT_EQ(flag, 1);
        EXPECT_FALSE(probeFlag);
        EXPECT_EQ(st.tag, 21);
        EXPECT_EQ(msg->count, 0u);
        EXPECT_EQ(link.GetRecvEnvelopNum(), 0u);
        link.AddRecvEnvelopNum();
        EXPECT_EQ(link.GetRecvEnvelopNum(), 1u);
        // Two subtractions from 1 must leave 0. On an unsigned counter, an unguarded second
        // subtraction would wrap to a huge value.
        link.SubRecvEnvelopNum();
        link.SubRecvEnvelopNum();
        EXPECT_EQ(link.GetRecvEnvelopNum(), 0u);
        PelkRequestInfo *req = nullptr;
        // A zero-count receive with no buffer takes the record. The request is released directly
        // instead of completed, and a second release is refused.
        ASSERT_EQ(link.Imrecv(Desc(nullptr, 0, PELK_DATA_TYPE_FLOAT32), msg, req), PELK_OK);
        EXPECT_EQ(link.ReleaseRequest(req), PELK_OK);
        EXPECT_EQ(link.ReleaseRequest(req), PELK_E_BAD_PARAM);
    });
}

}  // namespace
}  // namespace msg_api_test
