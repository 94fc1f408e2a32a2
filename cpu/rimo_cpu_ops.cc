// RimoBcastByOS, RimoGatherByOs, RimoSendByOS, RimoReceiveByOS: the runs of the CPU
// communicator on links prepared by RimoPrepareStart.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "infra/sal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {
namespace {

// The pause between two attempts of an operation that answered 20.
constexpr uint32_t RETRY_PAUSE_US = 1000;
// Execution time-out that ends the repetition at once.
constexpr int32_t EXEC_TIMEOUT_ONCE = -1;

const char *GroupText(const char *group) {
    return group == nullptr ? PELK_WORLD_GROUP : group;
}

// The world group takes no reference whether it is named or left null: it has no
// entry in the group map to count on.
const char *RefGroup(const char *group) {
    return (group == nullptr || std::strcmp(group, PELK_WORLD_GROUP) == 0) ? nullptr : group;
}

// Runs `attempt` until it answers something other than 20, the group is being
// destroyed, or the execution time-out setting says to stop (-1: after one attempt;
// a positive number of seconds: once that much time passed since `start`; 0: never).
// Pauses between attempts.  `again` writes the line of a repeated attempt, `cancelled`
// the line of giving up.
PelkResult RunWithRetry(const char *group, std::chrono::steady_clock::time_point start,
                        const std::function<PelkResult()> &attempt,
                        const std::function<void()> &again,
                        const std::function<void()> &cancelled) {
    PelkResult ret = attempt();
    const int32_t timeOut = GetIncreSaveExecTimeOut();
    while (ret == PELK_E_RETRY) {
        const bool expired = timeOut > 0 && std::chrono::steady_clock::now() - start >=
                                                std::chrono::seconds(timeOut);
        if (QueryDestroyFlag(group) == PELK_E_RETRY || timeOut == EXEC_TIMEOUT_ONCE || expired) {
            cancelled();
            return PELK_E_RETRY;
        }
        SaluSleep(RETRY_PAUSE_US);
        ret = attempt();
        again();
    }
    return ret;
}

// The reference a broadcast or gather holds on its group from before the lookup until
// it returns; released exactly once on every way out.
class GroupRef {
public:
    explicit GroupRef(const char *group) : group_(RefGroup(group)) {}
    ~GroupRef() {
        if (taken_) {
            (void)RimoGroupUnref(group_);
        }
    }
    GroupRef(const GroupRef &) = delete;
    GroupRef &operator=(const GroupRef &) = delete;

    PelkResult Take() {
        const PelkResult ret = RimoGroupRef(group_);
        taken_ = ret == PELK_OK;
        return ret;
    }
    // The release at the end of the call: its failure is the call's result.
    PelkResult Release() {
        taken_ = false;
        return RimoGroupUnref(group_);
    }

private:
    const char *const group_;
    bool taken_ = false;
};

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult RimoBcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                         const char *group, uint64_t flag) {
    const auto start = std::chrono::steady_clock::now();
    if (count == 0) {
        PELK_WARNING("input count is 0, return broadcast success");
        return PELK_OK;
    }
    if (RimoGetCtxKivInfo().pCommBase == nullptr) {
        PELK_ERROR(
            "[Broadcast][Result]rimoInfo.pComm is null, please check if the initialize "
            "process is called.");
        return PELK_E_PTR;
    }
    PELK_CHK_PTR(buf);
    PELK_CHK(QueryDestroyFlag(group));
    GroupRef ref(group);
    PELK_CHK(ref.Take());
    std::shared_ptr<PelkCommCpu> pelkCommCpu;
    PELK_CHK(GetCpuCommByGroup(GroupText(group), pelkCommCpu));
    std::string tag;
    PELK_CHK(pelkCommCpu->GetHeterogCollTag(RIMO_OP_TYPE_BROADCAST, tag));
    PELK_RUN_INFO(
        "Entry-RimoBcastByOS: tag[%s], buf[%p], count[%llu], dataType[%s], root[%d], "
        "group[%s], flag[%llu]",
        tag.c_str(), buf, static_cast<unsigned long long>(count),
        GetDataTypeEnumStr(dataType).c_str(), root, GroupText(group),
        static_cast<unsigned long long>(flag));
    const PelkResult ret = RunWithRetry(
        group, start, [&] { return pelkCommCpu->BcastByOS(buf, count, dataType, root, flag, tag); },
        [&] {
            PELK_RUN_INFO(
                "RimoBcastByOS execute eagain, tag[%s], buf[%p], "
                "root_rank[%d]count[%llu], data_type[%s]",
                tag.c_str(), buf, root, static_cast<unsigned long long>(count),
                GetDataTypeEnumStr(dataType).c_str());
        },
        [&] {
            PELK_RUN_INFO(
                "RimoBcastByOS has been cancelled, tag[%s], buf[%p], "
                "root_rank[%d]count[%llu], data_type[%s]",
                tag.c_str(), buf, root, static_cast<unsigned long long>(count),
                GetDataTypeEnumStr(dataType).c_str());
        });
    PELK_CHK(ref.Release());
    PELK_CHK(ret);
    PELK_RUN_INFO(
        "RimoBcastByOS success,take time [%lld]us, tag[%s], buf[%p], "
        "root_rank[%d]count[%llu], data_type[%s]",
        ElapsedUsSince(start), tag.c_str(), buf, root, static_cast<unsigned long long>(count),
        GetDataTypeEnumStr(dataType).c_str());
    return PELK_OK;
}

