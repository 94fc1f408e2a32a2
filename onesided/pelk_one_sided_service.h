// The one-sided memory service of one communicator: the process's registrations, the
// choice of RDMA or IPC per remote rank and one connection per remote rank.
//
// Expected order per peer: RegMem (the first call makes and caches the link choice),
// ExchangeMemDesc (the first one connects), EnableMemAccess per received descriptor,
// BatchPut / BatchGet, DisableMemAccess, DeregMem.  The operations that return nothing
// throw on failure; the exported functions turn exceptions into results.
//
// Threads: the caller's only; one operation at a time (no lock is taken).
#ifndef PELK_ONESIDED_PELK_ONE_SIDED_SERVICE_H
#define PELK_ONESIDED_PELK_ONE_SIDED_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/one_sided_service.h"
#include "infra/net/mem_region.h"
#include "onesided/pelk_one_sided_conn.h"
#include "pelk/pelk_one_sided.h"

namespace pelk {

// Registrations one service holds at most.
constexpr uint32_t ONE_SIDED_MAX_REGISTRATIONS = 256;

class PELK_API PelkOneSidedService : public IPelkOneSidedService {
public:
    using ProcessInfo = PelkOneSidedConn::ProcessInfo;

    PelkOneSidedService(std::unique_ptr<PelkSocketManager> &socketManager,
                        std::unique_ptr<NotifyPool> &notifyPool);
    ~PelkOneSidedService() override;

    // 0 and memDesc filled; 7 with 256 registrations; the link choice's or the memory
    // layer's failure; 4 when the export text does not fit.  Every failure after the
    // memory layer registered leaves nothing registered.
    PelkResult RegMem(void *addr, uint64_t size, PelkMemType memType, uint32_t remoteRank,
                      PelkMemDesc &memDesc);
    // 0; 6 with no registration; 4 for an unknown descriptor; the memory layer's failure.
    PelkResult DeregMem(const PelkMemDesc &memDesc);
    PelkBuf *GetPelkBufByDesc(const std::string &descText, bool useRdma);
    // Opens an IPC registration to the peer process.  4 when not registered here.
    PelkResult Grant(const PelkMemDesc &localMemDesc, const ProcessInfo &remoteProcess);
    void EnableMemAccess(const PelkMemDesc &remoteMemDesc, PelkMem &remoteMem);
    void DisableMemAccess(const PelkMemDesc &remoteMemDesc);
    void BatchPut(uint32_t remoteRank, const PelkOneSideOpDesc *desc, uint32_t descNum,
                  void *&stream);
    void BatchGet(uint32_t remoteRank, const PelkOneSideOpDesc *desc, uint32_t descNum,
                  void *&stream);

    // Link choice (RDMA: true).  A rank outside the rank table throws out_of_range.
    PelkResult IsUsedRdma(uint32_t remoteRank, bool &useRdma);
    PelkResult GetIsUsedRdma(uint32_t remoteRank, bool &useRdma);
    PelkResult SetupRemoteRankInfo(uint32_t remoteRank, PelkRankLinkInfoDef &remoteInfo);

    // Swaps descriptors with remoteRank; the first exchange creates and connects the
    // connection.  IPC peers also swap process information and are granted the local
    // descriptors, only when the peer's record names the process at the other end of
    // the connection (1 otherwise).
    PelkResult ExchangeMemDesc(uint32_t remoteRank, const PelkMemDescs &local, PelkMemDescs &remote,
                               uint32_t &actualNum, const std::string &tag, int32_t timeout);
    PelkResult CreateConnection(uint32_t remoteRank, const PelkRankLinkInfoDef &remoteInfo,
                                std::shared_ptr<PelkOneSidedConn> &conn);

    uint32_t RegisteredCount() const { return registedMemCnt; }
    size_t ConnectionCount() const { return oneSidedConns_.size(); }

private:
    PelkResult LinkChoice(uint32_t remoteRank, bool &useRdma, const char *caller);
    // The connection of a batch; out_of_range when there is none.
    PelkOneSidedConn &BatchConn(uint32_t remoteRank, const char *op);
    std::unordered_map<std::string, PelkBuf> &Table(bool useRdma) {
        return useRdma ? desc2PelkBufMapRoce_ : desc2PelkBufMapIpc_;
    }

    uint32_t registedMemCnt = 0;
    std::unordered_map<uint32_t, std::shared_ptr<PelkOneSidedConn>> oneSidedConns_;
    std::unordered_map<uint32_t, bool> isUsedRdmaMap_;
    std::unordered_map<std::string, PelkBuf> desc2PelkBufMapIpc_;
    std::unordered_map<std::string, PelkBuf> desc2PelkBufMapRoce_;
};

}  // namespace pelk

#endif
