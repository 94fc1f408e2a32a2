// Device selection and runtime contexts of the device runtime.
//
// A context belongs to one logical device; a thread has one current context (possibly
// none) and one current device.  orlaSetDevice makes a device current on the calling
// thread (orlaGetDevice then answers it); orlaCtxSetCurrent makes a context current and
// its device with it.  Contexts are handles: the caller that created one destroys it
// with orlaCtxDestroy; a destroyed or foreign handle is refused, never followed.
//
// Results: 0; PELK_E_BAD_PARAM (1) for a device that does not exist or a handle that is
// not a live context; PELK_E_PTR (2) for a null out pointer.  On failure out values stay
// as they were.  Every call is recorded and may be made to fail by runtime_testing.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_DEVICE_CTX_H
#define PELK_PLATFORM_RUNTIME_ORLA_DEVICE_CTX_H

#include <cstdint>

#include "pelk/pelk_result.h"

typedef void *OrlaContext;

// Makes the device current on the calling thread.
PelkResult orlaSetDevice(int32_t deviceLogicId);
// Resets the device: counted; contexts made on it stay until they are destroyed.
PelkResult orlaResetDevice(int32_t deviceLogicId);

// Makes a new context on the device; the caller owns it.  `flags` is recorded.
PelkResult orlaCtxCreate(OrlaContext *ctx, uint32_t flags, int32_t deviceLogicId);
// Destroys a context; a thread that had it current has none afterwards.
PelkResult orlaCtxDestroy(OrlaContext ctx);
// The calling thread's current context, null when it has none.
PelkResult orlaCtxGetCurrent(OrlaContext *ctx);
// Makes a live context (or none, for null) current on the calling thread.
PelkResult orlaCtxSetCurrent(OrlaContext ctx);

#endif