PelkResult RimoGatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                          void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                          int32_t root, const char *group, uint64_t flag) {
    const auto start = std::chrono::steady_clock::now();
    if (inputCount == 0) {
        PELK_WARNING("input count is 0, return GatherByOs success");
        return PELK_OK;
    }
    if (RimoGetCtxKivInfo().pCommBase == nullptr) {
        PELK_ERROR(
            "[GatherByOs][Result]rimoInfo.pComm is null, please check if the initialize "
            "process is called.");
        return PELK_E_PTR;
    }
    PELK_CHK_PTR(inputBuf);
    PELK_CHK(QueryDestroyFlag(group));
    GroupRef ref(group);
    PELK_CHK(ref.Take());
    std::shared_ptr<PelkCommCpu> pelkCommCpu;
    PELK_CHK(GetCpuCommByGroup(GroupText(group), pelkCommCpu));
    std::string tag;
    PELK_CHK(pelkCommCpu->GetHeterogCollTag(RIMO_OP_TYPE_GATHER, tag));
    PELK_RUN_INFO(
        "Entry-RimoGatherByOs:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
        "rootRank[%d], dataType[%s], group[%s]",
        tag.c_str(), inputBuf, outputBuf, static_cast<unsigned long long>(inputCount), root,
        GetDataTypeEnumStr(inputType).c_str(), GroupText(group));
    const PelkResult ret = RunWithRetry(
        group, start,
        [&] {
            return pelkCommCpu->GatherByOs(inputBuf, inputCount, inputType, outputBuf, outputCount,
                                           outputType, root, flag, tag);
        },
        [&] {
            PELK_RUN_INFO(
                "RimoGatherByOs execute eagain, tag[%s], input_ptr[%p], "
                "output_ptr[%p], root[%d]count[%llu], data_type[%s]",
                tag.c_str(), inputBuf, outputBuf, root, static_cast<unsigned long long>(inputCount),
                GetDataTypeEnumStr(inputType).c_str());
        },
        [&] {
            PELK_RUN_INFO(
                "RimoGatherByOs has been cancelled, tag[%s], input_ptr[%p], "
                "output_ptr[%p], root[%d]count[%llu], data_type[%s]",
                tag.c_str(), inputBuf, outputBuf, root, static_cast<unsigned long long>(inputCount),
                GetDataTypeEnumStr(inputType).c_str());
        });
    PELK_CHK(ref.Release());
    PELK_CHK(ret);
    PELK_RUN_INFO(
        "rimo gather by os success,take time [%lld]us, tag[%s], input_ptr[%p], "
        "output_ptr[%p], root[%d]count[%llu], data_type[%s]",
        ElapsedUsSince(start), tag.c_str(), inputBuf, outputBuf, root,
        static_cast<unsigned long long>(inputCount), GetDataTypeEnumStr(inputType).c_str());
    return PELK_OK;
}

