#include "comm/pelk_entry_frame.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/external_input.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "errmgr/error_manager.h"
#include "infra/sal.h"
#include "pelk/pelk_constants.h"

namespace pelk {
namespace {

// The pause between two attempts of a call that answered 20.
constexpr uint32_t RETRY_PAUSE_US = 1000;
// Execution time-out that ends the repetition at once.
constexpr int32_t EXEC_TIMEOUT_ONCE = -1;

// The world group has no entry in the group map to count on, whether it is named or
// left null.
const char *RefGroup(const char *group) {
    return (group == nullptr || std::strcmp(group, PELK_WORLD_GROUP) == 0) ? nullptr : group;
}

// Applies `change` to the group's entry under the group mutex.
template <typename Change>
PelkResult ChangeGroupRefCounter(const char *group, Change change) {
    if (group == nullptr) {
        return PELK_OK;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        PELK_WARNING("[Get][CommByGroup]errNo[0x%016llx] group[%s] group is not exist",
                     PelkPublicErrNo(PELK_E_RETRY), group);
        return PELK_E_RETRY;
    }
    change(it->second.refCounter);
    return PELK_OK;
}

// The reference of one call: released exactly once on every way out, an exception
// included.
class HeldGroupRef {
public:
    explicit HeldGroupRef(const char *group) : group_(RefGroup(group)) {}
    ~HeldGroupRef() {
        if (taken_) {
            (void)EntryGroupUnref(group_);
        }
    }
    HeldGroupRef(const HeldGroupRef &) = delete;
    HeldGroupRef &operator=(const HeldGroupRef &) = delete;

    PelkResult Take() {
        const PelkResult ret = EntryGroupRef(group_);
        taken_ = ret == PELK_OK;
        return ret;
    }
    // The release at the end of the call: its failure is the call's result.
    PelkResult Release() {
        if (!taken_) {
            return PELK_OK;
        }
        taken_ = false;
        return EntryGroupUnref(group_);
    }

private:
    const char *const group_;
    bool taken_ = false;
};

// Whether run-channel lines at info level are written.
bool RunInfoOn() {
    return PelkCheckLogLevel(
        WLOG_INFO, IsRunInfoLogPrintToScreen() ? WLOG_MODULE_RUN_SCREEN : WLOG_MODULE_RUN);
}

PelkResult TestPointers(const EntryOp &op) {
    for (const EntryPointer &p : op.pointers) {
        if (p.name == nullptr || p.ptr != nullptr) {
            continue;
        }
        if (op.Desc().reportNullPointer && !p.noReport) {
            (void)ErrorManager::GetInstance().ZulReportErrMessage(
                "EI0003", {"ccl_op", "parameter", "value", "tips"},
                {op.Name(), p.name, "nullptr", std::string("please check ") + p.name});
        }
        PELK_NULL_LINE_IN(op.Name(), p.name);
        return PELK_E_PTR;
    }
    return PELK_OK;
}

// The call, and its repetition while it answers 20.  The time-out is read when the call
// starts; -1 is looked for again before every repetition.
PelkResult RunRepeated(EntryOp &op, int32_t timeOut) {
    PelkResult ret = op.Run();
    if (!op.Desc().repeatOnRetry || ret != PELK_E_RETRY) {
        return ret;
    }
    // The deadline runs from the call's start when the clock was read there, else from
    // this first answer of 20: later than the start, never earlier.
    const auto from = op.Start() != std::chrono::steady_clock::time_point{}
                          ? op.Start()
                          : std::chrono::steady_clock::now();
    const auto deadline = from + std::chrono::seconds(timeOut > 0 ? timeOut : 0);
    while (ret == PELK_E_RETRY) {
        const bool expired = timeOut > 0 && std::chrono::steady_clock::now() >= deadline;
        if (QueryDestroyFlag(op.group) == PELK_E_RETRY ||
            GetIncreSaveExecTimeOut() == EXEC_TIMEOUT_ONCE || expired) {
            op.CancelledLine();
            return PELK_E_RETRY;
        }
        SaluSleep(RETRY_PAUSE_US);
        ret = op.Run();
        op.RetryLine();
    }
    return ret;
}

PelkResult RunSteps(EntryOp &op, HeldGroupRef &ref) {
    const EntryDesc &desc = op.Desc();
    PelkResult ret = op.Prologue();
    if (ret != PELK_OK) {
        return ret;
    }
    if (desc.zeroCountWarning != nullptr && op.count == 0) {
        PELK_WARNING("%s", desc.zeroCountWarning);
        return PELK_OK;
    }
    if (desc.noWorldError != nullptr &&
        (desc.deviceWorld ? RimoGetCtxKivInfo().pComm == nullptr
                          : RimoGetCtxKivInfo().pCommBase == nullptr)) {
        PELK_ERROR("%s", desc.noWorldError);
        return PELK_E_PTR;
    }
    ret = TestPointers(op);
    if (ret != PELK_OK) {
        op.Withdrawn(ret);
        return ret;
    }
    ret = op.Check();
    if (ret != PELK_OK) {
        op.Withdrawn(ret);
        return ret;
    }
    if (desc.entryLineAt == EntryLineAt::AFTER_CHECKS) {
        op.EntryLine();
    }
    const int32_t timeOut = desc.repeatOnRetry ? GetIncreSaveExecTimeOut() : 0;
    if (desc.holdsGroupRef) {
        PELK_CHK_IN(op.Name(), QueryDestroyFlag(op.group));
        PELK_CHK_IN(op.Name(), ref.Take());
    }
    ret = op.Bind();
    if (ret != PELK_OK) {
        op.Withdrawn(ret);
        return ret;
    }
    if (desc.entryLineAt == EntryLineAt::AFTER_BIND) {
        op.EntryLine();
    }
    ret = op.Record();
    if (ret != PELK_OK) {
        op.Withdrawn(ret);
        return ret;
    }
    if (desc.entryLineAt == EntryLineAt::AFTER_RECORD) {
        op.EntryLine();
    }
    ret = RunRepeated(op, timeOut);
    PELK_CHK_IN(op.Name(), ref.Release());
    if (ret != PELK_OK) {
        return op.RunFailed(ret);
    }
    ret = op.Finish();
    if (ret != PELK_OK) {
        return ret;
    }
    // The elapsed time costs a look at the clock: only for a line that is written.
    op.SuccessLine(RunInfoOn() && op.Start() != std::chrono::steady_clock::time_point{}
                       ? ElapsedUs(op.Start())
                       : 0);
    return PELK_OK;
}

}  // namespace

PelkResult EntryOp::RunFailed(PelkResult ret) const {
    PELK_TRACE_RET_IN(Name(), ret);
    return ret;
}

PelkResult RunEntry(EntryOp &op) noexcept {
    // The start is read only for the success line: a read of the clock costs a call more
    // than everything else the frame does.  A call that repeats without it takes its
    // deadline from its first answer of 20.
    if (RunInfoOn()) {
        op.start_ = std::chrono::steady_clock::now();
    }
    return EntryBoundary(op.Name(), [&op]() -> PelkResult {
        HeldGroupRef ref(op.group);
        return RunSteps(op, ref);
    });
}

PelkResult EntryGroupRef(const char *group) {
    return ChangeGroupRefCounter(group, [](auto &refCounter) { ++refCounter; });
}

PelkResult EntryGroupUnref(const char *group) {
    return ChangeGroupRefCounter(group, [](auto &refCounter) {
        if (refCounter != 0) {
            --refCounter;
        }
        PELK_INFO("iter->second.refCounter[%d]", refCounter);
    });
}

}  // namespace pelk
