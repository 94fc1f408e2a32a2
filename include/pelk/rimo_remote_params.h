// The caller's records of the embedding service's worker lookups and updates.
#ifndef PELK_INCLUDE_RIMO_REMOTE_PARAMS_H
#define PELK_INCLUDE_RIMO_REMOTE_PARAMS_H

#include <cstdint>
#include <string>

#include "pelk/pelk_types.h"

// The caller's record of one worker lookup.  The value dimension is valueItemSize / 4
// (float32 elements, remainder dropped).
struct RemoteLookupPubParams {
    void *keys = nullptr;        // the keys, one unsigned 64-bit integer each
    uint64_t keyMaxNum = 0;      // capacity of the key buffer, in keys
    void *tableId = nullptr;     // the table id
    uint32_t valueItemSize = 0;  // bytes of one value row
    uint32_t maxValueItem = 0;   // largest value dimension of the table, in elements
    std::string name;            // the operation's name
    void *value = nullptr;       // receives the value rows
};

struct RimoRemoteOperationParams {
    void *keyAddr = nullptr;  // keys, one unsigned 64-bit integer each
    void *tableId = nullptr;
    void *value = nullptr;  // value rows, float32
    std::string group;      // empty: the world group
    int32_t keyMaxNum = 0;
    uint64_t keyNum = 0;
    int32_t valueDim = 0;
    PelkDataType keyType = PELK_DATA_TYPE_RESERVED;
    PelkDataType valueType = PELK_DATA_TYPE_RESERVED;
    int32_t tag = 0;
    void *stream = nullptr;
    uint64_t reserved0 = 0;
    int32_t insertFlag = 0;
    void *indices = nullptr;  // the paired block
    void *numUniqued = nullptr;
    void *psSeg = nullptr;
    void *psSegNum = nullptr;
    void *keyNumInput = nullptr;
    void *uniqueIndices = nullptr;
    void *auxAddr1 = nullptr;
    std::string reservedText;
    uint32_t enableKeyCounter = 0;
    void *auxAddr2 = nullptr;
    int32_t intZerocpyFlag = 0;
    int32_t outZerocpyFlag = 0;
    int32_t maxEmbeddingDim = 0;
    std::string name;
    uint8_t disableUnique = 0;
    uint8_t uniqued = 0;
    uint32_t reserved1 = 0;
};

#endif
