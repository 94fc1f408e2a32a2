// A link's notifies and, between processes of one server, what the peer announced when
// the link was built: its buffers and notifies, and the mapping of its memory arena
// through which both are reached.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_TRANSPORT_SIGNALS_H
#define PELK_PLATFORM_INFRA_SRC_NET_TRANSPORT_SIGNALS_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "infra/device_mem.h"
#include "infra/ipc_notify.h"
#include "runtime/orla_arena.h"
#include "runtime/orla_ipc_event.h"

namespace pelk {
namespace fabric {

// The link records (header of a LINK_OWN_TAG message).
constexpr uint32_t LINK_RECORD_MAGIC = 0x4b4e4c50;  // "PLNK"
enum LinkRecordKind : uint32_t {
    LINK_RECORD_NOTIFY = 1,  // signal the completion notify
    LINK_RECORD_MEMBER = 2,  // the sender's buffers and notifies (shared memory)
};
constexpr uint32_t LINK_MEMBER_BUFFERS = 3;
// The envelope state of a message sent in place: no payload bytes follow; the receiver
// copies them from its mapping of the sender's key or value transfer buffer.
constexpr uint8_t ENVELOPE_STATE_IN_PLACE = 2;

struct LinkRecordHead {
    uint32_t magic = LINK_RECORD_MAGIC;
    uint32_t kind = 0;
};

struct LinkMemberRecord {
    LinkRecordHead head;
    int32_t pid = 0;
    uint32_t idWord = 0;
    uint64_t addr[LINK_MEMBER_BUFFERS] = {};
    uint64_t size[LINK_MEMBER_BUFFERS] = {};
    OrlaIpcEvent done;      // the sender's completion notify
    OrlaIpcEvent recvDone;  // the sender's receive-done notify
};
static_assert(sizeof(LinkMemberRecord) <= 128, "a link record rides as a message header");

struct LinkSignals {
    ~LinkSignals() {
        if (arena != nullptr) {
            orla_arena::ArenaUnmap(arena);
        }
    }

    // Makes n's event when it has none yet; a notify made after the link broke is broken
    // at once.  Called under mu.
    PelkResult MakeNotify(LocalIpcNotify &n) {
        const PelkResult ret = n.Init();
        if (ret == PELK_OK && broken) {
            n.Break();
        }
        return ret;
    }

    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    // The link broke or ended: the waits on this end's notifies end once no signal is left.
    bool broken = false;
    LocalIpcNotify done;      // completion notify (created at first need)
    LocalIpcNotify recvDone;  // receive-done notify (shared memory)
    // This end's buffers and id word (shared memory).
    DeviceMem own[LINK_MEMBER_BUFFERS];
    uint32_t idWord = 0;
    // What the peer announced (shared memory).
    bool peerKnown = false;
    LinkMemberRecord peer;
    RemoteNotify peerDone;
    RemoteNotify peerRecvDone;
    std::vector<DeviceMem> peerViews;  // the peer's key and value buffers, checked
    orla_arena::PeerArena *arena = nullptr;
    pid_t granted = 0;  // the peer this end granted its arena to
};

}  // namespace fabric
}  // namespace pelk

#endif
