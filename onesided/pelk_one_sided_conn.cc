/*
 * Keeps the link from this process to one remote rank: a memory transport of RoCE or IPC kind,
 * chosen at construction, and the socket both processes meet on. Connect has to run first. It
 * builds a socket tag that both ends derive the same way, gets the data socket from the socket
 * manager and hands it to the transport. For RDMA it also sets up a second socket and connects the
 * transport. The other calls use that socket or forward to the transport. Batch turns each item's
 * element count and data type into a byte length, issues the transfers on the caller's stream and
 * then adds one fence.
 */
#include "onesided/pelk_one_sided_conn.h"

#include <limits>
#include <vector>

#include "common/pelk_log.h"
#include "core/exception_handler.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/pelk_socket.h"
#include "infra/sal.h"

namespace pelk {

namespace {
// File name passed to ExceptionHandler with every error this file raises.
constexpr const char *CONN_FILE = "pelk_one_sided_conn";
}

// socketManager and notifyPool are kept as references to the caller's unique_ptrs, so those must
// outlive this object. localInfo is kept as a pointer, so later changes to the caller's record are
// seen by Connect.
PelkOneSidedConn::PelkOneSidedConn(PelkNetDevCtx &netDevCtx, PelkRankLinkInfoDef &localInfo,
                                   const PelkRankLinkInfoDef &remoteInfo,
                                   std::unique_ptr<PelkSocketManager> &socketManager,
                                   std::unique_ptr<NotifyPool> &notifyPool, void *&transportCtx,
                                   bool &useRdma, uint32_t superDeviceId, uint32_t serverIdx)
    : netDevCtx(netDevCtx),
      localInfo(&localInfo),
      remoteInfo(remoteInfo),
      socketManager(socketManager),
      notifyPool(notifyPool),
      useRdma(useRdma) {
    TransportMem::AttrInfo attr;
    attr.localRankId = localInfo.rank;
    attr.remoteRankId = remoteInfo.rank;
    attr.sdid = superDeviceId;
    attr.serverId = serverIdx;
    // Create may return null; this is only logged here. HasTransport then reports false, and
    // CreateConnection throws the object away.
    transportMem = TransportMem::Create(useRdma ? TransportMem::ROCE : TransportMem::IPC,
                                        this->notifyPool, netDevCtx, transportCtx, attr);
    if (transportMem == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx]smart_ptr is nullptr.", "PelkOneSidedConn",
                   PelkLibErrNo(PELK_E_PTR));
    }
}

PelkOneSidedConn::~PelkOneSidedConn() {
    transportMem.reset();
    socket.reset();
}

std::string PelkOneSidedConn::SocketTag(const PelkRankLinkInfoDef &localInfo,
                                        const PelkRankLinkInfoDef &remoteInfo,
                                        const std::string &tag) {
    // Ordering the pair by rank makes both ends build the same string. Rank 1 at address A port
    // 16666 and rank 3 at address B port 16667 with tag "t" both give "A_16666_B_16667_t".
    const bool localFirst = localInfo.rank < remoteInfo.rank;
    const PelkRankLinkInfoDef &lo = localFirst ? localInfo : remoteInfo;
    const PelkRankLinkInfoDef &hi = localFirst ? remoteInfo : localInfo;
    return std::string(lo.ip.GetReadableAddress()) + "_" + std::to_string(lo.port) + "_" +
           hi.ip.GetReadableAddress() + "_" + std::to_string(hi.port) + "_" + tag;
}

PelkResult PelkOneSidedConn::Connect(const std::string &tag, int32_t timeout) {
    std::string socketTag = SocketTag(*localInfo, remoteInfo, tag);
    PELK_DEBUG("[PelkOneSidedConn][Connect]socket tag:%s", socketTag.c_str());
    // The same vector is passed to both socket-manager calls; index 0 is read after each call.
    std::vector<std::shared_ptr<PelkSocket>> sockets;
    PELK_CHK_IN("Connect", socketManager->CreateSingleLinkSocket(socketTag, netDevCtx, remoteInfo,
                                                                 sockets, true, true));
    // The data socket is stored only after the transport accepts it. On any earlier failure
    // `socket` stays null, PeerPid returns 0 and ExchangeIpcProcessInfo refuses.
    PELK_CHK_IN("Connect", transportMem->SetDataSocket(sockets[0]));
    socket = sockets[0];
    // IPC needs only the data socket; the transport is never asked to Connect.
    if (!useRdma) {
        return PELK_OK;
    }
    // The suffix makes the second tag distinct from the first while staying identical on both
    // ends.
    socketTag += "_QP";
    PELK_CHK_IN("Connect", socketManager->CreateSingleLinkSocket(socketTag, netDevCtx, remoteInfo,
                                                                 sockets, true, true));
    PELK_CHK_IN("Connect", transportMem->SetQpSocket(sockets[0]));
    PELK_CHK_IN("Connect", transportMem->Connect(timeout));
    return PELK_OK;
}

uint32_t PelkOneSidedConn::PeerPid() const {
    return socket != nullptr ? socket->PeerPid() : 0;
}

