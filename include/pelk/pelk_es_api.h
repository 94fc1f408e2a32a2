// Exported functions of the embedding service: the client/server communicator's start-up
// and teardown, the queries of a process whose world communicator is a base (RPC or CPU)
// communicator, the single-operation workspace size and the record helpers.
//
// A communicator handle is the address of the PelkCommBase part of a communicator.  A
// null group name means "pelk_world_group" unless a function says otherwise.
#ifndef PELK_INCLUDE_PELK_ES_API_H
#define PELK_INCLUDE_PELK_ES_API_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_fwd.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_topo_desc.h"
#include "pelk/pelk_types.h"
#include "pelk/rimo_info.h"
#include "pelk/rimo_remote_params.h"

extern "C" {

// Starts the client/server side of an embedding-service job on this process from the
// rank-table text, this process's rank and the role-table text (format in the core
// library's role-table header).  Without an initialised world (RimoInitByString) it
// creates a communicator of its own and hands it over in *comm; the caller ends it with
// PelkFinalizeCsComm.  With one, it starts the world's RPC communicator and leaves *comm
// alone.  `reserved` is not read.  0; 2 for a null argument, or an initialised world
// without a base communicator; 5 when the world's communicator is not of the RPC kind;
// the failing step's code otherwise, with nothing of the start-up left behind (*comm is
// then null on the first road; the world is destroyed on the second).
PELK_API PelkResult PelkInitCsComm(const char *rankTableM, uint32_t rankId, const char *roleTable,
                                   uint64_t reserved, pelk::PelkCommBase **comm);

// Builds an RPC communicator from a rank-table text with the attribute pair at `attr`
// (mode, value) and records it in the process context `ctx`.  0 with the communicator
// in *comm; 2 for a null argument; the failing step's code otherwise (the communicator
// made so far is finalized, *comm left as it was).
PELK_API PelkResult PelkRPCInitComm(const char *rankTableM, uint32_t rank,
                                    const TagPelkCommAttr *attr, pelk::PelkCommBase **comm,
                                    RimoInfoTag &ctx);

// Runs the client/server init kernel for the world's communicator and stores the device
// process id it reports.  0; 2 without a world base communicator; 4 when the rank-table
// text does not fit the kernel's block (10239 characters at most); the failing step's
// code otherwise.
PELK_API PelkResult LoadFennCsInitTask(const char *rankTableM, uint32_t rankId);

// Ends a client/server communicator.  A null handle: 0 with a warning.  The communicator
// is deleted in every case; a failing rank query is answered after that.
PELK_API PelkResult PelkFinalizeCsComm(pelk::PelkCommBase *comm);

// Bytes one single-operation lookup or update of a tag needs: two key buffers of
// keyNum + 1 keys, a value buffer of keyNum rows of valueDim elements, the key-counter
// buffer when enableKeyCounter is 1, and the envelope table.  Computed in 64 bits; a
// negative keyNum or valueDim gives 0.
PELK_API uint64_t PelkGetLookupUpdateWorkspace(int32_t keyNum, int32_t valueDim,
                                               PelkDataType keyType, PelkDataType valueType,
                                               int32_t enableKeyCounter);

// ---- Message passing over an RPC communicator. ----

// flag 1 when a message from srcRank under tag waits: *msg names it (and records comm)
// and *status describes it (count in elements of the sender's type).  Otherwise *msg
// is left alone.  2 for a null argument.
PELK_API PelkResult PelkRPCImprobe(uint32_t srcRank, int32_t tag, pelk::PelkCommRpc *comm,
                                   int32_t *flag, void **msg, pelk::PelkStatus *status);
// Starts receiving the probed message *msg into buf (count elements of dataType) on the
// communicator that probed it; *request names the receive and records that
// communicator.  2 for a null argument or a message without a communicator; 1 for a
// negative count.
PELK_API PelkResult PelkRPCImrecv(void *buf, int32_t count, PelkDataType dataType, void **msg,
                                  void **request);
// *count = the status's element count, unchanged by dataType.  1 (count untouched) for a
// status that carries an error.
PELK_API PelkResult PelkRPCGetCount(const pelk::PelkStatus *status, PelkDataType dataType,
                                    int32_t *count);
// Completes the first request of requestArray[0..count) that is set, clears its slot and
// reports it at compIndices[0] and compStatus[0] with *compCount 1; *compCount 0 when no
// slot is set.  Each empty slot before it is logged.  The wait ends with the request or
// with its link's failure (bounded by the link time-out).  `log`: the entry and
// completion lines (when the entry-log setting is on).
PELK_API PelkResult PelkWaitSomeWithLog(int32_t count, void **requestArray, int32_t *compCount,
                                        int32_t *compIndices, pelk::PelkStatus *compStatus,
                                        bool log);
// PelkWaitSomeWithLog with log true.
PELK_API PelkResult PelkWaitSome(int32_t count, void **requestArray, int32_t *compCount,
                                 int32_t *compIndices, pelk::PelkStatus *compStatus);

// ---- A parameter server's per-tag resources. ----

// Binds `tag` to the workers `workerRanks` (clientNum of them; 0: every worker of the
// role table, workerRanks not read) and builds the tag's links to them.  0; 2 for a null
// comm, or null workerRanks with clientNum above 0; 1 for a tag bound before, a repeated
// rank or a rank that is no worker (nothing is recorded then).
PELK_API PelkResult PelkPsAssociateWorkers(pelk::PelkCommBase *comm, int32_t tag,
                                           const uint32_t *workerRanks, uint64_t clientNum);
// Releases the tag's executor, links and worker list.  2 for a null comm.
PELK_API PelkResult PelkDestroyResouce(pelk::PelkCommBase *comm, int32_t tag);
// Stops what waits on the tag: a receive blocked on it, or a collective lookup receive
// that began before the stop, answers 20.  The tag's pending collective lookup request is
// dropped (its object stays taken); collective lookup receives begun after the stop wait
// as usual.  2 for a null comm, 5 for a communicator that is not an embedding-service
// one.
PELK_API PelkResult PelkAbortSelf(pelk::PelkCommRpc *comm, int32_t tag);
// Registers [addr, addr + size) with the process-wide memory-region manager for remote
// access.  2 for a null addr; the manager's code otherwise (1 for size 0, a base
// registered already or a range overlapping a registered one).
PELK_API PelkResult PelkRpcRegisterGlobalMemory(void *addr, uint64_t size);
// Unregisters the region registered at addr.  2 for a null addr; 6 for an address that
// starts no registered region.
PELK_API PelkResult PelkRpcUnregisterGlobalMemory(void *addr);
// Cancels a request taken by a parameter-server receive: its workers get the cancel
// signal.  The request stays taken.  2 for a null handle or a handle without a
// communicator; the cancel's failure otherwise.
PELK_API PelkResult TavsServiceCancel(void *handle);

// ---- A parameter server's requests and responses.  `comm` is the server's communicator
// handle; a communicator that is not an embedding-service one answers 5.  Null
// arguments answer 2 before anything is taken. ----

// Takes the next lookup request of `tag` with keys, from the tag's next worker in turn or,
// while that one has sent nothing, from the next worker after it whose request is there:
// up to `count` keys of dataType into keys, the request handle in *handle (written as
// soon as it is taken), and status (tableId, actualCount > 0, workerId).  Requests
// without keys are answered inside and skipped.  20 when PelkAbortSelf stops the wait.
// workerId names the worker the request came from.
PELK_API PelkResult TavsCollRecvLookupRequest(void *keys, uint32_t count, PelkDataType dataType,
                                              int32_t tag, void **handle, pelk::PelkCommRpc *comm,
                                              pelk::tagLookupReqStatus *status);
// Answers the lookup request `handle` with `count` values of dataType.  On success the
// handle goes back to the pool and *request is the send's record (it records comm; null
// when no rows were sent), to be completed with PelkWaitSome.  A failure keeps the handle.
PELK_API PelkResult TavsIsendLookupResponse(void *values, uint32_t count, PelkDataType dataType,
                                            void *handle, pelk::PelkCommRpc *comm, void **request);

// Takes the next lookup request of `tag` from whichever worker sends first: up to
// `count` keys into keys (uint64 on the host road), the handle in *handle.  On a server
// that shares its host with no worker and runs on a general server, the host road
// returns every request, one without keys with actualCount 0 (the whole status zeroed
// first); otherwise requests without keys are answered inside and skipped, and status
// gets tableId and actualCount (globalStep kept).  1 for a negative count.
PELK_API PelkResult PelkGetLookupRequest(void *keys, int32_t count, PelkDataType dataType,
                                         int32_t tag, void **handle, pelk::PelkCommRpc *comm,
                                         pelk::tagReqStatus *status);
// Takes the next update request of `tag`: the rows every worker of the tag sent, summed
// by key, into keys and values (capacities keyCount keys and valueCount values).  The
// capacities are those of the sum: one row per distinct key, though workers that share a
// key each send it (the server's own transfer memory grows to what they send).  status
// gets actualKeyCount > 0 and actualValueCount (zeroed before each pass), tableId and
// globalStep.  Requests without keys are answered inside and skipped.  1 for a negative
// keyCount or valueCount, for a sum by key of more than keyCount keys or valueCount values,
// and for workers that send together, before the sum, more than keyCount keys or
// valueCount values for each of them, which workers that send each of their keys once
// (as RimoCollRemoteUpdate does) never do when the sum fits.  The error line names the
// sizes; the request is not answered, so its workers' update fails by the answer's
// time-out at the latest.  20 when the tag's executor is stopped (PelkAbortSelf), until
// PelkDestroyResouce.
PELK_API PelkResult TavsCollRecvUpdateRequest(void *keys, int32_t keyCount, PelkDataType keyType,
                                              void *values, int32_t valueCount,
                                              PelkDataType valueType, int32_t tag, void **handle,
                                              pelk::PelkCommRpc *comm,
                                              pelk::tagUpdateReqStatus *status);
// Answers a request of PelkGetLookupRequest on the road it came by; as
// TavsIsendLookupResponse otherwise.
PELK_API PelkResult PelkIsetLookupResponse(void *values, uint32_t count, PelkDataType dataType,
                                           void *handle, pelk::PelkCommRpc *comm, void **request);
// Answers the update request `handle`; as TavsIsendLookupResponse for the handle and
// *request.
PELK_API PelkResult TavsIsendUpdateResponse(void *handle, pelk::PelkCommRpc *comm, void **request);

// ---- A worker's lookups and updates on the group's communicator (null or empty group
// name: the world).  Keys are uint64 and values float32.  5 when the group's communicator
// is not an embedding-service one; 6 for a group that does not exist. ----

// Looks up keyNum keys (0: keyMaxNum) of lookupPubInfo into lookupPubInfo.value on the
// world: blocking collective road when a parameter server shares this worker's server or
// the platform asks for it, asynchronous road otherwise.  2 for a null stream, keys or
// value (in that order); 1 for a keyMaxNum or keyNum above 2^31 - 1, before anything is
// sent.
PELK_API PelkResult RimoRemoteLookup(int32_t tag, int32_t insertFlag, void *stream,
                                     int32_t &intZerocpyFlag, int32_t &outZerocpyFlag,
                                     RemoteLookupPubParams &lookupPubInfo, uint64_t keyNum);
// Collective lookup of keyNum keys (0: keyMaxNum), rows of valueItemSize bytes; the key
// counter runs when flags is 1.  2 for a null keys, values, tableId or stream; then 1
// for a keyMaxNum or keyNum above 2^31 - 1, before anything is sent.
PELK_API PelkResult RimoCollRemoteLookup(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                         void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                         const char *group, void *stream, int32_t flags,
                                         int32_t maxEmbeddingDim, uint64_t keyNum);
// Collective update: the servers add the rows to theirs.  Checks as RimoCollRemoteLookup.
PELK_API PelkResult RimoCollRemoteUpdate(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                         void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                         const char *group, void *stream, int32_t maxEmbeddingDim,
                                         uint64_t keyNum);
// The paired calls, from a record: FennCollRemotePairedParaCheck (2), the uniqued
// lookup's keyNumInput and uniqueIndices (2), the stream (2), then a negative keyMaxNum
// or valueDim, or a keyNum above 2^31 - 1 (1).
PELK_API PelkResult RimoCollRemoteLookupPaired(const RimoRemoteOperationParams &params);
PELK_API PelkResult RimoCollRemoteLookupUniquedAndPaired(const RimoRemoteOperationParams &params);
PELK_API PelkResult RimoCollRemoteUpdatePaired(const RimoRemoteOperationParams &params);

// Single-operation mode: the tag's workspace is created or grown first.
// PelkRemoteLookup: as RimoRemoteLookup with keyNum 0 and both zero-copy switches 0,
// without the platform query; 2 for a null keys, value or stream (in that order).
PELK_API PelkResult PelkRemoteLookup(int32_t tag, int32_t insertFlag, void *stream,
                                     RemoteLookupPubParams &lookupPubInfo);
// mode 0: paired lookup, 2: uniqued paired lookup, any other: paired update.  The checks
// of the stream-mode twin run first, except the stream's (it may be null here).
PELK_API PelkResult
PelkCollRemoteLookupOrUpdatePairedOrUniqued(const RimoRemoteOperationParams &params, int32_t mode);

}  // extern "C"

