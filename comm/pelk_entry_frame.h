// The frame of an exported entry point.
//
// Every exported operation is one fixed sequence around one call: start time, an
// optional prologue, the zero-count shortcut, the world test, the null tests of the user
// pointers, the argument checks, the group's destroy flag and reference, the binding of
// the communicator (lookup, tag, rank), the records made before the call, the entry
// line, the call itself (repeated on 20 where asked), the work after it, the release of
// the reference and the success line with the elapsed time.  An entry point is an
// EntryDesc (what is fixed per function: its name, texts and which steps it has) and an
// EntryOp (the per-call values and the steps whose texts and arguments are its own).
// RunEntry runs the sequence; nothing in it keeps state between calls or takes a lock
// of its own.
//
// Lines.  The trace and null-pointer lines the frame writes name the exported function
// (EntryDesc::name).  Hooks write their own lines, using PELK_CHK_IN(Name(), ...) for
// a trace under the same name; whatever a hook answers is the call's result as it is.
//
// The boundary.  No exception leaves RunEntry or EntryBoundary: anything thrown below
// is answered as PelkCaughtAtBoundary says (a line naming the function; 3 for a failed
// allocation, 4 otherwise), and a group reference taken by the frame is released on the
// way out.
#ifndef PELK_COMM_PELK_ENTRY_FRAME_H
#define PELK_COMM_PELK_ENTRY_FRAME_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Where the entry line is written: after the argument checks, after the binding, or
// after the records (just before the call).
enum class EntryLineAt { AFTER_CHECKS, AFTER_BIND, AFTER_RECORD };

// What is fixed per exported function.
struct EntryDesc {
    // The exported name: trace and null-pointer lines, error-manager reports.
    const char *name;
    // Warning of a zero count, which then answers 0 before anything else is tested;
    // null: no such shortcut.
    const char *zeroCountWarning = nullptr;
    // Error line written when the process has no base world communicator (answers 2);
    // null: not tested.
    const char *noWorldError = nullptr;
    // A null user pointer is also reported to the error manager ("EI0003").
    bool reportNullPointer = false;
    // The group's destroy flag is tested and a reference on the group is held from
    // before the binding until the call returns (the world takes none).
    bool holdsGroupRef = false;
    // The call is repeated while it answers 20, until the group is being destroyed or the
    // execution time-out setting ends it (-1 at once; a positive number of seconds
    // after that much time since the start, read when the call starts; 0 never).
    bool repeatOnRetry = false;
    EntryLineAt entryLineAt = EntryLineAt::AFTER_BIND;
    // The world test of noWorldError looks for the device world communicator instead.
    bool deviceWorld = false;
};

// A user pointer tested for null, by the argument's name.
struct EntryPointer {
    const char *name = nullptr;
    const void *ptr = nullptr;
    // Not reported to the error manager even where the entry point reports null pointers
    // (count and displacement arrays).
    bool noReport = false;
};

class EntryOp {
public:
    static constexpr size_t MAX_POINTERS = 4;

    explicit EntryOp(const EntryDesc &desc) : desc_(desc) {}
    virtual ~EntryOp() = default;
    EntryOp(const EntryOp &) = delete;
    EntryOp &operator=(const EntryOp &) = delete;

    const EntryDesc &Desc() const { return desc_; }
    const char *Name() const { return desc_.name; }
    std::chrono::steady_clock::time_point Start() const { return start_; }

    // ---- Per-call values, set by the entry point before RunEntry. ----

    // The count of the zero-count shortcut.
    uint64_t count = 1;
    // The group as the caller gave it (null: the world group).
    const char *group = nullptr;
    // The user pointers tested for null, in order; unused slots have no name.
    EntryPointer pointers[MAX_POINTERS];

    // ---- Steps of the entry point, in the order RunEntry calls them. ----

    // Before the zero-count shortcut (a device query, say).
    virtual PelkResult Prologue() { return PELK_OK; }
    // The argument checks, in the entry point's order.
    virtual PelkResult Check() { return PELK_OK; }
    // The communicator and what the call needs of it (tag, rank).
    virtual PelkResult Bind() { return PELK_OK; }
    // Records made before the call (consistency, profiler).
    virtual PelkResult Record() { return PELK_OK; }
    virtual void EntryLine() const = 0;
    // The null tests, the checks, the binding or the records ended the call with `ret`
    // before its one call ran: what the entry point owes the peers that run that call
    // meanwhile.  Here: nothing.
    virtual void Withdrawn(PelkResult ret) { (void)ret; }
    // The one call of the entry point.
    virtual PelkResult Run() = 0;
    // Lines of a repeated call and of giving up (repeatOnRetry).
    virtual void RetryLine() const {}
    virtual void CancelledLine() const {}
    // The call failed with `ret` (the repetition included); answers the call's result.
    // Here: the trace line, and `ret`.
    virtual PelkResult RunFailed(PelkResult ret) const;
    // After a successful call: removal of the records, reports, results handed back.
    virtual PelkResult Finish() { return PELK_OK; }
    virtual void SuccessLine(long long elapsedUs) const = 0;

private:
    friend PelkResult RunEntry(EntryOp &op) noexcept;

    const EntryDesc &desc_;
    std::chrono::steady_clock::time_point start_{};
};

// Runs the frame of `op`; see the header comment.
PelkResult RunEntry(EntryOp &op) noexcept;

// The boundary alone, for an exported function that is not an EntryOp: runs `body`
// (a callable answering a PelkResult) and answers what PelkCaughtAtBoundary says for an
// exception.
template <typename Body>
PelkResult EntryBoundary(const char *name, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return PelkCaughtAtBoundary(name);
    }
}

// One reference more or less on a group entry, under the context's group mutex (the
// count never goes below 0).  A null name: 0 and nothing done; a name without entry: 20
// with a warning.  The frame passes null for the world, which has no entry.
PelkResult EntryGroupRef(const char *group);
PelkResult EntryGroupUnref(const char *group);

}  // namespace pelk

#endif
