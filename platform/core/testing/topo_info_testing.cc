/*
 * Copies a test's answer set into the topology parser's internal configuration, and resets or
 * reads back its call record. All storage lives behind the core library's internal functions.
 */
#include "core_testing/topo_info_testing.h"

#include "topo_info_state.h"

namespace core_testing {

void SetTopoInfoAnswers(const TopoInfoAnswers &answers) {
    // The public and internal structs have the same fields but are distinct types, so every field
    // is copied one by one.
    pelk::core_internal::TopoInfoConfig c;
    c.linkTypeCounter = answers.linkTypeCounter;
    c.linkTypeRankPeers = answers.linkTypeRankPeers;
    c.singleMeshAggregation = answers.singleMeshAggregation;
    c.allRankSamePlane = answers.allRankSamePlane;
    c.initResult = answers.initResult;
    c.linkInfoResult = answers.linkInfoResult;
    c.singleMeshResult = answers.singleMeshResult;
    c.samePlaneResult = answers.samePlaneResult;
    c.parseAndCheckResult = answers.parseAndCheckResult;
    c.checkResult = answers.checkResult;
    pelk::core_internal::SetTopoInfoConfig(c);
}

void ResetTopoInfo() {
    pelk::core_internal::ResetTopoInfoState();
}

std::vector<std::string> TopoInfoCalls() {
    return pelk::core_internal::TopoInfoCallRecord();
}

}  // namespace core_testing
