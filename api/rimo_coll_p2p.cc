// Send and receive: RimoSend and RimoReceive on a named group, PelkCommGraphSend and
// PelkCommGraphReceive on a graph-mode handle, each its description and one call of
// the device communicator.
#include "api/dev_coll_members.h"
#include "pelk/rimo_mgmt_api.h"

namespace pelk {
namespace {

DevCollDesc P2PDesc(const char *name, bool receive, bool graph) {
    // Two flags build all four send and receive descriptors. For example, P2PDesc("RimoReceive",
    // true, false) gives PELK_CMD_RECEIVE with receiveBuffer set, deviceQuery and p2pMembership
    // true, and the "[Receive][Result]" lookup prefix.
    DevCollDesc d;
    d.entry = DevEntry(name,
                       receive ? "input count is 0, return receive success"
                               : "input count is 0, return send success",
                       EntryLineAt::AFTER_CHECKS);
    // receive picks the zero-count text, the command and receiveBuffer.
    d.command = receive ? PELK_CMD_RECEIVE : PELK_CMD_SEND;
    d.graph = graph;
    // graph sets graph and clears deviceQuery and p2pMembership, which the group pair keep set.
    d.deviceQuery = !graph;
    // With SET_BY_MEMBER, the check steps below write r.rankSize themselves: from the world
    // context for the group pair and from the handle for the graph pair.
    d.ranks = DevRanks::SET_BY_MEMBER;
    d.consistency = DevConsistency::POINT_TO_POINT;
    d.p2pMembership = !graph;
    d.receiveBuffer = receive;
    // Only the group receive gets a lookup failure prefix; the other three descriptors leave it
    // null.
    d.lookupFailLine = receive && !graph ? "[Receive][Result]" : nullptr;
    return d;
}

// None of the four sets kind, unlike the collective descriptors.
const DevCollDesc SEND = P2PDesc("RimoSend", false, false);
const DevCollDesc RECEIVE = P2PDesc("RimoReceive", true, false);
const DevCollDesc GRAPH_SEND = P2PDesc("PelkCommGraphSend", false, true);
const DevCollDesc GRAPH_RECEIVE = P2PDesc("PelkCommGraphReceive", true, true);

void SetP2P(DevCollRun &r, const char *tag, void *buf, const char *bufName, uint64_t count,
            PelkDataType dataType, uint32_t peer, uint32_t srTag, void *stream) {
    // Each call moves one buffer, so SetBuffers gets buf as both input and output. Only slot 0 is
    // named, with bufName labelling it inputPtr for sends or outputPtr for receives.
    SetBuffers(r, tag, buf, buf, count, dataType, DEV_NO_OP, stream);
    r.memNum = 1;
    // peer holds the destination rank for sends and the source rank for receives; srTag is kept
    // beside it in the record.
    r.peer = peer;
    r.srTag = srTag;
    r.pointers[0] = {bufName, buf};
}

// The group pair's checks: the parameters, then the peer against the world's rank count.
PelkResult GroupP2PCheck(DevCollRun &r, const char *tag, uint64_t count, PelkDataType dataType,
                         uint32_t peer, const char *group, void *stream) {
    // The group form of RimoCheckOpParam also takes the group name; the graph form below does not.
    DEV_RET(RimoCheckOpParam(tag, count, dataType, group, stream));
    // The peer is bounded by totalRanks of the world context, not by a count taken from the named
    // group. This assignment runs only if the parameter check passed.
    r.rankSize = RimoGetCtxKivInfo().params.totalRanks;
    return RimoCheckUserRank(r.rankSize, peer);
}

// The graph pair's checks: the parameters, then the peer against the handle's rank count.
PelkResult GraphP2PCheck(DevCollRun &r, const char *tag, uint64_t count, PelkDataType dataType,
                         uint32_t peer, int64_t handle, void *stream) {
    DEV_RET(RimoCheckOpParam(tag, count, dataType, stream));
    // The count is zeroed so a failed query leaves 0 in the record; DEV_RET stops on that failure
    // before the peer is tested.
    r.rankSize = 0;
    DEV_RET(PelkCommGraphGetRankSize(handle, &r.rankSize));
    return RimoCheckUserRank(r.rankSize, peer);
}

// This is the bind step of the graph pair: it finds the caller's own rank within the handle,
// zeroed first for the same reason as the rank count. It reads r.handle, so the setup step must
// already have copied opBaseRimo there.
PelkResult GraphOwnRank(DevCollRun &r) {
    r.rank = 0;
    return PelkCommGraphGetRankId(r.handle, &r.rank);
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult RimoSend(const char *tag, void *inputPtr, uint64_t count, PelkDataType dataType,
                    uint32_t destRank, uint32_t srTag, const char *group, void *stream) {
    // For a group send, the record holds the group name and no handle, and NoBind takes the place
    // of GraphOwnRank.
    return RunDevColl(
        SEND,
        [&](DevCollRun &r) {
            SetP2P(r, tag, inputPtr, "inputPtr", count, dataType, destRank, srTag, stream);
            // GroupName() in the entry and error log steps reads this field.
            r.group = group;
        },
        [&](DevCollRun &r) {
            return GroupP2PCheck(r, tag, count, dataType, destRank, group, stream);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.send(tag, inputPtr, count, dataType, destRank, stream);
        },
        [&](const DevCollRun &r) {
            // deviceLogicId, like streamId, comes from the run record; only the group pair logs
            // it.
            PELK_RUN_INFO(
                "Entry-RimoSend:tag[%s], inputPtr[%p], count[%llu], dataType[%s], destRank[%u], "
                "srTag[%u], group[%s], streamId[%d], deviceLogicId[%d]",
                tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(), destRank, srTag,
                r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo send success,time[%lld]us,tag[%s],inputPtr[%p],count[%llu],dataType[%s],"
                "destRank[%u],srTag[%u]",
                us, tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(), destRank, srTag);
        },
        [&](const DevCollRun &r, PelkResult ret) {
            PELK_ERROR(
                "[Send][Result]errNo[0x%016llx] pelkComm send error, tag[%s], inputPtr[%p], "
                "count[%llu], dataType[%s], destRank[%u], group[%s]",
                PelkPublicErrNo(ret), tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                destRank, r.GroupName().c_str());
            return true;
        });
}

PelkResult RimoReceive(const char *tag, void *outputPtr, uint64_t count, PelkDataType dataType,
                       uint32_t srcRank, uint32_t srTag, const char *group, void *stream) {
    // This mirrors RimoSend, with the buffer labelled outputPtr and srcRank as the peer.
    return RunDevColl(
        RECEIVE,
        [&](DevCollRun &r) {
            SetP2P(r, tag, outputPtr, "outputPtr", count, dataType, srcRank, srTag, stream);
            r.group = group;
        },
        [&](DevCollRun &r) {
            return GroupP2PCheck(r, tag, count, dataType, srcRank, group, stream);
        },
        NoBind,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.receive(tag, outputPtr, count, dataType, srcRank, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-RimoReceive:tag[%s], outputPtr[%p], count[%llu], dataType[%s], "
                "srcRank[%u], srTag[%u],group[%s], streamId[%d], deviceLogicId[%d]",
                tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(), srcRank, srTag,
                r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "rimo receive success,time[%lld]us,tag[%s],outputPtr[%p],count[%llu],"
                "dataType[%s],srcRank[%u],srTag[%u]",
                us, tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(), srcRank, srTag);
        },
        [&](const DevCollRun &r, PelkResult ret) {
            PELK_ERROR(
                "[Receive][Result]errNo[0x%016llx] pelkComm receive error,tag[%s], "
                "outputPtr[%p], count[%llu], dataType[%s], srcRank[%u], group[%s]",
                PelkPublicErrNo(ret), tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                srcRank, r.GroupName().c_str());
            return true;
        });
}

PelkResult PelkCommGraphSend(const char *tag, void *inputPtr, uint64_t count, PelkDataType dataType,
                             uint32_t destRank, uint32_t srTag, int64_t opBaseRimo, void *stream) {
    return RunDevColl(
        GRAPH_SEND,
        [&](DevCollRun &r) {
            SetP2P(r, tag, inputPtr, "inputPtr", count, dataType, destRank, srTag, stream);
            // This must be set during setup, because GraphOwnRank reads r.handle, while the check
            // step is given opBaseRimo directly.
            r.handle = opBaseRimo;
        },
        [&](DevCollRun &r) {
            return GraphP2PCheck(r, tag, count, dataType, destRank, opBaseRimo, stream);
        },
        GraphOwnRank,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.send(tag, inputPtr, count, dataType, destRank, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphSend:tag[%s], inputPtr[%p], count[%llu], dataType[%s], "
                "destRank[%u], srTag[%u], opBaseRimo[%lld], streamId[%d]",
                tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(), destRank, srTag,
                DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphSend success,time[%lld]us,tag[%s],inputPtr[%p],count[%llu],"
                "dataType[%s],destRank[%u],srTag[%u], opBaseRimo[%lld]",
                us, tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(), destRank, srTag,
                DevLl(opBaseRimo));
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[Send][Result]errNo[0x%016llx] pelkComm send error, tag[%s], inputPtr[%p], "
                "count[%llu], dataType[%s], destRank[%u]",
                PelkPublicErrNo(ret), tag, inputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                destRank);
            return true;
        });
}

