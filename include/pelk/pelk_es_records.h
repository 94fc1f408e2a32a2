// Records of the embedding service that leave its host code: the message envelope the
// heterogeneous transports carry, the pooled message, request and receive records the
// transports share with the service, the user header and completion status of a
// message, the per-tag update envelope table, the argument blocks of the service's
// control-CPU kernels, the transport registration table and the profiling record of an
// update step.
//
// Every layout is fixed byte by byte (little-endian, natural alignment) and checked
// below.  Construction yields the defaults of each record; reserved bytes are zero.
#ifndef PELK_INCLUDE_PELK_ES_RECORDS_H
#define PELK_INCLUDE_PELK_ES_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "pelk/pelk_types.h"

namespace pelk {

static_assert(sizeof(void *) == 8, "the records carry 64-bit addresses");

// Rank or tag field of the end points that is not set.
constexpr uint32_t PELK_ES_RANK_UNSET = 0xFFFFFFFFu;
// Places of the per-tag tables indexed by parameter server: the update envelope table,
// the lookup envelope templates and the transport registration table.
constexpr uint32_t PELK_ES_MAX_SERVERS = 256;

// The transfer descriptor of a message (48 bytes): what is sent and where it lands.
struct PelkTransferDesc {
    uint64_t buffer = 0;     // source payload address
    uint64_t dstBuffer = 0;  // receive buffer, or the peer's response address on RoCE
    uint64_t count = 0;      // payload elements of dataType
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint8_t flag = 0;  // 1: a signal message
    uint8_t reserved0[3] = {};
    uint32_t tableId = 0;
    uint32_t reserved1 = 0;
    int64_t globalStep = -1;
};

// The end points of a message (24 bytes): who sends it under which tag, to whom.
struct PelkEndPoints {
    uint32_t srcCommId = 0;
    uint32_t srcRank = PELK_ES_RANK_UNSET;
    int32_t srcTag = -1;
    uint32_t dstCommId = 0;
    uint32_t dstRank = PELK_ES_RANK_UNSET;
    int32_t dstTag = -1;
};

// One message as a transport sends it (128 bytes).
struct PelkEnvelopeDef {
    uint8_t state = 0;
    uint8_t reserved0[7] = {};
    PelkTransferDesc desc;  // bytes 8..55
    PelkEndPoints ends;     // bytes 56..79
    uint32_t memKey = 0;    // key of the memory region that holds the payload
    uint32_t reserved1 = 0;
    uint64_t reserved2 = 0;
    uint64_t errorBuffAddr = 0;  // response address (or the sender's error word)
    uint64_t memKey64 = 0;       // key of errorBuffAddr
    uint8_t reserved3[16] = {};
};

// The user header that rides with every service message (16 bytes).
struct PelkUserRequireDef {
    uint32_t tableId = 0;
    uint32_t reserved = 0;
    int64_t globalStep = 0;
};

// Completion status of a probe or of a finished request (20 bytes).  `count` counts
// elements of the sender's data type.
struct PelkStatus {
    uint32_t srcRank = 0;
    int32_t tag = 0;
    int32_t error = 0;  // 0: completed without error
    uint32_t reserved = 0;
    uint32_t count = 0;
};

// A message a probe found and that has not been received yet (200 bytes).  Bytes 144 to
// 191 repeat the sender's transfer descriptor; every road fills them.
struct PelkMessageInfoDef {
    void *commHandle = nullptr;  // the communicator of the probe
    void *transport = nullptr;   // the link that delivered the message
    PelkEnvelopeDef envelope;
    uint64_t srcBuffer = 0;  // sender's buffer
    uint64_t keyOffset = 0;  // sender's key offset in bytes
    uint64_t count = 0;      // elements of dataType
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    uint8_t flag = 1;
    uint8_t reserved0[3] = {};
    uint32_t tableId = 0;
    uint32_t reserved1 = 0;
    int64_t globalStep = -1;
    uint32_t recvState = 0;  // the transports' own word
    uint32_t reserved2 = 0;
};

// The handle of one non-blocking send or receive (144 bytes).
struct PelkRequestInfo {
    int32_t tag = -1;
    uint32_t reserved0 = 0;
    void *comm = nullptr;             // the communicator that issued the request
    void *transportHandle = nullptr;  // the link that carries the request
    PelkTransferDesc desc;            // bytes 24..71
    PelkEndPoints ends;               // bytes 72..95
    uint32_t type = 2;                // the transports' kind word
    uint8_t inFlight = 0;             // 0: not in flight
    uint8_t reserved1[3] = {};
    PelkRequestInfo *next = nullptr;  // next request of a chained list
    int32_t status = -1;
    uint32_t reserved2 = 0;
    uint64_t transportWords[2] = {};  // the transports' own words
    uint64_t reserved3 = 0;
};

// One receive work request of a shared receive queue (16 bytes), filled by the transports.
struct RecvWrInfo {
    uint64_t words[2] = {};
};

// Status record of the host-road lookup receive (24 bytes).
struct tagReqStatus {
    uint32_t tableId = 0;
    uint32_t reserved1 = 0;
    uint32_t actualCount = 0;
    uint32_t reserved2 = 0;
    int64_t globalStep = 0;
};

// Status record of the collective lookup receive.
struct tagLookupReqStatus {
    uint32_t tableId = 0;
    uint32_t reserved1 = 0;
    uint32_t actualCount = 0;
    uint32_t reserved2 = 0;
    uint32_t workerId = 0;
};

// Status record of the collective update receive.
struct tagUpdateReqStatus {
    uint32_t tableId = 0;
    uint32_t reserved1 = 0;
    uint32_t actualKeyCount = 0;
    uint32_t actualValueCount = 0;
    int64_t globalStep = 0;
};

// Transport of a parameter server in the per-tag tables.
enum EsCommType : uint32_t {
    ES_COMM_TYPE_UNSET = 0,
    ES_COMM_TYPE_SHM_EVENT = 1,
    ES_COMM_TYPE_ROCE = 2,
};

// One row of a tag's update envelope table, one per parameter server (264 bytes).
struct PelkEsRdmaInfoForUpdate {
    uint32_t reserved = 0;
    uint32_t commType = ES_COMM_TYPE_UNSET;
    PelkEnvelopeDef keyEnvelope;
    PelkEnvelopeDef valueEnvelope;
};
// Bytes of a tag's update envelope table.
constexpr uint64_t PELK_ES_UPDATE_TABLE_BYTES =
    sizeof(PelkEsRdmaInfoForUpdate) * PELK_ES_MAX_SERVERS;

// One row of the lookup executor's envelope templates (136 bytes).
struct LookupEnvelopeTemplate {
    uint32_t reserved = 0;
    uint32_t commType = ES_COMM_TYPE_UNSET;
    PelkEnvelopeDef envelope;
};
constexpr uint64_t PELK_ES_LOOKUP_TEMPLATE_BYTES =
    sizeof(LookupEnvelopeTemplate) * PELK_ES_MAX_SERVERS;

// Argument block of the lookup kernels launched with 152 bytes.
struct CollLookupKernelPara {
    int32_t tag = 0;
    uint8_t reserved0[128] = {};
    uint32_t chunkIndex = 0;
    uint8_t multiChunk = 0;
    uint8_t inputZeroCopy = 0;  // 1 when the input zero-copy flag is set
    uint8_t reserved1[2] = {};
    uint32_t reserved2 = 0;
    uint64_t tableIdAddr = 0;
};

// Bytes of the group name text of the kernel argument block and of EsUpdatePara.
constexpr size_t PELK_ES_GROUP_NAME_BYTES = 127;

// Argument block of the service's control-CPU kernels and the host parameter of every
// step of the update pipeline (360 bytes).
struct KytoEmbeddingServiceParam {
    int32_t tag = 0;
    uint32_t reserved0 = 0;
    uint64_t keys = 0;
    uint64_t keyMaxNum = 0;
    uint32_t recvTableId = 0;
    PelkDataType keyType = PELK_DATA_TYPE_RESERVED;
    uint64_t keyNumInput = 0;
    uint64_t uniqueIndices = 0;
    uint64_t keyCount = 0;
    uint64_t values = 0;
    uint64_t indices = 0;  // bytes 64..95: the paired block
    uint64_t numUniqued = 0;
    uint64_t psSeg = 0;
    uint64_t psSegNum = 0;
    uint64_t valueAmount = 0;  // elements in the update, bytes in the lookup
    PelkDataType valueType = PELK_DATA_TYPE_RESERVED;
    char groupName[PELK_ES_GROUP_NAME_BYTES] = {};
    uint8_t reserved1[5] = {};
    uint64_t tableIdAddr = 0;
    uint32_t insertFlag = 0;
    uint32_t valueItemSize = 0;
    uint64_t keyTransferMem = 0;
    uint64_t keyTransferMemSize = 0;
    uint64_t valueTransferMem = 0;
    uint64_t valueTransferMemSize = 0;
    uint64_t rdmaEnveInfosTransferMem = 0;
    uint64_t rdmaEnveInfosTransferMemSize = 0;
    uint64_t workerspaceMemSize = 0;
    uint32_t chunkIndex = 0;
    // Keys of every chunk but the last of a split lookup (multiChunk); 0 reads as
    // 0x7fffffff.  Chunk k holds keys [k x chunkKeyNum, (k + 1) x chunkKeyNum) of the
    // request, the last chunk up to totalKeyNum.
    uint32_t chunkKeyNum = 0;
    uint64_t totalKeyNum = 0;
    uint64_t errorMsgAddr = 0;
    uint32_t intZerocpyFlag = 0;
    uint32_t outZerocpyFlag = 0;
    uint64_t globalStepAddr = 0;
    uint8_t multiChunk = 0;
    uint8_t paired = 0;
    uint8_t enableKeyCounter = 0;
    uint8_t disableUnique = 0;
    uint8_t uniqued = 0;
    uint8_t haveRdmaConn = 0;
    uint8_t reserved3[2] = {};
};

// One entry of the transport registration table (64 bytes), at the parameter server's id.
struct EsTransportRegEntry {
    uint32_t type = ES_COMM_TYPE_UNSET;
    uint32_t deviceWord = 0;  // device word of the shared-memory link
    uint64_t buf0Addr = 0;
    uint64_t buf0Size = 0;
    uint64_t buf1Addr = 0;
    uint64_t buf1Size = 0;
    uint64_t buf2Addr = 0;
    uint32_t buf2SizeLow = 0;
    uint32_t rankId = 0;
    int32_t tag = 0;
    uint32_t reserved = 0;
};

// Argument block of the transport registration kernel (16520 bytes).
struct EsTransportRegTable {
    uint8_t reserved[128] = {};
    uint32_t psNum = 0;   // entries of the tag's parameter-server map
    uint32_t shmNum = 0;  // shared-memory event transports among them
    EsTransportRegEntry entries[PELK_ES_MAX_SERVERS];
};

// Additional information of one update step for the profiling manager.
struct EsUpdatePara {
    uint32_t tag = 0;
    char name[PELK_ES_GROUP_NAME_BYTES] = {};
    uint8_t reserved[5] = {};
    uint64_t keys = 0;
    uint64_t values = 0;
    uint32_t keyNum = 0;
    uint32_t reserved1 = 0;
};

// Additional information of one lookup step for the profiling manager (28 bytes: the
// 64-bit fields sit at 4-byte alignment).
#pragma pack(push, 4)
struct EsLoopUpPara {
    int32_t tag = 0;
    uint32_t reserved = 0;
    uint64_t keys = 0;
    uint64_t values = 0;
    uint32_t keyNum = 0;  // the key count's low 32 bits
};
#pragma pack(pop)

// Start and size of one received memory range.
struct MemoryStartAndSizeDef {
    uint64_t start = 0;
    uint64_t size = 0;
};

#define PELK_ES_AT(rec, field, off) \
    static_assert(offsetof(rec, field) == (off), #rec "." #field " sits at byte " #off)

static_assert(sizeof(PelkTransferDesc) == 48, "transfer descriptor");
PELK_ES_AT(PelkTransferDesc, dstBuffer, 8);
PELK_ES_AT(PelkTransferDesc, count, 16);
PELK_ES_AT(PelkTransferDesc, dataType, 24);
PELK_ES_AT(PelkTransferDesc, flag, 28);
PELK_ES_AT(PelkTransferDesc, tableId, 32);
PELK_ES_AT(PelkTransferDesc, globalStep, 40);
static_assert(sizeof(PelkEndPoints) == 24, "end points");
PELK_ES_AT(PelkEndPoints, srcRank, 4);
PELK_ES_AT(PelkEndPoints, srcTag, 8);
PELK_ES_AT(PelkEndPoints, dstCommId, 12);
PELK_ES_AT(PelkEndPoints, dstRank, 16);
PELK_ES_AT(PelkEndPoints, dstTag, 20);

static_assert(sizeof(PelkEnvelopeDef) == 128, "envelope");
PELK_ES_AT(PelkEnvelopeDef, desc, 8);
PELK_ES_AT(PelkEnvelopeDef, ends, 56);
PELK_ES_AT(PelkEnvelopeDef, memKey, 80);
PELK_ES_AT(PelkEnvelopeDef, reserved2, 88);
PELK_ES_AT(PelkEnvelopeDef, errorBuffAddr, 96);
PELK_ES_AT(PelkEnvelopeDef, memKey64, 104);
PELK_ES_AT(PelkEnvelopeDef, reserved3, 112);

static_assert(sizeof(PelkUserRequireDef) == 16, "user header");
PELK_ES_AT(PelkUserRequireDef, globalStep, 8);
static_assert(sizeof(PelkStatus) == 20, "status");
PELK_ES_AT(PelkStatus, tag, 4);
PELK_ES_AT(PelkStatus, error, 8);
PELK_ES_AT(PelkStatus, count, 16);

static_assert(sizeof(PelkMessageInfoDef) == 200, "message record");
PELK_ES_AT(PelkMessageInfoDef, transport, 8);
PELK_ES_AT(PelkMessageInfoDef, envelope, 16);
PELK_ES_AT(PelkMessageInfoDef, srcBuffer, 144);
PELK_ES_AT(PelkMessageInfoDef, keyOffset, 152);
PELK_ES_AT(PelkMessageInfoDef, count, 160);
PELK_ES_AT(PelkMessageInfoDef, dataType, 168);
PELK_ES_AT(PelkMessageInfoDef, flag, 172);
PELK_ES_AT(PelkMessageInfoDef, tableId, 176);
PELK_ES_AT(PelkMessageInfoDef, globalStep, 184);
PELK_ES_AT(PelkMessageInfoDef, recvState, 192);

static_assert(sizeof(PelkRequestInfo) == 144, "request record");
PELK_ES_AT(PelkRequestInfo, comm, 8);
PELK_ES_AT(PelkRequestInfo, transportHandle, 16);
PELK_ES_AT(PelkRequestInfo, desc, 24);
PELK_ES_AT(PelkRequestInfo, ends, 72);
PELK_ES_AT(PelkRequestInfo, type, 96);
PELK_ES_AT(PelkRequestInfo, inFlight, 100);
PELK_ES_AT(PelkRequestInfo, next, 104);
PELK_ES_AT(PelkRequestInfo, status, 112);
PELK_ES_AT(PelkRequestInfo, transportWords, 120);
static_assert(sizeof(RecvWrInfo) == 16, "receive work request");

static_assert(sizeof(tagReqStatus) == 24, "host-road receive status");
PELK_ES_AT(tagReqStatus, actualCount, 8);
PELK_ES_AT(tagReqStatus, globalStep, 16);
PELK_ES_AT(tagLookupReqStatus, workerId, 16);
static_assert(sizeof(tagUpdateReqStatus) == 24, "update receive status");
PELK_ES_AT(tagUpdateReqStatus, actualKeyCount, 8);
PELK_ES_AT(tagUpdateReqStatus, actualValueCount, 12);
PELK_ES_AT(tagUpdateReqStatus, globalStep, 16);

static_assert(sizeof(PelkEsRdmaInfoForUpdate) == 264, "update envelope row");
PELK_ES_AT(PelkEsRdmaInfoForUpdate, commType, 4);
PELK_ES_AT(PelkEsRdmaInfoForUpdate, keyEnvelope, 8);
PELK_ES_AT(PelkEsRdmaInfoForUpdate, valueEnvelope, 136);
static_assert(PELK_ES_UPDATE_TABLE_BYTES == 0x10800, "update envelope table");
static_assert(sizeof(LookupEnvelopeTemplate) == 136, "lookup envelope row");
PELK_ES_AT(LookupEnvelopeTemplate, commType, 4);
PELK_ES_AT(LookupEnvelopeTemplate, envelope, 8);
static_assert(PELK_ES_LOOKUP_TEMPLATE_BYTES == 34816, "lookup envelope table");

static_assert(sizeof(CollLookupKernelPara) == 152, "lookup kernel block");
PELK_ES_AT(CollLookupKernelPara, reserved0, 4);
PELK_ES_AT(CollLookupKernelPara, chunkIndex, 132);
PELK_ES_AT(CollLookupKernelPara, multiChunk, 136);
PELK_ES_AT(CollLookupKernelPara, inputZeroCopy, 137);
PELK_ES_AT(CollLookupKernelPara, reserved2, 140);
PELK_ES_AT(CollLookupKernelPara, tableIdAddr, 144);

static_assert(sizeof(KytoEmbeddingServiceParam) == 360, "service kernel block");
PELK_ES_AT(KytoEmbeddingServiceParam, keys, 8);
PELK_ES_AT(KytoEmbeddingServiceParam, keyMaxNum, 16);
PELK_ES_AT(KytoEmbeddingServiceParam, recvTableId, 24);
PELK_ES_AT(KytoEmbeddingServiceParam, keyType, 28);
PELK_ES_AT(KytoEmbeddingServiceParam, keyNumInput, 32);
PELK_ES_AT(KytoEmbeddingServiceParam, uniqueIndices, 40);
PELK_ES_AT(KytoEmbeddingServiceParam, keyCount, 48);
PELK_ES_AT(KytoEmbeddingServiceParam, values, 56);
PELK_ES_AT(KytoEmbeddingServiceParam, indices, 64);
PELK_ES_AT(KytoEmbeddingServiceParam, numUniqued, 72);
PELK_ES_AT(KytoEmbeddingServiceParam, psSeg, 80);
PELK_ES_AT(KytoEmbeddingServiceParam, psSegNum, 88);
PELK_ES_AT(KytoEmbeddingServiceParam, valueAmount, 96);
PELK_ES_AT(KytoEmbeddingServiceParam, valueType, 104);
PELK_ES_AT(KytoEmbeddingServiceParam, groupName, 108);
PELK_ES_AT(KytoEmbeddingServiceParam, reserved1, 235);
PELK_ES_AT(KytoEmbeddingServiceParam, tableIdAddr, 240);
PELK_ES_AT(KytoEmbeddingServiceParam, insertFlag, 248);
PELK_ES_AT(KytoEmbeddingServiceParam, valueItemSize, 252);
PELK_ES_AT(KytoEmbeddingServiceParam, keyTransferMem, 256);
PELK_ES_AT(KytoEmbeddingServiceParam, keyTransferMemSize, 264);
PELK_ES_AT(KytoEmbeddingServiceParam, valueTransferMem, 272);
PELK_ES_AT(KytoEmbeddingServiceParam, valueTransferMemSize, 280);
PELK_ES_AT(KytoEmbeddingServiceParam, rdmaEnveInfosTransferMem, 288);
PELK_ES_AT(KytoEmbeddingServiceParam, rdmaEnveInfosTransferMemSize, 296);
PELK_ES_AT(KytoEmbeddingServiceParam, workerspaceMemSize, 304);
PELK_ES_AT(KytoEmbeddingServiceParam, chunkIndex, 312);
PELK_ES_AT(KytoEmbeddingServiceParam, chunkKeyNum, 316);
PELK_ES_AT(KytoEmbeddingServiceParam, totalKeyNum, 320);
PELK_ES_AT(KytoEmbeddingServiceParam, errorMsgAddr, 328);
PELK_ES_AT(KytoEmbeddingServiceParam, intZerocpyFlag, 336);
PELK_ES_AT(KytoEmbeddingServiceParam, outZerocpyFlag, 340);
PELK_ES_AT(KytoEmbeddingServiceParam, globalStepAddr, 344);
PELK_ES_AT(KytoEmbeddingServiceParam, multiChunk, 352);
PELK_ES_AT(KytoEmbeddingServiceParam, paired, 353);
PELK_ES_AT(KytoEmbeddingServiceParam, enableKeyCounter, 354);
PELK_ES_AT(KytoEmbeddingServiceParam, disableUnique, 355);
PELK_ES_AT(KytoEmbeddingServiceParam, uniqued, 356);
PELK_ES_AT(KytoEmbeddingServiceParam, haveRdmaConn, 357);

static_assert(sizeof(EsTransportRegEntry) == 64, "transport registration entry");
PELK_ES_AT(EsTransportRegEntry, deviceWord, 4);
PELK_ES_AT(EsTransportRegEntry, buf0Addr, 8);
PELK_ES_AT(EsTransportRegEntry, buf1Addr, 24);
PELK_ES_AT(EsTransportRegEntry, buf2Addr, 40);
PELK_ES_AT(EsTransportRegEntry, buf2SizeLow, 48);
PELK_ES_AT(EsTransportRegEntry, rankId, 52);
PELK_ES_AT(EsTransportRegEntry, tag, 56);
static_assert(sizeof(EsTransportRegTable) == 16520, "transport registration table");
PELK_ES_AT(EsTransportRegTable, psNum, 128);
PELK_ES_AT(EsTransportRegTable, shmNum, 132);
PELK_ES_AT(EsTransportRegTable, entries, 136);

PELK_ES_AT(EsUpdatePara, name, 4);
PELK_ES_AT(EsUpdatePara, reserved, 131);
PELK_ES_AT(EsUpdatePara, keys, 136);
PELK_ES_AT(EsUpdatePara, values, 144);
PELK_ES_AT(EsUpdatePara, keyNum, 152);
static_assert(sizeof(EsUpdatePara) == 160, "update step record");
PELK_ES_AT(EsLoopUpPara, keys, 8);
PELK_ES_AT(EsLoopUpPara, values, 16);
PELK_ES_AT(EsLoopUpPara, keyNum, 24);
static_assert(sizeof(EsLoopUpPara) == 28, "lookup step record");

#undef PELK_ES_AT

}  // namespace pelk

#endif
