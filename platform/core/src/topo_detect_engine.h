// The discovery protocol behind TopoInfoDetect.
//
// One discovery server collects exactly `rankSize` agents, orders them by host address
// and device, gives each its rank and sends every agent the same cluster description.
// Each agent confirms; once all have confirmed the server tells every agent that the
// discovery is complete.  The server runs on a thread of its own, owned and joined by
// DetectServer, so the process that runs the server can run an agent as well.  Every
// wait is bounded by the discovery deadline.
#ifndef PELK_PLATFORM_CORE_SRC_TOPO_DETECT_ENGINE_H
#define PELK_PLATFORM_CORE_SRC_TOPO_DETECT_ENGINE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "topo_detect_wire.h"

namespace pelk {
namespace topo_detect {

// What an agent announces about itself.
struct AgentInfo {
    std::string identifier;  // the root handle's identifier; must match the server's
    std::string hostIp;      // readable host address
    int32_t devicePhyId = -1;
    int32_t logicDevId = -1;
};

// One rank of the discovered cluster.
struct RankEntry {
    uint32_t rankId = 0;
    std::string hostIp;
    int32_t devicePhyId = -1;
    int32_t logicDevId = -1;
    uint32_t serverIdx = 0;
    uint32_t localRank = 0;
};

struct ClusterInfo {
    uint32_t nicDeploy = 1;
    uint32_t serverNum = 0;
    std::vector<RankEntry> ranks;  // ordered by rank id
};

std::string EncodeAgent(const AgentInfo &info);
bool DecodeAgent(const std::string &text, AgentInfo &info);
std::string EncodeTable(uint32_t rankId, const ClusterInfo &cluster);
bool DecodeTable(const std::string &text, uint32_t &rankId, ClusterInfo &cluster);

// Orders the agents by host address (numerically), then device, and builds the
// cluster; rankOfAgent[i] is the rank given to agents[i].
ClusterInfo AssignRanks(const std::vector<AgentInfo> &agents, uint32_t nicDeploy,
                        std::vector<uint32_t> &rankOfAgent);

struct ServerConfig {
    std::string ip;
    uint16_t port = 0;
    std::string identifier;
    uint32_t rankSize = 0;
    uint32_t nicDeploy = 1;
    Clock::duration timeout = std::chrono::seconds(120);
    bool keepConnections = false;  // keep the agents' connections after completion
};

// The discovery server.  Start() binds and listens on the calling thread (so a bad
// address or a port in use is reported at once) and then serves on its own thread.
// Stop() (also run by the destructor) breaks off the thread and joins it; once every
// agent has confirmed, the completion reports are sent to the end (within the
// deadline) so that no agent misses its completion.
class DetectServer {
public:
    DetectServer() = default;
    ~DetectServer();
    DetectServer(const DetectServer &) = delete;
    DetectServer &operator=(const DetectServer &) = delete;

    PelkResult Start(const ServerConfig &config);
    void Stop();
    // Waits for the serving thread to end on its own (within the discovery deadline).
    void Join();
    // PELK_E_NOT_READY while serving; afterwards 0 or the failure.
    PelkResult Result() const;
    // The agents' connections kept after a completed discovery (keepConnections), by rank.
    std::map<uint32_t, Fd> TakeConnections();

private:
    void Run();
    PelkResult Serve(std::vector<std::pair<Fd, AgentInfo>> &agents, std::vector<uint32_t> &rankOf);
    PelkResult Collect(std::vector<std::pair<Fd, AgentInfo>> &agents, Clock::time_point deadline);
    void Finish(PelkResult result, std::map<uint32_t, Fd> conns);

    ServerConfig config_;
    Fd listen_;
    WakePipe wake_;
    std::thread thread_;
    mutable std::mutex mutex_;
    bool stopping_ = false;                 // guarded by mutex_
    bool completing_ = false;               // guarded by mutex_
    PelkResult result_ = PELK_E_NOT_READY;  // guarded by mutex_
    std::map<uint32_t, Fd> kept_;           // guarded by mutex_
};

// One agent.  Join() connects, announces itself and receives its rank and the cluster;
// Complete() confirms and waits until the server reports that every agent confirmed.
// No thread; every call returns by its deadline.
class DetectAgent {
public:
    PelkResult Join(const std::string &masterIp, uint16_t port, const AgentInfo &self,
                    Clock::duration timeout);
    PelkResult Complete(Clock::duration timeout);

    bool Joined() const { return joined_; }
    uint32_t RankId() const { return rankId_; }
    const ClusterInfo &Cluster() const { return cluster_; }
    uint16_t LocalPort() const;
    Fd TakeConnection() { return std::move(conn_); }

private:
    Fd conn_;
    bool joined_ = false;
    uint32_t rankId_ = 0;
    ClusterInfo cluster_;
};

}  // namespace topo_detect
}  // namespace pelk

#endif
