/*
 * Holds one communicator's one-sided state: two registration tables keyed by export text (one for
 * IPC, one for RoCE), a cached RDMA-or-IPC choice per remote rank, and one connection per remote
 * rank. RegMem and DeregMem pick a table and device context through LinkChoice, then call the
 * memory layer. The first ExchangeMemDesc for a rank resolves its address and port, builds and
 * connects a PelkOneSidedConn and caches it. For IPC it also checks the peer's pid and grants each
 * local descriptor. Access and batch calls find the connection by rank and throw when it is
 * absent. The destructor deregisters whatever is still in the tables.
 */
#include "onesided/pelk_one_sided_service.h"

#include <cstring>
#include <stdexcept>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/one_sided_support.h"
#include "infra/net/ra_function.h"
#include "infra/sal.h"
#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

// Used when a rank's port is 0 once bit 0x10000 is masked off.
constexpr uint32_t DEFAULT_DEVICE_PORT = 16666;
constexpr uint32_t PORT_MIN = 1024;
constexpr uint32_t PORT_MAX = 65535;
// Written into the grantee's superDeviceId when the peer has this process's serverIdx.
constexpr uint32_t SAME_SERVER_SDID = 0xFFFFFFFFU;
// Times the destructor asks the memory layer again while it answers "again".
constexpr int DEREG_RETRIES = 100;

// The key is the whole fixed-size array, padding included, so two descriptors match only byte for
// byte. RegMem zeroes the array before copying for that reason.
std::string DescText(const PelkMemDesc &d) {
    return std::string(d.desc, sizeof(d.desc));
}

}  // namespace

PelkOneSidedService::PelkOneSidedService(std::unique_ptr<PelkSocketManager> &socketManager,
                                         std::unique_ptr<NotifyPool> &notifyPool)
    : IPelkOneSidedService(socketManager, notifyPool) {
    oneSidedConns_.max_load_factor(1.0);
    isUsedRdmaMap_.max_load_factor(1.0);
    desc2PelkBufMapIpc_.max_load_factor(1.0);
    desc2PelkBufMapRoce_.max_load_factor(1.0);
}

// Tries every entry left in both tables, IPC first. It never throws and only logs entries that
// still fail.
PelkOneSidedService::~PelkOneSidedService() {
    PELK_RUN_INFO("[~PelkOneSidedService] localRankId[%u] has registedMemCnt[%u] mem didn't dereg",
                  localRdmaInfo_.rank, registedMemCnt);
    for (bool rdma : {false, true}) {
        for (auto &kv : Table(rdma)) {
            PelkResult ret = PELK_E_RETRY;
            // Stops at the first result other than PELK_E_RETRY. If all 100 tries answer retry,
            // the entry is logged as failed.
            for (int i = 0; i < DEREG_RETRIES && ret == PELK_E_RETRY; ++i) {
                ret = PelkMemDereg(kv.second);
            }
            if (ret != PELK_OK) {
                PELK_ERROR(
                    "[~PelkOneSidedService] DeregMem %s localRankId[%u] addr[%p] size[%lu] "
                    "failed",
                    rdma ? "ROCE" : "IPC", localRdmaInfo_.rank, kv.second.addr,
                    static_cast<unsigned long>(kv.second.size));
            }
        }
    }
}

// The first call for a rank computes the choice and caches it; later calls reuse it. A failure
// caches nothing, so the next call tries again.
PelkResult PelkOneSidedService::LinkChoice(uint32_t remoteRank, bool &useRdma, const char *caller) {
    auto it = isUsedRdmaMap_.find(remoteRank);
    if (it != isUsedRdmaMap_.end()) {
        useRdma = it->second;
        return PELK_OK;
    }
    useRdma = true;
    PELK_CHK_IN(caller, IsUsedRdma(remoteRank, useRdma));
    isUsedRdmaMap_[remoteRank] = useRdma;
    return PELK_OK;
}

