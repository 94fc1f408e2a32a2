// The embedding-service communicator: the world communicator of workmode 3 (and of
// the client/server start-up) over its implementation object PelkImplRpc.
//
// Construction, InitImpl, message passing and the two CreateGroup forms; every request
// is checked here and run by the implementation object.
#ifndef PELK_ES_PELK_COMM_RPC_H
#define PELK_ES_PELK_COMM_RPC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/pelk_impl_rpc.h"

namespace pelk {

class PELK_API PelkCommRpc : public PelkCommBase {
public:
    PelkCommRpc(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    // Deletes the implementation object first, then runs the base destructor.
    ~PelkCommRpc() override;

    // Installs a new PelkImplRpc; stores the device type only while the communicator is
    // not heterogeneous.  0, or 2 when the object cannot be allocated (the communicator
    // then has no implementation).
    PelkResult InitImpl(DevType deviceType) override;

    // ---- Message passing.  Each forwards to the implementation's operation of the same
    // name (see PelkImplRpc); without an implementation they answer 2. ----

    // Checks the count (CheckCount) and the data type, then starts the send.
    PelkResult Isend(void *buffer, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                     int32_t tag, void *&request, PelkUserRequireDef &userRequire) const;
    // Checks the count and the data type, then starts the receive of a probed message.
    PelkResult Imrecv(void *buffer, uint64_t count, PelkDataType dataType, void *message,
                      void *&request);
    PelkResult Improbe(uint32_t srcRank, int32_t tag, int &flag, void *&message,
                       PelkStatus &status) const;
    // Waits for `count` requests (an OP_WAIT_SOME request on the stack); each completed
    // one's index and status are appended at *completedCount.
    PelkResult WaitSome(int32_t count, void **requests, int32_t *completedCount,
                        int32_t *completedIndices, PelkStatus *statuses);

    // ---- Parameter server, collective lookup road. ----

    // Takes a request from the pool (written to `request` at once: the handle), fills it
    // with the caller's key buffer, the tag's worker list and the next round-robin
    // position of the tag, gives it an executor of its own and receives one worker's
    // request.  The first sixteen bytes of the receive status go to `lookupReqStatus`.  An
    // empty request is answered at once (the handle is then back in the pool).  A receive
    // stopped by AbortSelf answers 20.
    PelkResult CollRecvLookupRequest(void *keys, uint32_t keyCount, PelkDataType keyType,
                                     int32_t tag, void *&request,
                                     tagLookupReqStatus *lookupReqStatus, bool waitAny);
    // Sends the response of a received request and, on success, returns the handle to the
    // pool.  2 for a handle the pool did not hand out or that is not out.
    PelkResult IsendLookupResponse(void *values, uint32_t count, PelkDataType valueType,
                                   void *request, void *&sendRequest);
    // Registers shared-memory event links (PelkImplRpc::RegTransportLinks).
    PelkResult RegTransportLinks(int32_t linkNum, void *transportPara);
    // Stops what runs for the tag (PelkImplRpc::AbortSelf).
    PelkResult AbortSelf(int32_t tag);
    // Whether a worker (a parameter server) shares this process's server; the first of
    // the two queries fixes the answer of both.  0, or 2 without an implementation.
    PelkResult PsGetBoardVersion(bool &version);
    PelkResult WorkerGetBoardVersion(bool &version);

    // The group's own RPC communicator (workmodes 2 and 4 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<PelkCommBase> &groupComm) override;
    // The group's device communicator of the core library (workmode 3 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<pelkComm> &groupComm) override;

private:
    // The implementation object as the class that InitImpl made (null before).
    __attribute__((visibility("hidden"))) PelkImplRpc *Rpc() const;
};

}  // namespace pelk

#endif
