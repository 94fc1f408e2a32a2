// The reductions by group name: RimoAllReduce, RimoReduce, RimoReduceScatter and
// RimoReduceScatterV, each its description and one call of the group's device
// communicator.
#include "api/dev_coll_members.h"

namespace pelk {
namespace {

// Group allreduce sets only entry, command, kind and ranks; graph, deviceQuery and consistency
// keep their DevCollDesc defaults.
const DevCollDesc ALLREDUCE = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoAllReduce", "input count is 0, return all reduce success",
                       EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_ALLREDUCE;
    d.kind = coll::DEV_ALLREDUCE;
    d.ranks = DevRanks::COMM_AFTER_OPDATA;
    return d;
}();

const DevCollDesc REDUCE = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoReduce", "input count is 0, return reduce success",
                       EntryLineAt::AFTER_CHECKS);
    // Reduce alone among these four descriptors sets a noWorldError line and deviceWorld, and
    // alone uses the WORLD_CONTEXT rank mode.
    d.entry.noWorldError =
        "[Reduce][Result]rimoInfo.pComm is null, please check if the initialize process is "
        "called.";
    d.entry.deviceWorld = true;
    d.command = PELK_CMD_REDUCE;
    d.kind = coll::DEV_REDUCE;
    d.ranks = DevRanks::WORLD_CONTEXT;
    return d;
}();

const DevCollDesc REDUCE_SCATTER = [] {
    DevCollDesc d;
    d.entry = DevEntry("RimoReduceScatter", "input count is 0, return reduce scatter success",
                       EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_REDUCE_SCATTER;
    d.kind = coll::DEV_REDUCE_SCATTER;
    d.ranks = DevRanks::COMM_BEFORE_TAG;
    return d;
}();

const DevCollDesc REDUCE_SCATTER_V = [] {
    DevCollDesc d;
    // The zero-count text is null, unlike the other three. This member passes 0 as its count to
    // SetBuffers and RimoCheckOpParam, so the single-count path has no count of its own to report.
    d.entry = DevEntry("RimoReduceScatterV", nullptr, EntryLineAt::AFTER_CHECKS);
    d.command = PELK_CMD_REDUCE_SCATTER;
    d.kind = coll::DEV_REDUCE_SCATTER_V;
    // Among the group reductions, only reduce-scatter-v clears deviceQuery.
    d.deviceQuery = false;
    d.ranks = DevRanks::COMM_BEFORE_TAG;
    return d;
}();

}  // namespace

}  // namespace pelk

using namespace pelk;

PelkResult RimoAllReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                         PelkDataType dataType, PelkReduceOp op, const char *group, void *stream) {
    return RunDevColl(
        ALLREDUCE,
        [&](DevCollRun &r) {
            // Setup stores the buffers, count, type, op and stream, then the group name, and names
            // the two buffers in slots 0 and 1.
            SetBuffers(r, tag, inputPtr, outputPtr, count, dataType, op, stream);
            r.group = group;
            r.pointers[0] = {"inputPtr", inputPtr};
            r.pointers[1] = {"outputPtr", outputPtr};
        },
        [&](DevCollRun &) {
            // The op is checked before the parameters, the same order as the graph allreduce;
            // reduce and reduce-scatter check parameters first.
            DEV_RET(RimoCheckReductionOp(op));
            return RimoCheckOpParam(tag, count, dataType, group, stream);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.AllReduce(tag, inputPtr, outputPtr, count, dataType, op, stream,
                                  SYNC_MODE_DEFAULT);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoAllReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                "dataType[%s], op[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo allreduce success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[AllReduce][Result]errNo[0x%016llx] pelkComm all reduce error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(count),
                DevTypeName(dataType).c_str(), DevOpName(op).c_str());
            return true;
        });
}

