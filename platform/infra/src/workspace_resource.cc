/*
 * Holds per-tag workspace state for one device under mutex_. The state is a caller-supplied memory
 * pointer, size and streams, a list of op-based types, a current device block that AllocDeviceMem
 * hands out in order, and the slave streams it creates. Remote op-based memory lives in a separate
 * map by tag, filled by CreateRemoteOpBasedResources and CreateOrUpdateRemoteOpBasedResources
 * through PutRemoteOpBasedMem. A tag appears in tags_ the first time any method indexes it, and
 * DestroyWorkspaceResource removes it.
 */
#include "infra/workspace_resource.h"

#include <algorithm>

#include "infra/sal.h"
#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

WorkspaceResource::WorkspaceResource(int32_t devicePhyId, int32_t deviceLogicId,
                                     CCLBufferManager *cclBufferManager)
    : devicePhyId_(devicePhyId),
      deviceLogicId_(deviceLogicId),
      cclBufferManager_(cclBufferManager) {
    infra_internal::RecordCall("WorkspaceResource::WorkspaceResource",
                               std::to_string(devicePhyId_) + ", " +
                                   std::to_string(deviceLogicId_) + ", " +
                                   (cclBufferManager_ == nullptr ? "null" : "manager"));
}

WorkspaceResource::~WorkspaceResource() {
    infra_internal::RecordCall("WorkspaceResource::~WorkspaceResource");
}

PelkResult WorkspaceResource::GetWorkspaceMemSize(const std::string &opType, uint64_t count,
                                                  PelkDataType dataType, uint32_t rankSize,
                                                  uint64_t &memSize, DevType devType) const {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "WorkspaceResource::GetWorkspaceMemSize",
                                    opType + ", " + std::to_string(count) + ", " +
                                        std::to_string(dataType) + ", " + std::to_string(rankSize) +
                                        ", " + std::to_string(devType))) {
        return ret;
    }
    if (opType.empty()) {
        return PELK_E_BAD_PARAM;
    }
    uint32_t unit = 0;
    // An unknown data type is not an error here: memSize becomes 0 and the call answers PELK_OK.
    if (SalGetDataTypeSize(dataType, unit) != PELK_OK) {
        memSize = 0;
        return PELK_OK;
    }
    // The product is taken in 64 bits: for example, count 1024, element size 4 and rankSize 8 give
    // 32768 bytes.
    memSize = count * unit * rankSize;
    return PELK_OK;
}

PelkResult WorkspaceResource::SetWorkspaceResource(const std::string &tag, void *memPtr,
                                                   uint64_t &maxSize,
                                                   const std::vector<void *> &streams) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(
            ret, "WorkspaceResource::SetWorkspaceResource",
            tag + ", " + std::to_string(maxSize) + ", " + std::to_string(streams.size()))) {
        return ret;
    }
    if (tag.empty()) {
        return PELK_E_BAD_PARAM;
    }
    // A null pointer is accepted only with maxSize 0; maxSize is only read.
    if (memPtr == nullptr && maxSize != 0) {
        return PELK_E_PTR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the tag on first use and replaces its pointer, size and streams. Its device block,
    // op types and slave streams stay as they were.
    TagResource &res = tags_[tag];
    res.memPtr = memPtr;
    res.memSize = maxSize;
    res.streams = streams;
    return PELK_OK;
}

PelkResult WorkspaceResource::DestroyWorkspaceResource(const std::string &tag) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "WorkspaceResource::DestroyWorkspaceResource", tag)) {
        return ret;
    }
    TagResource released;  // its streams are destroyed after the lock is dropped
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tags_.find(tag);
        // An unknown tag is not an error.
        if (it == tags_.end()) {
            return PELK_OK;
        }
        released = std::move(it->second);
        tags_.erase(it);
    }
    return PELK_OK;
}

PelkResult WorkspaceResource::CreateOpBasedResourcesImpl(uint32_t opType, const std::string &tag) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "WorkspaceResource::CreateOpBasedResources",
                                    std::to_string(opType) + ", " + tag)) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call appends, so repeating an opType lists it twice; the tag is created if absent.
    tags_[tag].opBasedTypes.push_back(opType);
    return PELK_OK;
}

PelkResult WorkspaceResource::CreateRemoteOpBasedResources(uint64_t memSize,
                                                           const std::string &tag) {
    return PutRemoteOpBasedMem("WorkspaceResource::CreateRemoteOpBasedResources", memSize, tag,
                               false);
}

PelkResult WorkspaceResource::CreateOrUpdateRemoteOpBasedResources(uint64_t memSize,
                                                                   const std::string &tag) {
    return PutRemoteOpBasedMem("WorkspaceResource::CreateOrUpdateRemoteOpBasedResources", memSize,
                               tag, true);
}

