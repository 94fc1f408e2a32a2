// What a send kernel of the device lookup ("KytoCollLookupSendKeys") or update
// ("KytoCollRemoteUpdateSendRequest") that fails partway leaves for the host: the servers
// whose request it handed out before the failure.  Such a server was sent its request on
// its shared-memory link, or had its RoCE envelope row completed (the host posts the row
// behind the kernel whatever the kernel answered).  The host's step behind the kernel takes
// the record, so that those servers get no second request of the round.
//
// A run that fails after it reached at least one server keeps the record under the
// kernel, the tag and the chunk (the chunk index of a split lookup, else 0); every run of
// the kernel for the same tag and chunk first drops the record an earlier run left.  A
// kernel that did not run (its stream was in error, or its launch failed) leaves none.
#ifndef PELK_PLATFORM_KERNELS_FAILED_SENDS_H
#define PELK_PLATFORM_KERNELS_FAILED_SENDS_H

#include <bitset>
#include <cstdint>

#include "pelk/pelk_es_records.h"

namespace pelk_kernels {

enum class SendKernel : uint32_t { LOOKUP_KEYS = 0, UPDATE_REQUEST = 1 };

// Server i of the tag's transport table at bit i.
using ServerSet = std::bitset<pelk::PELK_ES_MAX_SERVERS>;

// Takes (and forgets) the record of the kernel's latest run for the tag and chunk: true
// and the servers it reached before it failed; false, `reached` empty, when there is none.
bool TakeFailedSendReach(SendKernel kernel, int32_t tag, uint32_t chunk, ServerSet &reached);

}  // namespace pelk_kernels

#endif
