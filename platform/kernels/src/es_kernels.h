// The embedding service's control-CPU kernels: the eight kernels of the collective
// lookup and the four of the collective update.
//
// What they work on is only what the launches hand them: the argument blocks and the
// transfer buffers and envelope rows the blocks name.  Between the kernels of one lookup or update
// of a tag, the partition of its keys (each server's slice of the key transfer buffer) is kept per
// tag; the key step makes it, the later steps read it.
//
// Key step (lookup and update): the request's keys are de-duplicated (not for a paired
// request, nor for a lookup that says its keys are unique or asks for no
// de-duplication), partitioned by the runtime's partition map, and written to the key
// transfer buffer grouped by server in increasing server id, each server's keys in the
// order they first appear (with the key counter each key is followed by its summed
// 64-bit count).  Behind the room of keyMaxNum keys (8 bytes each, 16 with the key
// counter) the step leaves one int32 per key of the request: the row of its unique key
// in the grouped order, which is the row of the value transfer buffer that holds its
// value.  A paired request brings its keys grouped already; its slices are found the
// same way and no index is written (its caller's indices are used).
//
// Send step: the tag's servers, their number and each one's road, are those of the table
// the transport registration kernel keeps for the tag (entry i at server i); the envelope
// buffer is never read for them.  Every server reached over RoCE has an envelope row in
// the envelope transfer buffer (136 bytes for a lookup, 264 for an update, copied there by
// the host for the job's servers only); the step completes the row's transfer descriptor
// for the server's slice: the keys (int64; int8 bytes in the update, whose second envelope
// carries the slice's summed rows), their count and the table id, and for a lookup the
// response address (the slice's first row in the value transfer buffer) at byte 96.  The
// host posts the rows after the step.  A server reached over shared memory (whose entry's
// first member buffer holds the key transfer buffer) gets its slice, also an empty one, as
// a message on that link (TransportShmEvent::SendFromDevice): the envelope names the slice
// in the key transfer buffer, which the server has mapped, with its key offset there and
// the slice's first row at byte 96; the server writes the rows into the value transfer
// buffer and signals the worker's completion notify.  A tag without a registered table,
// keys of a server past the table's, and a RoCE server whose row the host did not copy
// (haveRdmaConn clear) are refused with PELK_E_BAD_PARAM.  The update's shared-memory
// server gets its key slice and summed rows, also empty ones, as two int8 messages sent in
// place (TransportShmEvent::SendUpdateFromDevice): the server copies both from its mapping
// of the transfer buffers, and its answer signals the worker's completion notify.  A send
// step that fails after it reached some servers (a shared-memory send after the first)
// leaves them for the host (kernels/failed_sends.h).
//
// A split lookup (multi-chunk flag) runs each chunk as a lookup of its own: chunk k holds
// the request's keys [k x chunkKeyNum, (k + 1) x chunkKeyNum) (the last chunk up to the
// request's key count), and each step of a chunk finds the chunk's partition by its tag and
// chunk index.  A chunk keeps to the part of each transfer buffer that its keys own: its
// unique keys from key k x chunkKeyNum of the key transfer buffer, its int32 indices from
// index k x chunkKeyNum behind the room of all the request's keys (rows counted from the
// chunk's first row), its rows from row k x chunkKeyNum of the value transfer buffer; so
// the chunks in flight on the sub-streams never share bytes, and the recover writes the
// chunk's rows from row k x chunkKeyNum of the caller's rows.  A paired lookup is not split
// (PELK_E_UNSUPPORTED).  Every kernel checks its block's size (1) and the addresses it uses
// (2); a step that finds no partition of its tag and chunk answers 1.
#ifndef PELK_PLATFORM_KERNELS_SRC_ES_KERNELS_H
#define PELK_PLATFORM_KERNELS_SRC_ES_KERNELS_H

#include <cstdint>

#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"

namespace pelk_kernels {

PelkResult KytoCollLookupKeysDuplicatesKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupSendKeysKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupResetUniqueHandleKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupRecvValuesKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupRecoverValueKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupWaitSendKeyFinishKernel(void *args, uint32_t argsSize);
PelkResult KytoCollLookupGatherFinishKernel(void *args, uint32_t argsSize);
PelkResult KytoChkServiceCancelKernel(void *args, uint32_t argsSize);

PelkResult KytoCollRemoteUpdateKeyReduceKernel(void *args, uint32_t argsSize);
PelkResult KytoCollRemoteUpdateSendRequestKernel(void *args, uint32_t argsSize);
PelkResult KytoCollRemoteUpdateResetUniqueHandleKernel(void *args, uint32_t argsSize);
PelkResult KytoCollRemoteUpdateRecvResponseKernel(void *args, uint32_t argsSize);

}  // namespace pelk_kernels

#endif
