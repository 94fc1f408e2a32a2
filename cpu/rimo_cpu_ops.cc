// RimoBcastByOS, RimoGatherByOs, RimoSendByOS, RimoReceiveByOS: the runs of the CPU
// communicator on links prepared by RimoPrepareStart, each an entry frame around one
// call of the group's CPU communicator.
#include <memory>
#include <string>

#include "comm/pelk_entry_frame.h"
#include "common/pelk_log.h"
#include "core/rimo_group.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {
namespace {

// A null group is read as the world group, so the communicator lookup in CollRun::Bind and every
// log line name the same group whether the caller passed null or the world name itself.
const char *GroupText(const char *group) {
    return group == nullptr ? PELK_WORLD_GROUP : group;
}

// The tag text of the calling thread's run: one run at a time per thread, so a loop of
// runs reuses its storage instead of allocating a tag per call.
std::string &RunTagText() {
    // Being thread_local, each thread owns one string that lives as long as the thread.
    // CollRun::tag_ and P2pRun::opTag_ both bind to it, so a run's tag text stays valid only until
    // the next run on the same thread clears and refills it.
    thread_local std::string text;
    return text;
}

// Broadcast and gather: the world must exist, the group is referenced for the whole
// call, and the call is repeated while it answers 20.
constexpr EntryDesc BCAST_DESC{
    "RimoBcastByOS",
    "input count is 0, return broadcast success",
    "[Broadcast][Result]rimoInfo.pComm is null, please check if the initialize process is called.",
    false,
    true,
    true,
    EntryLineAt::AFTER_BIND};
// The gather uses the same three flags and the same entry-line point as BCAST_DESC. It differs
// only in its name and its two messages, so it gets the same world check, group reference and
// repetition.
constexpr EntryDesc GATHER_DESC{"RimoGatherByOs",
                                "input count is 0, return GatherByOs success",
                                "[GatherByOs][Result]rimoInfo.pComm is null, please check if the "
                                "initialize process is called.",
                                false,
                                true,
                                true,
                                EntryLineAt::AFTER_BIND};
// Send and receive: no reference, no repetition.
constexpr EntryDesc SEND_DESC{
    "RimoSendByOS",         "input count is 0, return send success", nullptr, false, false, false,
    EntryLineAt::AFTER_BIND};
// Send and receive pass nullptr as the third field, where the collectives give a null-communicator
// message. Otherwise they match SEND_DESC field for field.
constexpr EntryDesc RECEIVE_DESC{"RimoReceiveByOS",
                                 "input count is 0, return receive success",
                                 nullptr,
                                 false,
                                 false,
                                 false,
                                 EntryLineAt::AFTER_BIND};

// The group's CPU communicator and the tag last prepared for the operation's type.
class CollRun : public EntryOp {
protected:
    // Clearing empties the thread's shared text left by the previous run, so this run never
    // carries another run's tag before Bind fills it.
    CollRun(const EntryDesc &desc, RimoOperationType type) : EntryOp(desc), type_(type) {
        tag_.clear();
    }

    // The order is needed: the tag is asked of the communicator, so the lookup must succeed first.
    // Either failure returns its code at once.
    PelkResult Bind() override {
        // GroupText maps a null group to the world group before the lookup, so a null group finds
        // the world communicator.
        PELK_CHK_IN(Name(), GetCpuCommByGroup(Name(), GroupText(group), comm_));
        PELK_CHK_IN(Name(), comm_->GetHeterogCollTag(type_, tag_));
        return PELK_OK;
    }

