// Topology of the devices inside a server, as the core library parses it from a rank
// table or a communicator's member list, and the device count of a server's entries.
//
// The stand-in does not probe any hardware: its answers are those configured for the
// process (see core_testing/topo_info_testing.h).  By default every link map is empty,
// which describes a standard card (no on-chip and no RoCE links inside the server),
// IsSingleMeshAggregation answers false, IsAllRankSamePlane answers true and every
// operation answers 0.
#ifndef PELK_PLATFORM_CORE_TOPO_INFO_PARSE_H
#define PELK_PLATFORM_CORE_TOPO_INFO_PARSE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Link type inside a server -> number of such links.
using LinkTypeCounterMap = std::unordered_map<uint32_t, uint32_t>;
// Link type -> device id -> the device ids it reaches over that link type.
using LinkTypeRankPeersMap =
    std::unordered_map<uint32_t, std::unordered_map<int32_t, std::vector<int32_t>>>;

// Link type of the chip-to-chip links (MIRZ) and of the RoCE links inside a server.
constexpr uint32_t LINK_TYPE_MIRZ = 0;
constexpr uint32_t LINK_TYPE_INNER_ROCE = 3;

class TopoInfoParse {
public:
    TopoInfoParse() = default;
    ~TopoInfoParse() = default;
    TopoInfoParse(const TopoInfoParse &) = delete;
    TopoInfoParse &operator=(const TopoInfoParse &) = delete;

    // Takes the job's rank table (world form) or the member records (group form), the
    // own server id and the number of devices on the own server.  0 on success; a
    // failure leaves the parser uninitialised and the other operations then answer
    // PELK_E_NOT_READY.
    PelkResult Init(const tagRankTable &rankTable, const std::string &serverId,
                    uint32_t deviceNumPerServer);
    PelkResult Init(const std::vector<TagRankInfo> &rankList, const std::string &serverId,
                    uint32_t deviceNumPerServer);

    // Replaces both maps with the links of the own server.  0 on success; on failure the
    // maps are left as they were.
    PelkResult GetServerInnerLinkInfo(LinkTypeCounterMap &linkTypeCounter,
                                      LinkTypeRankPeersMap &linkTypeRankPeers);
    // Whether the own server's devices form one mesh aggregation.  0 on success; on
    // failure `out` is left as it was.
    PelkResult IsSingleMeshAggregation(bool &out);
    // Whether all ranks lie in one network plane.  0 on success; on failure `out` is
    // left as it was.
    PelkResult IsAllRankSamePlane(bool &out);
    // Checks the topology against the given NIC list (world form); 0 when they agree.
    // The list is not changed.
    PelkResult ParseAndCheck(std::vector<uint32_t> &nicList);
    // Checks the topology of the member records (group form); 0 when it is usable.
    PelkResult Check();

    // What Init was given; for diagnostics.
    const std::string &GetServerId() const { return serverId_; }
    uint32_t GetDeviceNumPerServer() const { return deviceNumPerServer_; }
    uint32_t GetRankNum() const { return rankNum_; }

private:
    // What both forms of Init share; `call` names the form in the call record.
    PelkResult InitFrom(const char *call, const std::string &serverId, uint32_t deviceNumPerServer,
                        size_t rankNum);
    PelkResult Ready(const char *operation) const;

    bool initialized_ = false;
    std::string serverId_;
    uint32_t deviceNumPerServer_ = 0;
    uint32_t rankNum_ = 0;
};

// Number of entries with a device (device physical id other than -1) in one server's
// list of rank-table entries.  0 on success; on failure `devNum` is left as it was.
PelkResult GetDevNum(const std::vector<tagRankInfo> &serverRankList, uint32_t &devNum);

}  // namespace pelk

#endif
