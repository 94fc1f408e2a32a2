/*
 * Connects TopoInfoDetect to the discovery engine. Server setup builds a ServerConfig from
 * external input and the root handle and starts a DetectServer. Agent setup queries the current
 * device and joins the master. The getters turn the agent's ClusterInfo into a tagRankTable and a
 * JSON rank table. They need a joined agent, GetAgentConnection also needs a prior WaitComplete,
 * and GetServerConnections waits for the server thread before taking its kept connections.
 */
#include "core/topo_info_detect.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/external_input.h"
#include "core/master_info.h"
#include "infra/pelk_socket.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"
#include "topo_detect_engine.h"

namespace pelk {

namespace {

// A non-positive configured value falls back to the default. For example, 0 gives
// PELK_DEFAULT_LINK_TIMEOUT_S seconds.
std::chrono::seconds DetectTimeout() {
    const int32_t seconds = GetExternalInputPelkLinkTimeOut();
    return std::chrono::seconds(seconds > 0 ? seconds : PELK_DEFAULT_LINK_TIMEOUT_S);
}

// Any one retry switch is enough to keep the discovery connections for GetServerConnections and
// GetAgentConnection.
bool RetryEnabled() {
    return GetExternalInputIntraServerRetryEnable() || GetExternalInputInterServerRetryEnable() ||
           GetExternalInputInterSuperPodRetryEnable();
}

// A bounded text field of the root handle, up to its NUL.
std::string HandleText(const char *field, size_t size) {
    // strnlen bounds the scan, so a field with no NUL yields all `size` characters.
    return std::string(field, strnlen(field, size));
}

}  // namespace

TopoInfoDetect::TopoInfoDetect() = default;

TopoInfoDetect::~TopoInfoDetect() = default;

PelkResult TopoInfoDetect::SetupServerByMasterInfo(const PelkIpAddress &localIp, uint32_t port,
                                                   const PelkRootHandleDef &rootInfo) {
    if (server_ != nullptr) {
        PLAT_ERROR("[TopoDetect][Server]this object already serves");
        return PELK_E_NOT_READY;
    }
    const PelkMasterInfo master = GetExternalInputMasterInfo();
    if (!master.isSet) {
        PLAT_ERROR("[TopoDetect][Server]no master information is set");
        return PELK_E_NOT_READY;
    }
    // The port arrives as uint32_t, so it is range-checked before being narrowed to uint16_t.
    if (port == 0 || port > 65535) {
        PLAT_ERROR("[TopoDetect][Server]port[%u] is invalid", port);
        return PELK_E_BAD_PARAM;
    }
    topo_detect::ServerConfig config;
    config.ip = localIp.GetReadableAddress();
    config.port = static_cast<uint16_t>(port);
    config.identifier = HandleText(rootInfo.identifier, sizeof(rootInfo.identifier));
    config.rankSize = master.rankSize;
    config.nicDeploy = rootInfo.nicDeploy;
    config.timeout = DetectTimeout();
    config.keepConnections = RetryEnabled();
    auto server = std::make_unique<topo_detect::DetectServer>();
    const PelkResult ret = server->Start(config);
    if (ret != PELK_OK) {
        return ret;
    }
    // server_ is only set after Start succeeds, so a failed start leaves this object free to try
    // again.
    server_ = std::move(server);
    return PELK_OK;
}

PelkResult TopoInfoDetect::SetupAgentByMasterInfo(const PelkIpAddress &localIp,
                                                  const PelkRootHandleDef &rootInfo) {
    if (agent_ != nullptr) {
        PLAT_ERROR("[TopoDetect][Agent]this object's agent already ran");
        return PELK_E_NOT_READY;
    }
    if (rootInfo.port == 0 || rootInfo.port > 65535) {
        PLAT_ERROR("[TopoDetect][Agent]master port[%u] is invalid", rootInfo.port);
        return PELK_E_BAD_PARAM;
    }
    topo_detect::AgentInfo self;
    self.identifier = HandleText(rootInfo.identifier, sizeof(rootInfo.identifier));
    self.hostIp = localIp.GetReadableAddress();
    int32_t logicDevId = 0;
    // The agent announces the calling thread's current device, both its logical id and its
    // physical id.
    PelkResult ret = orlaGetDevice(logicDevId);
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Agent]current device query failed, ret[%d]", ret);
        return ret;
    }
    int32_t phyId = 0;
    ret = orlaGetDevicePhyIdByIndex(static_cast<uint32_t>(logicDevId), phyId, 0);
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Agent]physical id of device[%d] failed, ret[%d]", logicDevId, ret);
        return ret;
    }
    self.logicDevId = logicDevId;
    self.devicePhyId = phyId;
    auto agent = std::make_unique<topo_detect::DetectAgent>();
    const std::string masterIp = HandleText(rootInfo.ip, sizeof(rootInfo.ip));
    ret = agent->Join(masterIp, static_cast<uint16_t>(rootInfo.port), self, DetectTimeout());
    if (ret != PELK_OK) {
        return ret;
    }
    agentIp_ = localIp;
    // agent_ and agentIp_ are only set after a successful Join, which the getters below check
    // through Joined().
    agent_ = std::move(agent);
    return PELK_OK;
}

