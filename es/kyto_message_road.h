// What the device-cache executors use of message passing: sends, probes and receives on
// the RPC communicator a task names, and a non-blocking test of their requests, so that
// every wait of the executors is bounded.  The default road runs over PelkCommRpc (the
// communicator a task names is the address of its PelkCommBase part); an executor can be
// given another one (a caller that routes the messages itself).
#ifndef PELK_ES_KYTO_MESSAGE_ROAD_H
#define PELK_ES_KYTO_MESSAGE_ROAD_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

class KytoMessageRoad {
public:
    virtual ~KytoMessageRoad() = default;

    // Starts a send of `count` elements of `type` to `peer` under `tag`, carrying the
    // header; 0 hands out the request, which a later Test completes.
    virtual PelkResult Isend(void *comm, void *buf, uint64_t count, PelkDataType type,
                             uint32_t peer, int32_t tag, const PelkUserRequireDef &header,
                             PelkRequestInfo *&request) = 0;
    // flag 1: a message from `src` under `tag` is waiting; `msg` names it and `status`
    // counts its elements (of the message's own data type, msg->dataType).
    virtual PelkResult Improbe(void *comm, uint32_t src, int32_t tag, int32_t &flag,
                               PelkMessageInfoDef *&msg, PelkStatus &status) = 0;
    // Starts receiving a probed message: `count` elements of `type` into buf.
    virtual PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, PelkMessageInfoDef *msg,
                              PelkRequestInfo *&request) = 0;
    // done := the request has completed (the road then owns it again).  A failed or dead
    // link answers its code.
    virtual PelkResult Test(PelkRequestInfo *request, bool &done) = 0;
    // Drops a probed message that will not be received (a garbled answer).
    virtual void Discard(PelkMessageInfoDef *msg) = 0;
};

// The road over the communicator's message passing.
KytoMessageRoad &DefaultKytoMessageRoad();

// The deadline of a wait that starts now: the link time-out, or the execution time-out
// when that is set and shorter.
std::chrono::steady_clock::time_point KytoWaitDeadline();

// Tests the requests of the list, with SaluSleep(10) between passes, until each has
// completed; a completed request's slot is cleared in the list itself and the list
// keeps only the requests not yet done.  The first Test failure is answered at once;
// the deadline passing answers PELK_E_NET ("<func> wait timed out").
PelkResult KytoWaitRequests(KytoMessageRoad &road, std::vector<PelkRequestInfo *> &requests,
                            std::chrono::steady_clock::time_point deadline, const char *func);

// Runs `pass` (one look at every server not yet answered; it sets how many remain)
// until none remains, with SaluSleep(10) between passes.  A failed pass answers its code;
// the deadline passing answers PELK_E_NET ("tag[..] N servers did not answer in time").
PelkResult KytoPollAnswers(const std::function<PelkResult(uint32_t &remaining)> &pass,
                           std::chrono::steady_clock::time_point deadline, int32_t tag,
                           const char *func);

// The bytes of a probed message: the status's count x the size of the message's own data
// type (0 for a type without a size or a null message).
uint64_t KytoMessageBytes(const PelkMessageInfoDef *msg, const PelkStatus &status);

// Cancel signal of a parameter server: a signal-flagged 4-byte message whose word is
// all ones.
constexpr uint32_t KYTO_CANCEL_WORD = 0xFFFFFFFFU;

}  // namespace pelk

#endif