PelkResult PelkOneSidedService::RegMem(void *addr, uint64_t size, PelkMemType memType,
                                       uint32_t remoteRank, PelkMemDesc &memDesc) {
    // The count grows only for registrations stored in a table, so PELK_E_RETRY registrations do
    // not use up the 256.
    if (registedMemCnt >= ONE_SIDED_MAX_REGISTRATIONS) {
        PELK_ERROR(
            "[PelkOneSidedService][RegMem]The number of registered memory exceeds the "
            "upper limit[%u]",
            ONE_SIDED_MAX_REGISTRATIONS);
        return PELK_E_NOT_READY;
    }
    bool useRdma = true;
    PELK_CHK_IN("RegMem", LinkChoice(remoteRank, useRdma, "RegMem"));
    PelkBuf buf;
    const PelkMem mem{memType, addr, size};
    const PelkResult regRet = PelkMemReg(useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_, mem, buf);
    // PELK_E_RETRY still yields a buffer that is exported and described. It is neither stored nor
    // counted, and the call returns PELK_OK.
    if (regRet != PELK_OK && regRet != PELK_E_RETRY) {
        return regRet;
    }
    const char *text = nullptr;
    uint32_t length = 0;
    const PelkResult exportRet = PelkMemExport(buf, text, length);
    // Here alone a failure throws logic_error instead of returning a result, after the buffer is
    // deregistered.
    if (exportRet != PELK_OK) {
        (void)PelkMemDereg(buf);  // nothing stays registered behind the caller's back
        PELK_ERROR("[PelkOneSidedService][RegMem] get mem desc fialed, ret[%d]", exportRet);
        throw std::logic_error("[PelkOneSidedService][RegMem] get mem desc fialed");
    }
    memDesc.localRankId = localRdmaInfo_.rank;
    memDesc.remoteRankId = remoteRank;
    memset(memDesc.desc, 0, sizeof(memDesc.desc));
    // The sum is taken in 64 bits so a length of 0xFFFFFFFF cannot wrap. The text plus the byte
    // after it must fit: with a 64-byte array, 63 fits and 64 is refused.
    if (text == nullptr || static_cast<uint64_t>(length) + 1 > sizeof(memDesc.desc)) {
        (void)PelkMemDereg(buf);
        PELK_ERROR("[PelkOneSidedService][RegMem] memcpy_s memDesc failed");
        return PELK_E_INNER;
    }
    // Copies the text together with the byte after it; the rest of the array stays zero for
    // DescText.
    memcpy(memDesc.desc, text, static_cast<size_t>(length) + 1);
    auto &table = Table(useRdma);
    if (regRet == PELK_OK) {
        // emplace keeps the existing entry on a duplicate key, so the new buffer is deregistered
        // to leave the old registration intact.
        if (!table.emplace(DescText(memDesc), buf).second) {
            // A key already held: the new registration is neither counted nor kept.
            (void)PelkMemDereg(buf);
            PELK_ERROR(
                "[PelkOneSidedService][RegMem] the memory description is registered "
                "already");
            return PELK_E_INNER;
        }
        ++registedMemCnt;
    }
    PELK_DEBUG(
        "[PelkOneSidedService][RegMem] localRankId[%u] remoteRankId[%u] size[%lu] "
        "useRdma[%d] desc2PelkBufMap[%u] registedMemCnt[%u]",
        memDesc.localRankId, memDesc.remoteRankId, static_cast<unsigned long>(size), useRdma,
        static_cast<uint32_t>(table.size()), registedMemCnt);
    return PELK_OK;
}

