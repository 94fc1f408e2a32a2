// The caller's record of one collective lookup or update of the embedding service.
#ifndef PELK_INCLUDE_RIMO_REMOTE_PARAMS_H
#define PELK_INCLUDE_RIMO_REMOTE_PARAMS_H

#include <cstdint>
#include <string>

#include "pelk/pelk_types.h"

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