PelkResult PelkOneSidedConn::ExchangeIpcProcessInfo(const ProcessInfo &localProcess,
                                                    ProcessInfo &remoteProcess) {
    PELK_DEBUG("[PelkOneSidedConn][ExchangeIpcProcessInfo] localRank[%u] exchange process info",
               localInfo->rank);
    if (socket == nullptr) {
        PELK_NULL_LINE_IN("ExchangeIpcProcessInfo", "socket");
        return PELK_E_PTR;
    }
    // The two ends are expected to hold different roles. The fixed order pairs one end's Send with
    // the other's Recv, so neither waits on a Recv the other never answers with a Send.
    if (socket->GetLocalRole() == 1) {
        // The struct travels as raw bytes, 12 per record as the header's static_assert pins.
        PELK_CHK_IN("ExchangeIpcProcessInfo", socket->Recv(&remoteProcess, sizeof(remoteProcess)));
        PELK_CHK_IN("ExchangeIpcProcessInfo", socket->Send(&localProcess, sizeof(localProcess)));
    } else {
        PELK_CHK_IN("ExchangeIpcProcessInfo", socket->Send(&localProcess, sizeof(localProcess)));
        PELK_CHK_IN("ExchangeIpcProcessInfo", socket->Recv(&remoteProcess, sizeof(remoteProcess)));
    }
    return PELK_OK;
}

PelkResult PelkOneSidedConn::ExchangeMemDesc(const PelkMemDescs &local, PelkMemDescs &remote,
                                             uint32_t &actualNum) {
    return transportMem->ExchangeMemDesc(local, remote, actualNum);
}

void PelkOneSidedConn::EnableMemAccess(const PelkMemDesc &memDesc, PelkMem &mem) {
    // The result lands in a local first, so the caller's `mem` is untouched when ThrowIfErrorCode
    // throws.
    PelkMem got{};
    ExceptionHandler::ThrowIfErrorCode(
        transportMem->EnableMemAccess(memDesc, got),
        "[PelkOneSidedConn][EnableMemAccess] Enable memory access failed.", CONN_FILE, __LINE__,
        __func__);
    mem = got;
}

void PelkOneSidedConn::DisableMemAccess(const PelkMemDesc &memDesc) {
    ExceptionHandler::ThrowIfErrorCode(
        transportMem->DisableMemAccess(memDesc),
        "[PelkOneSidedConn][DisableMemAccess] disable memory access failed.", CONN_FILE, __LINE__,
        __func__);
}

void PelkOneSidedConn::BatchWrite(const PelkOneSideOpDesc *desc, uint32_t descNum, void *&stream) {
    Batch(true, desc, descNum, stream);
}

void PelkOneSidedConn::BatchRead(const PelkOneSideOpDesc *desc, uint32_t descNum, void *&stream) {
    Batch(false, desc, descNum, stream);
}

void PelkOneSidedConn::Batch(bool isWrite, const PelkOneSideOpDesc *desc, uint32_t descNum,
                             void *&stream) {
    const char *name = isWrite ? "BatchWrite" : "BatchRead";
    const std::string head = std::string("[PelkOneSidedConn][") + name + "]";
    for (uint32_t i = 0; i < descNum; ++i) {
        const PelkOneSideOpDesc &item = desc[i];
        // A zero count is only a warning; the item is still issued with length 0.
        if (item.count == 0) {
            PELK_WARNING("%s Desc item[%u] count is 0.", head.c_str(), i);
        }
        uint32_t unit = 0;
        // Failure throws before anything is issued for this item, while earlier items stay issued.
        ExceptionHandler::ThrowIfErrorCode(SalGetDataTypeSize(item.dataType, unit),
                                           head + " Get dataType size failed!", CONN_FILE, __LINE__,
                                           name);
        // A length beyond 64 bits would wrap to a small one: refuse it.
        if (unit != 0 && item.count > std::numeric_limits<uint64_t>::max() / unit) {
            // Guards count * unit from wrapping. For unit 8 the limit is 2305843009213693951, so a
            // count of 2^61 throws. Unit 0 skips the division and yields length 0.
            ExceptionHandler::ThrowIfErrorCode(
                PELK_E_BAD_PARAM, head + " Desc item length overflows.", CONN_FILE, __LINE__, name);
        }
        const uint64_t len = item.count * unit;
        const TransportMem::Buffer remoteBuf{item.remoteAddr, len};
        const TransportMem::Buffer localBuf{item.localAddr, len};
        // Argument order flips with direction: remote buffer first for writes, local buffer first
        // for reads.
        if (isWrite) {
            ExceptionHandler::ThrowIfErrorCode(
                transportMem->WriteAsync(remoteBuf, localBuf, stream),
                head + " transportMem WriteAsync failed.", CONN_FILE, __LINE__, name);
        } else {
            ExceptionHandler::ThrowIfErrorCode(transportMem->ReadAsync(localBuf, remoteBuf, stream),
                                               head + " transportMem ReadAsync failed.", CONN_FILE,
                                               __LINE__, name);
        }
    }
    // Reached only when every item was issued. A throw inside the loop leaves the issued items
    // unfenced.
    ExceptionHandler::ThrowIfErrorCode(transportMem->AddOpFence(stream),
                                       head + " AddOpFence failed.", CONN_FILE, __LINE__, name);
}

}  // namespace pelk
