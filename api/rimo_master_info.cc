// World initialisation from a master address: discovery of the rank table, then RimoInit.
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "api/rimo_internal.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/master_info.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_init_support.h"
#include "core/topo_info_detect.h"
#include "infra/dl_functions.h"
#include "infra/local_host_ip.h"
#include "infra/net/net_layer.h"
#include "infra/net/ra_function.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"
#include "securec/securec.h"

namespace {

using pelk::PelkIpAddress;

// The discovery server runs where the local address is the master address: the same
// family; for IPv4 the same four bytes; otherwise the same 16 bytes and, when both
// carry a qualifier, the same qualifier.
// Releases one host-side initialisation of the net layer when it goes, unless kept.
struct NetInitRelease {
    // The physical and logical device ids that were given to PelkNetInit, so the release closes
    // the same host-side initialisation.
    int32_t phyId;
    int32_t logicDevId;
    // Set to true only once discovery has fully succeeded. Every earlier return leaves it false,
    // so the destructor calls PelkNetDeInit.
    bool keep = false;
    ~NetInitRelease() {
        if (!keep) {
            (void)pelk::PelkNetDeInit(NIC_DEPLOYMENT_HOST, phyId, logicDevId, true);
        }
    }
};

// Worked cases: two IPv6 addresses with the same 16 bytes, where one has qualifier "eth0" and the
// other has none, compare equal. With qualifiers "eth0" and "eth1" they differ. An IPv4 address
// never equals an IPv6 address, because the families are compared first.
bool IsSameAddress(const PelkIpAddress &a, const PelkIpAddress &b) {
    if (a.GetFamily() != b.GetFamily()) {
        return false;
    }
    if (a.GetFamily() == AF_INET) {
        return a.GetBinaryAddress().addr.s_addr == b.GetBinaryAddress().addr.s_addr;
    }
    if (std::memcmp(&a.GetBinaryAddress().addr6, &b.GetBinaryAddress().addr6, sizeof(in6_addr)) !=
        0) {
        return false;
    }
    // The qualifier decides only when both sides carry one. An empty qualifier on either side
    // matches any qualifier.
    if (!a.GetQualifier().empty() && !b.GetQualifier().empty()) {
        return a.GetQualifier() == b.GetQualifier();
    }
    return true;
}

}  // namespace

using namespace pelk;