PelkResult TopoInfoDetect::GetCluterInfo(tagRankTable &rankTable) {
    if (agent_ == nullptr || !agent_->Joined()) {
        return PELK_E_NOT_READY;
    }
    const topo_detect::ClusterInfo &cluster = agent_->Cluster();
    tagRankTable table;
    // A value of 0 maps to host deployment, and any other value maps to device deployment.
    table.nicDeploy = cluster.nicDeploy == 0 ? NIC_DEPLOYMENT_HOST : NIC_DEPLOYMENT_DEVICE;
    table.serverNum = cluster.serverNum;
    table.rankNum = static_cast<uint32_t>(cluster.ranks.size());
    for (const auto &r : cluster.ranks) {
        tagRankInfo info;
        info.rankId = r.rankId;
        info.localRank = r.localRank;
        info.serverId = r.hostIp;
        info.serverIdx = r.serverIdx;
        info.hostIp = PelkIpAddress(r.hostIp);
        info.deviceInfo.devicePhyId = r.devicePhyId;
        // deviceNum counts only the ranks whose device is not the host.
        if (r.devicePhyId != HOST_DEVICE_ID) {
            ++table.deviceNum;
            // On this host a device's NIC address is its host's address.
            info.deviceInfo.deviceIp.push_back(info.hostIp);
        }
        // A new server entry starts whenever a rank's host differs from the previous rank's. Ranks
        // of one host must therefore be adjacent, as host-first rank assignment gives: hosts A,A,B
        // give servers A,B.
        if (table.serverList.empty() || table.serverList.back().serverId != r.hostIp) {
            tagServerInfo server;
            server.serverId = r.hostIp;
            table.serverList.push_back(std::move(server));
        }
        table.rankList.push_back(std::move(info));
    }
    rankTable = std::move(table);
    return PELK_OK;
}

PelkResult TopoInfoDetect::GetRankId(uint32_t &rankId) {
    if (agent_ == nullptr || !agent_->Joined()) {
        return PELK_E_NOT_READY;
    }
    rankId = agent_->RankId();
    return PELK_OK;
}

PelkResult TopoInfoDetect::TransformRankTableStr(const tagRankTable &rankTable,
                                                 std::string &rankTableStr) {
    // The grouping below trusts rankList, so a rankNum that disagrees with it is refused.
    if (rankTable.rankList.size() != rankTable.rankNum) {
        PLAT_ERROR("[TopoDetect][Transform]%zu ranks listed for rankNum[%u]",
                   rankTable.rankList.size(), rankTable.rankNum);
        return PELK_E_BAD_PARAM;
    }
    using nlohmann::json;
    json servers = json::array();
    for (const auto &r : rankTable.rankList) {
        // Groups consecutive ranks with equal serverId in the same way as GetCluterInfo. The
        // group's host_ip comes from its first rank.
        if (servers.empty() || servers.back()["server_id"] != r.serverId) {
            json server;
            server["server_id"] = r.serverId;
            server["host_ip"] = r.hostIp.GetReadableAddress();
            server["device"] = json::array();
            servers.push_back(std::move(server));
        }
        json device;
        device["rank_id"] = r.rankId;
        device["device_id"] = r.deviceInfo.devicePhyId;
        if (!r.deviceInfo.deviceIp.empty()) {
            device["device_ip"] = r.deviceInfo.deviceIp.front().GetReadableAddress();
        }
        servers.back()["device"].push_back(std::move(device));
    }
    json table;
    table["version"] = "1.0";
    table["status"] = "completed";
    table["deploy_mode"] = static_cast<int>(rankTable.nicDeploy);
    table["server_count"] = servers.size();
    table["server_list"] = std::move(servers);
    rankTableStr = table.dump();
    return PELK_OK;
}

PelkResult TopoInfoDetect::WaitComplete(const PelkRootHandleDef &rootInfo) {
    (void)rootInfo;
    if (agent_ == nullptr || !agent_->Joined()) {
        return PELK_E_NOT_READY;
    }
    // Repeated calls return at once after one success. A failure leaves completed_ false, so the
    // next call runs Complete again.
    if (completed_) {
        return PELK_OK;
    }
    const PelkResult ret = agent_->Complete(DetectTimeout());
    if (ret != PELK_OK) {
        return ret;
    }
    completed_ = true;
    return PELK_OK;
}

PelkResult TopoInfoDetect::GetAgentListenSocket(PelkSocketPortConfigDef &config) {
    if (agent_ == nullptr || !agent_->Joined()) {
        return PELK_E_NOT_READY;
    }
    config.ip = agentIp_;
    config.port = agent_->LocalPort();
    // Indexes ranks by rank id, which relies on the rank list placing rank r at position r.
    config.devicePhyId = agent_->Cluster().ranks[agent_->RankId()].devicePhyId;
    return PELK_OK;
}

PelkResult TopoInfoDetect::GetServerConnections(
    std::map<uint32_t, std::shared_ptr<PelkSocket>> &connections) {
    // Without a server nothing is added and the call still succeeds.
    if (server_ == nullptr) {
        return PELK_OK;
    }
    // The server ends on its own once every agent has its completion.
    server_->Join();
    for (auto &c : server_->TakeConnections()) {
        // Release hands the descriptor to PelkSocket so the Fd does not close it. An entry already
        // in the map under the same rank is replaced.
        connections[c.first] = std::make_shared<PelkSocket>(c.second.Release());
    }
    return PELK_OK;
}

PelkResult TopoInfoDetect::GetAgentConnection(std::shared_ptr<PelkSocket> &connection) {
    // Only after a completed discovery. TakeConnection moves the descriptor out, so a second call
    // leaves connection as it was.
    if (agent_ == nullptr || !completed_) {
        return PELK_OK;
    }
    topo_detect::Fd fd = agent_->TakeConnection();
    if (fd.Valid()) {
        connection = std::make_shared<PelkSocket>(fd.Release());
    }
    return PELK_OK;
}

}  // namespace pelk
