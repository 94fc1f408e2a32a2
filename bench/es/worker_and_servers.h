// The RPC job several embedding-service benchmarks start: one or two parameter servers
// (ranks 0 and 1, ids 7 and 2) and a worker (the last rank, device 0), started from the
// role table on a layout described in place of a rank-table start-up.  Rank r lives on the
// simulated server `host(r)` and listens on `ports[r]`; the worker reaches the servers
// through its device NIC.
#ifndef PELK_BENCH_ES_WORKER_AND_SERVERS_H
#define PELK_BENCH_ES_WORKER_AND_SERVERS_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/external_input.h"
#include "es/pelk_comm_rpc.h"

namespace pelk_bench {

// `ports` holds one port per rank: servers + 1.
inline std::unique_ptr<pelk::PelkCommRpc> WorkerAndServers(
    uint32_t me, uint32_t servers, const std::string &name,
    const std::function<std::string(uint32_t)> &host, const std::vector<uint16_t> &ports) {
    pelk::SetTcpMode(false);
    const uint32_t ranks = servers + 1;
    if (servers < 1 || servers > 2 || ports.size() != ranks || me >= ranks) {
        return nullptr;
    }
    const bool worker = me == servers;
    if (!worker) {
        setenv("PELK_REMOTE_IS_VOX", "1", 1);
    }
    std::unique_ptr<pelk::PelkCommRpc> comm(new pelk::PelkCommRpc(0, 0, name));
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return nullptr;
    }
    pelk::PelkImplBase &impl = *comm->GetImpl();
    pelk::PelkImplLayout l = impl.GetLayout();
    l.userRank = me;
    l.realUserRank = me;
    l.rankSize = ranks;
    l.serverId = host(me);
    l.hostIp = pelk::PelkIpAddress(host(me));
    l.devIpAddr = {l.hostIp};
    l.workmode = PELK_WORKMODE_RPC;
    l.devicePhyId = worker ? 0 : -1;
    l.deviceLogicId = worker ? 0 : -1;
    l.isHostRank = !worker;
    l.identifier = name;
    l.rankInfoList.clear();
    l.ranksPort.clear();
    pelk::RoleTableInfoTag roles;
    for (uint32_t r = 0; r < ranks; ++r) {
        pelk::TagRankInfo info;
        info.userRank = r;
        info.worldRank = r;
        info.devicePhyId = r == servers ? 0 : -1;
        info.hostIp = pelk::PelkIpAddress(host(r));
        info.nicIp.push_back(info.hostIp);
        info.serverId = host(r);
        l.rankInfoList.push_back(info);
        l.ranksPort.push_back(ports[r]);
        pelk::RoleTableNodeInfoTag node;
        node.id = r == 0 ? 7 : 2;
        node.ip = info.hostIp;
        node.port = ports[r];
        (r == servers ? roles.clients : roles.servers).push_back(node);
    }
    impl.SetLayout(l);
    if (impl.InitPara(name) != PELK_OK || comm->CsInit(roles) != PELK_OK) {
        return nullptr;
    }
    if (worker) {
        pelk::PelkImplNetState st = impl.GetNetState();
        st.isHostUseDevNic = true;
        impl.SetNetState(st);
    }
    return comm;
}

// The worker is rank 2.
inline std::unique_ptr<pelk::PelkCommRpc> WorkerAndTwoServers(
    uint32_t me, const std::string &name, const std::function<std::string(uint32_t)> &host,
    const uint16_t (&ports)[3]) {
    return WorkerAndServers(me, 2, name, host, std::vector<uint16_t>(ports, ports + 3));
}

}  // namespace pelk_bench

#endif  // PELK_BENCH_ES_WORKER_AND_SERVERS_H