// Fills the root handle from the world group name and from the master address, port and NIC
// setting in external input. The identifier must fit its field together with its terminator.
PelkResult GenerateRootInfo(PelkRootHandleDef &rootInfo) try {
    const std::string identifier = PELK_WORLD_GROUP;
    // The longest name accepted is PELK_ROOT_HANDLE_IDENTIFIER_LEN - 1 characters, leaving one
    // byte for the NUL that the copy below includes.
    if (identifier.size() > PELK_ROOT_HANDLE_IDENTIFIER_LEN - 1) {
        PELK_ERROR("[Setup][Server]rootinfo identifier len[%zu] is invalid.", identifier.size());
        return PELK_E_INNER;
    }
    // size() + 1 bytes are copied so that the terminator comes along with the name.
    int ret = memcpy_s(rootInfo.identifier, sizeof(rootInfo.identifier), identifier.c_str(),
                       identifier.size() + 1);
    if (ret != 0) {
        PELK_ERROR(
            "[Setup][Server]errNo[0x%016llx] memcpy failed. ret[%d], "
            "params:destMaxSize[%zu],count[%zu]",
            PelkPublicErrNo(PELK_E_NO_MEMORY), ret, sizeof(rootInfo.identifier),
            identifier.size() + 1);
        return PELK_E_NO_MEMORY;
    }
    const PelkMasterInfo master = GetExternalInputMasterInfo();
    const char *ip = master.serverIp.GetReadableAddress();
    // Copying strlen(ip) characters takes the whole readable address and terminates it. An address
    // too long for rootInfo.ip makes the copy fail, which is returned as PELK_E_INNER.
    ret = strncpy_s(rootInfo.ip, sizeof(rootInfo.ip), ip, std::strlen(ip));
    if (ret != 0) {
        PELK_ERROR("[Setup][Server]str copy fail. return[%d]", ret);
        return PELK_E_INNER;
    }
    rootInfo.port = master.port;
    // nicDeploy is 1 unless external input disables the device NIC.
    rootInfo.nicDeploy = GetExternalInputPelkDeviceNicDisable() ? 0 : 1;
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Loads the dynamic function tables and opens the host side of the net layer for the current
// device. It then runs topology discovery: as server when this process sits at the master address
// and device, and as agent on every process. It returns the discovered rank table as text and this
// rank's id as the identify string.
PelkResult RimoGenerteRanktable(std::string &rankTableStr, std::string &identifyStr) try {
    PELK_CHK(DlBrelFunction::GetInstance().DlBrelFunctionInit());
    PELK_CHK(DlRaFunction::GetInstance().DlRaFunctionInit());
    int32_t logicDevId = 0;
    uint32_t phyId = 0;
    // The current runtime device's physical id selects both the net-layer initialisation and the
    // local IP that discovery uses.
    PELK_CHK(orlaGetDevice(logicDevId));
    PELK_CHK(orlaGetDevicePhyIdByIndex(static_cast<uint32_t>(logicDevId), phyId, 0));
    PELK_CHK(PelkNetInit(NIC_DEPLOYMENT_HOST, phyId, logicDevId, true, false));
    // A discovery that fails releases the host side of the net layer it opened; one that
    // succeeds keeps it for the world it found.
    NetInitRelease netInit{static_cast<int32_t>(phyId), logicDevId};
    PelkIpAddress localIp;
    PELK_CHK(GetLocalHostIP(localIp, phyId));
    PelkRootHandleDef rootInfo{};
    PELK_CHK(GenerateRootInfo(rootInfo));

    std::shared_ptr<TopoInfoDetect> agent;
    std::shared_ptr<TopoInfoDetect> server;
    try {
        agent = std::make_shared<TopoInfoDetect>();
        server = std::make_shared<TopoInfoDetect>();
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_PTR;
    }
    // True when any of the three retry switches (intra-server, inter-server, inter-super-pod) is
    // enabled.
    const bool retry =
        (GetExternalInputIntraServerRetryEnable() || GetExternalInputInterServerRetryEnable())
            ? true
            : GetExternalInputInterSuperPodRetryEnable();

    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    const PelkMasterInfo master = GetExternalInputMasterInfo();
    bool isServer = false;
    // Only the process whose local IP matches the master IP and whose logical device equals the
    // master device id also hosts the discovery server. Its server is set up before its own agent.
    if (IsSameAddress(localIp, master.serverIp) && logicDevId == master.serverDeviceId) {
        PELK_CHK(server->SetupServerByMasterInfo(localIp, master.port, rootInfo));
        isServer = true;
    }
    // Every process, the server one included, joins discovery as an agent.
    if (agent->SetupAgentByMasterInfo(localIp, rootInfo) != PELK_OK) {
        PELK_ERROR("[Init][CommMasterInfo]setup topo detect error");
        return PELK_E_INNER;
    }
    tagRankTable rankTable;
    if (agent->GetCluterInfo(rankTable) != PELK_OK) {
        PELK_ERROR("[Init][CommMasterInfo]GetCluterInfo error");
        return PELK_E_INNER;
    }
    uint32_t rankId = 0;
    if (agent->GetRankId(rankId) != PELK_OK) {
        PELK_ERROR("[Init][CommMasterInfo]topoDetectAgent error");
        return PELK_E_INNER;
    }
    PELK_CHK(agent->TransformRankTableStr(rankTable, rankTableStr));
    // The identify string is the decimal rank id; for example, rank 3 gives "3".
    identifyStr = std::to_string(rankId);
    if (agent->WaitComplete(rootInfo) != PELK_OK) {
        PELK_ERROR("[Init][CommMasterInfo]topoDetectAgent teardown fail");
        return PELK_E_INNER;
    }
    if (agent->GetAgentListenSocket(ctx.params.topoDetectAgentListenSocket) != PELK_OK) {
        PELK_ERROR("[Init][CommMasterInfo]PelkGetCommListenSockets failed.");
        return PELK_E_INNER;
    }
    // With retry enabled, the agent and (on the master) the server are kept in the context maps
    // under the root identifier, with their connections recorded. Without retry, the last
    // references go when this function returns.
    if (retry) {
        // The key is the identifier up to its first NUL, bounded by the field size.
        const std::string key(rootInfo.identifier,
                              strnlen(rootInfo.identifier, sizeof(rootInfo.identifier)));
        ctx.params.isTopoDetectServer = isServer;
        if (isServer) {
            ctx.topoDetectServerMap.emplace(key, server);
            (void)server->GetServerConnections(ctx.params.topoDetectServerConnections);
        }
        ctx.topoDetectAgentMap.emplace(key, agent);
        (void)agent->GetAgentConnection(ctx.params.topoDetectAgentConnection);
    }
    // This is the only point where the host-side net initialisation survives this function.
    netInit.keep = true;
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Records the master info, loads external input and environment config, and discovers the rank
// table. It then checks that table and initialises the world in device workmode under
// RimoInitMutex, marking the context initialised only on success.
PelkResult RimoInitByMasterInfo(const std::string &masterIp, const std::string &masterPort,
                                const std::string &masterDeviceId, const std::string &rankSize,
                                const std::string &rankIp) try {
    // Stored before discovery, whose GenerateRootInfo and server-selection steps read the master
    // info back through GetExternalInputMasterInfo.
    PELK_CHK(SetMasterInfo(masterIp, masterPort, masterDeviceId, rankSize, rankIp));
    const auto start = std::chrono::steady_clock::now();
    int32_t deviceId = 0;
    PELK_CHK(orlaGetDevice(deviceId));
    PELK_RUN_INFO(
        "Entry-RimoInitByMasterInfo:masterIp[%s], masterPort[%s], master device id[%s], "
        "rankSize[%s], deviceId[%d]",
        masterIp.c_str(), masterPort.c_str(), masterDeviceId.c_str(), rankSize.c_str(), deviceId);
    PELK_CHK(InitExternalInput());
    PELK_CHK(InitEnvConfig());

    std::string rankTableStr;
    std::string identifyStr;
    // Whatever discovery returned, the caller sees PELK_E_INNER here.
    if (RimoGenerteRanktable(rankTableStr, identifyStr) != PELK_OK) {
        PELK_ERROR(
            "[RimoInitByMasterInfo]errNo[0x%016llx] masterIp[%s], masterPort[%s], "
            "masterDeviceId[%s] rankSize[%s] deviceId[%d] load rankTable error.",
            PelkLibErrNo(PELK_E_INNER), masterIp.c_str(), masterPort.c_str(),
            masterDeviceId.c_str(), rankSize.c_str(), deviceId);
        return PELK_E_INNER;
    }
    // The table is checked before the mutex is taken, so the lock covers only the world
    // initialisation and the flag update.
    PELK_CHK(RimoCheckInitClusterInfo(rankTableStr.c_str(), identifyStr.c_str()));

    // RimoInitLocked requires RimoInitMutex to be held. The lock lasts until return, so isRimoInit
    // is also set under it.
    MutexLock lock(RimoInitMutex());
    const PelkResult ret =
        RimoInitLocked(rankTableStr.c_str(), identifyStr.c_str(), PELK_WORKMODE_DEVICE);
    if (ret != PELK_OK) {
        PELK_ERROR("[RimoInitByMasterInfo]errNo[0x%016llx] identify[%s] rimo init failed.",
                   PelkLibErrNo(ret), identifyStr.c_str());
        return ret;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // Set only after a successful initialisation. PelkInitCsComm reads this flag to choose between
    // its two roads.
    ctx.isRimoInit = true;
    PELK_RUN_INFO(
        "[PELK_TRACE]rimo init by masterinfo success,take time [%lld]us, rankNum[%u], "
        "rank[%u], server[%s], device[%d]",
        ElapsedUs(start), ctx.rankTable.rankNum, ctx.params.rank, ctx.params.serverId.c_str(),
        ctx.params.logicDevId);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