PelkResult RimoSendByOS(void *addr, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                        uint32_t tag, const char *group) {
    const auto start = std::chrono::steady_clock::now();
    if (count == 0) {
        PELK_WARNING("input count is 0, return send success");
        return PELK_OK;
    }
    PELK_CHK_PTR(addr);
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(group, comm));
    uint32_t selfRank = 0;
    PELK_CHK(GetGroupRankInfo(group, RANK_INFO_GROUP_RANK, 0, selfRank));
    std::string opTag;
    GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_SEND, group, tag, selfRank, peerRank, opTag);
    PELK_RUN_INFO(
        "Entry-RimoSend:tag[%u], addr[%p], count[%llu], dataType[%s], peerRank[%u], "
        "opTag[%s], group[%s]",
        tag, addr, static_cast<unsigned long long>(count), GetDataTypeEnumStr(dataType).c_str(),
        peerRank, opTag.c_str(), GroupText(group));
    const PelkResult ret = comm->send(opTag, addr, count, dataType, peerRank, nullptr);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Send][Result]pelkComm send error, tag[%u], addr[%p], count[%llu], "
            "dataType[%s], peerRank[%u], group[%s], opTag[%s]",
            tag, addr, static_cast<unsigned long long>(count), GetDataTypeEnumStr(dataType).c_str(),
            peerRank, GroupText(group), opTag.c_str());
        return ret;
    }
    PELK_RUN_INFO(
        "rimo send success, cost time %lld us, tag[%u], addr[%p], count[%llu], "
        "dataType[%s], peerRank[%u], opTag[%s], group[%s]",
        ElapsedUsSince(start), tag, addr, static_cast<unsigned long long>(count),
        GetDataTypeEnumStr(dataType).c_str(), peerRank, opTag.c_str(), GroupText(group));
    return PELK_OK;
}

PelkResult RimoReceiveByOS(void *addr, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                           uint32_t tag, const char *group) {
    const auto start = std::chrono::steady_clock::now();
    if (count == 0) {
        PELK_WARNING("input count is 0, return receive success");
        return PELK_OK;
    }
    PELK_CHK_PTR(addr);
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(group, comm));
    uint32_t selfRank = 0;
    PELK_CHK(GetGroupRankInfo(group, RANK_INFO_GROUP_RANK, 0, selfRank));
    std::string opTag;
    GenerateDravoSendRecvOpTag(RIMO_OP_TYPE_RECEIVE, group, tag, selfRank, peerRank, opTag);
    PELK_RUN_INFO(
        "Entry-RimoReceive:tag[%u], addr[%p], count[%llu], dataType[%s], "
        "peerRank[%u], opTag[%s], group[%s]",
        tag, addr, static_cast<unsigned long long>(count), GetDataTypeEnumStr(dataType).c_str(),
        peerRank, opTag.c_str(), GroupText(group));
    const PelkResult ret = comm->receive(opTag, addr, count, dataType, peerRank, nullptr);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Receive][Result]pelkComm receive error, tag[%u], addr[%p], count[%llu], "
            "dataType[%s], peerRank[%u], group[%s], opTag[%s]",
            tag, addr, static_cast<unsigned long long>(count), GetDataTypeEnumStr(dataType).c_str(),
            peerRank, GroupText(group), opTag.c_str());
        return ret;
    }
    PELK_RUN_INFO(
        "rimo receive success, cost time %lld us, tag[%u], addr[%p], count[%llu], "
        "dataType[%s], peerRank[%u], opTag[%s], group[%s]",
        ElapsedUsSince(start), tag, addr, static_cast<unsigned long long>(count),
        GetDataTypeEnumStr(dataType).c_str(), peerRank, opTag.c_str(), GroupText(group));
    return PELK_OK;
}
