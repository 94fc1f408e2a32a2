// Helpers shared by the management entry points: graph-mode handles and the
// error-manager report of a refused argument.
#ifndef PELK_API_RIMO_MGMT_INTERNAL_H
#define PELK_API_RIMO_MGMT_INTERNAL_H

#include <cstdint>
#include <string>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"

namespace pelk {

// The live device communicator behind a graph-mode handle, or null for 0 or an address
// that is no live communicator (never dereferenced then).
inline pelkComm *LiveHandleComm(int64_t opBaseRimo) {
    return pelkComm::IsLiveHandle(opBaseRimo)
               ? reinterpret_cast<pelkComm *>(static_cast<intptr_t>(opBaseRimo))
               : nullptr;
}

// True in auto-tune mode, where the queries answer fixed values.
inline bool AutoTune() {
    return RimoGetCtxAutoTuneMode()->load() != 0;
}

// The CCL buffer's share the operations may use: its size less the reserve they never
// use, 0 when the buffer is not larger than the reserve.
inline uint64_t CclBufferUsableSize() {
    constexpr uint64_t CCL_BUFFER_RESERVE = 1048576ULL;
    const uint64_t buffer = GetExternalInputCCLBuffSize();
    return buffer > CCL_BUFFER_RESERVE ? buffer - CCL_BUFFER_RESERVE : 0;
}

// Reports "EI0003" with the keys ccl_op, parameter, value and tips.
void ReportParamError(const char *op, const char *parameter, const std::string &value,
                      const std::string &tips);

// The group name as reported: its first 128 characters ("nullptr" for a null name).
std::string ReportedGroupName(const char *group);

}  // namespace pelk

// `comm` = the live communicator of handle `opBaseRimo`; otherwise the line
// "[func]opBaseRimo[...] is not a live communicator, return PELK_E_PTR" and 2.
#define PELK_CHK_HANDLE(comm, opBaseRimo)                                                   \
    pelk::pelkComm *const comm = ::pelk::LiveHandleComm(opBaseRimo);                        \
    do {                                                                                    \
        if (comm == nullptr) {                                                              \
            PELK_ERROR(                                                                     \
                "[%s]errNo[0x%016llx] opBaseRimo[%lld] is not a live communicator, return " \
                "PELK_E_PTR",                                                               \
                __func__, PelkLibErrNo(PELK_E_PTR), static_cast<long long>(opBaseRimo));    \
            return PELK_E_PTR;                                                              \
        }                                                                                   \
    } while (0)

#endif
