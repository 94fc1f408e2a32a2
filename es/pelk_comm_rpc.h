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
