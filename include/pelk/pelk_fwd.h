// Forward declarations of the classes that the shared records refer to by pointer.
#ifndef PELK_INCLUDE_PELK_FWD_H
#define PELK_INCLUDE_PELK_FWD_H

namespace pelk {
class PelkCommBase;    // base communicator (this library)
class PelkCommRpc;     // embedding-service communicator (this library)
class pelkComm;        // device communicator (core library)
class PelkSocket;      // socket (platform library)
class TopoInfoDetect;  // topology discovery (core library)
class RemoteAccess;    // remote access (core library)
}  // namespace pelk

#endif
