// Workspace sizing and hand-over by group name and by graph-mode handle, and the
// operation tags.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/rimo_mgmt_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/rimo_op_tag_mutex.h"
#include "core/external_input.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"
#include "pelk/rimo_mgmt_api.h"

namespace pelk {

namespace {

// Largest workspace an operation may ask for.
constexpr uint64_t PELK_WORKSPACE_MEM_LIMIT = 17179869184ULL;  // 16 GiB
// Messages up to this size get a local all-reduce scratch estimate.
constexpr uint64_t LOCAL_SCRATCH_MSG_LIMIT = 65536ULL;
// Multiplier on the message bytes for that estimate: 4000 bytes give 28000.
constexpr uint64_t LOCAL_SCRATCH_FACTOR = 7ULL;
// Seed of the identifier hash of the op tags.
constexpr uint64_t OP_TAG_HASH_SEED = 0xc70f6907ULL;

// A null group name means the world group, the same rule in every entry point below.
const char *GroupOrWorld(const char *group) {
    return group == nullptr ? PELK_WORLD_GROUP : group;
}

// Reads n bytes little-endian whatever the host order, so bytes 01 02 give 0x0201. Walking down
// from the last byte puts each earlier byte below the later ones. Callers pass at most 8 bytes,
// which fills exactly 64 bits.
uint64_t LoadBytesLe(const unsigned char *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i > 0; --i) {
        v = (v << 8) | p[i - 1];
    }
    return v;
}

// Folds the top 17 bits of v into its low 17 bits.
uint64_t ShiftMix(uint64_t v) {
    return v ^ (v >> 47);
}

}  // namespace

// 64-bit MurmurHash2 variant over the bytes of `text`, as the C++ library of the
// family's reference toolchain hashes strings; written out so that every compiler
// builds the same tags.
uint64_t OpTagHash(const std::string &text) {
    const uint64_t mul = (0xc6a4a793ULL << 32) + 0x5bd1e995ULL;
    const auto *buf = reinterpret_cast<const unsigned char *>(text.data());
    const size_t len = text.size();
    // Length rounded down to a multiple of 8. For example, 13 bytes give 8 bytes to the block loop
    // and 5 bytes to the tail.
    const size_t aligned = len & ~static_cast<size_t>(7);
    // The length enters the start value, so "a" and "a" followed by a zero byte hash apart even
    // though their tail words load equal.
    uint64_t hash = OP_TAG_HASH_SEED ^ (len * mul);
    for (size_t i = 0; i < aligned; i += 8) {
        const uint64_t data = ShiftMix(LoadBytesLe(buf + i, 8) * mul) * mul;
        hash ^= data;
        hash *= mul;
    }
    // A tail of 1 to 7 bytes is mixed once, without the shift-and-multiply each full block gets.
    if ((len & 7) != 0) {
        hash ^= LoadBytesLe(buf + aligned, len & 7);
        hash *= mul;
    }
    // Closing rounds: a fold, a multiply and a second fold spread the last bytes over the whole
    // result.
    hash = ShiftMix(hash) * mul;
    return ShiftMix(hash);
}

}  // namespace pelk

using namespace pelk;

