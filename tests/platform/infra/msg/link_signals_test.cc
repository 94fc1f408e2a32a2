// Envelopes and notifies of the links between two processes: the emulated RoCE link's
// envelope send from device memory, its envelope writes (a refused write writes nothing
// and signals nothing), its empty responses and the registration of ranges registered
// already; the shared-memory link's member buffers, the views of a worker's transfer
// buffers and its three notifies, each wait bounded by its time-out and ended at once
// when the link is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra/ipc_notify.h"
#include "msg_test_util.h"
#include "runtime/orla_runtime.h"

namespace link_signals_test {
namespace {

using msg_test::Bound;
using msg_test::Complete;
using msg_test::Desc;
using msg_test::Ends;
using msg_test::Pools;
using msg_test::ProbeFor;
using pelk::DeviceMem;
using pelk::LocalIpcNotify;
using pelk::PelkEnvelopeDef;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::RemoteNotify;
using pelk::Stream;
using pelk::TransportHeterogRoce;
using pelk::TransportShmEvent;
using pelk::TransportShmEventMember;

constexpr int64_t TIMEOUT_MS = 20000;
constexpr int32_t TAG = 9;
constexpr uint32_t WORKER = 3;
constexpr uint32_t SERVER = 5;
constexpr uint64_t KEYS = 1000;
constexpr uint64_t ROWS = 4096;   // float32 elements the server answers
constexpr uint64_t CANARY = 256;  // bytes behind the response area
constexpr uint64_t KEY_BYTES = 64 * 1024;
constexpr uint64_t VALUE_BYTES = 256 * 1024;
constexpr uint32_t WAIT_SEC = TIMEOUT_MS / 1000;

// The bounded wait of a notify on the null stream: 0, or 20 at the time-out.
PelkResult WaitSec(LocalIpcNotify &n, uint32_t sec) {
    Stream now;
    return n.Wait(now, nullptr, -1, sec);
}

// Runs fn(me) in a worker (0) and a server (1) process joined by one link of the road.
template <typename Fn>
void RunPair(const std::string &tag, Fn fn) {
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {WORKER, SERVER};
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) {
            Pools pools;
            pelk::LinkSpec spec = fabric_test::SpecFor(me, tag, addrs, portList, ranks, TIMEOUT_MS);
            spec.msgPool = &pools.msg;
            spec.reqPool = &pools.req;
            const int ret = fn(me, spec);
            return ret != 0 ? ret : (pools.AllHome() ? 0 : 92);
        },
        Bound(120000));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(RoceEnvelopes, KeysGoFromDeviceMemoryAndOnlyRegisteredWritesUnderTheRightKeyLand) {
    RunPair("roce-env", [](int me, const pelk::LinkSpec &spec) {
        TransportHeterogRoce link(spec);
        if (fabric_test::InitLink(link) != PELK_OK) {
            return 90;
        }
        EXPECT_EQ(link.GetTaskMode(), 4u);
        if (me == 0) {
            // The worker's workspace: keys, then the response area and a canary behind it.
            const uint64_t respBytes = ROWS * 4;
            DeviceMem work = DeviceMem::alloc(KEYS * 8 + respBytes + CANARY);
            if (work.ptr() == nullptr) {
                return 1;
            }
            auto *base = static_cast<uint8_t *>(work.ptr());
            auto *keys = reinterpret_cast<int64_t *>(base);
            for (uint64_t i = 0; i < KEYS; ++i) {
                keys[i] = static_cast<int64_t>(i * 3 + 1);
            }
            uint8_t *resp = base + KEYS * 8;
            std::memset(resp, 0xcd, respBytes + CANARY);
            uint32_t key = 0;
            uint32_t again = 0;
            uint32_t part = 0;
            // The whole range twice (the second call answers the same key), then a part.
            EXPECT_EQ(link.RegMr(base, work.size(), key, 1), PELK_OK);
            EXPECT_EQ(link.RegMr(base, work.size(), again, 0), PELK_OK);
            EXPECT_EQ(again, key);
            EXPECT_EQ(link.RegMr(resp, respBytes, part, 0), PELK_OK);
            EXPECT_EQ(part, key);
            // The envelope lives in device memory and is read when the stream reaches it.
            DeviceMem envMem = DeviceMem::alloc(sizeof(PelkEnvelopeDef));
            PelkEnvelopeDef env;
            env.desc = Desc(keys, KEYS, PELK_DATA_TYPE_INT64);
            env.desc.tableId = 17;
            env.ends = Ends(WORKER, SERVER, TAG);
            env.memKey = key;
            env.memKey64 = key;
            env.errorBuffAddr = reinterpret_cast<uintptr_t>(resp);
            std::memcpy(envMem.ptr(), &env, sizeof(env));
            Stream stream(pelk::StreamType::STREAM_TYPE_ONLINE, false);
            EXPECT_EQ(link.SendEnvelope(envMem.ptr(), stream), PELK_OK);
            EXPECT_EQ(pelkStreamSynchronize(stream.ptr()), PELK_OK);
            // An envelope that cannot be sent fails its step with 1, sends nothing, and the
            // stream reports it.
            PelkEnvelopeDef bad = env;
            bad.desc.dataType = static_cast<PelkDataType>(13);
            std::memcpy(envMem.ptr(), &bad, sizeof(bad));
            EXPECT_EQ(link.SendEnvelope(envMem.ptr(), stream), PELK_OK);
            EXPECT_EQ(pelkStreamSynchronize(stream.ptr()), PELK_E_BAD_PARAM);
            // The server's answer signals the completion notify twice: the rows, then the
            // empty response.  The refused writes before them signal nothing.
            LocalIpcNotify *done = nullptr;
            EXPECT_EQ(link.GetLocalNotify(done), PELK_OK);
            if (done == nullptr) {
                return 2;
            }
            EXPECT_EQ(WaitSec(*done, WAIT_SEC), PELK_OK);
            EXPECT_EQ(WaitSec(*done, WAIT_SEC), PELK_OK);
            PelkMessageInfoDef *msg = nullptr;
            PelkStatus st;
            EXPECT_EQ(ProbeFor(link, Ends(SERVER, WORKER, TAG), msg, st, Bound(TIMEOUT_MS)),
                      PELK_OK);
            if (msg != nullptr) {
                EXPECT_EQ(link.Discard(msg), PELK_OK);
            }
            EXPECT_EQ(WaitSec(*done, 1), PELK_E_RETRY);
            const float *rows = reinterpret_cast<const float *>(resp);
            for (uint64_t i = 0; i < ROWS; ++i) {
                if (rows[i] != static_cast<float>(i) * 0.5f) {
                    ADD_FAILURE() << "row " << i;
                    break;
                }
            }
            for (uint64_t c = 0; c < CANARY; ++c) {
                if (resp[respBytes + c] != 0xcd) {
                    ADD_FAILURE() << "canary byte " << c;
                    break;
                }
            }
            (void)link.DeInit();
            // A link that ended refuses new envelopes with 9.
            EXPECT_EQ(link.SendEnvelope(envMem.ptr(), stream), PELK_E_LINK_SETUP);
            return 0;
        }
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        if (ProbeFor(link, Ends(WORKER, SERVER, TAG), msg, st, Bound(TIMEOUT_MS)) != PELK_OK) {
            return 10;
        }
        EXPECT_EQ(st.count, KEYS);
        EXPECT_EQ(msg->tableId, 17u);
        const PelkEnvelopeDef env = msg->envelope;
        std::vector<int64_t> keys(KEYS);
        PelkRequestInfo *req = nullptr;
        EXPECT_EQ(link.Imrecv(Desc(keys.data(), KEYS, PELK_DATA_TYPE_INT64), msg, req), PELK_OK);
        EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_OK);
        EXPECT_EQ(keys[KEYS - 1], static_cast<int64_t>((KEYS - 1) * 3 + 1));
        std::vector<float> rows(ROWS);
        for (uint64_t i = 0; i < ROWS; ++i) {
            rows[i] = static_cast<float>(i) * 0.5f;
        }
        const auto rowDesc = Desc(rows.data(), ROWS, PELK_DATA_TYPE_FLOAT32);
        // Refused: a wrong key, then a range that runs past the registration.  Each is
        // waited for before the next write goes.
        struct BadWrite {
            uint32_t keyFlip;
            uint64_t shift;
        };
        for (const BadWrite &bad : {BadWrite{1, 0}, BadWrite{0, CANARY * 2}}) {
            PelkEnvelopeDef e = env;
            e.memKey ^= bad.keyFlip;
            e.memKey64 = e.memKey;
            e.errorBuffAddr += bad.shift + (bad.shift != 0 ? ROWS * 4 : 0);
            EXPECT_EQ(link.IsendEnvelope(rowDesc, e, req), PELK_OK);
            EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_E_NET);
        }
        EXPECT_EQ(link.IsendEnvelope(rowDesc, env, req), PELK_OK);
        EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_OK);
        Stream none(nullptr, true);
        EXPECT_EQ(link.RecordNotifyWithReq(none, 1, req), PELK_E_BAD_PARAM);
        EXPECT_EQ(link.RecordNotifyWithReq(none, 0, req), PELK_OK);
        EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_OK);
        EXPECT_EQ(
            link.IsendRecord(Desc(nullptr, 0, PELK_DATA_TYPE_INT8), Ends(SERVER, WORKER, TAG)),
            PELK_OK);
        // The worker ends the link once it checked everything.
        const auto gone = std::chrono::steady_clock::now() + Bound(TIMEOUT_MS);
        while (link.GetState() == pelk::LINK_STATE_READY &&
               std::chrono::steady_clock::now() < gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)link.DeInit();
        return 0;
    });
}

