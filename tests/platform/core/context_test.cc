// The core library's process context accessors and callback installers.
#include <gtest/gtest.h>

#include "core/rimo_context.h"

namespace context_test {
namespace {

// Each stub returns its own value (11, 12 or 13), so the test can tell which installed callback
// answered.
PelkResult CreateGroup(const std::string &, const std::vector<uint32_t> &) {
    return 11;
}
bool IsInit(RimoInfoTag &) {
    return true;
}
PelkResult DestroyGroup(const std::string &) {
    return 12;
}
PelkResult DestroyOneDevice(RimoInfoTag &) {
    return 13;
}
PelkResult Build(std::unique_ptr<pelk::IPelkOneSidedService> &,
                 std::unique_ptr<pelk::PelkSocketManager> &, std::unique_ptr<pelk::NotifyPool> &) {
    return PELK_E_UNSUPPORTED;
}

TEST(ProcessContext, OneObjectPerAccessor) {
    // Each accessor hands back the same process-wide object on every call. Values written here,
    // such as auto tune mode 1 and the "tag" entry, therefore stay for later tests in the same
    // process.
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    EXPECT_EQ(&ctx, &RimoGetCtxKivInfo());
    EXPECT_EQ(ctx.pComm, nullptr);
    EXPECT_FALSE(ctx.isRimoInit);
    EXPECT_EQ(RimoGetCtxAutoTuneMode(), RimoGetCtxAutoTuneMode());
    EXPECT_EQ(RimoGetCtxAutoTuneMode()->load(), 0);
    *RimoGetCtxAutoTuneMode() = 1;
    EXPECT_NE(*RimoGetCtxAutoTuneMode(), 0);
    RimoGetCtxOpTagInfo()["tag"] = 3;
    EXPECT_EQ(RimoGetCtxOpTagInfo().at("tag"), 3u);
    EXPECT_EQ(&RimoGetCtxRemoteAccess(), &RimoGetCtxRemoteAccess());
    EXPECT_EQ(RimoGetCtxRemoteAccess(), nullptr);
}

TEST(CallbackInstallers, StoreWhatTheyAreGiven) {
    // Nothing is installed in a process that has not loaded the heterogeneous library.
    EXPECT_EQ(RimoGetGroupCallbacks().createGroup, nullptr);
    EXPECT_EQ(PelkGetOneSidedServiceCallback(), nullptr);

    EXPECT_EQ(RimoGroupCallbackFuncInstall(CreateGroup, IsInit, DestroyGroup, DestroyOneDevice),
              PELK_OK);
    EXPECT_EQ(PelkOneSidedServiceCallbackInstall(Build), PELK_OK);
    // cbs is read after installation, and calling through each member must reach the matching stub
    // above.
    const RimoGroupCallbacks cbs = RimoGetGroupCallbacks();
    RimoInfoTag ctx;
    EXPECT_EQ(cbs.createGroup("g", {}), 11);
    EXPECT_TRUE(cbs.groupIsInit(ctx));
    EXPECT_EQ(cbs.destroyGroup("g"), 12);
    EXPECT_EQ(cbs.destroyOneDevice(ctx), 13);
    EXPECT_EQ(PelkGetOneSidedServiceCallback(), &Build);
}

TEST(CallbackInstallers, NullIsRefusedAndKeepsTheInstalledSet) {
    ASSERT_EQ(RimoGroupCallbackFuncInstall(CreateGroup, IsInit, DestroyGroup, DestroyOneDevice),
              PELK_OK);
    // A null createGroup is refused with PELK_E_PTR, and the set installed just before stays in
    // place, as the createGroup check shows.
    EXPECT_EQ(RimoGroupCallbackFuncInstall(nullptr, IsInit, DestroyGroup, DestroyOneDevice),
              PELK_E_PTR);
    EXPECT_EQ(RimoGetGroupCallbacks().createGroup, &CreateGroup);
    EXPECT_EQ(PelkOneSidedServiceCallbackInstall(nullptr), PELK_E_PTR);
    EXPECT_EQ(PelkGetOneSidedServiceCallback(), nullptr);
}

}  // namespace
}  // namespace context_test