PelkResult PelkCommGraphReceive(const char *tag, void *outputPtr, uint64_t count,
                                PelkDataType dataType, uint32_t srcRank, uint32_t srTag,
                                int64_t opBaseRimo, void *stream) {
    return RunDevColl(
        GRAPH_RECEIVE,
        [&](DevCollRun &r) {
            SetP2P(r, tag, outputPtr, "outputPtr", count, dataType, srcRank, srTag, stream);
            // GraphOwnRank reads this handle in the bind step, as for the graph send.
            r.handle = opBaseRimo;
        },
        [&](DevCollRun &r) {
            return GraphP2PCheck(r, tag, count, dataType, srcRank, opBaseRimo, stream);
        },
        GraphOwnRank,
        [&](DevCollRun &, pelkComm &comm) {
            return comm.receive(tag, outputPtr, count, dataType, srcRank, stream);
        },
        [&](const DevCollRun &r) {
            PELK_RUN_INFO(
                "Entry-PelkCommGraphReceive:tag[%s], outputPtr[%p], count[%llu], dataType[%s], "
                "srcRank[%u], srTag[%u], opBaseRimo[%lld], streamId[%d]",
                tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(), srcRank, srTag,
                DevLl(opBaseRimo), r.streamId);
        },
        [&](const DevCollRun &, long long us) {
            PELK_RUN_INFO(
                "PelkCommGraphReceive success,time[%lld]us, tag[%s], outputPtr[%p], count[%llu], "
                "dataType[%s], srcRank[%u], srTag[%u], opBaseRimo[%lld],",
                us, tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(), srcRank, srTag,
                DevLl(opBaseRimo));
        },
        [&](const DevCollRun &, PelkResult ret) {
            PELK_ERROR(
                "[Receive][Result]errNo[0x%016llx] pelkComm receive error,tag[%s], "
                "outputPtr[%p], count[%llu], dataType[%s], srcRank[%u],",
                PelkPublicErrNo(ret), tag, outputPtr, DevUll(count), DevTypeName(dataType).c_str(),
                srcRank);
            return true;
        });
}
