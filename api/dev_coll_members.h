// What the exported collectives' files share.
#ifndef PELK_API_DEV_COLL_MEMBERS_H
#define PELK_API_DEV_COLL_MEMBERS_H

#include "api/dev_coll_frame.h"
#include "common/pelk_log.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "pelk/rimo_coll_api.h"

// Answers a failing check's code (the frame writes the trace line).
#define DEV_RET(call)                 \
    do {                              \
        const PelkResult r_ = (call); \
        if (r_ != PELK_OK) {          \
            return r_;                \
        }                             \
    } while (0)

namespace pelk {

inline unsigned long long DevUll(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

inline long long DevLl(int64_t v) {
    return static_cast<long long>(v);
}

// The entry-frame part of a collective's description.
inline EntryDesc DevEntry(const char *name, const char *zeroCountWarning, EntryLineAt at) {
    EntryDesc e;
    e.name = name;
    e.zeroCountWarning = zeroCountWarning;
    e.reportNullPointer = true;
    e.entryLineAt = at;
    return e;
}

// The values of a collective with an input and an output buffer of `count` elements: the
// op-data record, the report, the two buffers whose memory attributes are printed.
inline void SetBuffers(DevCollRun &r, const char *tag, const void *in, const void *out,
                       uint64_t count, PelkDataType dataType, PelkReduceOp op, void *stream) {
    r.tag = tag;
    r.stream = stream;
    r.count = count;
    r.dataType = dataType;
    r.opCount = count;
    r.opIn = in;
    r.opOut = out;
    r.opReduce = op;
    r.reportCount = count;
    r.mem[0] = in;
    r.mem[1] = out;
    r.memNum = 2;
}

}  // namespace pelk

#endif
