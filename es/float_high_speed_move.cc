/*
 * Moves and zeroes rows of floats and 64-bit keys: the entry points answer 22 for a null pointer
 * and pass the rest to MoveElements or a clear loop, which use a plain element loop up to
 * LOOP_MAX_BYTES and above it split the range into pieces for memmove_s or memset_s, returning
 * their first nonzero code.
 */
#include "es/float_high_speed_move.h"

#include "common/pelk_log.h"
#include "securec/securec.h"

namespace {

// Byte size up to which a plain loop runs: 1024 bytes is 256 floats or 128 int64 keys, while 1028
// bytes (257 floats) goes to the bounded functions.
constexpr uint64_t LOOP_MAX_BYTES = 1024;

// The bounded functions take at most SECUREC_MEM_MAX_LEN bytes a call: larger ranges go
// in pieces, in the order that keeps an overlapping move correct.
int32_t BoundedMove(void *dst, const void *src, uint64_t bytes) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    // When dst lies above src the pieces are taken from the end down (at = bytes - done - piece),
    // so an overlapping source part is read before a piece writes over it; otherwise they go from
    // the start up.
    const bool backwards = d > s;
    uint64_t done = 0;
    while (done < bytes) {
        const uint64_t piece =
            bytes - done < SECUREC_MEM_MAX_LEN ? bytes - done : SECUREC_MEM_MAX_LEN;
        const uint64_t at = backwards ? bytes - done - piece : done;
        const errno_t ret = memmove_s(d + at, piece, s + at, piece);
        if (ret != 0) {
            return static_cast<int32_t>(ret);
        }
        done += piece;
    }
    return 0;
}

int32_t BoundedClear(void *dst, uint64_t bytes) {
    auto *d = static_cast<unsigned char *>(dst);
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t piece =
            bytes - done < SECUREC_MEM_MAX_LEN ? bytes - done : SECUREC_MEM_MAX_LEN;
        const errno_t ret = memset_s(d + done, piece, 0, piece);
        if (ret != 0) {
            return static_cast<int32_t>(ret);
        }
        done += piece;
    }
    return 0;
}

template <typename T>
int32_t MoveElements(T *dst, const T *src, uint64_t count) {
    const uint64_t bytes = count * sizeof(T);
    if (bytes > LOOP_MAX_BYTES) {
        return BoundedMove(dst, src, bytes);
    }
    for (uint64_t i = 0; i < count; ++i) {
        dst[i] = src[i];
    }
    return 0;
}

}  // namespace

int32_t FloatHighSpeedMove(float *dst, float *src, uint64_t count) {
    if (dst == nullptr || src == nullptr) {
        PELK_ERROR("[FloatHighSpeedMove]dest[%p], src[%p]", static_cast<void *>(dst),
                   static_cast<void *>(src));
        return PELK_ROW_MOVE_NULL;
    }
    return MoveElements(dst, src, count);
}

int32_t FloatMemClear(float *dst, uint64_t count) {
    if (dst == nullptr) {
        PELK_ERROR("[FloatMemClear]dst ptr is nullptr");
        return PELK_ROW_MOVE_NULL;
    }
    // Same threshold as MoveElements: 1024 bytes or less is zeroed by the loop, and a count of 0
    // returns 0 without writing to dst.
    const uint64_t bytes = count * sizeof(float);
    if (bytes > LOOP_MAX_BYTES) {
        return BoundedClear(dst, bytes);
    }
    for (uint64_t i = 0; i < count; ++i) {
        dst[i] = 0.0F;
    }
    return 0;
}

namespace pelk {

int32_t S64HighSpeedMove(int64_t *dst, const int64_t *src, uint64_t count) {
    if (dst == nullptr || src == nullptr) {
        PELK_ERROR("[S64HighSpeedMove]dest[%p], src[%p]", static_cast<void *>(dst),
                   static_cast<const void *>(src));
        return PELK_ROW_MOVE_NULL;
    }
    return MoveElements(dst, src, count);
}

}  // namespace pelk
