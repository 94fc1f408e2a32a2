// The implementation object of the CPU communicator.
//
// PelkImplCpu adds no data members to PelkImplBase: its operations work on the base's
// algorithm context, notify pool, prepare machinery and per-type tag map.
//
// Threads: the collective prepare and the runs of one communicator come from one
// application thread at a time (a process runs one collective prepare at a time);
// point-to-point prepares, queries and cancels may come from any thread and meet the
// prepare thread under prepareMutex_; Break may come from any thread.
#ifndef PELK_CPU_PELK_IMPL_CPU_H
#define PELK_CPU_PELK_IMPL_CPU_H

#include <cstdint>
#include <string>

#include "comm/pelk_impl_base.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {

// The rank-consistency checker instance of the CPU collectives' operation records.
constexpr int32_t PROCESS_CHECKER = 255;

class PELK_API PelkImplCpu : public PelkImplBase {
public:
    PelkImplCpu() = default;
    ~PelkImplCpu() override = default;

    // ---- Collective prepare. ----

    // Registers the tag with the notify pool, makes it the tag to run for `opType`
    // (releasing the links and workspace of the tag it replaces) and builds its links.
    PelkResult PrepareStartColl(const std::string &tag, const RimoCollOpInfo &info,
                                RimoOperationType opType);
    PelkResult PrepareBroadcast(const std::string &tag, const RimoCollOpInfo &info,
                                RimoOperationType opType);
    PelkResult PrepareGather(const std::string &tag, const RimoCollOpInfo &info,
                             RimoOperationType opType);
    // The tag last prepared for `opType`; 6 when there is none.
    PelkResult GetHeterogCollTag(RimoOperationType opType, std::string &tag) const;

    // ---- Point-to-point prepare. ----

    // Queues the request of `tag` for the prepare thread (started on first use).  A tag
    // that is queued, running or ready stays as it is; a failed one is queued afresh.
    // The tag holds one notify-pool registration from its first prepare until a query
    // sees it ready (or it is cancelled), however often it is prepared meanwhile.
    PelkResult PrepareStart(const std::string &tag, void *buffer, uint64_t count,
                            PelkDataType dataType, uint32_t peerRank);
    // The status of `tag`: 1 while queued or running, 0 ready, 2 failed.
    PelkResult PrepareQuerry(const std::string &tag, uint32_t &status);
    // Ends the request of `tag`: its entry and the links under way are dropped, so the
    // tag can be prepared again; `status` reports what it had reached.
    PelkResult PrepareCancel(const std::string &tag, uint32_t &status);

    // ---- Runs. ----

    PelkResult BcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                         uint64_t flag, const std::string &tag);
    PelkResult GatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                          void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                          int32_t root, uint64_t flag, const std::string &tag);
    PelkResult Send(const std::string &tag, void *buf, uint64_t count, PelkDataType dataType,
                    uint32_t peerRank, void *stream);
    PelkResult Receive(const std::string &tag, void *buf, uint64_t count, PelkDataType dataType,
                       uint32_t peerRank, void *stream);

    // This rank's position in the communicator.
    uint32_t GetGroupRankOfComm() const { return userRank_; }

private:
    // The network start-up a collective prepare of a group communicator needs once.
    PelkResult PrepareNetwork();
    // The network start-up and memory set-up shared by the collective prepares.  Kept out
    // of the library's export list.
    __attribute__((visibility("hidden"))) PelkResult PrepareCollNetwork();
    // Under prepareMutex_: the point-to-point request of `tag` and its status as the
    // exported query reports it (a queued request reads as running).  `caller` names the
    // operation in the error lines.
    __attribute__((visibility("hidden"))) PelkResult FindPrepareRequest(
        const char *caller, const std::string &tag,
        std::map<std::string, PelkOpCommDescDef>::iterator &it, uint32_t &status)
        PELK_REQUIRES(prepareMutex_);
    // Makes `tag` the tag of `opType`, releasing what the tag it replaces held.
    void RememberCollTag(RimoOperationType opType, const std::string &tag);
};

}  // namespace pelk

#endif
