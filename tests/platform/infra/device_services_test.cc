// Device services of the platform library that the embedding service's pipelines use:
// per-tag device memory and task contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "infra/task_context.h"
#include "infra/workspace_resource.h"
#include "runtime/orla_arena.h"

namespace device_services_test {
namespace {

using pelk::DeviceMem;
using pelk::Stream;
using pelk::StreamType;
using pelk::WorkspaceResource;

uint64_t Addr(const DeviceMem &m) {
    return reinterpret_cast<uint64_t>(m.ptr());
}

TEST(WorkspaceDeviceMem, AllocationsOfATagAreContiguousInCallOrder) {
    WorkspaceResource ws(0, 0, nullptr);
    // Three transfer buffers of a tag: sizes of 32-byte multiples and an odd one.
    const uint64_t key = 288, value = 672, envelope = 67584;
    ASSERT_EQ(ws.ReserveDeviceMem("7", key + value + envelope), PELK_OK);
    DeviceMem k = ws.AllocDeviceMem("7", key);
    DeviceMem other = ws.AllocDeviceMem("8", 100);  // another tag in between
    DeviceMem v = ws.AllocDeviceMem("7", value);
    DeviceMem e = ws.AllocDeviceMem("7", envelope);
    ASSERT_NE(k.ptr(), nullptr);
    ASSERT_NE(other.ptr(), nullptr);
    EXPECT_EQ(Addr(v), Addr(k) + key);
    EXPECT_EQ(Addr(e), Addr(v) + value);
    EXPECT_EQ(e.size(), envelope);
    EXPECT_TRUE(orla_arena::ArenaHolds(k.ptr(), key + value + envelope))
        << "one range a peer can map and a link can register";

    // Without a reservation the default block serves the same sequence.
    DeviceMem a = ws.AllocDeviceMem("9", 33);
    DeviceMem b = ws.AllocDeviceMem("9", 4096);
    EXPECT_EQ(Addr(b), Addr(a) + 33);
    // A request the block cannot hold starts a new block.
    DeviceMem big = ws.AllocDeviceMem("9", WorkspaceResource::kDefaultTagBlockBytes);
    ASSERT_NE(big.ptr(), nullptr);
    EXPECT_EQ(big.size(), WorkspaceResource::kDefaultTagBlockBytes);

    EXPECT_EQ(ws.AllocDeviceMem("9", 0).ptr(), nullptr);
    EXPECT_EQ(ws.AllocDeviceMem("", 8).ptr(), nullptr);
    EXPECT_EQ(ws.ReserveDeviceMem("9", 0), PELK_E_BAD_PARAM);

    // The memory outlives the tag's release while a buffer is held.
    static_cast<uint8_t *>(k.ptr())[key - 1] = 0x5a;
    ASSERT_EQ(ws.DestroyWorkspaceResource("7"), PELK_OK);
    EXPECT_EQ(static_cast<uint8_t *>(k.ptr())[key - 1], 0x5a);
}

TEST(TaskContext, InitAndLaunchPairOnAStream) {
    int dispatcherObject = 0;
    void *dispatcher = &dispatcherObject;
    Stream s(StreamType::STREAM_TYPE_ONLINE, false);
    Stream other(StreamType::STREAM_TYPE_ONLINE, false);
    EXPECT_EQ(pelk::LaunchTask(dispatcher, s), PELK_E_BAD_PARAM) << "nothing open";
    ASSERT_EQ(pelk::InitTask(dispatcher, s, false, "5key"), PELK_OK);
    EXPECT_EQ(pelk::InitTask(dispatcher, s, false, "again"), PELK_E_BAD_PARAM);
    EXPECT_EQ(pelk::InitTask(dispatcher, other, false, "other"), PELK_OK);
    std::string key;
    ASSERT_TRUE(pelk::OpenTaskKey(dispatcher, s, key));
    EXPECT_EQ(key, "5key");
    EXPECT_EQ(pelk::LaunchTask(dispatcher, s), PELK_OK);
    EXPECT_FALSE(pelk::OpenTaskKey(dispatcher, s, key));
    EXPECT_EQ(pelk::LaunchTask(dispatcher, other), PELK_OK);
    EXPECT_EQ(pelk::InitTask(nullptr, s, false, "k"), PELK_E_PTR);
    EXPECT_EQ(pelk::LaunchTask(nullptr, s), PELK_E_PTR);
}

}  // namespace
}  // namespace device_services_test