    const RimoOperationType type_;
    std::shared_ptr<PelkCommCpu> comm_;
    // This reference is bound by a default member initializer to the thread's one string, so every
    // run on a thread writes the same storage rather than a copy of its own.
    std::string &tag_ = RunTagText();
};

class BcastRun : public CollRun {
public:
    // count, group and pointers belong to EntryOp, which is built first. They are set in the body,
    // and pointers[0] records buf under its parameter name for the frame.
    BcastRun(void *buf, uint64_t n, PelkDataType dataType, int32_t root, const char *g,
             uint64_t flag)
        : CollRun(BCAST_DESC, RIMO_OP_TYPE_BROADCAST),
          buf_(buf),
          dataType_(dataType),
          root_(root),
          flag_(flag) {
        count = n;
        group = g;
        pointers[0] = {"buf", buf};
    }

private:
    // The descriptor places the entry line after Bind, so the tag printed here is the one Bind
    // just fetched rather than an empty string.
    void EntryLine() const override {
        PELK_RUN_INFO(
            "Entry-RimoBcastByOS: tag[%s], buf[%p], count[%llu], dataType[%s], root[%d], "
            "group[%s], flag[%llu]",
            tag_.c_str(), buf_, Ull(count), GetDataTypeEnumStr(dataType_).c_str(), root_,
            GroupText(group), Ull(flag_));
    }
    // The element count comes from the base field set in the constructor. The communicator's
    // result goes back to the frame unchanged, including the answer that triggers repetition.
    PelkResult Run() override {
        return comm_->BcastByOS(buf_, count, dataType_, root_, flag_, tag_);
    }
    // The retry, cancel and success lines print the same fields. Of the call's parameters, only
    // the group and the flag are left out; those appear only in the entry line.
    void RetryLine() const override {
        PELK_RUN_INFO(
            "RimoBcastByOS execute eagain, tag[%s], buf[%p], root_rank[%d]count[%llu], "
            "data_type[%s]",
            tag_.c_str(), buf_, root_, Ull(count), GetDataTypeEnumStr(dataType_).c_str());
    }
    void CancelledLine() const override {
        PELK_RUN_INFO(
            "RimoBcastByOS has been cancelled, tag[%s], buf[%p], root_rank[%d]count[%llu], "
            "data_type[%s]",
            tag_.c_str(), buf_, root_, Ull(count), GetDataTypeEnumStr(dataType_).c_str());
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "RimoBcastByOS success,take time [%lld]us, tag[%s], buf[%p], "
            "root_rank[%d]count[%llu], data_type[%s]",
            elapsedUs, tag_.c_str(), buf_, root_, Ull(count),
            GetDataTypeEnumStr(dataType_).c_str());
    }

    void *const buf_;
    const PelkDataType dataType_;
    const int32_t root_;
    const uint64_t flag_;
};

class GatherRun : public CollRun {
public:
    // inputCount goes into the base count, while outputCount and outputType stay in this class.
    // Only inputBuf is registered in pointers.
    GatherRun(void *inputBuf, uint64_t inputCount, PelkDataType inputType, void *outputBuf,
              uint64_t outputCount, PelkDataType outputType, int32_t root, const char *g,
              uint64_t flag)
        : CollRun(GATHER_DESC, RIMO_OP_TYPE_GATHER),
          inputBuf_(inputBuf),
          inputType_(inputType),
          outputBuf_(outputBuf),
          outputCount_(outputCount),
          outputType_(outputType),
          root_(root),
          flag_(flag) {
        count = inputCount;
        group = g;
        pointers[0] = {"inputBuf", inputBuf};
    }

private:
    // Only the input side's type and count are logged here; outputCount and outputType appear in
    // no line of this run.
    void EntryLine() const override {
        PELK_RUN_INFO(
            "Entry-RimoGatherByOs:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
            "rootRank[%d], dataType[%s], group[%s]",
            tag_.c_str(), inputBuf_, outputBuf_, Ull(count), root_,
            GetDataTypeEnumStr(inputType_).c_str(), GroupText(group));
    }
    // Both sides go to GatherByOs: the input count from the base field, the output count and type
    // from this class's fields.
    PelkResult Run() override {
        return comm_->GatherByOs(inputBuf_, count, inputType_, outputBuf_, outputCount_,
                                 outputType_, root_, flag_, tag_);
    }
    void RetryLine() const override {
        PELK_RUN_INFO(
            "RimoGatherByOs execute eagain, tag[%s], input_ptr[%p], output_ptr[%p], "
            "root[%d]count[%llu], data_type[%s]",
            tag_.c_str(), inputBuf_, outputBuf_, root_, Ull(count),
            GetDataTypeEnumStr(inputType_).c_str());
    }
    void CancelledLine() const override {
        PELK_RUN_INFO(
            "RimoGatherByOs has been cancelled, tag[%s], input_ptr[%p], output_ptr[%p], "
            "root[%d]count[%llu], data_type[%s]",
            tag_.c_str(), inputBuf_, outputBuf_, root_, Ull(count),
            GetDataTypeEnumStr(inputType_).c_str());
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "rimo gather by os success,take time [%lld]us, tag[%s], input_ptr[%p], "
            "output_ptr[%p], root[%d]count[%llu], data_type[%s]",
            elapsedUs, tag_.c_str(), inputBuf_, outputBuf_, root_, Ull(count),
            GetDataTypeEnumStr(inputType_).c_str());
    }

    void *const inputBuf_;
    const PelkDataType inputType_;
    void *const outputBuf_;
    const uint64_t outputCount_;
    const PelkDataType outputType_;
    const int32_t root_;
    const uint64_t flag_;
};

