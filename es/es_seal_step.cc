// The seal step of the device lookup and update (see es_seal_step.h).
#include "es/es_seal_step.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/pelk_log.h"
#include "infra/net/transport_shm_event.h"
#include "pelk/pelk_es_records.h"
#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

// What the queued step holds: a bare record, no list is made before the round failed.
struct SealStepArg {
    SealRound round;
    SealServerList list = nullptr;
    void *owner = nullptr;
};

// An empty request: no `type` elements at `buffer` (the start of a transfer buffer).
PelkTransferDesc EmptyRequest(uint64_t buffer, PelkDataType type, uint32_t tableId) {
    PelkTransferDesc desc;
    desc.buffer = buffer;
    desc.count = 0;
    desc.dataType = type;
    desc.tableId = tableId;
    desc.globalStep = -1;
    return desc;
}

// The empty request in a copy of a server's template row, written over its device row.
// A lookup's keys are int64, an update's key and row bytes int8, as the send kernels
// write them; a lookup names its rows' address (the server answers there).
void WriteEmptyRow(const SealRound &round, const SealServer &server, uint32_t tableId) {
    const bool lookup = round.kernel == pelk_kernels::SendKernel::LOOKUP_KEYS;
    const uint64_t rowBytes =
        lookup ? sizeof(LookupEnvelopeTemplate) : sizeof(PelkEsRdmaInfoForUpdate);
    if (round.table == 0 || round.tableBytes / rowBytes <= server.psId) {
        return;  // no row: the envelope send refuses the server
    }
    void *at =
        reinterpret_cast<void *>(static_cast<uintptr_t>(round.table + server.psId * rowBytes));
    if (lookup) {
        LookupEnvelopeTemplate row;
        std::memcpy(&row, server.roceRow, sizeof(row));
        row.envelope.desc = EmptyRequest(round.keyTransferMem, PELK_DATA_TYPE_INT64, tableId);
        row.envelope.errorBuffAddr = round.valueTransferMem;
        row.envelope.memKey64 = row.envelope.memKey;
        std::memcpy(at, &row, sizeof(row));
        return;
    }
    PelkEsRdmaInfoForUpdate row;
    std::memcpy(&row, server.roceRow, sizeof(row));
    row.keyEnvelope.desc = EmptyRequest(round.keyTransferMem, PELK_DATA_TYPE_INT8, tableId);
    row.valueEnvelope.desc = EmptyRequest(round.valueTransferMem, PELK_DATA_TYPE_INT8, tableId);
    std::memcpy(at, &row, sizeof(row));
}

// Sends the empty request to a server over shared memory, in the transfer buffers the link
// names now (it may have followed new ones since the round was queued).
PelkResult SendEmpty(const SealRound &round, TransportShmEvent &link, uint32_t tableId) {
    TransportShmEventMember member;
    PELK_CHK(link.GetTransportMember(member));
    const uint64_t keyMem = reinterpret_cast<uint64_t>(member.buffers[0].ptr());
    const uint64_t valueMem = reinterpret_cast<uint64_t>(member.buffers[1].ptr());
    if (round.kernel == pelk_kernels::SendKernel::LOOKUP_KEYS) {
        PELK_CHK(TransportShmEvent::SendFromDevice(
            round.tag, link.RemoteRank(), keyMem,
            EmptyRequest(keyMem, PELK_DATA_TYPE_INT64, tableId), valueMem));
        return PELK_OK;
    }
    PELK_CHK(TransportShmEvent::SendUpdateFromDevice(
        round.tag, link.RemoteRank(), keyMem, EmptyRequest(keyMem, PELK_DATA_TYPE_INT8, tableId),
        EmptyRequest(valueMem, PELK_DATA_TYPE_INT8, tableId), valueMem));
    return PELK_OK;
}

PelkResult RunSealStep(void *arg, PelkResult streamError) {
    const std::unique_ptr<SealStepArg> step(static_cast<SealStepArg *>(arg));
    if (streamError == PELK_OK) {
        return PELK_OK;
    }
    std::vector<SealServer> servers;
    const PelkResult listed = step->list(step->owner, step->round, servers);
    if (listed != PELK_OK) {
        PELK_ERROR("[SealFailedSend]tag[%d]: the servers of the failed round are unknown, ret[%d]",
                   step->round.tag, listed);
        return listed;
    }
    return SealServers(step->round, servers, streamError);
}

}  // namespace

PelkResult QueueSealStep(const SealRound &round, SealServerList list, void *owner, void *stream) {
    PELK_CHK_PTR(list);
    std::unique_ptr<SealStepArg> step(new (std::nothrow) SealStepArg{round, list, owner});
    PELK_CHK_PTR(step);
    PELK_CHK(orlaStreamLaunchStep(RunSealStep, step.get(), stream));
    (void)step.release();  // the step frees it
    return PELK_OK;
}

PelkResult SealServers(const SealRound &round, const std::vector<SealServer> &servers,
                       PelkResult streamError) {
    const char *what = round.kernel == pelk_kernels::SendKernel::LOOKUP_KEYS ? "lookup" : "update";
    pelk_kernels::ServerSet reached;
    (void)pelk_kernels::TakeFailedSendReach(round.kernel, round.tag, round.chunk, reached);
    const uint32_t tableId =
        round.tableIdAddr == 0
            ? 0
            : *reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(round.tableIdAddr));
    size_t sealed = 0;
    PelkResult ret = PELK_OK;
    for (const SealServer &server : servers) {
        if (server.psId < reached.size() && reached.test(server.psId)) {
            continue;  // its real request went out
        }
        ++sealed;
        if (server.roceRow != nullptr) {
            WriteEmptyRow(round, server, tableId);
            continue;
        }
        auto *shm = dynamic_cast<TransportShmEvent *>(server.link);
        const PelkResult sent = shm == nullptr ? PELK_E_PTR : SendEmpty(round, *shm, tableId);
        if (sent != PELK_OK) {
            PELK_ERROR(
                "[SealFailedSend]tag[%d]: the empty %s request of server[%u] was not sent, "
                "ret[%d]",
                round.tag, what, server.psId, sent);
            ret = ret == PELK_OK ? sent : ret;
        }
    }
    PELK_WARNING(
        "[SealFailedSend]tag[%d]: the %s failed (%d) before its requests went out, %zu of "
        "%zu servers are sent an empty one",
        round.tag, what, streamError, sealed, servers.size());
    return ret;
}

}  // namespace pelk