PelkResult PelkOneSidedService::DeregMem(const PelkMemDesc &memDesc) {
    if (registedMemCnt == 0) {
        PELK_ERROR(
            "[PelkOneSidedService][DeregMem]The number of registered memory is 0, please "
            "register first.");
        return PELK_E_MISSING;
    }
    bool useRdma = true;
    // The table is chosen from memDesc.remoteRankId, so the descriptor must carry the rank it was
    // registered with.
    PELK_CHK_IN("DeregMem", LinkChoice(memDesc.remoteRankId, useRdma, "DeregMem"));
    const std::string key = DescText(memDesc);
    PelkBuf *buf = GetPelkBufByDesc(key, useRdma);
    if (buf == nullptr) {
        PELK_ERROR("[PelkOneSidedService][DeregMem] GetPelkBufByDesc failed.");
        return PELK_E_INNER;
    }
    const PelkResult ret = PelkMemDereg(*buf);
    // PELK_E_RETRY returns PELK_OK but keeps the entry and the count, so the same descriptor can
    // be deregistered again.
    if (ret != PELK_OK && ret != PELK_E_RETRY) {
        return ret;
    }
    auto &table = Table(useRdma);
    PELK_DEBUG(
        "[PelkOneSidedService][DeregMem] localRankId[%u] remoteRankId[%u] size[%lu] "
        "useRdma[%d] desc2PelkBufMap[%u] registedMemCnt[%u]",
        memDesc.localRankId, memDesc.remoteRankId, static_cast<unsigned long>(buf->size), useRdma,
        static_cast<uint32_t>(table.size()), registedMemCnt);
    if (ret == PELK_OK) {
        --registedMemCnt;
        table.erase(key);
    }
    return PELK_OK;
}

PelkBuf *PelkOneSidedService::GetPelkBufByDesc(const std::string &descText, bool useRdma) {
    auto &table = Table(useRdma);
    auto it = table.find(descText);
    if (it == table.end()) {
        if (useRdma) {
            PELK_ERROR(
                "[PelkOneSidedService][GetPelkBufByDesc]Roce memory is not registered, "
                "please register first.");
        } else {
            PELK_ERROR(
                "[PelkOneSidedService][GetPelkBufByDesc]Ipc memory is not registered, "
                "please register first.");
        }
        return nullptr;
    }
    // Points into the map; rehashing does not move it, but erasing the entry does.
    return &it->second;
}

PelkResult PelkOneSidedService::Grant(const PelkMemDesc &localMemDesc,
                                      const ProcessInfo &remoteProcess) {
    const std::string key = DescText(localMemDesc);
    // The export text is a capability: only its length goes to the log.
    PELK_DEBUG("[PelkOneSidedService][Grant] desc length[%u]", static_cast<uint32_t>(key.size()));
    // Looks only in the IPC table, so a RoCE registration gives PELK_E_INNER here.
    PelkBuf *buf = GetPelkBufByDesc(key, false);
    if (buf == nullptr) {
        return PELK_E_INNER;
    }
    // superDeviceId may already hold SAME_SERVER_SDID, set by ExchangeMemDesc.
    const PelkGrantee grantee{remoteProcess.superDeviceId, remoteProcess.pid};
    const PelkResult ret = PelkMemGrant(*buf, grantee);
    if (ret != PELK_OK) {
        PELK_ERROR("[PelkOneSidedService][Grant] Grant error");
    }
    return ret;
}

void PelkOneSidedService::EnableMemAccess(const PelkMemDesc &remoteMemDesc, PelkMem &remoteMem) {
    // RegMem puts the registering rank in localRankId, so a descriptor received from a peer is
    // found by the peer's rank.
    auto it = oneSidedConns_.find(remoteMemDesc.localRankId);
    if (it == oneSidedConns_.end()) {
        PELK_ERROR(
            "[PelkOneSidedService][EnableMemAccess]connection not found, remoteRank[%u], "
            "please exchange mem desc to create connection first.",
            remoteMemDesc.localRankId);
        throw std::logic_error("[PelkOneSidedService][EnableMemAccess]connection not found.");
    }
    it->second->EnableMemAccess(remoteMemDesc, remoteMem);
}

