// Test-only record and fault switches of the algorithm context.
//
// Linking these controls changes nothing by itself: contexts run the real data path and
// record nothing until a test asks.  UseRecordingStandIn() switches the record on and
// makes every context constructed afterwards behave as the recording stand-in: links
// exist once asked for, operations that would move data answer 0 once their tag's links
// exist and 5 (PELK_E_UNSUPPORTED) otherwise, and a Break makes every later operation
// answer 20.  UseRealDataPath(true) keeps the record on but makes the contexts
// constructed afterwards move data between the processes.  Ask before the first context
// is made (a fixture's SetUp, or the parent before it forks its ranks).
//
// Every PelkAlg of the process records its construction ("PelkAlg"), each call (the
// operation's name) and its destruction ("~PelkAlg") with its instance number.  A call
// made on a context that was already destroyed is counted as a use after destruction
// (and answers 4); tests assert that the count stays 0.
#ifndef PELK_PLATFORM_ALG_TESTING_ALG_TESTING_H
#define PELK_PLATFORM_ALG_TESTING_ALG_TESTING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace alg_testing {

struct AlgCall {
    uint64_t instance;
    std::string operation;
};

std::vector<AlgCall> AlgCalls();
// Operations of one instance, in order.
std::vector<std::string> AlgCallsOf(uint64_t instance);
size_t LiveAlgCount();
size_t UseAfterDestroyCount();

// The named operation ("Init", "CreateComm", "Broadcast", ...) answers `result` for
// `times` calls (-1: until reset) after recording the call.
void InjectAlgFault(const std::string &operation, PelkResult result, int times = -1);

// Called after every recorded event (outside the stand-in's lock), e.g. to merge the
// context's events into a test's own call list.
void SetAlgCallHook(std::function<void(uint64_t instance, const std::string &operation)> hook);

// Empties the record, the faults and the hook (live instances stay registered).
void ResetAlgRecord();

// Record on; contexts constructed from now on are the recording stand-in.
void UseRecordingStandIn();
// Record on; contexts constructed from now on use the real data path (true) or the
// recording stand-in (false).
void UseRealDataPath(bool on);

}  // namespace alg_testing

#endif