// Picks the communicator in a fixed order: the world pelkComm, else the world PelkCommBase, else a
// handle looked up by group. The first two take the rank count from the group registry, and the
// third takes it from the handle itself. With none of them the query is not an error: memSize is 0
// and the result is PELK_OK.
PelkResult RimoGetWorkspaceMemSize(const std::string &opType, uint64_t count, PelkDataType dataType,
                                   const char *group, uint64_t &memSize) try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    uint32_t rankSize = 0;
    uint64_t size = 0;
    if (std::shared_ptr<pelkComm> world = ctx.pComm) {
        PELK_CHK(RimoGetRankSize(GroupOrWorld(group), rankSize));
        PELK_CHK(world->GetWorkspaceMemSize(opType, count, dataType, rankSize, size));
    } else if (std::shared_ptr<PelkCommBase> base = ctx.pCommBase) {
        PELK_CHK(RimoGetRankSize(GroupOrWorld(group), rankSize));
        PELK_CHK(base->GetWorkspaceMemSize(opType, count, dataType, rankSize, size));
    } else {
        std::shared_ptr<pelkComm> comm;
        if (PelkGetCommHandle(group, comm) != PELK_OK) {
            PELK_WARNING("[GetWorkspaceMemSize] please check if the initialize process is called.");
            memSize = 0;
            return PELK_OK;
        }
        PELK_CHK(comm->GetRankSize(rankSize));
        PELK_CHK(comm->GetWorkspaceMemSize(opType, count, dataType, rankSize, size));
    }
    // memSize is written before the limit check, so a caller that gets PELK_E_BAD_PARAM still sees
    // the size asked for. Exactly 16 GiB passes.
    memSize = size;
    if (size > PELK_WORKSPACE_MEM_LIMIT) {
        PELK_ERROR("[GetWorkspaceMemSize]workspace memory size is over than %llu bytes.",
                   static_cast<unsigned long long>(PELK_WORKSPACE_MEM_LIMIT));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Hands a caller-provided buffer and streams to the group's communicator under tag. The pelkComm
// registry is asked first. Only when it has no such group is the PelkCommBase registry asked, and
// a failure there is what the caller gets.
PelkResult RimoSetWorkspaceResource(const std::string &tag, const char *group,
                                    std::vector<void *> stream, void *memPtr,
                                    uint64_t maxSize) try {
    const char *name = GroupOrWorld(group);
    std::shared_ptr<pelkComm> comm;
    if (RimoGetCommByGroup(name, comm) == PELK_OK) {
        PELK_CHK(comm->SetWorkspaceResource(tag, memPtr, maxSize, stream));
        return PELK_OK;
    }
    std::shared_ptr<PelkCommBase> base;
    PELK_CHK(DravoGetCommByGroup(name, base));
    PELK_CHK(base->SetWorkspaceResource(tag, memPtr, maxSize, stream));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// tag must be non-null in every case. After that, an unknown group, or a group registered with a
// null communicator, only logs a warning and returns PELK_OK. The pelkComm registry is asked
// before the PelkCommBase one.
PelkResult RimoUnloadTask(const std::string &group, const char *tag) try {
    PELK_CHK_PTR(tag);
    std::shared_ptr<pelkComm> comm;
    if (RimoGetCommByGroup(group.c_str(), comm) == PELK_OK) {
        if (comm == nullptr) {
            PELK_WARNING(
                "[UnloadAllTask]pelkComm is null, please check if the initialize process "
                "is called.");
            return PELK_OK;
        }
        PELK_INFO("[UnloadTask]RimoUnloadTask: tag[%s]", tag);
        PELK_CHK(comm->ClearOpResource(tag));
        return PELK_OK;
    }
    std::shared_ptr<PelkCommBase> base;
    if (DravoGetCommByGroup(group.c_str(), base) != PELK_OK) {
        PELK_WARNING("[RimoUnloadTask]group[%s] is not exist, do nothing.", group.c_str());
        return PELK_OK;
    }
    PELK_INFO("[UnloadTask]RimoUnloadTask: tag[%s]", tag);
    PELK_CHK(base->ClearOpResource(tag));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Three cases choose the communicator. With a world and a named non-world group, the group's
// sub-communicators come from the registry. With no world, a handle is looked up by group and the
// base is cleared. For the world group, the world communicators are used as they are. pelkComm is
// asked before PelkCommBase.
PelkResult RimoGetWorkspaceSubStreamNum(const char *group, uint64_t &streamNum, uint64_t dataSize,
                                        PelkCMDType opType) try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::shared_ptr<pelkComm> comm = ctx.pComm;
    std::shared_ptr<PelkCommBase> base = ctx.pCommBase;
    PELK_CHK(RimoCheckGroupName(group));
    const std::string name = GroupOrWorld(group);
    const bool hasWorld = comm != nullptr || base != nullptr;
    if (hasWorld && name != PELK_WORLD_GROUP) {
        // groupMutex guards groupMap. The lock is held only while the pointers are copied out, and
        // the query then runs unlocked on the copies.
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        auto it = ctx.groupMap.find(name);
        if (it != ctx.groupMap.end()) {
            comm = it->second.pSubComm;
            base = it->second.pSubCommBase;
        } else {
            PELK_WARNING(
                "[GetWorkspaceSubStreamNum], please check if the initialize process is "
                "called.");
            streamNum = 0;
        }
    } else if (!hasWorld) {
        if (PelkGetCommHandle(group, comm) != PELK_OK) {
            PELK_WARNING(
                "[GetWorkspaceSubStreamNum], please check if the initialize process is "
                "called.");
            streamNum = 0;
            return PELK_OK;
        }
        base = nullptr;
    }
    if (comm != nullptr) {
        return comm->GetWorkspaceSubStreamNum(streamNum, dataSize, opType);
    }
    if (base != nullptr) {
        return base->GetWorkspaceSubStreamNum(streamNum, dataSize, opType);
    }
    PELK_ERROR("[GetWorkspaceSubStreamNum] Get Comm is null");
    return PELK_E_PTR;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Without a world pelkComm, the handle looked up by group answers directly and the group name is
// not checked. Otherwise the name is checked and a non-world group is looked up in the registry.
PelkResult RimoGetAllReduceScratchSize(const char *group, uint32_t count, PelkDataType dataType,
                                       uint64_t &scratchSize) try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::shared_ptr<pelkComm> comm = ctx.pComm;
    if (comm == nullptr) {
        if (PelkGetCommHandle(group, comm) != PELK_OK) {
            PELK_WARNING(
                "[GetAllReduceScratchSize], please check if the initialize process is "
                "called.");
            scratchSize = 0;
            return PELK_OK;
        }
        return comm->GetAllReduceScratchSize(count, dataType, scratchSize);
    }
    PELK_CHK(RimoCheckGroupName(group));
    const std::string name = GroupOrWorld(group);
    if (name != PELK_WORLD_GROUP) {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        auto it = ctx.groupMap.find(name);
        if (it == ctx.groupMap.end()) {
            // Not registered here: a local estimate, in 64 bits.
            const uint64_t bytes = static_cast<uint64_t>(count) * PelkDataTypeSize(dataType);
            scratchSize = bytes <= LOCAL_SCRATCH_MSG_LIMIT ? LOCAL_SCRATCH_FACTOR * bytes : 0;
            PELK_DEBUG("[RimoGetAllReduceScratchSize] outScratchSize %llu",
                       static_cast<unsigned long long>(scratchSize));
            return PELK_OK;
        }
        // A registered group without a pelkComm is an error here, unlike the unregistered case,
        // which gets an estimate.
        if (it->second.pSubComm == nullptr) {
            PELK_ERROR("[Get][CommByGroup] Get Comm is null");
            return PELK_E_PTR;
        }
        comm = it->second.pSubComm;
    }
    return comm->GetAllReduceScratchSize(count, dataType, scratchSize);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Null arrays (2) and data types (the check's code) of the staging queries, with the
// lines naming the exported function.
#define PELK_CHK_STAGED_ARGS(sendCounts, sdispls, sendType, recvCounts, rdispls, recvType) \
    do {                                                                                   \
        PELK_CHK_PTR(sendCounts);                                                          \
        PELK_CHK_PTR(sdispls);                                                             \
        PELK_CHK_PTR(recvCounts);                                                          \
        PELK_CHK_PTR(rdispls);                                                             \
        PELK_CHK(RimoCheckDataType(sendType));                                             \
        PELK_CHK(RimoCheckDataType(recvType));                                             \
    } while (0)

// The count and displacement arrays are passed on unchanged. The group must be registered as a
// pelkComm; there is no PelkCommBase fallback.
PelkResult RimoGetAlltoAllStagedWorkSpaceMemSize(const char *group, const uint64_t *sendCounts,
                                                 const uint64_t *sdispls, PelkDataType sendType,
                                                 const uint64_t *recvCounts,
                                                 const uint64_t *rdispls, PelkDataType recvType,
                                                 uint64_t &memSize) try {
    PELK_CHK_STAGED_ARGS(sendCounts, sdispls, sendType, recvCounts, rdispls, recvType);
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(GroupOrWorld(group), comm));
    PELK_CHK(comm->GetAlltoAllStagedWorkSpaceMemSize(sendCounts, sdispls, sendType, recvCounts,
                                                     rdispls, recvType, memSize));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetAlltoAllvcStagedWorkSpaceMemSize(
    const char *group, const std::vector<SendRecvInfo> &allMeshAggregation, uint64_t &memSize) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(GroupOrWorld(group), comm));
    PELK_CHK(comm->GetAlltoAllStagedWorkSpaceMemSize(allMeshAggregation, memSize));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Tags read opType_hash_counter. The identifier is the graph handle's identifier when opBaseRimo
// is non-zero, else the group name. The counter belongs to the identifier, not to opType: on a
// fresh context, an AllReduce and then a Broadcast on one group end in _0 and _1.
PelkResult GenerateCclOpTag(const std::string &opType, const int64_t &opBaseRimo,
                            const std::string &group, std::string &sTag) try {
    std::string identifier;
    if (opBaseRimo != 0) {
        PELK_CHK(PelkCommGraphGetIdentifier(opBaseRimo, identifier));
    } else {
        identifier = group;
    }
    std::string tag = opType + "_" + std::to_string(OpTagHash(identifier)) + "_";
    {
        // The lookup, the read and the increment all happen under one lock, so two threads tagging
        // the same identifier never get the same number.
        MutexLock lock(RimoOpTagMutex());
        uint32_t &counter = RimoGetCtxOpTagInfo()[identifier];
        tag += std::to_string(counter);
        ++counter;
    }
    sTag = std::move(tag);
    PELK_INFO("generate ccl op tag success, tag[%s]", sTag.c_str());
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Graph-mode counterpart of RimoGetAlltoAllStagedWorkSpaceMemSize. It makes the same argument
// checks, but the communicator comes from the handle, and workflow mode 0 is set before the query.
PelkResult PelkCommGraphGetAlltoAllStagedWorkSpaceMemSize(
    int64_t opBaseRimo, const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
    const uint64_t *recvCounts, const uint64_t *rdispls, PelkDataType recvType,
    uint64_t &memSize) try {
    PELK_CHK_STAGED_ARGS(sendCounts, sdispls, sendType, recvCounts, rdispls, recvType);
    PELK_CHK_HANDLE(comm, opBaseRimo);
    SetWorkflowMode(0);
    PELK_CHK(comm->GetAlltoAllStagedWorkSpaceMemSize(sendCounts, sdispls, sendType, recvCounts,
                                                     rdispls, recvType, memSize));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommGraphSetWorkspaceResource(const std::string &tag, int64_t opBaseRimo,
                                             std::vector<void *> stream, void *memPtr,
                                             uint64_t maxSize) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    SetWorkflowMode(0);
    PELK_CHK(comm->SetWorkspaceResource(tag, memPtr, maxSize, stream));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Unlike the other graph entry points, this query and the scratch query below leave the workflow
// mode untouched.
PelkResult PelkCommGraphGetWorkspaceSubStreamNum(int64_t opBaseRimo, uint64_t &streamNum,
                                                 uint64_t dataSize, PelkCMDType opType) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    return comm->GetWorkspaceSubStreamNum(streamNum, dataSize, opType);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommGraphGetAllReduceScratchSize(int64_t opBaseRimo, uint32_t count,
                                                PelkDataType dataType, uint64_t &scratchSize) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    return comm->GetAllReduceScratchSize(count, dataType, scratchSize);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// A zero handle is checked before tag and only logs a warning with PELK_OK, so a null tag with a
// zero handle is not an error.
PelkResult PelkCommGraphUnloadTask(int64_t opBaseRimo, const char *tag) try {
    if (opBaseRimo == 0) {
        PELK_WARNING(
            "[PelkCommGraphUnloadTask]pelkComm is null, please check if the initialize "
            "process is called.");
        return PELK_OK;
    }
    PELK_CHK_PTR(tag);
    PELK_CHK_HANDLE(comm, opBaseRimo);
    SetWorkflowMode(0);
    PELK_INFO("[UnloadTask]PelkCommGraphUnloadTask: tag[%s]", tag);
    PELK_CHK(comm->ClearOpResource(tag));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