void PelkOneSidedService::DisableMemAccess(const PelkMemDesc &remoteMemDesc) {
    auto it = oneSidedConns_.find(remoteMemDesc.localRankId);
    if (it == oneSidedConns_.end()) {
        PELK_ERROR(
            "[PelkOneSidedService][DisableMemAccess]connection not found by "
            "remoteRankId[%u], please exchange mem desc to create connection first.",
            remoteMemDesc.localRankId);
        throw std::logic_error("[PelkOneSidedService][DisableMemAccess]connection not found.");
    }
    it->second->DisableMemAccess(remoteMemDesc);
}

PelkOneSidedConn &PelkOneSidedService::BatchConn(uint32_t remoteRank, const char *op) {
    auto it = oneSidedConns_.find(remoteRank);
    if (it == oneSidedConns_.end()) {
        PELK_ERROR("[PelkMemCommunication][%s] Cann't find oneSidedConn by remoteRank %u", op,
                   remoteRank);
        // Unlike EnableMemAccess, a missing connection throws out_of_range here.
        throw std::out_of_range("Cann't find oneSidedConn by remoteRank.");
    }
    return *it->second;
}

void PelkOneSidedService::BatchPut(uint32_t remoteRank, const PelkOneSideOpDesc *desc,
                                   uint32_t descNum, void *&stream) {
    BatchConn(remoteRank, "BatchPut").BatchWrite(desc, descNum, stream);
}

void PelkOneSidedService::BatchGet(uint32_t remoteRank, const PelkOneSideOpDesc *desc,
                                   uint32_t descNum, void *&stream) {
    BatchConn(remoteRank, "BatchGet").BatchRead(desc, descNum, stream);
}

// ---- Link choice ------------------------------------------------------------------

PelkResult PelkOneSidedService::IsUsedRdma(uint32_t remoteRank, bool &useRdma) {
    DevType devType = DEV_TYPE_UNSET;
    PELK_CHK_IN("IsUsedRdma", orlaGetDeviceType(devType));
    // at() throws out_of_range for a rank outside the rank table before any decision is made.
    const tagRankInfo local = rankTable_.rankList.at(localRdmaInfo_.rank);
    const tagRankInfo remote = rankTable_.rankList.at(remoteRank);
    const int type = static_cast<int>(devType);
    // Types 2 and 4 use RDMA when the intra-RoCE switch is set. Otherwise type 4 uses RDMA only
    // across super pods. Type 2 uses RDMA across servers; on the same server it uses IPC when the
    // link is MIRZ_TYPE and refuses any other link. All other types use RDMA.
    if (type == 2 || type == 4) {
        if (GetExternalInputIntraRoceSwitch() != 0) {
            useRdma = true;
            return PELK_OK;
        }
        if (type == 4) {
            useRdma = local.superPodId != remote.superPodId;
            return PELK_OK;
        }
        if (local.serverId != remote.serverId) {
            useRdma = true;
            return PELK_OK;
        }
        LinkTypeInServer linkType = RESERVED_LINK_TYPE;
        PELK_CHK_IN("IsUsedRdma",
                    orlaGetPairDeviceLinkType(localRdmaInfo_.devicePhyId,
                                              static_cast<uint32_t>(remote.deviceInfo.devicePhyId),
                                              linkType));
        if (linkType != MIRZ_TYPE) {
            PELK_ERROR(
                "[PelkOneSidedService][IsUsedRdma]localDeviceId: %d, remoteDeviceId: %d, "
                "linkType %u is not supported",
                static_cast<int>(localRdmaInfo_.devicePhyId), remote.deviceInfo.devicePhyId,
                static_cast<uint32_t>(linkType));
            return PELK_E_UNSUPPORTED;
        }
        useRdma = false;
        return PELK_OK;
    }
    useRdma = true;
    return PELK_OK;
}

PelkResult PelkOneSidedService::GetIsUsedRdma(uint32_t remoteRank, bool &useRdma) {
    return LinkChoice(remoteRank, useRdma, "GetIsUsedRdma");
}