TEST(ShmMembers, AServerSeesTheWorkersTransferBuffersAndTheNotifiesPassBothWays) {
    RunPair("shm-member", [](int me, const pelk::LinkSpec &spec) {
        DeviceMem mems[3];  // the worker's buffers: they outlive the link that names them
        TransportShmEvent link(spec);
        TransportShmEventMember member;
        member.peerRank = me == 0 ? SERVER : WORKER;
        member.tag = TAG;
        member.idWord = 6;
        if (me == 0) {
            mems[0] = DeviceMem::alloc(KEY_BYTES);
            mems[1] = DeviceMem::alloc(VALUE_BYTES);
            mems[2] = DeviceMem::alloc(4096);
            for (uint32_t b = 0; b < 3; ++b) {
                member.buffers[b] = mems[b];
            }
            std::memset(member.buffers[0].ptr(), 0x5a, KEY_BYTES);
        }
        RemoteNotify *post = nullptr;
        LocalIpcNotify *wait = nullptr;
        EXPECT_EQ(link.GetIsendDoneSignal(post), PELK_E_NOT_READY);
        if (link.Init(member) != PELK_OK) {
            return 90;
        }
        TransportShmEventMember got;
        EXPECT_EQ(link.GetTransportMember(got), PELK_OK);
        EXPECT_EQ(got.peerRank, member.peerRank);
        EXPECT_EQ(got.idWord, 6u);
        EXPECT_EQ(got.buffers[1].ptr(), member.buffers[1].ptr());
        EXPECT_EQ(link.DeviceIndex(), 6);
        LocalIpcNotify *done = nullptr;
        if (link.GetIsendDoneSignal(post) != PELK_OK || link.GetLocalNotify(done) != PELK_OK ||
            link.GetImrecvDoneSignal(wait) != PELK_OK) {
            return 91;
        }
        Stream now;
        const uint32_t waitSec = WAIT_SEC;
        if (me == 0) {
            // Keys are in place: tell the server; it answers into the value buffer.
            EXPECT_EQ(post->Post(now, nullptr), PELK_OK);
            EXPECT_EQ(done->Wait(now, nullptr, -1, waitSec), PELK_OK);
            const auto *values = static_cast<const uint8_t *>(member.buffers[1].ptr());
            EXPECT_EQ(values[0], 0xa5);
            EXPECT_EQ(values[VALUE_BYTES - 1], 0xa5);
            // A message the server receives signals this end's receive-done notify.
            uint64_t word = 77;
            PelkRequestInfo *req = nullptr;
            PelkStatus st;
            EXPECT_EQ(
                link.Isend(Desc(&word, 1, PELK_DATA_TYPE_UINT64), Ends(WORKER, SERVER, TAG), req),
                PELK_OK);
            EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_OK);
            EXPECT_EQ(wait->Wait(now, nullptr, -1, waitSec), PELK_OK);
            // Nothing more comes: the bounded wait ends with 20, or with 19 at once when the
            // server has closed the link already.
            const PelkResult last = wait->Wait(now, nullptr, -1, 1);
            EXPECT_TRUE(last == PELK_E_RETRY || last == PELK_E_NET) << last;
            // The server ends the link once it is done.
            const auto gone = std::chrono::steady_clock::now() + Bound(TIMEOUT_MS);
            while (link.GetState() == pelk::LINK_STATE_READY &&
                   std::chrono::steady_clock::now() < gone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // No post comes over a link that is gone: a wait on its notifies ends at once.
            const auto closed = std::chrono::steady_clock::now();
            EXPECT_EQ(done->Wait(now, nullptr, -1, waitSec), PELK_E_NET);
            EXPECT_EQ(wait->Wait(now, nullptr, -1, waitSec), PELK_E_NET);
            EXPECT_LT(std::chrono::steady_clock::now() - closed, Bound(TIMEOUT_MS) / 4);
            (void)link.DeInit();
            return 0;
        }
        // The server: exactly two views, the worker's key and value buffers.
        std::vector<DeviceMem> scratch;
        EXPECT_EQ(link.GetScratchMem(scratch), PELK_OK);
        if (scratch.size() != 2) {
            return 20;
        }
        EXPECT_EQ(scratch[0].size(), KEY_BYTES);
        EXPECT_EQ(scratch[1].size(), VALUE_BYTES);
        EXPECT_FALSE(scratch[0].owner());
        EXPECT_EQ(done->Wait(now, nullptr, -1, waitSec), PELK_OK);
        const auto *keys = static_cast<const uint8_t *>(scratch[0].ptr());
        EXPECT_EQ(keys[0], 0x5a);
        EXPECT_EQ(keys[KEY_BYTES - 1], 0x5a);
        std::memset(scratch[1].ptr(), 0xa5, VALUE_BYTES);
        EXPECT_EQ(post->Post(now, nullptr), PELK_OK);
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        uint64_t word = 0;
        PelkRequestInfo *req = nullptr;
        EXPECT_EQ(ProbeFor(link, Ends(WORKER, SERVER, TAG), msg, st, Bound(TIMEOUT_MS)), PELK_OK);
        EXPECT_EQ(link.Imrecv(Desc(&word, 1, PELK_DATA_TYPE_UINT64), msg, req), PELK_OK);
        EXPECT_EQ(Complete(link, req, st, Bound(TIMEOUT_MS)), PELK_OK);
        EXPECT_EQ(word, 77u);
        (void)link.DeInit();
        return 0;
    });
}

}  // namespace
}  // namespace link_signals_test
