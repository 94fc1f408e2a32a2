// Broadcast and the gathers by group name: RimoBroadcast, RimoGather, RimoAllGather and
// RimoAllGatherV, each its description and one call of the group's device communicator.
#include "api/dev_coll_members.h"

namespace pelk {
namespace {

// Each description is built by an immediately invoked lambda at namespace scope. DevEntry carries
// the broadcast's zero-count text, and the entry line is written after the checks.
const DevCollDesc BROADCAST = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoBroadcast", "input count is 0, return broadcast success",
                       EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_BROADCAST;
    d.kind = coll::DEV_BROADCAST;
    // Broadcast and gather take their ranks from the world context and use rooted consistency. The
    // two all-gathers instead use COMM_AFTER_OPDATA and leave consistency at its default.
    d.ranks = DevRanks::WORLD_CONTEXT;
    d.consistency = DevConsistency::ROOTED;
    return d;
}();

const DevCollDesc GATHER = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoGather", "input count is 0, return gather success",
                       EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_GATHER;
    d.kind = coll::DEV_GATHER;
    // A log prefix ending in "[", written when the stream ID lookup fails. The broadcast sets
    // none.
    d.streamFailLine = "[Gather][Result]Call orlaGetStreamId error[";
    d.ranks = DevRanks::WORLD_CONTEXT;
    d.consistency = DevConsistency::ROOTED;
    return d;
}();

// Unrooted, so it sets no root and leaves consistency unset.
const DevCollDesc ALLGATHER = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoAllGather", "input count is 0, return all gather success",
                       EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_ALLGATHER;
    d.kind = coll::DEV_ALLGATHER;
    d.streamFailLine = "[AllGather][Result]Call orlaGetStreamId error[";
    d.ranks = DevRanks::COMM_AFTER_OPDATA;
    return d;
}();

const DevCollDesc ALLGATHER_V = [] {
    DevCollDesc d;
    // A null text, where the other three gathers give a zero-count text.
    d.entry = DevEntry("RimoAllGatherV", nullptr, EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_ALLGATHER_V;
    d.kind = coll::DEV_ALLGATHER_V;
    d.streamFailLine = "[AllGatherV][Result]Call orlaGetStreamId error[";
    d.ranks = DevRanks::COMM_AFTER_OPDATA;
    return d;
}();

}  // namespace
}  // namespace pelk

using namespace pelk;

// The same buffer is passed as both send and receive buffer, so broadcast works in place.
PelkResult RimoBroadcast(const char *tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t root, const char *group, void *stream) {
    return RunDevColl(
        BROADCAST,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, ptr, ptr, count, dataType, DEV_NO_OP, stream);
            r.group = group;
            // One memory region, since both buffers are ptr.
            r.memNum = 1;
            // The root is recorded for the rooted consistency check.
            r.opRoot = root;
            r.pointers[0] = {"ptr", ptr};
        },
        [&](DevCollRun &) {
            DEV_RET(RimoCheckOpParam(tag, count, dataType, group, stream));
            // The root is checked against the world context's total ranks, which matches this
            // member's WORLD_CONTEXT rank source, not against the group's size.
            return RimoCheckUserRank(RimoGetCtxKivInfo().params.totalRanks, root);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            // There is no bind step (NoBind), so the communicator is called straight after the
            // checks.
            return comm.Broadcast(tag, ptr, count, dataType, root, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoBroadcast:tag[%s], ptr[%p], count[%llu], dataType[%s], root[%u], "
                "group[%s], streamId[%d], deviceLogicId[%d]",
                tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root, r.GroupName().c_str(),
                r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo broadcast success,take time [%lld]us,tag[%s], input_ptr[%p], count[%llu], "
                "data_type[%s], root[%u]",
                us, tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root);
        },
        [&](const DevCollRun &, PelkResult ret) {
            // Failure handler: logs the public error number with the call's arguments and returns
            // true. RimoGather, RimoAllGather and RimoAllGatherV use the same pattern.
            PELK_ERROR(
                "[Broadcast][Result]errNo[0x%016llx] pelkComm broadcast error,tag[%s], "
                "input_ptr[%p],count[%llu], data_type[%s], root[%u]",
                PelkPublicErrNo(ret), tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root);
            return true;
        });
}

