// A message of the workers' update sent in place over a shared-memory link, checked at
// both ends.
#include <gtest/gtest.h>

#include "device_update_shm_world.h"

namespace device_update_shm_test {
namespace {

// The road on one link, between a worker (rank 0) and a server (rank 1) of one simulated
// server: what each end checks of a message sent in place.
constexpr uint64_t kKeyBytes = 4096;
constexpr uint64_t kValueBytes = 8192;
constexpr int32_t kByeTag = 99;

std::unique_ptr<pelk::TransportShmEvent> MakeLink(uint32_t me, const pelk_test::PortBlock &ports,
                                                  const pelk::DeviceMem &keys,
                                                  const pelk::DeviceMem &values) {
    pelk::LinkSpec s;
    s.tag = std::to_string(g_tag);
    s.localIp = pelk::PelkIpAddress(pelk_test::ServerAddress(0));
    s.remoteIp = s.localIp;
    s.localPort = ports.Port(1 + static_cast<int>(me));
    s.remotePort = ports.Port(2 - static_cast<int>(me));
    s.localRank = me;
    s.remoteRank = 1 - me;
    s.timeOutMs = 30000;
    auto link = std::make_unique<pelk::TransportShmEvent>(s);
    pelk::TransportShmEventMember member;
    member.peerRank = 1 - me;
    member.tag = g_tag;
    member.buffers[0] = keys;
    member.buffers[1] = values;
    return link->Init(member) == PELK_OK ? std::move(link) : nullptr;
}

pelk::PelkTransferDesc Bytes(const uint8_t *at, uint64_t bytes) {
    pelk::PelkTransferDesc d;
    d.buffer = reinterpret_cast<uint64_t>(at);
    d.count = bytes;
    d.dataType = PELK_DATA_TYPE_INT8;
    d.tableId = kTableId;
    return d;
}

// The slices the worker sends: 10 keys from key 3 on, and their rows of 16 bytes.
constexpr uint64_t kSliceKeys = 10;
constexpr uint64_t kFirstKey = 3;
constexpr uint64_t kRowBytes = 16;

int InPlaceWorker(const pelk_test::PortBlock &ports) {
    pelk::DeviceMem keys = pelk::DeviceMem::alloc(kKeyBytes);
    pelk::DeviceMem values = pelk::DeviceMem::alloc(kValueBytes);
    auto *k = static_cast<uint8_t *>(keys.ptr());
    auto *v = static_cast<uint8_t *>(values.ptr());
    for (uint64_t i = 0; i < kKeyBytes; ++i) {
        k[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint64_t i = 0; i < kValueBytes; ++i) {
        v[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    auto link = MakeLink(0, ports, keys, values);
    if (link == nullptr) {
        return 2;
    }
    const uint64_t keyMem = reinterpret_cast<uint64_t>(k);
    const auto keySlice = Bytes(k + kFirstKey * 8, kSliceKeys * 8);
    const auto rowSlice = Bytes(v + kFirstKey * kRowBytes, kSliceKeys * kRowBytes);
    auto send = [&](const pelk::PelkTransferDesc &a, const pelk::PelkTransferDesc &b,
                    uint64_t mem = 0) {
        return pelk::TransportShmEvent::SendUpdateFromDevice(g_tag, 1, mem == 0 ? keyMem : mem, a,
                                                             b, rowSlice.buffer);
    };
    // The sender's checks: nothing leaves.
    EXPECT_EQ(send(Bytes(k + kKeyBytes - 8, 16), rowSlice), PELK_E_BAD_PARAM);  // past the keys
    EXPECT_EQ(send(keySlice, Bytes(k, 16)), PELK_E_BAD_PARAM);  // rows not in the value buffer
    EXPECT_EQ(send(keySlice, rowSlice, keyMem + 8), PELK_E_MISSING);  // no such link
    EXPECT_EQ(send(keySlice, rowSlice), PELK_OK);
    // A garbled peer: an envelope in place naming bytes past the value buffer, and one in
    // place that brings bytes of its own; the server drops both.
    pelk::PelkEnvelopeDef env;
    env.state = 2;
    env.desc = Bytes(v + kValueBytes - 8, 16);
    env.ends.srcRank = 0;
    env.ends.srcTag = g_tag;
    env.ends.dstRank = 1;
    env.ends.dstTag = g_tag;
    EXPECT_EQ(link->Send(g_tag, nullptr, 0, &env, sizeof(env)), PELK_OK);
    env.desc = Bytes(v, 16);
    EXPECT_EQ(link->Send(g_tag, v, 16, &env, sizeof(env)), PELK_OK);
    EXPECT_EQ(send(keySlice, Bytes(v, 0)), PELK_OK);  // and an empty row slice
    // The server's answer signals the completion notify.
    pelk::LocalIpcNotify *done = nullptr;
    EXPECT_EQ(link->GetLocalNotify(done), PELK_OK);
    pelk::Stream now;
    EXPECT_EQ(done->Wait(now, nullptr, -1, 30), PELK_OK);
    lookup_test::Msg bye;
    EXPECT_EQ(lookup_test::RecvAny(*link, bye), PELK_OK);
    (void)link->DeInit();
    return 0;
}

// Receives the next message in place into a buffer of `capacity` bytes: its bytes.
std::vector<uint8_t> ReceiveInPlace(pelk::TransportHeterog &link, uint64_t bytes) {
    pelk::PelkMessageInfoDef *msg = nullptr;
    pelk::PelkStatus st;
    for (int flag = 0; flag == 0;) {
        bool any = true;
        pelk::PelkEndPoints ends;
        EXPECT_EQ(link.Improbe(ends, flag, msg, st, any), PELK_OK);
    }
    EXPECT_EQ(st.count, bytes);
    std::vector<uint8_t> out(bytes + 1, 0xEE);  // one guard byte
    pelk::PelkTransferDesc d;
    d.dstBuffer = reinterpret_cast<uint64_t>(out.data());
    d.dataType = PELK_DATA_TYPE_INT8;
    pelk::PelkRequestInfo *req = nullptr;
    if (bytes > 0) {  // one byte short: refused, the message stays probed
        d.count = bytes - 1;
        EXPECT_EQ(link.Imrecv(d, msg, req), PELK_E_BAD_PARAM);
    }
    d.count = bytes;
    EXPECT_EQ(link.Imrecv(d, msg, req), PELK_OK);
    EXPECT_EQ(lookup_test::WaitReq(link, req), PELK_OK);
    EXPECT_EQ(out[bytes], 0xEE);
    out.resize(bytes);
    return out;
}

int InPlaceServer(const pelk_test::PortBlock &ports) {
    auto link = MakeLink(1, ports, pelk::DeviceMem(), pelk::DeviceMem());
    if (link == nullptr) {
        return 2;
    }
    std::vector<pelk::DeviceMem> views;
    EXPECT_EQ(link->GetScratchMem(views), PELK_OK);
    if (views.size() != 2) {
        return 3;
    }
    auto want = [](uint64_t from, uint64_t bytes, uint32_t mul, uint32_t add) {
        std::vector<uint8_t> b(bytes);
        for (uint64_t i = 0; i < bytes; ++i) {
            b[i] = static_cast<uint8_t>((from + i) * mul + add);
        }
        return b;
    };
    const auto keys = want(kFirstKey * 8, kSliceKeys * 8, 7, 0);
    const auto rows = want(kFirstKey * kRowBytes, kSliceKeys * kRowBytes, 13, 1);
    EXPECT_EQ(ReceiveInPlace(*link, keys.size()), keys);
    EXPECT_EQ(ReceiveInPlace(*link, rows.size()), rows);
    lookup_test::Msg dropped;
    EXPECT_EQ(lookup_test::RecvAny(*link, dropped), PELK_E_BAD_PARAM);
    EXPECT_EQ(lookup_test::RecvAny(*link, dropped), PELK_E_BAD_PARAM);
    EXPECT_EQ(ReceiveInPlace(*link, keys.size()), keys);
    EXPECT_TRUE(ReceiveInPlace(*link, 0).empty());
    // The answer names a byte of one of the worker's buffers; one of this process is refused.
    pelk::PelkEndPoints ends;
    ends.srcRank = 1;
    ends.srcTag = g_tag;
    ends.dstRank = 0;
    ends.dstTag = g_tag;
    uint8_t own = 0;
    pelk::PelkRequestInfo *req = nullptr;
    EXPECT_EQ(link->IsendInPlace(Bytes(&own, 1), ends, req), PELK_E_BAD_PARAM);
    EXPECT_EQ(link->IsendInPlace(Bytes(static_cast<const uint8_t *>(views[0].ptr()), 1), ends, req),
              PELK_OK);
    EXPECT_EQ(lookup_test::WaitReq(*link, req), PELK_OK);
    const uint64_t bye = 0;
    EXPECT_EQ(lookup_test::SendMsg(*link, kByeTag, 1, 0, &bye, 1, PELK_DATA_TYPE_INT64), PELK_OK);
    lookup_test::Msg none;
    (void)lookup_test::RecvAny(*link, none);  // until the worker closed the link
    (void)link->DeInit();
    return 0;
}

TEST(DeviceUpdateSharedMemory, BothEndsCheckWhatIsSentInPlace) {
    pelk_test::PortBlock ports(4);
    g_tag = ports.Base();
    const auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return rank == 0 ? InPlaceWorker(ports) : InPlaceServer(ports); },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace device_update_shm_test
