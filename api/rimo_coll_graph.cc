// The graph-mode collectives on a communicator handle: PelkCommGraphAllGather,
// PelkCommGraphAllReduce, PelkCommGraphReduceScatter, PelkCommGraphReduce and
// PelkCommGraphBroadcast, each its description and one call of the communicator at the
// handle.
#include "api/dev_coll_members.h"
#include "pelk/rimo_mgmt_api.h"

namespace pelk {
namespace {

DevCollDesc GraphDesc(const char *name, const char *zero, PelkCMDType command, coll::DevKind kind,
                      DevRanks ranks) {
    DevCollDesc d;
    // The name and the count-zero text go to DevEntry with the entry line placed after the checks.
    // Each caller here passes an "input count is 0 ... success" message as that text.
    d.entry = DevEntry(name, zero, EntryLineAt::AFTER_CHECKS);
    d.command = command;
    d.kind = kind;
    // graph is set and deviceQuery cleared for all five members here; only command, kind and rank
    // mode differ between callers. Members that need more fields copy the result and change it, as
    // the allgather and broadcast lambdas below do.
    d.graph = true;
    d.deviceQuery = false;
    d.ranks = ranks;
    return d;
}

// An immediately invoked lambda lets this constant start from GraphDesc and still gain a field.
// Allgather is the only graph member here with a streamFailLine, and its prefix matches the
// "[AllGather][Result]" tag of its error step.
const DevCollDesc GRAPH_ALLGATHER = [] {
    DevCollDesc d =
        GraphDesc("PelkCommGraphAllGather", "input count is 0, return all gather success",
                  PELK_CMD_ALLGATHER, coll::DEV_ALLGATHER, DevRanks::COMM_AFTER_STREAM);
    d.streamFailLine = "[AllGather][Result]Call orlaGetStreamId error[";
    return d;
}();
// AllReduce and ReduceScatter need nothing beyond GraphDesc, so they are set straight from it.
// They differ only in rank mode: COMM_AFTER_OPDATA here, COMM_BEFORE_TAG below.
const DevCollDesc GRAPH_ALLREDUCE =
    GraphDesc("PelkCommGraphAllReduce", "input count is 0, return all reduce success",
              PELK_CMD_ALLREDUCE, coll::DEV_ALLREDUCE, DevRanks::COMM_AFTER_OPDATA);
const DevCollDesc GRAPH_REDUCE_SCATTER =
    GraphDesc("PelkCommGraphReduceScatter", "input count is 0, return reduce scatter success",
              PELK_CMD_REDUCE_SCATTER, coll::DEV_REDUCE_SCATTER, DevRanks::COMM_BEFORE_TAG);
// Reduce and broadcast, the two members that take a root, share the GROUP_RANK_AFTER_OPDATA rank
// mode. Of the two, only broadcast also changes consistency.
const DevCollDesc GRAPH_REDUCE =
    GraphDesc("PelkCommGraphReduce", "input count is 0, return reduce success", PELK_CMD_REDUCE,
              coll::DEV_REDUCE, DevRanks::GROUP_RANK_AFTER_OPDATA);
const DevCollDesc GRAPH_BROADCAST = [] {
    DevCollDesc d =
        GraphDesc("PelkCommGraphBroadcast", "input count is 0, return broadcast success",
                  PELK_CMD_BROADCAST, coll::DEV_BROADCAST, DevRanks::GROUP_RANK_AFTER_OPDATA);
    // ROOTED replaces the descriptor's default consistency, for broadcast alone among the five
    // graph descriptors.
    d.consistency = DevConsistency::ROOTED;
    return d;
}();

void SetGraph(DevCollRun &r, const char *tag, const void *in, const void *out, uint64_t count,
              PelkDataType dataType, PelkReduceOp op, int64_t handle, void *stream) {
    // Every graph member fills its run record through this. SetBuffers takes the buffers, count,
    // type, op and stream, then the handle is kept and slots 0 and 1 name the two pointers. Reduce
    // and broadcast overwrite these slots after calling, so this call must come first in their
    // setup steps.
    SetBuffers(r, tag, in, out, count, dataType, op, stream);
    // GraphRootCheck reads r.handle, so the check step relies on this setup having run.
    r.handle = handle;
    r.pointers[0] = {"inputPtr", in};
    r.pointers[1] = {"outputPtr", out};
}

// The root check of the rooted members: the handle's rank count, the root below it.
PelkResult GraphRootCheck(DevCollRun &r, uint32_t root) {
    // The count is zeroed before the query so a failed PelkCommGraphGetRankSize leaves 0 in the
    // record rather than a stale value. DEV_RET ends the check with that failure before the root
    // is tested.
    r.rankSize = 0;
    DEV_RET(PelkCommGraphGetRankSize(r.handle, &r.rankSize));
    return RimoCheckUserRank(r.rankSize, root);
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult PelkCommGraphAllGather(const char *tag, void *inputPtr, void *outputPtr,
                                  uint64_t inputCount, PelkDataType dataType, int64_t opBaseRimo,
                                  void *stream) {
    // RunDevColl takes, in order: the descriptor, a setup step filling the run record, a check
    // step, a bind step (NoBind here), the communicator call, then the entry, success and error
    // log steps. Every lambda captures the caller's arguments by reference, so none may outlive
    // this call.
    return RunDevColl(
        GRAPH_ALLGATHER,
        [&](DevCollRun &r) {
            // DEV_NO_OP fills the op slot because gathering reduces nothing.
            SetGraph(r, tag, inputPtr, outputPtr, inputCount, dataType, DEV_NO_OP, opBaseRimo,
                     stream);
        },
        [&](DevCollRun &) { return RimoCheckOpParam(tag, inputCount, dataType, stream); }, NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.AllGather(tag, inputPtr, outputPtr, inputCount, dataType, stream, nullptr);
        },
        [&](const DevCollRun &r) {
            // streamId is read from the run record, not the arguments. The std::string from
            // DevTypeName lives until the end of the full expression, so its c_str() stays valid
            // for the whole logging call.
            PELK_RUN_INFO(
                "Entry-PelkCommGraphAllGather:tag[%s], inputPtr[%p], outputPtr[%p], "
                "inputCount[%llu], dataType[%s], opBaseRimo[%lld] streamId[%d]",
                tag, inputPtr, outputPtr, DevUll(inputCount), DevTypeName(dataType).c_str(),
                DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            // us is the elapsed time handed in by RunDevColl. The success line repeats the
            // arguments but drops the stream id.
            PELK_RUN_INFO(
                "PelkCommGraphAllGather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], opBaseRimo[%lld]",
                us, tag, inputPtr, outputPtr, DevUll(inputCount), DevTypeName(dataType).c_str(),
                DevLl(opBaseRimo));
        },
        [&](const DevCollRun &, PelkResult ret) {
            // PelkPublicErrNo supplies the errNo field from ret. The step returns true after
            // logging, as every error step in these members does.
            PELK_ERROR(
                "[AllGather][Result]errNo[0x%016llx] pelkComm all gather error, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(inputCount),
                DevTypeName(dataType).c_str());
            return true;
        });
}

PelkResult PelkCommGraphAllReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                                  PelkDataType dataType, PelkReduceOp op, int64_t opBaseRimo,
                                  void *stream) {
    return RunDevColl(
        GRAPH_ALLREDUCE,
        [&](DevCollRun &r) {
            // The caller's op goes into the record here, unlike allgather's DEV_NO_OP.
            SetGraph(r, tag, inputPtr, outputPtr, count, dataType, op, opBaseRimo, stream);
        },
        [&](DevCollRun &) {
            // The op is checked before the parameters here, while reduce-scatter checks them the
            // other way round. When both are bad, the two members therefore report different
            // errors.
            DEV_RET(RimoCheckReductionOp(op));
            return RimoCheckOpParam(tag, count, dataType, stream);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.AllReduce(tag, inputPtr, outputPtr, count, dataType, op, stream,
                                  SYNC_MODE_DEFAULT);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphAllReduce:tag[%s], inputPtr[%p], outputPtr[%p], "
                "count[%llu], dataType[%s], op[%s], opBaseRimo[%lld], streamId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphAllReduce success,take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], op[%s], opBaseRimo[%lld]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), DevLl(opBaseRimo));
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

PelkResult PelkCommGraphReduceScatter(const char *tag, void *inputPtr, void *outputPtr,
                                      uint64_t count, PelkDataType dataType, PelkReduceOp op,
                                      int64_t opBaseRimo, void *stream) {
    return RunDevColl(
        GRAPH_REDUCE_SCATTER,
        [&](DevCollRun &r) {
            SetGraph(r, tag, inputPtr, outputPtr, count, dataType, op, opBaseRimo, stream);
        },
        [&](DevCollRun &) {
            // Parameters first, then the op: the reverse of allreduce's order.
            DEV_RET(RimoCheckOpParam(tag, count, dataType, stream));
            return RimoCheckReductionOp(op);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.ReduceScatter(tag, inputPtr, outputPtr, count, dataType, op, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphReduceScatter:tag[%s], inputPtr[%p], outputPtr[%p], "
                "count[%llu], dataType[%s], op[%s], opBaseRimo[%lld], streamId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphReduceScatter success, take time [%lld]us, tag[%s], "
                "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s], "
                "opBaseRimo[%lld]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), DevLl(opBaseRimo));
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[ReduceScatter][Result]errNo[0x%016llx] pelkComm reduce_scatter error, "
                "tag[%s],input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, outputPtr, DevUll(count),
                DevTypeName(dataType).c_str(), DevOpName(op).c_str());
            return true;
        });
}

PelkResult PelkCommGraphReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                               PelkDataType dataType, PelkReduceOp op, uint32_t root,
                               int64_t opBaseRimo, void *stream) {
    return RunDevColl(
        GRAPH_REDUCE,
        [&](DevCollRun &r) {
            // SetGraph runs first, then its two pointer slots are overwritten. Reduce's list
            // becomes tag, inputPtr, outputPtr in slots 0 to 2.
            SetGraph(r, tag, inputPtr, outputPtr, count, dataType, op, opBaseRimo, stream);
            r.opRoot = root;
            r.pointers[0] = {"tag", tag};
            r.pointers[1] = {"inputPtr", inputPtr};
            r.pointers[2] = {"outputPtr", outputPtr};
        },
        [&](DevCollRun &r) {
            // Three checks run in a row, each ending the chain on failure: the parameters, the op,
            // then the root against the handle's rank count. The root check also leaves that count
            // in r.rankSize.
            DEV_RET(RimoCheckOpParam(tag, count, dataType, stream));
            DEV_RET(RimoCheckReductionOp(op));
            return GraphRootCheck(r, root);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.Reduce(tag, inputPtr, outputPtr, count, dataType, op, root, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                "dataType[%s], op[%s], root[%u], opBaseRimo[%lld], streamId[%d]",
                tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), root, DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphReduce success, take time [%lld]us, tag[%s], input_ptr[%p], "
                "output_ptr[%p], count[%llu], data_type[%s], op[%s], root[%u], "
                "opBaseRimo[%lld]",
                us, tag, inputPtr, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                DevOpName(op).c_str(), root, DevLl(opBaseRimo));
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

PelkResult PelkCommGraphBroadcast(const char *tag, void *ptr, uint64_t count, PelkDataType dataType,
                                  uint32_t root, int64_t opBaseRimo, void *stream) {
    return RunDevColl(
        GRAPH_BROADCAST,
        [&](DevCollRun &r) {
            // Broadcast works on one buffer, so ptr is both input and output, memNum drops to 1,
            // and the op slot holds DEV_NO_OP.
            SetGraph(r, tag, ptr, ptr, count, dataType, DEV_NO_OP, opBaseRimo, stream);
            r.memNum = 1;
            r.opRoot = root;
            r.pointers[0] = {"ptr", ptr};
            // SetGraph filled slot 1 with the same pointer as outputPtr. Clearing it lists ptr
            // once, matching memNum of 1.
            r.pointers[1] = {};
        },
        [&](DevCollRun &r) {
            // There is no op check, since broadcast carries DEV_NO_OP.
            DEV_RET(RimoCheckOpParam(tag, count, dataType, stream));
            return GraphRootCheck(r, root);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.Broadcast(tag, ptr, count, dataType, root, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphBroadcast:tag[%s], ptr[%p], count[%llu], dataType[%s], "
                "root[%u], opBaseRimo[%lld], streamId[%d]",
                tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root, DevLl(opBaseRimo),
                r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphBroadcast success,take time [%lld]us,tag[%s], input_ptr[%p], "
                "count[%llu], data_type[%s], root[%u], opBaseRimo[%lld]",
                us, tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root,
                DevLl(opBaseRimo));
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[Broadcast][Result]errNo[0x%016llx] pelkComm broadcast error,tag[%s], "
                "input_ptr[%p],count[%llu], data_type[%s], root[%u]",
                PelkPublicErrNo(ret), tag, ptr, DevUll(count), DevTypeName(dataType).c_str(), root);
            return true;
        });
}
