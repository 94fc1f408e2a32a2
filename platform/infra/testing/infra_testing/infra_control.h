// Test-only control of the platform library: the call record, fault switches, the
// device-family answers and the TCP send pool's construction hooks.
#ifndef PELK_PLATFORM_INFRA_TESTING_INFRA_CONTROL_H
#define PELK_PLATFORM_INFRA_TESTING_INFRA_CONTROL_H

#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace infra_testing {

// Calls recorded as "Class::Method(args)" or "Function(args)", oldest first.  Recorded:
// dispatchers, NotifyPool, QueueNotifyManager, PelkCallbackTask, CCLBufferManager,
// WorkspaceResource, ProfilerManager, TaskExceptionHandler, PelkTraceInfo (Init,
// DeInit), StreamActiveManager, P2PMgmtPub, the Dl... loaders, SetWtskSwitch and
// TcpSendThreadPool::Init/Deinit and LocalIpcNotify::SetEventIdAndTid.
std::vector<std::string> Calls();
// The recorded calls whose text starts with `prefix` (e.g. "NotifyPool::").
std::vector<std::string> CallsWithPrefix(const std::string &prefix);
void ClearCalls();

// The next `times` calls of the named operation (every call when times < 0) answer
// `code` and change nothing; times 0 disarms it.  A code of 0 makes the call succeed
// without effect (PelkDispatcherInit then leaves the handle null).  The name is the recorded one
// without arguments, e.g. "NotifyPool::Init", "PelkDispatcherInit".  Also: "DeviceMem::alloc" and
// "HostMem::alloc" (an empty block), "WorkspaceResource::AllocSlaveStreams" (no streams),
// "WorkspaceResource::AllocDeviceMem" (an empty block), "InitTask", "LaunchTask",
// "PelkTraceInfo::SaveTraceInfo", "LocalIpcNotify::SetEventIdAndTid",
// "TransportShmEvent::SendFromDevice" and "TransportShmEvent::SendUpdateFromDevice" (the
// kernels' send to one server: nothing is sent).  With `after`, the first `after` calls
// go through before the faults begin (a kernel's send to its second server, say).
void FailCall(const std::string &name, PelkResult code, int times = -1, int after = 0);
void ClearFaults();

// Device-family answers (IsNoraPDevice, IsGeneralServer).
void SetNoraPDevice(bool on);
void SetGeneralServer(bool on);

// Clears the record and every fault and restores the device-family answers from the
// environment.
void ResetInfra();

// Constructions of the TCP send pool begun in this process.
int SendPoolConstructions();
// The next n constructions of the TCP send pool throw.
void FailNextSendPoolConstructions(int n);

}  // namespace infra_testing

#endif
