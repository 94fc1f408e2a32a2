// Process-wide answers of the topology parser and the record of its calls.
#ifndef PELK_PLATFORM_CORE_SRC_TOPO_INFO_STATE_H
#define PELK_PLATFORM_CORE_SRC_TOPO_INFO_STATE_H

#include <string>
#include <vector>

#include "core/topo_info_parse.h"

namespace pelk {
namespace core_internal {

struct TopoInfoConfig {
    LinkTypeCounterMap linkTypeCounter;
    LinkTypeRankPeersMap linkTypeRankPeers;
    bool singleMeshAggregation = false;
    bool allRankSamePlane = true;
    PelkResult initResult = PELK_OK;
    PelkResult linkInfoResult = PELK_OK;
    PelkResult singleMeshResult = PELK_OK;
    PelkResult samePlaneResult = PELK_OK;
    PelkResult parseAndCheckResult = PELK_OK;
    PelkResult checkResult = PELK_OK;
};

// A copy of the current answers; records `call` first when it is not null.
TopoInfoConfig TopoInfoAnswer(const char *call);
void SetTopoInfoConfig(const TopoInfoConfig &config);
void ResetTopoInfoState();
std::vector<std::string> TopoInfoCallRecord();

}  // namespace core_internal
}  // namespace pelk

#endif
