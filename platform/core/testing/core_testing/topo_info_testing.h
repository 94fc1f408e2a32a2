// Test-only configuration of the topology parser's answers, and a record of its calls.
#ifndef PELK_PLATFORM_CORE_TESTING_TOPO_INFO_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_TOPO_INFO_TESTING_H

#include <string>
#include <vector>

#include "core/topo_info_parse.h"

namespace core_testing {

struct TopoInfoAnswers {
    pelk::LinkTypeCounterMap linkTypeCounter;
    pelk::LinkTypeRankPeersMap linkTypeRankPeers;
    bool singleMeshAggregation = false;
    bool allRankSamePlane = true;
    PelkResult initResult = PELK_OK;
    PelkResult linkInfoResult = PELK_OK;
    PelkResult singleMeshResult = PELK_OK;
    PelkResult samePlaneResult = PELK_OK;
    PelkResult parseAndCheckResult = PELK_OK;
    PelkResult checkResult = PELK_OK;
};

// Answers of every TopoInfoParse of the process from now on.
void SetTopoInfoAnswers(const TopoInfoAnswers &answers);
// Back to the defaults; also empties the call record.
void ResetTopoInfo();

// The calls made so far, in order: "Init(table)", "Init(list)", "GetServerInnerLinkInfo",
// "IsSingleMeshAggregation", "IsAllRankSamePlane", "ParseAndCheck", "Check".
std::vector<std::string> TopoInfoCalls();

}  // namespace core_testing

#endif
