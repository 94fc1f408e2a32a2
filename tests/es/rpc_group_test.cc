// Groups of a started RPC world, between processes: three ranks start the world of
// RimoInit's RPC kind, and ranks 2 and 0 make the group {2, 0} with both CreateGroup forms
// of the world communicator.  The RPC form gives the group its own communicator and
// implementation object, which passes a message each way between the two members by
// their group ranks; the device form gives the core library's communicator of the group.
// Refused arguments answer 1 in both forms.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../api/es_fixture.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_api.h"

namespace rpc_group_test {
namespace {

using pelk::PelkCommBase;
using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;
using pelk::PelkUserRequireDef;

enum Step : int {
    STEP_WORLD = 10,
    STEP_REFUSED = 11,
    STEP_RPC_GROUP = 12,
    STEP_RPC_SHAPE = 13,
    STEP_MESSAGE = 14,
    STEP_DEVICE_GROUP = 15,
    STEP_IDS = 16,
};

constexpr int32_t kTag = 5;
const std::vector<uint32_t> kMembers = {2, 0};

// Polls the group communicator until a message of (src, kTag) waits, at most 20 s.
void *Probe(PelkCommRpc &comm, uint32_t src, PelkStatus &status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int flag = 0;
        void *msg = nullptr;
        if (comm.Improbe(src, kTag, flag, msg, status) != PELK_OK) {
            return nullptr;
        }
        if (flag == 1) {
            return msg;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return nullptr;
}

// One message each way between the two group ranks, naming the sender's group rank.
bool Exchange(PelkCommRpc &group, uint32_t groupRank) {
    const uint32_t peer = 1 - groupRank;
    std::string mine = "group rank " + std::to_string(groupRank);
    PelkUserRequireDef header;
    void *sent = nullptr;
    if (group.Isend(&mine[0], mine.size(), PELK_DATA_TYPE_INT8, peer, kTag, sent, header) !=
        PELK_OK) {
        return false;
    }
    PelkStatus status;
    void *msg = Probe(group, peer, status);
    const std::string want = "group rank " + std::to_string(peer);
    if (msg == nullptr || status.srcRank != peer || status.count != want.size()) {
        return false;
    }
    std::string got(want.size(), '\0');
    void *received = nullptr;
    if (group.Imrecv(&got[0], got.size(), PELK_DATA_TYPE_INT8, msg, received) != PELK_OK) {
        return false;
    }
    void *requests[2] = {received, sent};
    int32_t done = 0;
    int32_t indices[2] = {-1, -1};
    PelkStatus statuses[2];
    return group.WaitSome(2, requests, &done, indices, statuses) == PELK_OK && done == 2 &&
           got == want;
}

int RunRank(const std::string &table, uint32_t me) {
    if (RimoInitByString(table.c_str(), std::to_string(me).c_str(), PELK_WORKMODE_RPC) != PELK_OK) {
        return STEP_WORLD;
    }
    auto *world = dynamic_cast<PelkCommRpc *>(RimoGetCtxKivInfo().pCommBase.get());
    if (world == nullptr) {
        return STEP_WORLD;
    }
    if (me == 1) {
        return 0;  // not a member
    }
    const uint32_t groupRank = me == kMembers[0] ? 0 : 1;

    // Refused in both forms before anything is made.
    std::shared_ptr<PelkCommBase> base;
    std::shared_ptr<pelk::pelkComm> device;
    if (world->CreateGroup("", groupRank, me, kMembers, base) != PELK_E_BAD_PARAM ||
        world->CreateGroup("ga", 2, me, kMembers, base) != PELK_E_BAD_PARAM ||
        world->CreateGroup("", groupRank, me, kMembers, device) != PELK_E_BAD_PARAM ||
        world->CreateGroup("gb", 2, me, kMembers, device) != PELK_E_BAD_PARAM || base != nullptr ||
        device != nullptr) {
        return STEP_REFUSED;
    }

    // The RPC form: a communicator and an implementation object of the group's own.
    if (world->CreateGroup("ga", groupRank, me, kMembers, base) != PELK_OK) {
        return STEP_RPC_GROUP;
    }
    auto *group = dynamic_cast<PelkCommRpc *>(base.get());
    uint32_t rank = 99;
    uint32_t size = 0;
    if (group == nullptr || dynamic_cast<PelkImplRpc *>(group->GetImpl()) == nullptr ||
        group->GetImpl() == world->GetImpl() || group->GetIdentifier() != "ga" ||
        group->GetUserRank(rank) != PELK_OK || rank != me ||
        group->GetImpl()->GetLayout().userRank != groupRank ||
        group->GetRankSize(size) != PELK_OK || size != 2) {
        return STEP_RPC_SHAPE;
    }
    if (!Exchange(*group, groupRank)) {
        return STEP_MESSAGE;
    }

    // The device form: the core library's communicator of the group.
    if (world->CreateGroup("gb", groupRank, me, kMembers, device) != PELK_OK || device == nullptr ||
        device->GetIdentifier() != "gb" || device->GetGroupRank(rank) != PELK_OK ||
        rank != groupRank || device->GetRankSize(size) != PELK_OK || size != 2) {
        return STEP_DEVICE_GROUP;
    }
    // Each group's collective id is the root information, a hyphen and the group name.
    const std::string ida = group->GetImpl()->GetLayout().collectiveId;
    const auto endsWith = [](const std::string &s, const std::string &tail) {
        return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ida.rfind("pelk-", 0) != 0 || !endsWith(ida, "-ga")) {
        return STEP_IDS;
    }
    return 0;
}

TEST(RpcGroups, BothFormsOnAStartedRpcWorld) {
    pelk_test::PortBlock ports(8);
    const std::string table = es_fixture::RankTable(1, 3, ports.Port(1));
    const auto results = pelk_test::RunRanksAsProcesses(
        3, {{"PELK_CONNECT_TIMEOUT", "30"}, {"PELK_PROTOCOL_TYPE", "TCP"}},
        [&](int rank) { return RunRank(table, static_cast<uint32_t>(rank)); },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rpc_group_test