// The argument order differs from the broadcast: rootRank comes before the count.
PelkResult RimoGather(const char *tag, void *inputPtr, void *outputPtr, uint32_t rootRank,
                      uint64_t inputCount, PelkDataType dataType, const char *group, void *stream) {
    return RunDevColl(
        GATHER,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, inputPtr, outputPtr, inputCount, dataType, DEV_NO_OP, stream);
            r.group = group;
            // Null buffers are skipped in the memory step, and only inputPtr fills a pointer slot.
            r.memSkipNull = true;
            r.opRoot = rootRank;
            r.pointers[0] = {"inputPtr", inputPtr};
        },
        [&](DevCollRun &) { return RimoCheckOpParam(tag, inputCount, dataType, group, stream); },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            // The communicator takes rootRank before inputCount, in the same order as the API.
            return comm.Gather(tag, inputPtr, outputPtr, rootRank, inputCount, dataType, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoGather:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
                "rootRank[%u], dataType[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, outputPtr, DevUll(inputCount), rootRank,
                DevTypeName(dataType).c_str(), r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo gather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], root_rank[%u]count[%llu], data_type[%s]",
                us, tag, inputPtr, outputPtr, rootRank, DevUll(inputCount),
                DevTypeName(dataType).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[Gather][Result]errNo[0x%016llx] pelkComm gather error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], root_rank[%u], count[%llu], data_type[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, rootRank, DevUll(inputCount),
                DevTypeName(dataType).c_str());
            return true;
        });
}

// All-gather with no root: both buffers go in pointer slots, and the communicator's last argument
// is nullptr.
PelkResult RimoAllGather(const char *tag, void *inputPtr, void *outputPtr, uint64_t inputCount,
                         PelkDataType dataType, const char *group, void *stream) {
    return RunDevColl(
        ALLGATHER,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, inputPtr, outputPtr, inputCount, dataType, DEV_NO_OP, stream);
            r.group = group;
            r.pointers[0] = {"inputPtr", inputPtr};
            r.pointers[1] = {"outputPtr", outputPtr};
        },
        [&](DevCollRun &) { return RimoCheckOpParam(tag, inputCount, dataType, group, stream); },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            // The trailing nullptr is an extra communicator argument not supplied through this
            // API.
            return comm.AllGather(tag, inputPtr, outputPtr, inputCount, dataType, stream, nullptr);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoAllGather:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
                "dataType[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, outputPtr, DevUll(inputCount), DevTypeName(dataType).c_str(),
                r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo allgather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s]",
                us, tag, inputPtr, outputPtr, DevUll(inputCount), DevTypeName(dataType).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[AllGather][Result]errNo[0x%016llx] pelkComm all gather error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(inputCount),
                DevTypeName(dataType).c_str());
            return true;
        });
}

// The sendCount given here reaches SetBuffers and the communicator, but the parameter check below
// is passed 0.
PelkResult RimoAllGatherV(const char *tag, const void *sendBuf, uint64_t sendCount,
                          const void *recvBuf, const void *recvCounts, const void *rdispls,
                          PelkDataType dataType, const char *group, void *stream) {
    return RunDevColl(
        ALLGATHER_V,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, sendBuf, recvBuf, sendCount, dataType, DEV_NO_OP, stream);
            r.group = group;
            // The count and displacement arrays are marked with a third field of true, unlike the
            // two buffer slots after them.
            r.pointers[0] = {"recvCounts", recvCounts, true};
            r.pointers[1] = {"rdispls", rdispls, true};
            r.pointers[2] = {"sendBuf", sendBuf};
            r.pointers[3] = {"recvBuf", recvBuf};
        },
        [&](DevCollRun &) { return RimoCheckOpParam(tag, 0, dataType, group, stream); }, NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            // The arrays are passed through unchanged; their lengths are not checked here.
            return comm.AllGatherV(tag, sendBuf, sendCount, recvBuf, recvCounts, rdispls, dataType,
                                   stream);
        },
        [&](const DevCollRun &r) {
            // The entry line prints the arrays' addresses alongside the buffers.
            PELK_RUN_INFO(
                "Entry-RimoAllGatherV:tag[%s], inputPtr[%p], outputPtr[%p], sendCount[%llu], "
                "dataType[%s], recvCounts[%p], rdispls[%p], group[%s], streamId[%d], "
                "deviceLogicId[%d]",
                tag, sendBuf, recvBuf, DevUll(sendCount), DevTypeName(dataType).c_str(), recvCounts,
                rdispls, r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo allgatherv success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s]",
                us, tag, sendBuf, recvBuf, DevUll(sendCount), DevTypeName(dataType).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            // Failure handler in the shared pattern: logs the public error number and returns
            // true.
            PELK_ERROR(
                "[AllGatherV][Result]errNo[0x%016llx] pelkComm all gatherv error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s]",
                PelkPublicErrNo(ret), tag, sendBuf, recvBuf, DevUll(sendCount),
                DevTypeName(dataType).c_str());
            return true;
        });
}
