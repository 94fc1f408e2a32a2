/*
 * Four threads each create, query, broadcast over and clear 200 tags of their own on one shared
 * PelkAlg, while a fifth thread calls Break at an unpredictable point. A broadcast may therefore
 * answer either PELK_OK or PELK_E_RETRY, depending on whether Break has already landed. After all
 * threads join, a newly created tag must get PELK_E_RETRY, showing that Break stays in effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alg/pelk_alg.h"
#include "alg_testing/alg_testing.h"
#include "infra/ccl_buffer_manager.h"

namespace pelk {
namespace alg_threaded_test {
namespace {

// The prepare thread works on some tags while application threads run others, and Break
// comes from yet another thread.
TEST(AlgThreadedTest, TagsFromSeveralThreadsAndABreak) {
    alg_testing::UseRecordingStandIn();
    alg_testing::ResetAlgRecord();
    CCLBufferManager ccl;
    NetDevCtxMap netDevCtx;
    PelkAlg alg(ccl, nullptr, nullptr);
    ASSERT_EQ(alg.Init(nullptr, 0, nullptr, nullptr, netDevCtx, nullptr, PelkAlgoAttrDef(),
                       PelkTopoAttr(), false),
              PELK_OK);
    // Counted but never checked, because how many broadcasts come after Break depends on
    // scheduling.
    std::atomic<int> retries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&alg, &retries, t] {
            DeviceMem mem;
            Stream stream;
            TagAlgType type;
            for (int i = 0; i < 200; ++i) {
                // Each tag names its thread and iteration, for example "t2_17" and "t2_17p", so no
                // two threads ever touch the same tag.
                const std::string tag = "t" + std::to_string(t) + "_" + std::to_string(i);
                uint32_t status = 0;
                EXPECT_EQ(alg.CreateComm(tag, mem, mem, type, 0), PELK_OK);
                EXPECT_EQ(alg.CreateP2PCommAsync(tag + "p", mem, 1, status), PELK_OK);
                EXPECT_EQ(alg.CreateP2PCommQuerry(tag + "p", status), PELK_OK);
                const PelkResult ret =
                    alg.Broadcast(tag, nullptr, 0, PELK_DATA_TYPE_INT8, 0, stream);
                EXPECT_TRUE(ret == PELK_OK || ret == PELK_E_RETRY);
                if (ret == PELK_E_RETRY) {
                    ++retries;
                }
                EXPECT_EQ(alg.ClearOpResource(tag), PELK_OK);
            }
        });
    }
    // The Break thread starts after the workers, so it can fall anywhere within their loops.
    threads.emplace_back([&alg] { EXPECT_EQ(alg.Break(), PELK_OK); });
    for (auto &th : threads) {
        th.join();
    }
    Stream stream;
    DeviceMem mem;
    TagAlgType type;
    ASSERT_EQ(alg.CreateComm("last", mem, mem, type, 0), PELK_OK);
    // The tag is created after every thread has ended, so this RETRY can only come from the
    // earlier Break.
    EXPECT_EQ(alg.Broadcast("last", nullptr, 0, PELK_DATA_TYPE_INT8, 0, stream), PELK_E_RETRY);
}

}  // namespace
}  // namespace alg_threaded_test
}  // namespace pelk
