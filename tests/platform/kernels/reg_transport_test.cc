// The transport registration kernel through the runtime: a table is kept per tag and
// replaced by the tag's next registration, and a garbled table is refused without
// touching what the tag had.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/host_kernels.h"
#include "kernels/reg_transport.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"

namespace reg_transport_test {
namespace {

using pelk::EsTransportRegEntry;
using pelk::EsTransportRegTable;

PelkResult Launch(const EsTransportRegTable &table, uint32_t bytes = sizeof(EsTransportRegTable)) {
    OrlaKernelLaunchNames names{pelk_kernels::kKernelLibraryName, "KytoRegTransport",
                                "RegTransport"};
    void *stream = nullptr;
    EXPECT_EQ(orlaStreamCreate(&stream, 0), PELK_OK);
    PelkResult ret = orlaQcpuKernelLaunch(&names, 1, &table, bytes, nullptr, stream);
    if (ret == PELK_OK) {
        ret = pelkStreamSynchronize(stream);
    }
    EXPECT_EQ(orlaStreamDestroy(stream), PELK_OK);
    return ret;
}

// Two servers of tag `tag`: a shared-memory link at index 0, a RoCE link at index 1.
EsTransportRegTable Table(int32_t tag, uint64_t base) {
    EsTransportRegTable t;
    t.psNum = 2;
    t.shmNum = 1;
    EsTransportRegEntry &shm = t.entries[0];
    shm.type = pelk::ES_COMM_TYPE_SHM_EVENT;
    shm.deviceWord = 7;
    shm.buf0Addr = base;
    shm.buf0Size = 64;
    shm.buf1Addr = base + 64;
    shm.buf1Size = 128;
    shm.buf2Addr = base + 192;
    shm.buf2SizeLow = 256;
    shm.rankId = 3;
    shm.tag = tag;
    EsTransportRegEntry &roce = t.entries[1];
    roce.type = pelk::ES_COMM_TYPE_ROCE;
    roce.rankId = 9;
    roce.tag = tag;
    return t;
}

TEST(RegTransportKernel, KeepsEachTagsTableAndRefusesGarbledOnes) {
    ASSERT_EQ(pelk_kernels::RegisterHostKernels(), PELK_OK);
    ASSERT_EQ(Launch(Table(11, 0x1000)), PELK_OK);
    ASSERT_EQ(Launch(Table(12, 0x9000)), PELK_OK);
    EsTransportRegEntry e;
    ASSERT_TRUE(pelk_kernels::FindRegTransportEntry(11, 0, e));
    EXPECT_EQ(e.buf1Addr, 0x1040u);
    EXPECT_EQ(e.deviceWord, 7u);
    ASSERT_TRUE(pelk_kernels::FindRegTransportEntry(11, 1, e));
    EXPECT_EQ(e.rankId, 9u);
    EXPECT_FALSE(pelk_kernels::FindRegTransportEntry(11, 2, e));  // past the servers
    EXPECT_FALSE(pelk_kernels::FindRegTransportEntry(13, 0, e));  // never registered
    ASSERT_TRUE(pelk_kernels::FindRegTransportEntry(12, 0, e));
    EXPECT_EQ(e.buf0Addr, 0x9000u);

    // Each garbled table answers 1 and leaves tag 11's table as it was.
    const std::vector<std::function<void(EsTransportRegTable &)>> garbles = {
        [](EsTransportRegTable &t) { t.psNum = 0; },
        [](EsTransportRegTable &t) { t.psNum = pelk::PELK_ES_MAX_SERVERS + 1; },
        [](EsTransportRegTable &t) { t.shmNum = 3; },
        [](EsTransportRegTable &t) { t.shmNum = 0; },  // the table miscounts
        [](EsTransportRegTable &t) { t.entries[1].type = 3; },
        [](EsTransportRegTable &t) { t.entries[0].buf2Addr = 0; },
        [](EsTransportRegTable &t) { t.entries[1].tag = 12; },
    };
    for (size_t i = 0; i < garbles.size(); ++i) {
        EsTransportRegTable t = Table(11, 0x5000);
        garbles[i](t);
        EXPECT_EQ(Launch(t), PELK_E_BAD_PARAM) << i;
    }
    EXPECT_EQ(Launch(Table(11, 0x5000), sizeof(EsTransportRegTable) - 1), PELK_E_BAD_PARAM);
    ASSERT_TRUE(pelk_kernels::FindRegTransportEntry(11, 0, e));
    EXPECT_EQ(e.buf0Addr, 0x1000u);

    // A new registration replaces the tag's table; other tags keep theirs.
    ASSERT_EQ(Launch(Table(11, 0x5000)), PELK_OK);
    ASSERT_TRUE(pelk_kernels::FindRegTransportEntry(11, 0, e));
    EXPECT_EQ(e.buf0Addr, 0x5000u);
    EsTransportRegTable whole;
    EXPECT_TRUE(pelk_kernels::FindRegTransportTable(12, whole));
    EXPECT_EQ(whole.psNum, 2u);
}

}  // namespace
}  // namespace reg_transport_test
