// Core library: discovery of a job's rank table through a master address.
//
// One process of the job (on the master host, with the master device) runs the
// discovery server; every process runs an agent.  The server accepts exactly the
// announced number of agents (the master information's rank size), orders them by host
// address and device, gives each its rank and sends every agent the same cluster
// description; each agent confirms, and once all have confirmed the server reports
// completion to every agent.  The exchange runs over TCP.
//
// The server serves on a thread owned by its TopoInfoDetect object, so the process
// that runs the server runs its own agent as well.  Every wait (connecting to a master
// that is not there yet, waiting for agents, for the cluster, for completion) is
// bounded by the link time-out setting (GetExternalInputPelkLinkTimeOut); destroying
// the object breaks off and joins the server thread.
//
// Thread use: one thread drives one object (setup, queries, completion).
#ifndef PELK_PLATFORM_CORE_TOPO_INFO_DETECT_H
#define PELK_PLATFORM_CORE_TOPO_INFO_DETECT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_root_handle.h"

namespace pelk {

class PelkSocket;

namespace topo_detect {
class DetectServer;
class DetectAgent;
}  // namespace topo_detect

class TopoInfoDetect {
public:
    TopoInfoDetect();
    ~TopoInfoDetect();
    TopoInfoDetect(const TopoInfoDetect &) = delete;
    TopoInfoDetect &operator=(const TopoInfoDetect &) = delete;

    // Starts the discovery server on localIp:port for the agents of `rootInfo`; the
    // number of agents is the rank size of the master information (SetMasterInfo).
    // Returns once the server listens.  0; PELK_E_NOT_READY when no master information
    // was set or this object already serves; PELK_E_NET when the address cannot be
    // bound; PELK_E_BAD_PARAM for an address that is not usable.
    PelkResult SetupServerByMasterInfo(const PelkIpAddress &localIp, uint32_t port,
                                       const PelkRootHandleDef &rootInfo);

    // Runs this process's agent: connects to rootInfo's master (trying again while no
    // server listens yet), announces the host address, the current device and the
    // root's identifier, and receives its rank and the cluster.  0 once both are
    // known; PELK_E_NET when the master cannot be reached or the exchange fails within
    // the link time-out; PELK_E_BAD_PARAM when the server refused this agent (other
    // identifier, device announced twice, cluster already full); PELK_E_NOT_READY when
    // this object's agent already ran.
    PelkResult SetupAgentByMasterInfo(const PelkIpAddress &localIp,
                                      const PelkRootHandleDef &rootInfo);

    // The discovered cluster as a rank table: ranks in rank order, one server per
    // distinct host address (server id = the host address text), device ids, host
    // addresses, server indices and local ranks filled.  0; PELK_E_NOT_READY before a
    // successful agent setup.  `rankTable` is replaced whole on success.
    PelkResult GetCluterInfo(tagRankTable &rankTable);

    // This process's rank.  0; PELK_E_NOT_READY before a successful agent setup.
    PelkResult GetRankId(uint32_t &rankId);

    // The rank-table text of `rankTable`, in the format CfgGetClusterInfo parses; the
    // same table always gives the same bytes.  0; PELK_E_BAD_PARAM for a table whose
    // rank list does not hold rankNum entries.
    PelkResult TransformRankTableStr(const tagRankTable &rankTable, std::string &rankTableStr);

    // Confirms that this agent holds the cluster and waits until every agent of the
    // job confirmed.  0; PELK_E_NOT_READY before a successful agent setup; PELK_E_NET
    // when the server reports no completion within the link time-out.
    PelkResult WaitComplete(const PelkRootHandleDef &rootInfo);

    // The listen configuration of this agent: its host address, device and the local
    // port of its discovery connection.  0; PELK_E_NOT_READY before a successful agent
    // setup.
    PelkResult GetAgentListenSocket(PelkSocketPortConfigDef &config);

    // The server's agent connections, by rank, after a completed discovery; handed
    // over to the caller, who keeps them open (empty for an object that ran no server).
    // Always 0.
    PelkResult GetServerConnections(std::map<uint32_t, std::shared_ptr<PelkSocket>> &connections);

    // The agent's connection to the server after a completed discovery, handed over to
    // the caller (empty before).  Always 0.
    PelkResult GetAgentConnection(std::shared_ptr<PelkSocket> &connection);

private:
    std::unique_ptr<topo_detect::DetectServer> server_;
    std::unique_ptr<topo_detect::DetectAgent> agent_;
    PelkIpAddress agentIp_;
    bool completed_ = false;
};

}  // namespace pelk

#endif