PelkResult PelkOneSidedService::SetupRemoteRankInfo(uint32_t remoteRank,
                                                    PelkRankLinkInfoDef &remoteInfo) {
    // A bounds check returning PELK_E_MISSING, where IsUsedRdma would throw for the same rank.
    if (remoteRank >= rankTable_.rankList.size()) {
        PELK_ERROR(
            "[PelkOneSidedService][SetupRemoteRankInfo] the size of rankList is less than "
            "remoteRankId[%u].",
            remoteRank);
        return PELK_E_MISSING;
    }
    const tagRankInfo remote = rankTable_.rankList[remoteRank];
    remoteInfo.rank = remote.rankId;
    remoteInfo.devicePhyId = static_cast<uint32_t>(remote.deviceInfo.devicePhyId);
    if (remote.deviceInfo.deviceIp.empty()) {
        PELK_ERROR(
            "[PelkOneSidedService][SetupRemoteRankInfo] deviceIp is empty. RemoteRankId is "
            "[%u]",
            remoteRank);
        return PELK_E_MISSING;
    }
    // Only the first device address is used; for IPC it is replaced below.
    remoteInfo.ip = remote.deviceInfo.deviceIp[0];
    // Both ends decide the road the same way, also before any registration.
    bool useRdma = true;
    // Also caches the choice, which CreateConnection later reads with at().
    PELK_CHK_IN("SetupRemoteRankInfo", GetIsUsedRdma(remoteRank, useRdma));
    // IPC peers meet on virtual NIC addresses. Super pod mode looks them up by superDeviceId with
    // id type 1, otherwise by physical id with type 0, always through the local device.
    if (!useRdma) {
        bool superPod = false;
        PELK_CHK_IN("SetupRemoteRankInfo", IsSuperPodMode(superPod));
        const tagRankInfo local = rankTable_.rankList.at(localRdmaInfo_.rank);
        const uint32_t idType = superPod ? 1 : 0;
        const uint32_t localId = superPod ? local.superDeviceId : localRdmaInfo_.devicePhyId;
        const uint32_t remoteId =
            superPod ? remote.superDeviceId : static_cast<uint32_t>(remote.deviceInfo.devicePhyId);
        PelkIpAddress localVnic;
        PelkIpAddress remoteVnic;
        PELK_CHK_IN("SetupRemoteRankInfo",
                    orlaRaGetSingleSocketVnicIpInfo(localRdmaInfo_.devicePhyId, idType, localId,
                                                    localVnic));
        PELK_CHK_IN("SetupRemoteRankInfo",
                    orlaRaGetSingleSocketVnicIpInfo(localRdmaInfo_.devicePhyId, idType, remoteId,
                                                    remoteVnic));
        // A connection made later for any rank keeps a pointer to localIpcInfo_, so it sees this
        // overwrite.
        localIpcInfo_.ip = localVnic;
        remoteInfo.ip = remoteVnic;
    }
    // Port 0 and port 0x10000 both become 16666. Port 0x13039 (77881) keeps its value because the
    // masked part is 12345, then fails the range check.
    const uint32_t port =
        (remote.deviceInfo.port & ~0x10000U) == 0 ? DEFAULT_DEVICE_PORT : remote.deviceInfo.port;
    if (port < PORT_MIN || port > PORT_MAX) {
        PELK_ERROR(
            "[PelkOneSidedService][SetupRemoteRankInfo] port[%u] of remoteRankId[%u] is "
            "out of range[%u, %u]",
            port, remoteRank, PORT_MIN, PORT_MAX);
        return PELK_E_BAD_PARAM;
    }
    remoteInfo.port = port;
    remoteInfo.linkFlag = 1;
    return PELK_OK;
}

// ---- Connections and the descriptor exchange -------------------------------------