PelkResult WorkspaceResource::PutRemoteOpBasedMem(const char *call, uint64_t memSize,
                                                  const std::string &tag, bool growSmaller) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, call,
                                    [&] { return std::to_string(memSize) + ", " + tag; })) {
        return ret;
    }
    if (memSize == 0) {
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remoteOpBasedMem_.find(tag);
    // Without growSmaller, an existing entry is kept as it is. With it, the entry is replaced only
    // when memSize exceeds its size: 4096 held and 8192 asked gives a new block, while 2048 asked
    // keeps the old one.
    if (it != remoteOpBasedMem_.end() && (!growSmaller || it->second.size() >= memSize)) {
        return PELK_OK;
    }
    DeviceMem mem = DeviceMem::alloc(memSize);
    // When the allocation fails, any existing entry for the tag is left in place.
    if (mem.ptr() == nullptr) {
        return PELK_E_NO_MEMORY;
    }
    remoteOpBasedMem_[tag] = mem;
    return PELK_OK;
}

PelkResult WorkspaceResource::DestroyRemoteOpBasedMem(const std::string &tag) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "WorkspaceResource::DestroyRemoteOpBasedMem", tag)) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    remoteOpBasedMem_.erase(tag);
    return PELK_OK;
}

DeviceMem WorkspaceResource::GetRemoteOpBasedMem(const std::string &tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remoteOpBasedMem_.find(tag);
    // An unknown tag yields a default-constructed DeviceMem.
    return it == remoteOpBasedMem_.end() ? DeviceMem() : it->second;
}

// Replaces the tag's current block and resets the offset to 0. On failure the old block and offset
// are untouched.
bool WorkspaceResource::NewDevBlock(TagResource &res, uint64_t bytes) {
    DeviceMem block = DeviceMem::alloc(bytes);
    if (block.ptr() == nullptr) {
        return false;
    }
    res.devBlock = block;
    res.devUsed = 0;
    return true;
}

DeviceMem WorkspaceResource::AllocDeviceMem(const std::string &tag, uint64_t size) {
    PelkResult ret = infra_internal::RecordCall("WorkspaceResource::AllocDeviceMem",
                                                [&] { return tag + ", " + std::to_string(size); });
    // A non-OK record answer, a zero size or an empty tag is logged and answers an empty
    // DeviceMem.
    if (ret != PELK_OK || size == 0 || tag.empty()) {
        PLAT_LOG(WLOG_ERROR, "[WorkspaceResource]tag[%s] AllocDeviceMem of %llu bytes refused",
                 tag.c_str(), static_cast<unsigned long long>(size));
        return DeviceMem();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    TagResource &res = tags_[tag];
    uint64_t room = res.devBlock.size() - res.devUsed;
    // A new block is taken when none exists or the rest is too small. It has at least
    // kDefaultTagBlockBytes, or exactly size if larger, and the unused tail of the old block is
    // not reused.
    if (res.devBlock.ptr() == nullptr || room < size) {
        if (res.devBlock.ptr() != nullptr) {
            PLAT_LOG(WLOG_INFO,
                     "[WorkspaceResource]tag[%s] block full (%llu bytes left): %llu bytes start "
                     "a new block",
                     tag.c_str(), static_cast<unsigned long long>(room),
                     static_cast<unsigned long long>(size));
        }
        if (!NewDevBlock(res, std::max(size, kDefaultTagBlockBytes))) {
            return DeviceMem();
        }
    }
    // Slices are handed out back to back: with devUsed 0, requests of 100 and 200 bytes get
    // offsets 0 and 100, leaving devUsed at 300.
    DeviceMem mem = res.devBlock.range(res.devUsed, size);
    res.devUsed += size;
    return mem;
}

PelkResult WorkspaceResource::ReserveDeviceMem(const std::string &tag, uint64_t bytes) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "WorkspaceResource::ReserveDeviceMem",
                                    [&] { return tag + ", " + std::to_string(bytes); })) {
        return ret;
    }
    if (bytes == 0 || tag.empty()) {
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts a fresh block of exactly bytes for the tag and drops any room left in the previous
    // one, so later AllocDeviceMem calls carve from the new block.
    return NewDevBlock(tags_[tag], bytes) ? PELK_OK : PELK_E_NO_MEMORY;
}

std::vector<Stream> WorkspaceResource::AllocSlaveStreams(const std::string &tag, int32_t num) {
    PelkResult ret = infra_internal::RecordCall("WorkspaceResource::AllocSlaveStreams",
                                                tag + ", " + std::to_string(num));
    std::vector<Stream> streams;
    // A non-OK answer from the record, or num of zero or less, returns no streams.
    if (ret != PELK_OK || num <= 0) {
        return streams;
    }
    for (int32_t i = 0; i < num; ++i) {
        Stream s(StreamType::STREAM_TYPE_ONLINE, false);
        if (s.ptr() == nullptr) {
            PLAT_LOG(WLOG_ERROR, "[WorkspaceResource]tag[%s] slave stream %d of %d not created",
                     tag.c_str(), i, num);
            // If any stream fails, the ones already made go with the local vector and nothing is
            // kept for the tag.
            return {};
        }
        streams.push_back(s);
    }
    // Streams are created without the lock and then appended to the tag's kept list, so repeated
    // calls accumulate. The caller gets copies that share ownership.
    std::lock_guard<std::mutex> lock(mutex_);
    auto &kept = tags_[tag].slaveStreams;
    kept.insert(kept.end(), streams.begin(), streams.end());
    return streams;
}

}  // namespace pelk
