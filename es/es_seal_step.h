// The seal step of a worker's device lookup and update: queued on the stream right behind
// the round's send kernel, it keeps the servers serving when a step of the round failed
// before the requests went out.
//
// A server takes one request of every worker per round (an update server every worker's
// part of the round before it answers any), so a worker whose round failed before or in
// its send kernel still hands each server a request: an empty, well-formed one, which the
// server answers inside its receive and which adds or asks for nothing.
//   - A server the send kernel reached before it failed (kernels/failed_sends.h) has its
//     real request and gets nothing more.
//   - A server over RoCE has its device envelope row written back as its host template
//     carrying the empty request: the envelope sends queued behind the step post the rows
//     whatever the stream's state, and the send kernel completed none (the copy of the
//     templates may not have run either).
//   - A server over shared memory is sent the empty request on its link, in the transfer
//     buffers the link names now.
// The servers answer the empty requests, so the waits for their signals behind the step
// (which run behind a failure too, and must take those answers before the next round's
// waits could) end at once, and the stream answers the failed step's code.
//
// On a stream without error the step returns at once: the round's servers are listed,
// and their templates read, only when the round failed.
#ifndef PELK_ES_ES_SEAL_STEP_H
#define PELK_ES_ES_SEAL_STEP_H

#include <cstdint>
#include <vector>

#include "comm/pelk_impl_base_net_types.h"
#include "infra/net/transport_heterog.h"
#include "kernels/failed_sends.h"
#include "pelk/pelk_result.h"

namespace pelk {

// What the seal of one round needs of the round, fixed when the round is queued.
struct SealRound {
    pelk_kernels::SendKernel kernel = pelk_kernels::SendKernel::LOOKUP_KEYS;
    int32_t tag = 0;
    uint32_t chunk = 0;       // the send kernel's chunk: a split lookup's index, else 0
    uint64_t table = 0;       // the device envelope rows (136 bytes each for a lookup, 264
    uint64_t tableBytes = 0;  // for an update) and their buffer's size
    uint64_t keyTransferMem = 0;
    uint64_t valueTransferMem = 0;
    uint64_t tableIdAddr = 0;  // the caller's table id, read when the step acts (0: none)
};

// One server of a failed round, as the round's owner knows it.
struct SealServer {
    uint32_t psId = 0;                 // its row in the tag's tables
    TransportHeterog *link = nullptr;  // its link, kept alive by `owner` or the round's owner
    TransportPtr owner;                // a shared owner of the link, when there is one
    const void *roceRow = nullptr;     // over RoCE: its host template row; null: shared memory
};

// Lists the servers of a failed round (called by the step on the stream, only when it
// acts); a failure is the step's answer.
using SealServerList = PelkResult (*)(void *owner, const SealRound &round,
                                      std::vector<SealServer> &servers);

// Queues the seal step of `round` on `stream`; `owner` (handed to `list`) must outlive
// the stream's work, as the host templates the envelope copy reads do.
PelkResult QueueSealStep(const SealRound &round, SealServerList list, void *owner, void *stream);

// Hands every server of the failed round that has no request of it the empty request (see
// the head of this file).  The first failure of a shared-memory send, else 0.
PelkResult SealServers(const SealRound &round, const std::vector<SealServer> &servers,
                       PelkResult streamError);

}  // namespace pelk

#endif