PelkResult RimoReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                      PelkDataType dataType, PelkReduceOp op, uint32_t root, const char *group,
                      void *stream) {
    return RunDevColl(
        REDUCE,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, inputPtr, outputPtr, count, dataType, op, stream);
            r.group = group;
            r.opRoot = root;
            // Slots 0 to 2 list tag, inputPtr, outputPtr, the same order as the graph reduce.
            r.pointers[0] = {"tag", tag};
            r.pointers[1] = {"inputPtr", inputPtr};
            r.pointers[2] = {"outputPtr", outputPtr};
        },
        [&](DevCollRun &) {
            // The checks run as parameters, op, then root, each DEV_RET ending the chain at the
            // first failure.
            DEV_RET(RimoCheckOpParam(tag, count, dataType, group, stream));
            DEV_RET(RimoCheckReductionOp(op));
            // The root is bounded by the world context's totalRanks, not by a count taken from the
            // group. The check step writes nothing to r.rankSize here.
            return RimoCheckUserRank(RimoGetCtxKivInfo().params.totalRanks, root);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.Reduce(tag, inputPtr, outputPtr, count, dataType, op, root, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                "dataType[%s], op[%s], root[%u], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), root, r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo reduce success, take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], op[%s], root[%u]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), root);
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[Reduce][Result]errNo[0x%016llx] pelkComm reduce error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s], root[%u]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(count),
                DevTypeName(dataType).c_str(), DevOpName(op).c_str(), root);
            return true;
        });
}

PelkResult RimoReduceScatter(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                             PelkDataType dataType, PelkReduceOp op, const char *group,
                             void *stream) {
    return RunDevColl(
        REDUCE_SCATTER,
        [&](DevCollRun &r) {
            SetBuffers(r, tag, inputPtr, outputPtr, count, dataType, op, stream);
            r.group = group;
            r.pointers[0] = {"inputPtr", inputPtr};
            r.pointers[1] = {"outputPtr", outputPtr};
        },
        [&](DevCollRun &) {
            // Parameters are checked before the op, as in the graph reduce-scatter.
            DEV_RET(RimoCheckOpParam(tag, count, dataType, group, stream));
            return RimoCheckReductionOp(op);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.ReduceScatter(tag, inputPtr, outputPtr, count, dataType, op, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoReduceScatter:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                "dataType[%s], op[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo reduceScatter success, take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[ReduceScatter][Result]errNo[0x%016llx] pelkComm reduce_scatter error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(count),
                DevTypeName(dataType).c_str(), DevOpName(op).c_str());
            return true;
        });
}

PelkResult RimoReduceScatterV(const char *tag, void *sendBuf, const void *sendCounts,
                              const void *sdispls, void *recvBuf, uint64_t recvCount,
                              PelkDataType dataType, PelkReduceOp op, const char *group,
                              void *stream) {
    return RunDevColl(
        REDUCE_SCATTER_V,
        [&](DevCollRun &r) {
            // Count 0 goes to SetBuffers because the amounts sent per rank are in sendCounts, with
            // offsets in sdispls. recvCount reaches only the communicator call and the log lines.
            SetBuffers(r, tag, sendBuf, recvBuf, 0, dataType, op, stream);
            r.group = group;
            // sendCounts and sdispls lead the pointer list with a third field set to true; the
            // buffer slots 2 and 3 leave that field unset.
            r.pointers[0] = {"sendCounts", sendCounts, true};
            r.pointers[1] = {"sdispls", sdispls, true};
            r.pointers[2] = {"sendBuf", sendBuf};
            r.pointers[3] = {"recvBuf", recvBuf};
        },
        [&](DevCollRun &) {
            // RimoCheckOpParam sees count 0 here as well, so recvCount itself never goes through
            // that check.
            DEV_RET(RimoCheckOpParam(tag, 0, dataType, group, stream));
            return RimoCheckReductionOp(op);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.ReduceScatterV(tag, sendBuf, sendCounts, sdispls, recvBuf, recvCount,
                                       dataType, op, stream);
        },
        [&](const DevCollRun &r) {
            // The logged count is recvCount, and unlike the other three group reductions the entry
            // line carries no deviceLogicId.
            PELK_RUN_INFO(
                "Entry-RimoReduceScatterV:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                "dataType[%s], op[%s], group[%s], streamId[%d]",
                tag, sendBuf, recvBuf, DevUll(recvCount), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), r.GroupName().c_str(), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo reducescatterv success, take time [%lld]us, tag[%s], sendBuf[%p], "
                "recvBuf[%p], count[%llu], data_type[%s], op[%s]",
                us, tag, sendBuf, recvBuf, DevUll(recvCount), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str());
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[ReduceScatterV][Result]errNo[0x%016llx] pelkComm reduce_scatter error, "
                "tag[%s], input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                PelkPublicErrNo(ret), tag, sendBuf, recvBuf, DevUll(recvCount),
                DevTypeName(dataType).c_str(), DevOpName(op).c_str());
            return true;
        });
}