// A send (type 0) or a receive (type 1) on the link its prepare built: both sides name
// it by the same op tag.
class P2pRun : public EntryOp {
public:
    // isSend_ is true only for RIMO_OP_TYPE_SEND. Any other type takes the receive descriptor and
    // the receive path, and the public entry points pass only the send and receive types.
    P2pRun(RimoOperationType type, void *addr, uint64_t n, PelkDataType dataType, uint32_t peerRank,
           uint32_t tag, const char *g)
        : EntryOp(type == RIMO_OP_TYPE_SEND ? SEND_DESC : RECEIVE_DESC),
          isSend_(type == RIMO_OP_TYPE_SEND),
          addr_(addr),
          dataType_(dataType),
          peerRank_(peerRank),
          tag_(tag) {
        // The shared thread string is emptied for the same reason as in CollRun.
        opTag_.clear();
        count = n;
        group = g;
        pointers[0] = {"addr", addr};
    }

private:
    // Bind first finds the communicator, then this rank's rank in the group, then builds the op
    // tag from both ranks. Example: with group "g" and tag 7, rank 2 sending to rank 5 builds
    // "g_7_2_5". Rank 5 receiving from rank 2 also builds "g_7_2_5", because the tag orders sender
    // before receiver.
    PelkResult Bind() override {
        PELK_CHK_IN(Name(), GetCpuCommByGroup(Name(), group, comm_));
        uint32_t selfRank = 0;
        PELK_CHK_IN(Name(), GetGroupRankInfo(group, RANK_INFO_GROUP_RANK, 0, selfRank));
        // The group is passed as given; GenerateDravoSendRecvOpTag itself turns null into the
        // world group name.
        GenerateDravoSendRecvOpTag(isSend_ ? RIMO_OP_TYPE_SEND : RIMO_OP_TYPE_RECEIVE, group, tag_,
                                   selfRank, peerRank_, opTag_);
        return PELK_OK;
    }
    void EntryLine() const override {
        PELK_RUN_INFO(
            "Entry-%s:tag[%u], addr[%p], count[%llu], dataType[%s], peerRank[%u], opTag[%s], "
            "group[%s]",
            isSend_ ? "RimoSend" : "RimoReceive", tag_, addr_, Ull(count),
            GetDataTypeEnumStr(dataType_).c_str(), peerRank_, opTag_.c_str(), GroupText(group));
    }
    // The tag built in Bind selects the link; the trailing nullptr is passed to both send and
    // receive.
    PelkResult Run() override {
        return isSend_ ? comm_->send(opTag_, addr_, count, dataType_, peerRank_, nullptr)
                       : comm_->receive(opTag_, addr_, count, dataType_, peerRank_, nullptr);
    }
    // RunFailed only logs; it hands back the communicator's code unchanged.
    PelkResult RunFailed(PelkResult ret) const override {
        PELK_ERROR(
            "[%s][Result]pelkComm %s error, tag[%u], addr[%p], count[%llu], dataType[%s], "
            "peerRank[%u], group[%s], opTag[%s]",
            isSend_ ? "Send" : "Receive", isSend_ ? "send" : "receive", tag_, addr_, Ull(count),
            GetDataTypeEnumStr(dataType_).c_str(), peerRank_, GroupText(group), opTag_.c_str());
        return ret;
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "rimo %s success, cost time %lld us, tag[%u], addr[%p], count[%llu], dataType[%s], "
            "peerRank[%u], opTag[%s], group[%s]",
            isSend_ ? "send" : "receive", elapsedUs, tag_, addr_, Ull(count),
            GetDataTypeEnumStr(dataType_).c_str(), peerRank_, opTag_.c_str(), GroupText(group));
    }

    const bool isSend_;
    void *const addr_;
    const PelkDataType dataType_;
    const uint32_t peerRank_;
    const uint32_t tag_;
    std::shared_ptr<PelkCommCpu> comm_;
    std::string &opTag_ = RunTagText();
};

}  // namespace
}  // namespace pelk

using namespace pelk;

// Each entry point builds its run on the stack and passes it to RunEntry, so the object, and the
// pointers it holds, live exactly as long as the call.
PelkResult RimoBcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                         const char *group, uint64_t flag) {
    BcastRun op(buf, count, dataType, root, group, flag);
    return RunEntry(op);
}

PelkResult RimoGatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                          void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                          int32_t root, const char *group, uint64_t flag) {
    GatherRun op(inputBuf, inputCount, inputType, outputBuf, outputCount, outputType, root, group,
                 flag);
    return RunEntry(op);
}

PelkResult RimoSendByOS(void *addr, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                        uint32_t tag, const char *group) {
    P2pRun op(RIMO_OP_TYPE_SEND, addr, count, dataType, peerRank, tag, group);
    return RunEntry(op);
}

PelkResult RimoReceiveByOS(void *addr, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                           uint32_t tag, const char *group) {
    P2pRun op(RIMO_OP_TYPE_RECEIVE, addr, count, dataType, peerRank, tag, group);
    return RunEntry(op);
}
