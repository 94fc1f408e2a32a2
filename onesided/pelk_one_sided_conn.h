// The one-sided link from this process to one remote rank: its memory transport and
// the socket the two processes met on.  Made by the service on the first descriptor
// exchange with the rank and kept until the service ends.  One caller at a time.
#ifndef PELK_ONESIDED_PELK_ONE_SIDED_CONN_H
#define PELK_ONESIDED_PELK_ONE_SIDED_CONN_H

#include <cstdint>
#include <memory>
#include <string>

#include "infra/net/net_layer.h"
#include "infra/net/rank_link_info.h"
#include "infra/net/transport_mem.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PelkSocket;
class PelkSocketManager;
class NotifyPool;

class PelkOneSidedConn {
public:
    // What IPC peers swap before every descriptor exchange, as raw bytes.
    struct ProcessInfo {
        uint32_t pid = 0;
        uint32_t superDeviceId = 0;  // 0xFFFFFFFF on receipt when both share a server
        uint32_t serverIdx = 0;
    };

    PelkOneSidedConn(PelkNetDevCtx &netDevCtx, PelkRankLinkInfoDef &localInfo,
                     const PelkRankLinkInfoDef &remoteInfo,
                     std::unique_ptr<PelkSocketManager> &socketManager,
                     std::unique_ptr<NotifyPool> &notifyPool, void *&transportCtx, bool &useRdma,
                     uint32_t superDeviceId, uint32_t serverIdx);
    ~PelkOneSidedConn();
    PelkOneSidedConn(const PelkOneSidedConn &) = delete;
    PelkOneSidedConn &operator=(const PelkOneSidedConn &) = delete;

    // False when no transport could be made (the connection counts as not created).
    bool HasTransport() const { return transportMem != nullptr; }

    // The socket tag both ends build: lower rank's "addr_port", the higher rank's, then tag.
    static std::string SocketTag(const PelkRankLinkInfoDef &localInfo,
                                 const PelkRankLinkInfoDef &remoteInfo, const std::string &tag);

    // Meets the peer on the data socket (and, for RDMA, the "_QP" socket) and connects the
    // transport within `timeout` seconds.
    PelkResult Connect(const std::string &tag, int32_t timeout);
    // Swaps the 12-byte records; the end of local role 1 receives first.
    PelkResult ExchangeIpcProcessInfo(const ProcessInfo &localProcess, ProcessInfo &remoteProcess);
    PelkResult ExchangeMemDesc(const PelkMemDescs &local, PelkMemDescs &remote,
                               uint32_t &actualNum);
    // The process at the other end of the socket as the kernel reports it (0: unknown).
    uint32_t PeerPid() const;

    // These throw (through ExceptionHandler) on failure.
    void EnableMemAccess(const PelkMemDesc &memDesc, PelkMem &mem);
    void DisableMemAccess(const PelkMemDesc &memDesc);
    // One transfer per item in order on `stream`, then one fence.  An item whose byte
    // length does not fit in 64 bits, or lies outside the enabled ranges, throws and
    // moves nothing; the items before it stay issued.
    void BatchWrite(const PelkOneSideOpDesc *desc, uint32_t descNum, void *&stream);
    void BatchRead(const PelkOneSideOpDesc *desc, uint32_t descNum, void *&stream);

private:
    void Batch(bool isWrite, const PelkOneSideOpDesc *desc, uint32_t descNum, void *&stream);

    PelkNetDevCtx netDevCtx;
    PelkRankLinkInfoDef *localInfo;
    PelkRankLinkInfoDef remoteInfo;
    std::unique_ptr<PelkSocketManager> &socketManager;
    std::shared_ptr<PelkSocket> socket;
    std::unique_ptr<NotifyPool> &notifyPool;
    std::shared_ptr<TransportMem> transportMem;
    bool useRdma;
};

static_assert(sizeof(PelkOneSidedConn::ProcessInfo) == 12, "ProcessInfo is 12 bytes");

}  // namespace pelk

#endif
