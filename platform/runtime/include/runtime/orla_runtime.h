// Device runtime contract: the orla... wrappers the system calls for device queries,
// device memory and streams.
//
// This host has no accelerator.  The runtime presents a per-process set of virtual
// devices (logical id = position in the set, each with a physical id, a device type
// and a chip name); device memory is host memory; a stream made by orlaStreamCreate
// runs its work in order on a thread of its own, started at its first task; the null
// stream runs work at once on the calling thread.
//
// The set of virtual devices comes from these settings, read once per process:
//   PELK_RT_DEVICES        comma-separated physical ids, logical id = position
//                          (default "0,1,2,3,4,5,6,7")
//   PELK_RT_DEVICE_TYPE    device type of every device, 0..5 (default 1)
//   PELK_RT_CHIP_NAME      chip name of every device (default "VexaA")
//   PELK_RT_CURRENT_DEVICE logical device current on threads that never chose one
//                          (default 0)
//   PELK_RT_PLATFORM_INFO  the driver's platform information word (default 0)
//   PELK_RT_PAIR_LINK_TYPE link type between any two devices of the server (default 0)
// Tests override them through runtime_testing (testing/).
//
// Every function answers a PelkResult: 0 on success; PELK_E_BAD_PARAM (1) for an
// unknown device or a bad argument; PELK_E_PTR (2) for a null out pointer;
// PELK_E_DEVICE_RUNTIME (15) when the runtime itself fails.  On failure the out
// arguments are left unchanged.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_RUNTIME_H
#define PELK_PLATFORM_RUNTIME_ORLA_RUNTIME_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

// Kind of link between two devices of one server.  MIRZ_TYPE, the chip-to-chip link,
// is the direct kind.
enum LinkTypeInServer : int32_t {
    MIRZ_TYPE = 0,
    PCIE_TYPE = 1,
    SIO_TYPE = 2,
    MIRZ_SW_TYPE = 3,
    RESERVED_LINK_TYPE = 4,
};

// Profiling control callback: (control type, data, data length) → result.
typedef int32_t (*OrlaProfCtrlHandle)(uint32_t type, void *data, uint32_t len);

// Host function run on a stream.
typedef void (*OrlaCallback)(void *arg);

// Device work that can fail, run on a stream (see orlaStreamLaunchStep).  `streamError`
// is the stream's error when the step is reached (0 when none): a step of device work
// then skips its work, frees what it owns and answers 0.  Otherwise it does its work and
// answers 0, or the code that puts the stream in error.
typedef PelkResult (*OrlaStreamStep)(void *arg, PelkResult streamError);

// --- Devices -------------------------------------------------------------------------

// The calling thread's current logical device.
PelkResult orlaGetDevice(int32_t &deviceLogicId);

// The device type (0..5) of the calling thread's current device.
PelkResult orlaGetDeviceType(DevType &devType);

// The device type (0..5) of the device with logical id devId.
PelkResult orlaHalGetDeviceType(uint32_t devId, DevType &devType);

// Logical id of the device with physical id phyId; 1 when no device has that id.
PelkResult orlaGetDeviceIndexByPhyId(uint32_t phyId, int32_t &deviceLogicId);
PelkResult orlaGetDeviceIndexByPhyId(uint32_t phyId, uint32_t &deviceLogicId);

// Physical id of the device with logical id deviceLogicId; 1 when there is none.
// `flag` is accepted and not consulted.
PelkResult orlaGetDevicePhyIdByIndex(uint32_t deviceLogicId, uint32_t &phyId, uint32_t flag = 0);
PelkResult orlaGetDevicePhyIdByIndex(uint32_t deviceLogicId, int32_t &phyId, uint32_t flag = 0);

// Kind of link between the devices with physical ids a and b; 1 for an unknown device.
PelkResult orlaGetPairDeviceLinkType(uint32_t phyIdA, uint32_t phyIdB, LinkTypeInServer &linkType);

