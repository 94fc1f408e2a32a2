// Process settings of the core library ("external input").
//
// Every setting is read from the environment once per process: on the first call of
// InitExternalInput (general settings) or InitExternalInputHeterog (settings of the
// heterogeneous roads), or on the first read of a getter of that group, whichever
// comes first.  Later changes of the environment are not seen.  The getters never
// fail: a setting that is absent, or whose text does not parse, reads as its default.
// All getters and setters are thread-safe.
//
// General settings (InitExternalInput):
//   PELK_PROTOCOL_TYPE          "TCP" or 1, "RDMA" or 2, 3 reserved; default 0 (not set)
//   PELK_HOST_RDMA_ENABLE       0/1: RDMA allowed on a host NIC; default 0
//   PELK_DEVICE_NIC_DISABLE     0/1: device NIC disabled; default 0
//   PELK_INTRA_ROCE_ENABLE      0/1: RoCE also between the devices of one server; default 0
//   PELK_RDMA_SDMA_CONCURRENT   0/1: RDMA and SDMA may run at the same time; default 0
//   PELK_INTER_MIRZ_DISABLE     0/1: chip-to-chip links between servers disabled; default 0
//   PELK_CONNECT_TIMEOUT        link time-out in seconds, 1..7200; default 120
//   PELK_EXEC_TIMEOUT           execution time-out in seconds, 0..2147483647; unset: not set
//   PELK_ENTRY_LOG_ENABLE       0/1: entry and success lines of the public functions; default 0
//   PELK_BUFFSIZE               CCL buffer size in MiB, 1..65535; default 200
//   PELK_PROFILING_MODE         0/1: profiling switched on; default 0
//   PELK_PROFILING_OPTIONS      profiling option text; default empty
//   PELK_DUMP_DEBUG             0/1: dump-debug mode; default 0
//   PELK_WTSK_ENABLE            0/1: task-scheduling (Wtsk) mode allowed; default 0
//   PELK_INTRA_SERVER_RETRY_ENABLE, PELK_INTER_SERVER_RETRY_ENABLE,
//   PELK_INTER_SUPERPOD_RETRY_ENABLE   0/1: link retry switches; default 0
// Heterogeneous settings (InitExternalInputHeterog):
//   PELK_HOST_USE_DEV_NIC       0/1: the host uses the device NIC; default 0
//   PELK_MEM_BLOCK_NUM          memory-block count of a device, 1..1048576; unset: not set
//   PELK_REMOTE_IS_VOX          0/1: peers reach this host over the host-device channel
//   PELK_IF_BASE_PORT           base port of the worker links, 1024..65520; default 65536 (unset)
// Values set at run time only: the TCP mode (SetTcpMode), the workflow mode
// (SetWorkflowMode, default 1: operation-based) and the incremental execution time-out
// (SetIncreSaveExecTimeOut, default 0).
#ifndef PELK_PLATFORM_CORE_EXTERNAL_INPUT_H
#define PELK_PLATFORM_CORE_EXTERNAL_INPUT_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

// Default device port of a rank whose table entry gives none.
constexpr uint32_t PELK_BASE_PORT_UNSET = 65536;
// Default link time-out in seconds.
constexpr int32_t PELK_DEFAULT_LINK_TIMEOUT_S = 120;

// Loads the general settings once.  Answers 0 when every present setting parsed,
// 1 (PELK_E_BAD_PARAM) when one did not (that setting keeps its default); later
// calls answer the first call's result.
PelkResult InitExternalInput();
// Loads the heterogeneous settings once; results as InitExternalInput.
PelkResult InitExternalInputHeterog();

uint32_t GetExternalInputProtocolType();
bool GetExternalInputPelkHostRdmaEnable();
bool GetExternalInputPelkDeviceNicDisable();
uint32_t GetExternalInputIntraRoceSwitch();
bool GetExternalInputEnableRdmaSdmaConcurrent();
bool GetExternalInputInterMirzDisable();
int32_t GetExternalInputPelkLinkTimeOut();  // seconds
bool GetExternalInputPelkExecTimeoutSet();
int32_t GetExternalInputPelkExecTimeOut();  // seconds; meaningful when ...Set() is true
bool GetExternalInputPelkEnableEntryLog();
uint64_t GetExternalInputCCLBuffSize();  // bytes
bool GetExternalInputProfilingMode();
std::string GetExternalInputProfilingOption();
bool GetExternalInputPelkDumpDebug();
bool GetExternalInputPelkEnableWtsk();
bool GetExternalInputIntraServerRetryEnable();
bool GetExternalInputInterServerRetryEnable();
bool GetExternalInputInterSuperPodRetryEnable();

// Heterogeneous settings.
uint32_t GetExternalInputPelkIfBasePort();  // 65536 when unset
bool GetRemoteIsVox();
// Writes the host-uses-device-NIC setting into `out`; always 0.
PelkResult IsHostUseDevNic(bool &out);
// Writes the memory-block count of device `devicePhyId` into `memBlockNum` when the
// setting is given; leaves it untouched otherwise.  Always 0.
PelkResult GetMemBlockNum(int32_t devicePhyId, uint32_t &memBlockNum);

// The process's TCP mode, decided by the world start-up; false until set.
void SetTcpMode(bool isTcpMode);
bool GetExternalInputPelkIsTcpMode();

// Workflow mode: 0 graph mode, 1 operation-based mode (default).
void SetWorkflowMode(uint32_t mode);
uint32_t GetWorkflowMode();

// Execution time-out stored by the CPU start-up, in seconds; -1 ends the ByOS retry loops
// at once, 0 lets them repeat without a deadline.  Below -1: 1 (PELK_E_BAD_PARAM) and the
// stored value is kept.
PelkResult SetIncreSaveExecTimeOut(int32_t timeOut);
int32_t GetIncreSaveExecTimeOut();

}  // namespace pelk

#endif
