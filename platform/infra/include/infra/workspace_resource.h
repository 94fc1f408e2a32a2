// Workspace resource of a communicator: per-tag workspaces, slave streams and op-based
// memories.
//
// Every tag's resources live until DestroyWorkspaceResource(tag) (remote op-based
// memory until DestroyRemoteOpBasedMem(tag)) or the object's destruction.  Memory the
// resource allocates is its own; memory given by SetWorkspaceResource stays the
// caller's.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_WORKSPACE_RESOURCE_H
#define PELK_PLATFORM_INFRA_WORKSPACE_RESOURCE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "infra/ccl_buffer_manager.h"
#include "infra/device_mem.h"
#include "infra/stream.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

class WorkspaceResource {
public:
    WorkspaceResource(int32_t devicePhyId, int32_t deviceLogicId,
                      CCLBufferManager *cclBufferManager);
    ~WorkspaceResource();
    WorkspaceResource(const WorkspaceResource &) = delete;
    WorkspaceResource &operator=(const WorkspaceResource &) = delete;

    // Workspace bytes an operation needs: count x element size x rankSize for a known
    // data type (0..12), else 0.  0; 1 for an empty op type.
    PelkResult GetWorkspaceMemSize(const std::string &opType, uint64_t count, PelkDataType dataType,
                                   uint32_t rankSize, uint64_t &memSize, DevType devType) const;

    // Records the caller's workspace [memPtr, memPtr + maxSize) and streams under the tag,
    // replacing an earlier record.  0; 2 for a null memPtr with a non-zero size; 1 for an
    // empty tag.
    PelkResult SetWorkspaceResource(const std::string &tag, void *memPtr, uint64_t &maxSize,
                                    const std::vector<void *> &streams);

    // Releases every resource of the tag except the remote op-based memory.  0 also
    // for an unknown tag.
    PelkResult DestroyWorkspaceResource(const std::string &tag);

    // Records the op-based resources of an operation (its information is not kept).  0.
    template <typename OpInfo>
    PelkResult CreateOpBasedResources(PelkCMDType opType, const std::string &tag,
                                      const OpInfo &opInfo) {
        (void)opInfo;
        return CreateOpBasedResourcesImpl(opType, tag);
    }

    // Allocates memSize bytes of remote op-based memory for the tag once; a tag that has
    // some keeps it.  0; 3 when the allocation fails; 1 for size 0.
    PelkResult CreateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);

    // As above, but a tag whose memory is smaller gets a new block of memSize bytes.
    PelkResult CreateOrUpdateRemoteOpBasedResources(uint64_t memSize, const std::string &tag);

    // Frees the tag's remote op-based memory.  0 also for an unknown tag.
    PelkResult DestroyRemoteOpBasedMem(const std::string &tag);

    // The tag's remote op-based memory (empty when none).
    DeviceMem GetRemoteOpBasedMem(const std::string &tag) const;

    // Device memory carved for the tag (the allocation name) from the tag's block, back
    // to back in call order: consecutive allocations of one tag form one contiguous range
    // while the block has room.  ReserveDeviceMem(tag, total) before them guarantees it;
    // without a reservation (or when the block is full) the allocation opens a new block
    // of max(size, kDefaultTagBlockBytes) bytes, and the range starts anew there.  The
    // memory is zeroed and lives while the tag's block or any allocation of it is held
    // (DestroyWorkspaceResource lets the tag's block go).  Failure (size 0, empty tag or
    // no memory): an empty block with an error line.
    DeviceMem AllocDeviceMem(const std::string &tag, uint64_t size);

    // Gives the tag a new block of `bytes` for the allocations that follow (earlier
    // allocations keep their memory).  0; 1 for size 0 or an empty tag; 3 when the
    // memory cannot be had.
    PelkResult ReserveDeviceMem(const std::string &tag, uint64_t bytes);

    static constexpr uint64_t kDefaultTagBlockBytes = 4ULL << 20;

    // Creates num streams for the tag, kept with the tag's resources; the caller gets
    // copies.  On failure the answer is empty.
    std::vector<Stream> AllocSlaveStreams(const std::string &tag, int32_t num);

private:
    struct TagResource {
        void *memPtr = nullptr;
        uint64_t memSize = 0;
        std::vector<void *> streams;
        std::vector<Stream> slaveStreams;
        std::vector<uint32_t> opBasedTypes;
        DeviceMem devBlock;    // the block AllocDeviceMem carves from
        uint64_t devUsed = 0;  // bytes of devBlock carved so far
    };

    // Makes `res` a fresh block of `bytes`; false when the memory cannot be had.
    static bool NewDevBlock(TagResource &res, uint64_t bytes);

    PelkResult CreateOpBasedResourcesImpl(uint32_t opType, const std::string &tag);
    // Gives `tag` a remote block of memSize bytes.  A block the tag already has is kept,
    // unless `growSmaller` and it is smaller than memSize.
    PelkResult PutRemoteOpBasedMem(const char *call, uint64_t memSize, const std::string &tag,
                                   bool growSmaller);

    const int32_t devicePhyId_;
    const int32_t deviceLogicId_;
    CCLBufferManager *const cclBufferManager_;
    mutable std::mutex mutex_;
    std::map<std::string, TagResource> tags_;            // guarded by mutex_
    std::map<std::string, DeviceMem> remoteOpBasedMem_;  // guarded by mutex_
};

}  // namespace pelk

#endif