// 2 for the first null among params.keyAddr, value, tableId, indices, numUniqued, psSeg
// and psSegNum; else 0.
PELK_API PelkResult FennCollRemotePairedParaCheck(const RimoRemoteOperationParams &params);

// Builds a shared-memory event link for each of the linkNum TransportShmEventMember
// records at transportPara (consecutive 88-byte records: peer rank, tag, id word, a
// reserved word, then three device buffers of 24 bytes, address and size first, at
// offsets 16, 40 and 64); an existing link of the same peer and tag takes the record's
// buffers.  The buffers stay the caller's and must outlive the links.  `comm` is a
// communicator handle.  A count below 1: 0.  2 for a null argument or a peer and tag that
// hold a link of another kind; 5 for a communicator that is not an embedding-service one;
// 1 for a bad record.  The first failing record ends the call; the links of the records
// before it stay.
PELK_API PelkResult RegTransportLinks(int32_t linkNum, void *transportPara, void *comm);

// Copies tableId, reserved1, actualCount and reserved2 from `in` to `out`; out.globalStep
// keeps its value.
PELK_API void LookupReqStatusToReqStatus(pelk::tagReqStatus &out, pelk::tagLookupReqStatus &in);

// `status` = whether the process context holds a world base communicator.  Always 0.
PELK_API PelkResult RimoRpcGetInitStatus(bool &status);
// Whether the process context holds a world base communicator; `group` is not read.
PELK_API bool RimoIsRpcComm(const char *group);

