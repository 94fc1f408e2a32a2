// Test doubles of the communicator core: an implementation object whose members the
// tests can read and whose start-up can be made to fail, and a communicator of that
// kind.
#ifndef PELK_TESTS_COMM_COMM_TEST_SUPPORT_H
#define PELK_TESTS_COMM_COMM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "comm/pelk_impl_base.h"
#include "impl_edit.h"

namespace pelk_test {

// The platform every test of the communicator core starts from: the stand-ins' records,
// answers and faults reset, the log settings back to their defaults, and the algorithm
// contexts the recording stand-in (asked for here, once, for every test of the folder).
class CommTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// An implementation object with start-ups that can be made to fail.
class ImplProbe : public EditableImpl {
public:
    ~ImplProbe() override;

    // Non-zero: the start-up of that form answers it without running.
    PelkResult worldInitResult = PELK_OK;
    PelkResult groupInitResult = PELK_OK;
    // Whether the initialised flag was set when a start-up form was entered.
    bool flagSetAtInit = false;
    int initCalls = 0;

    PelkResult Init(TagPELKCollectiveParams &params, const pelk::tagRankTable &rankTable) override;
    PelkResult Init(TagPELKCollectiveParams &params, const std::vector<pelk::TagRankInfo> &ranks,
                    pelk::worldGroupInfo &groupCommonData) override;

    // Starts a stand-in prepare thread that keeps calling the algorithm context (through
    // the pointer it held at start) until it is told to stop, and once more after that.
    void StartAlgUsingPrepareThread();
    // Shared with the thread: the base's destructor joins it after this object's own
    // members are gone.
    std::shared_ptr<std::atomic<int>> prepareThreadCalls = std::make_shared<std::atomic<int>>(0);

    // Adds a transfer memory under a tag number (embedding-service state).
    void AddTransferMem(int32_t tag);
};

class TestComm : public pelk::PelkCommBase {
public:
    enum class ImplMode { CREATE, NONE, KEEP };

    explicit TestComm(const std::string &identifier, uint64_t inSize = 0, uint64_t outSize = 0)
        : PelkCommBase(inSize, outSize, identifier) {}
    ~TestComm() override { impl_.reset(); }

    ImplMode implMode = ImplMode::CREATE;
    PelkResult initImplResult = PELK_OK;
    // Applied to every implementation object InitImpl makes.
    PelkResult worldInitResult = PELK_OK;
    PelkResult groupInitResult = PELK_OK;
    int implsMade = 0;

    PelkResult InitImpl(DevType deviceType) override;

    ImplProbe *Probe() const { return static_cast<ImplProbe *>(impl_.get()); }
};

// The fixture of the tests of the algorithm-context start-up and what it makes
// (workspace, sub-streams, profiling, queries): an object described without a world
// start-up.
class ImplTest : public CommTest {
protected:
    // `servers` servers (one module each) of `perServer` device ranks, device ids 0.. on
    // every server, super pod superPods[s] (none when missing); this process is rank 0,
    // device 0 of server "s0"; the communicator is named "world".
    static void Describe(ImplProbe &impl, DevType type, uint32_t servers, uint32_t perServer = 1,
                         const std::vector<std::string> &superPods = {});
    // Described as above, then the algorithm context started.
    static void Start(ImplProbe &impl, DevType type, uint32_t servers, uint32_t perServer);
};

// First port of a block claimed for this test process, for the device ports of the
// generated rank tables (a started rank may listen on its port).
uint16_t TestPorts();

}  // namespace pelk_test

#endif