PelkResult PelkOneSidedService::CreateConnection(uint32_t remoteRank,
                                                 const PelkRankLinkInfoDef &remoteInfo,
                                                 std::shared_ptr<PelkOneSidedConn> &conn) {
    std::shared_ptr<PelkOneSidedConn> tempConn;
    try {
        // at() throws when no choice is cached for the rank; the catch turns that into PELK_E_PTR.
        bool &useRdma = isUsedRdmaMap_.at(remoteRank);
        uint32_t sdid = 0;
        uint32_t serverIdx = 0;
        // The device ids are filled only for IPC; RDMA transports get 0 for both.
        if (!useRdma) {
            const tagRankInfo &local = rankTable_.rankList.at(localRdmaInfo_.rank);
            sdid = local.superDeviceId;
            serverIdx = local.serverIdx;
        }
        // Exceptions from make_shared and from the constructor are both caught below.
        tempConn = std::make_shared<PelkOneSidedConn>(
            useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_, useRdma ? localRdmaInfo_ : localIpcInfo_,
            remoteInfo, socketManager_, notifyPool_, transportCtx_, useRdma, sdid, serverIdx);
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", "CreateConnection", e.what());
        return PELK_E_PTR;
    }
    // A conn whose transport could not be made is dropped here, so nothing is cached.
    if (tempConn == nullptr || !tempConn->HasTransport()) {
        PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR",
                   "CreateConnection", PelkLibErrNo(PELK_E_PTR), "tempConn");
        return PELK_E_PTR;
    }
    conn = tempConn;
    return PELK_OK;
}

PelkResult PelkOneSidedService::ExchangeMemDesc(uint32_t remoteRank, const PelkMemDescs &local,
                                                PelkMemDescs &remote, uint32_t &actualNum,
                                                const std::string &tag, int32_t timeout) {
    std::shared_ptr<PelkOneSidedConn> conn;
    auto found = oneSidedConns_.find(remoteRank);
    if (found != oneSidedConns_.end()) {
        conn = found->second;
    } else {
        PelkRankLinkInfoDef remoteInfo;
        // The connection is cached only after Connect succeeds. A failure at any step leaves no
        // entry, and the next call repeats the full setup.
        PELK_CHK_IN("ExchangeMemDesc", SetupRemoteRankInfo(remoteRank, remoteInfo));
        PELK_CHK_IN("ExchangeMemDesc", CreateConnection(remoteRank, remoteInfo, conn));
        PELK_CHK_IN("ExchangeMemDesc", conn->Connect(tag, timeout));
        oneSidedConns_[remoteRank] = conn;
    }
    bool useRdma = true;
    PELK_CHK_IN("ExchangeMemDesc", GetIsUsedRdma(remoteRank, useRdma));
    if (!useRdma) {
        const tagRankInfo &self = rankTable_.rankList.at(localRdmaInfo_.rank);
        ProcessInfo localProcess;
        localProcess.pid = static_cast<uint32_t>(SalGetBareTgid());
        localProcess.superDeviceId = self.superDeviceId;
        localProcess.serverIdx = self.serverIdx;
        ProcessInfo remoteProcess;
        PELK_CHK_IN("ExchangeMemDesc", conn->ExchangeIpcProcessInfo(localProcess, remoteProcess));
        // Memory is opened only to the process at the other end of the connection.
        if (conn->PeerPid() == 0 || remoteProcess.pid != conn->PeerPid()) {
            PELK_ERROR(
                "[PelkOneSidedService][ExchangeMemDesc]remoteRank[%u] names pid[%u], but "
                "the connection's peer is pid[%u]: nothing is granted",
                remoteRank, remoteProcess.pid, conn->PeerPid());
            return PELK_E_BAD_PARAM;
        }
        // A peer on the same server is granted with SAME_SERVER_SDID instead of its own
        // superDeviceId.
        if (remoteProcess.serverIdx == self.serverIdx) {
            remoteProcess.superDeviceId = SAME_SERVER_SDID;
        }
        // The first failing grant returns. Grants already made stay in place, and no descriptors
        // are exchanged.
        for (uint32_t i = 0; i < local.arrayLength; ++i) {
            PELK_CHK_IN("ExchangeMemDesc", Grant(local.array[i], remoteProcess));
        }
    }
    // Reached for RDMA directly and for IPC only after every grant succeeded.
    return conn->ExchangeMemDesc(local, remote, actualNum);
}

}  // namespace pelk