// ---- Queries of a group whose communicator is a base communicator. ----

// This process's rank in the group, from the group table (0 in auto-tune mode).  2 for
// a null rankId or without a world base communicator.
PELK_API PelkResult RimoRpcGetRankId(const char *group, uint32_t *rankId);
// The group's rank count: its communicator's, else the group table's (1 in auto-tune).
PELK_API PelkResult RimoRpcGetRankSize(const char *group, uint32_t *rankSize);
// The group communicator's device type (6 while not yet known).
PELK_API PelkResult RimoRpcGetDeviceType(const char *group, DevType &deviceType);
// The group communicator's number of chip-to-chip links.
PELK_API PelkResult RimoRpcGetMirzLinkNum(const char *group, uint32_t &linkNum);
// Hands a workspace and its streams to the group's communicator under `tag`.
PELK_API PelkResult RimoRpcSetWorkspaceResource(const std::string &tag, const char *group,
                                                std::vector<void *> stream, void *memPtr,
                                                uint64_t maxSize);
// At most topoSize topology descriptions of the group's communicator.  A null group
// or array: 2.
PELK_API PelkResult RimoRpcGetTopoDesc(const char *group, PelkTopoDescs *topoDescs,
                                       uint32_t topoSize);
// Releases what the group's communicator keeps for `tag`; a group that does not exist,
// or a world without a communicator: 0 with a warning.
PELK_API PelkResult RimoRpcUnloadTask(const std::string group, const char *tag);

#endif