// The driver's platform information word.
PelkResult orlaDrvGetPlatformInfo(uint32_t &info);

// The chip name of the device with physical id phyId; 1 for an unknown device.
PelkResult orlaHalGetChipInfo(uint32_t phyId, std::string &chipName);

// The current device's floating-point saturation mode (0 saturation, 1 inf/nan).
PelkResult orlaGetDeviceSatMode(uint32_t &mode);

// Registers the profiling control callback of a module; a later registration for the
// same module replaces the earlier one.  A null handle answers 2.
PelkResult orlaProfRegisterCtrlCallback(uint32_t moduleId, OrlaProfCtrlHandle handle);

// --- Memory --------------------------------------------------------------------------

// Allocates size bytes of zeroed device memory (host memory here), aligned to 64 bytes.
// The caller owns *ptr and frees it with orlaFree.  size 0 answers 1.
PelkResult orlaMalloc(void **ptr, uint64_t size, uint32_t memType);

// Frees memory from orlaMalloc; null is accepted and does nothing.  An address of the
// device-memory arena that starts no live block (a second free, or an address inside a
// block) frees nothing and answers PELK_E_PTR.
PelkResult orlaFree(void *ptr);

// Zeroes count bytes at ptr, a block of destMax bytes; count > destMax answers 1.
PelkResult orlaMemSet(void *ptr, uint64_t destMax, uint64_t count);

// Copies count bytes from src into dst, a block of destMax bytes, at once.  count >
// destMax answers 1, a null pointer with bytes to copy 2; nothing is copied then.
PelkResult orlaDrvMemCpy(void *dst, uint64_t destMax, const void *src, uint64_t count);

// The same copy queued on the stream behind the work queued before (the null stream
// copies at once); `kind` (1 host to device, 3 device to device) is accepted and not
// consulted.  The checks answer at the call, before anything is queued.  A stream in
// error skips the copy.
PelkResult orlaMemAsyncCopy(void *dst, uint64_t destMax, const void *src, uint64_t count,
                            uint32_t kind, void *stream);

// --- Streams -------------------------------------------------------------------------
//
// Error state: a step that fails (orlaStreamLaunchStep, a kernel, a copy, an operator)
// puts its stream in error with the step's code.  Later device work on that stream is
// skipped (copies, kernels and operators do nothing; host callbacks still run) until
// pelkStreamSynchronize reports the error, which clears it.

// Creates a stream; the caller owns it and destroys it with orlaStreamDestroy.
PelkResult orlaStreamCreate(void **stream, int32_t priority);

// Runs the work still queued on the stream, stops its thread and frees it.  Null
// answers 2; a call from the stream's own work answers 1 and frees nothing.  No other
// thread may use the stream during or after the call.
PelkResult orlaStreamDestroy(void *stream);

// The stream's id: 0 for the null stream, a positive number unique in the process for a
// created one.
PelkResult orlaGetStreamId(void *stream, int32_t &streamId);

// Queues fn(arg) on the stream behind the work queued before; the null stream runs it
// at once.  `blocking` is accepted and not consulted.  A null fn answers 2.
PelkResult orlaCallbackLaunch(OrlaCallback fn, void *arg, void *stream, bool blocking);

// Queues step(arg, error) on the stream behind the work queued before.  The step runs
// exactly once in every case and owns `arg`: when the step cannot be queued it runs at
// once with the failure as its `streamError` (so it only frees) and the failure is
// answered.  On the null stream the step runs at once and its result is answered.  A
// null step answers 2.
PelkResult orlaStreamLaunchStep(OrlaStreamStep step, void *arg, void *stream);

// Waits until every piece of work queued on the stream before the call has run, then
// answers the code of the first step that failed since the last synchronisation (and
// clears the stream's error), or 0.  A call from the stream's own work answers 1 at once.
PelkResult pelkStreamSynchronize(void *stream);

#endif
