#include "comm_test_support.h"

#include <new>

#include "alg_testing/alg_testing.h"
#include "core_testing/core_faults_testing.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/topo_info_testing.h"
#include "errmgr_testing/report_recorder.h"
#include "harness/multi_rank.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "runtime_testing/runtime_control.h"

namespace pelk_test {

void CommTest::SetUp() {
    infra_testing::ResetInfra();
    runtime_testing::ResetRuntime();
    core_testing::ResetExternalInput();
    core_testing::ResetTopoInfo();
    errmgr_testing::ClearReports();
    alg_testing::UseRecordingStandIn();
    alg_testing::ResetAlgRecord();
}

// Faults, topology and log settings are cleared again after each test, so one left armed cannot
// reach the next test. Runtime and external input are reset only in SetUp.
void CommTest::TearDown() {
    infra_testing::ResetInfra();
    core_testing::ResetTopoInfo();
    core_testing::ClearCoreFaults();
    log_testing::ResetSettings();
}

// One PortBlock per process, never deleted. Every call returns Port(1) of that same block, so all
// generated tables share one port.
uint16_t TestPorts() {
    static PortBlock *block = new PortBlock();  // held until the process ends
    return block->Port(1);
}

// Rank r goes to server r / perServer at device r % perServer. For example, with servers 2 and
// perServer 4, rank 6 lands on "s1", device 2, with super pod superPods[1], or "" when fewer names
// are given. Each rank is also filed under its server id in servRankInfo. The whole layout is
// copied, edited and written back in one EditLayout call.
void ImplTest::Describe(ImplProbe &impl, DevType type, uint32_t servers, uint32_t perServer,
                        const std::vector<std::string> &superPods) {
    impl.EditLayout([&](pelk::PelkImplLayout &l) {
        l.deviceType = type;
        l.userRank = 0;
        l.realUserRank = 0;
        l.rankSize = servers * perServer;
        l.devicePhyId = 0;
        l.deviceLogicId = 0;
        l.serverNum = servers;
        l.moduleNum = servers;
        l.deviceNumPerServer = perServer;
        l.identifier = "world";
        for (uint32_t r = 0; r < servers * perServer; ++r) {
            const uint32_t s = r / perServer;
            pelk::TagRankInfo info;
            info.userRank = r;
            info.worldRank = r;
            info.devicePhyId = static_cast<int32_t>(r % perServer);
            info.serverId = "s" + std::to_string(s);
            info.superPodId = s < superPods.size() ? superPods[s] : "";
            l.rankInfoList.push_back(info);
            pelk::tagRankInfo entry;
            entry.rankId = r;
            entry.deviceInfo.devicePhyId = info.devicePhyId;
            l.servRankInfo[info.serverId].push_back(entry);
        }
    });
}

void ImplTest::Start(ImplProbe &impl, DevType type, uint32_t servers, uint32_t perServer) {
    Describe(impl, type, servers, perServer);
    // ASSERT_EQ inside a helper returns only from Start; the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
}

ImplProbe::~ImplProbe() = default;

// The entry is counted and the mark recorded before the rigged answer is checked. The rows with a
// non-OK worldInitResult therefore still show initCalls 1.
PelkResult ImplProbe::Init(TagPELKCollectiveParams &params, const pelk::tagRankTable &rankTable) {
    ++initCalls;
    flagSetAtInit = IsAtomicInit();
    if (worldInitResult != PELK_OK) {
        return worldInitResult;
    }
    return PelkImplBase::Init(params, rankTable);
}

PelkResult ImplProbe::Init(TagPELKCollectiveParams &params,
                           const std::vector<pelk::TagRankInfo> &ranks,
                           pelk::worldGroupInfo &groupCommonData) {
    ++initCalls;
    flagSetAtInit = IsAtomicInit();
    if (groupInitResult != PELK_OK) {
        return groupInitResult;
    }
    return PelkImplBase::Init(params, ranks, groupCommonData);
}

void ImplProbe::StartAlgUsingPrepareThread() {
    // The context pointer is taken once. The thread keeps using that pointer, not a fresh lookup,
    // for every walk.
    pelk::PelkAlg *alg = GetAlgContext();
    // The thread outlives this object's own part (the base's destructor joins it), so it
    // reaches only the base's members and a counter it shares.
    std::shared_ptr<std::atomic<int>> calls = prepareThreadCalls;
    std::atomic<bool> *stop = &prepareStop_;
    pelk::PelkImplBase *base = this;
    prepareThread_.reset(new std::thread([base, stop, alg, calls] {
        while (!stop->load()) {
            (void)alg->IsExistCommRes("prepare");
            ++*calls;
            // Waits up to 200 between walks through the base, whose members are still alive while
            // its destructor joins the thread.
            base->WaitPrepareComm(200);
        }
        // The last walk after the stop request still reaches the context.
        (void)alg->IsExistCommRes("prepare");
        ++*calls;
    }));
}

void ImplProbe::AddTransferMem(int32_t tag) {
    pelk::MutexLock lock(transferMemMutex_);
    // Each call appends another 64-byte DeviceMem to the tag's list, under transferMemMutex_, so
    // repeated tags accumulate entries.
    transferMemMap_[tag].push_back(pelk::DeviceMem::alloc(64));
}

// A rigged failure returns before any object is made or devType_ is set. NONE leaves impl_ as it
// is, which is null on a fresh communicator, and KEEP keeps an existing object. Otherwise a new
// probe replaces impl_, destroying the previous one. If the nothrow allocation fails, impl_
// becomes null while PELK_OK is still returned.
PelkResult TestComm::InitImpl(DevType deviceType) {
    if (initImplResult != PELK_OK) {
        return initImplResult;
    }
    if (implMode == ImplMode::NONE || (implMode == ImplMode::KEEP && impl_ != nullptr)) {
        devType_ = deviceType;
        return PELK_OK;
    }
    ImplProbe *probe = new (std::nothrow) ImplProbe();
    if (probe != nullptr) {
        probe->worldInitResult = worldInitResult;
        probe->groupInitResult = groupInitResult;
        ++implsMade;
    }
    impl_.reset(probe);
    devType_ = deviceType;
    return PELK_OK;
}

}  // namespace pelk_test
