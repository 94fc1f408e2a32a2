// Net layer of the platform: per-side initialisation and net devices (NICs).
//
// A net device is an opened address of one NIC kind; its handle is what listening
// servers (PelkSocketManager) are started on.  Every call records itself for tests.
#ifndef PELK_PLATFORM_INFRA_NET_NET_LAYER_H
#define PELK_PLATFORM_INFRA_NET_NET_LAYER_H

#include <cstdint>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Kind of a net device.
enum NicType : int32_t {
    NIC_TYPE_VNIC = 0,    // the device's virtual NIC
    NIC_TYPE_DEVICE = 1,  // a NIC of the device
    NIC_TYPE_HOST = 2,    // a NIC of the host
};

// Opaque handle of an opened net device.
typedef void *PelkNetDevCtx;

// Readies the net layer of one side (host or device) of a device; counted, so every
// successful call needs one PelkNetDeInit.  Success: 0.  A deployment other than host
// or device: PELK_E_BAD_PARAM.  The two flags are recorded and have no further effect.
PelkResult PelkNetInit(NICDeployment side, int32_t devicePhyId, int32_t deviceLogicId, bool flag0,
                       bool flag1);
// Releases one PelkNetInit of that side and device.  Not initialised: PELK_E_NOT_READY.
PelkResult PelkNetDeInit(NICDeployment side, int32_t devicePhyId, int32_t deviceLogicId,
                         bool flag0);

// Opens a net device on `ip`.  Success: 0 and a handle the caller closes with
// PelkNetCloseDev.  An address that is "no address", or a NIC kind outside NicType:
// PELK_E_BAD_PARAM and the handle untouched.  The backup address is recorded only.
// Opening a device NIC (NIC_TYPE_DEVICE) of a device (logic id 0 or more) brings up its
// RDMA device too: the network manager of that logic id then reports the address with a
// socket and an RDMA handle (NetworkManager::GetRaResourceInfo) until the close.
PelkResult PelkNetOpenDev(PelkNetDevCtx &handle, NicType type, int32_t devicePhyId,
                          int32_t deviceLogicId, const PelkIpAddress &ip,
                          const PelkIpAddress &backupIp);
// Closes a handle of PelkNetOpenDev.  Unknown handle: PELK_E_MISSING.  Listening servers
// started on the handle stay until their owner stops them.
PelkResult PelkNetCloseDev(PelkNetDevCtx handle);

// The address a handle was opened on; PELK_E_MISSING for an unknown handle.
PelkResult PelkNetDevAddress(PelkNetDevCtx handle, PelkIpAddress &ip);
// The NIC kind a handle was opened as; PELK_E_MISSING for an unknown handle.
PelkResult PelkNetDevType(PelkNetDevCtx handle, NicType &type);

}  // namespace pelk

#endif
