// Task contexts of a dispatcher: InitTask opens a context on a stream, LaunchTask launches
// it; the work queued on the stream between the two calls belongs to the context.
//
// On this host the work between the calls runs in stream order as usual; the context
// only pairs the two calls, so a LaunchTask without its InitTask, or an InitTask on a
// stream whose context is still open, is caught.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_TASK_CONTEXT_H
#define PELK_PLATFORM_INFRA_TASK_CONTEXT_H

#include <string>

#include "infra/dispatcher.h"
#include "infra/stream.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Opens a context of `dispatcher` on the stream under the key text (the operation's
// cache key).  `isBlocking` is accepted and not consulted.  0; 2 for a null dispatcher;
// 1 when the stream has an open context of that dispatcher.
PelkResult InitTask(PelkDispatcher dispatcher, Stream &stream, bool isBlocking,
                    const std::string &key);

// Launches and closes the open context of `dispatcher` on the stream.  0; 2 for a null
// dispatcher; 1 when no context is open there.
PelkResult LaunchTask(PelkDispatcher dispatcher, Stream &stream);

// The key of the open context of `dispatcher` on the stream; false when none is open.
bool OpenTaskKey(PelkDispatcher dispatcher, const Stream &stream, std::string &key);

}  // namespace pelk

#endif
