// Shared-memory event links registered with the caller's buffers (RegTransportLinks),
// between two processes of one simulated server: ranks 3 and 5 of a communicator named
// "abc" each register a link to the other with three device buffers of their own.  Each
// end's link keeps its caller's buffers and id word (the first record given as the raw
// 88 bytes another library lays out), sees the bytes the peer wrote into
// the peer's buffers, carries messages both ways, and takes over new buffers when the
// record is registered again; a record whose buffer lies outside the device memory is
// refused with 1 and the link of the other tag keeps working.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "infra/net/transport_shm_event.h"
#include "rpc_fixture.h"

namespace rpc_shm_links_test {
namespace {

using pelk::DeviceMem;
using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::TransportShmEvent;
using pelk::TransportShmEventMember;
using rpc_test::JobRank;

constexpr uint32_t kRanks = 8;
constexpr int32_t kTag = 7;
constexpr int32_t kOtherTag = 8;

enum Step : int {
    STEP_COMM = 10,
    STEP_REGISTER = 11,
    STEP_MEMBER = 12,
    STEP_PEER_BYTES = 13,
    STEP_MESSAGE = 14,
    STEP_AGAIN = 15,
    STEP_OUTSIDE = 16,
};

uint8_t Pattern(uint32_t rank, uint32_t buffer, size_t i) {
    return static_cast<uint8_t>(rank * 31 + buffer * 7 + i);
}

// A caller's record and the three buffers of this rank's device memory it names, each
// filled with its pattern; the caller keeps the memory while the links use it.
struct CallerRecord {
    std::vector<DeviceMem> mems;
    TransportShmEventMember record;
};

CallerRecord Record(uint32_t me, uint32_t peer, int32_t tag, uint32_t idWord) {
    CallerRecord c;
    c.record.peerRank = peer;
    c.record.tag = tag;
    c.record.idWord = idWord;
    const uint64_t sizes[3] = {256, 512, 64};
    for (uint32_t b = 0; b < 3; ++b) {
        c.mems.push_back(DeviceMem::alloc(sizes[b]));
        c.record.buffers[b] = c.mems.back();
        auto *bytes = static_cast<uint8_t *>(c.mems.back().ptr());
        for (size_t i = 0; i < sizes[b]; ++i) {
            bytes[i] = Pattern(me, b, i);
        }
    }
    return c;
}

// The record as another library lays it out: 88 bytes, the words at 0, 4 and 8, the
// buffers' address and size at 16, 40 and 64; every reserved byte is 0xa5.
std::vector<uint8_t> RawRecord(const TransportShmEventMember &r) {
    std::vector<uint8_t> raw(88, 0xa5);
    std::memcpy(&raw[0], &r.peerRank, 4);
    std::memcpy(&raw[4], &r.tag, 4);
    std::memcpy(&raw[8], &r.idWord, 4);
    for (uint32_t b = 0; b < 3; ++b) {
        const uint64_t address = reinterpret_cast<uintptr_t>(r.buffers[b].ptr());
        const uint64_t size = r.buffers[b].size();
        std::memcpy(&raw[16 + 24 * b], &address, 8);
        std::memcpy(&raw[24 + 24 * b], &size, 8);
    }
    return raw;
}

TransportShmEvent *Link(PelkImplRpc &impl, uint32_t peer, int32_t tag) {
    void *handle = nullptr;
    if (impl.BuildHeterogeneousTransport(0, peer, tag, handle) != PELK_OK) {
        return nullptr;
    }
    return dynamic_cast<TransportShmEvent *>(static_cast<pelk::TransportHeterog *>(handle));
}

// The link holds the record's id word and buffers.
bool Holds(TransportShmEvent &link, const TransportShmEventMember &record) {
    TransportShmEventMember member;
    if (link.GetTransportMember(member) != PELK_OK || member.idWord != record.idWord ||
        member.peerRank != record.peerRank || member.tag != record.tag) {
        return false;
    }
    for (uint32_t b = 0; b < 3; ++b) {
        if (member.buffers[b].ptr() != record.buffers[b].ptr() ||
            member.buffers[b].size() != record.buffers[b].size()) {
            return false;
        }
    }
    return true;
}

// One message each way on (peer, tag) through the communicator.
bool Exchange(PelkCommRpc &comm, uint32_t me, uint32_t peer, int32_t tag) {
    std::string mine = "from " + std::to_string(me) + " tag " + std::to_string(tag);
    pelk::PelkUserRequireDef header;
    void *sent = nullptr;
    if (comm.Isend(&mine[0], mine.size(), PELK_DATA_TYPE_INT8, peer, tag, sent, header) !=
        PELK_OK) {
        return false;
    }
    const std::string want = "from " + std::to_string(peer) + " tag " + std::to_string(tag);
    void *msg = nullptr;
    PelkStatus status;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int flag = 0; flag == 0;) {
        if (comm.Improbe(peer, tag, flag, msg, status) != PELK_OK ||
            std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (flag == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::string got(want.size(), '\0');
    void *received = nullptr;
    if (status.count != want.size() ||
        comm.Imrecv(&got[0], got.size(), PELK_DATA_TYPE_INT8, msg, received) != PELK_OK) {
        return false;
    }
    void *requests[2] = {received, sent};
    int32_t done = 0;
    int32_t indices[2] = {-1, -1};
    PelkStatus statuses[2];
    return comm.WaitSome(2, requests, &done, indices, statuses) == PELK_OK && done == 2 &&
           got == want;
}

int RunRank(const std::vector<JobRank> &job, uint32_t me) {
    core_testing::SetLinkTimeOut(30);
    const uint32_t peer = me == 3 ? 5 : 3;
    std::unique_ptr<PelkCommRpc> comm(new PelkCommRpc(0, 0, "abc"));
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return STEP_COMM;
    }
    PelkImplRpc &impl = *static_cast<PelkImplRpc *>(comm->GetImpl());
    rpc_test::DescribeRank(impl, job, me, "abc");

    // The first record comes as raw bytes, as a caller of another library builds it.
    const CallerRecord first = Record(me, peer, kTag, 100 + me);
    const TransportShmEventMember &record = first.record;
    std::vector<uint8_t> raw = RawRecord(record);
    if (comm->RegTransportLinks(1, raw.data()) != PELK_OK || impl.EndPointTransportCount() != 1) {
        return STEP_REGISTER;
    }
    TransportShmEvent *link = Link(impl, peer, kTag);
    if (link == nullptr || !Holds(*link, record)) {
        return STEP_MEMBER;
    }
    // The peer announced its first two buffers: this end sees the bytes it wrote.
    std::vector<DeviceMem> views;
    if (link->GetScratchMem(views) != PELK_OK || views.size() != 2 || views[0].size() != 256 ||
        views[1].size() != 512) {
        return STEP_PEER_BYTES;
    }
    for (uint32_t b = 0; b < 2; ++b) {
        const auto *bytes = static_cast<const uint8_t *>(views[b].ptr());
        for (size_t i = 0; i < views[b].size(); ++i) {
            if (bytes[i] != Pattern(peer, b, i)) {
                return STEP_PEER_BYTES;
            }
        }
    }
    if (!Exchange(*comm, me, peer, kTag)) {
        return STEP_MESSAGE;
    }

    // Registered again: the link takes the new buffers; nothing new is built.
    const CallerRecord second = Record(me, peer, kTag, 200 + me);
    TransportShmEventMember again = second.record;
    if (comm->RegTransportLinks(1, &again) != PELK_OK || impl.EndPointTransportCount() != 1 ||
        Link(impl, peer, kTag) != link || !Holds(*link, again) ||
        !Exchange(*comm, me, peer, kTag)) {
        return STEP_AGAIN;
    }

    // A buffer outside the device memory: refused, nothing built, the link goes on.
    const CallerRecord third = Record(me, peer, kOtherTag, 300 + me);
    TransportShmEventMember outside = third.record;
    std::vector<uint8_t> hostBytes(128);
    outside.buffers[2] = {hostBytes.data(), hostBytes.size()};
    if (comm->RegTransportLinks(1, &outside) != PELK_E_BAD_PARAM ||
        impl.EndPointTransportCount() != 1 || !Exchange(*comm, me, peer, kTag)) {
        return STEP_OUTSIDE;
    }
    return 0;
}

TEST(RpcShmLinks, CallersBuffersBetweenProcesses) {
    pelk_test::PortBlock block(16);
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < kRanks; ++r) {
        job.push_back(JobRank{r, static_cast<int>(r % 2), -1, block.Port(1 + static_cast<int>(r))});
    }
    const auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return RunRank(job, rank == 0 ? 3 : 5); }, std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rpc_shm_links_test
