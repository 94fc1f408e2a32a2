// Notifies between processes of one server: LocalIpcNotify is waited on by the process
// that owns it, RemoteNotify posts it from a peer process (or from the owner itself).
//
// A LocalIpcNotify is an inter-process event of the runtime (runtime/orla_ipc_event.h):
// Init creates it, Info() is what the owner hands a peer, and the peer opens a
// RemoteNotify on it through its mapping of the owner's arena.  Post and Wait queue their
// work on the stream in stream order (the null stream runs it at once on the calling
// thread).  A queued wait that ends without a signal (its time-out passed, or the notify
// was destroyed) puts its stream in error with 20 (time-out) or 6 (destroyed); so does a
// queued post to a destroyed notify (6).  Every wait is bounded: a stopped or dead peer
// costs at most the time-out.  A notify whose poster is known to be gone (the link it
// belongs to broke) is broken: its waits, queued or later, take the signals posted before
// and then end at once with 19 instead of waiting out their time-out.
//
// Copies of a LocalIpcNotify share its event; the last copy destroys it, which ends the
// queued waits at once.  A RemoteNotify refers into the peer's mapped arena: the mapping
// must outlive the notify and the posts queued through it.  Thread safety: a notify may
// be used by any thread; one object is not to be assigned while another thread uses it.
#ifndef PELK_PLATFORM_INFRA_IPC_NOTIFY_H
#define PELK_PLATFORM_INFRA_IPC_NOTIFY_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "infra/dispatcher.h"
#include "infra/stream.h"
#include "pelk/pelk_result.h"
#include "runtime/orla_arena.h"
#include "runtime/orla_ipc_event.h"

namespace pelk {

class LocalIpcNotify {
public:
    // Wait time-out (seconds) used for a time-out of 0 or -1 (all bits).
    static constexpr uint32_t kDefaultWaitTimeoutSec = 1836;

    // An empty notify: Post and Wait answer 7 until Init.
    LocalIpcNotify() = default;

    // Creates the notify's event.  0 (also when it has one already); 15 when the runtime
    // cannot make one.
    PelkResult Init();

    bool IsValid() const { return owner_ != nullptr; }

    // What a peer needs to post this notify (all zero before Init).
    OrlaIpcEvent Info() const;

    // Queues one post from this process.  0, 7 before Init, or the runtime's answer when
    // the work cannot be queued.
    PelkResult Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage = -1);

    // Queues a wait for one post, bounded by timeOutSec seconds (0 or -1: the default).
    // On the null stream the wait runs now and answers 0, 20 on time-out or 6 when the
    // notify is destroyed meanwhile.  7 before Init.  `dispatcher`, `stage`, `reserved1`
    // and `reserved2` are accepted and not consulted.
    PelkResult Wait(Stream &stream, PelkDispatcher dispatcher, int32_t stage, uint32_t timeOutSec,
                    int32_t reserved1 = -1, int32_t reserved2 = -1);

    // Breaks the notify (no post will come any more): every wait on it, queued or later,
    // that finds no signal left answers 19 at once.  Copies share the state.  Does
    // nothing before Init; a notify made afterwards is whole.
    void Break();
    bool IsBroken() const { return broken_ != nullptr && broken_->load(); }

    // Records the event id and thread id the notify reports under (also before Init).  0,
    // or the code a test armed for it (and nothing is recorded).
    PelkResult SetEventIdAndTid(uint32_t eventId, uint32_t tid);
    uint32_t EventId() const { return eventId_; }
    uint32_t Tid() const { return tid_; }

    struct Owner;

private:
    std::shared_ptr<Owner> owner_;  // shared by copies; destroys the event with the last
    // Whether the notify is broken; shared by copies and the queued waits, made by Init.
    std::shared_ptr<std::atomic<bool>> broken_;
    uint32_t eventId_ = 0;
    uint32_t tid_ = 0;
};

class RemoteNotify {
public:
    // An empty notify: Post answers 7 until Open.
    RemoteNotify() = default;

    // Binds the notify to a LocalIpcNotify's `info`.  `arena` is the owner's arena mapped
    // in this process (orla_arena::ArenaMap), or null when the owner is this process.
    // 0; 1 when the event does not lie in the arena (or the owner is another process and
    // no arena is given, or the arena is another process's).
    PelkResult Open(orla_arena::PeerArena *arena, const OrlaIpcEvent &info);

    bool IsValid() const { return slot_ != nullptr; }

    // Queues one post.  On the null stream the post runs now and answers 0, or 6 when the
    // notify was destroyed.  7 before Open.
    PelkResult Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage = -1);

private:
    void *slot_ = nullptr;
    uint32_t generation_ = 0;
};

}  // namespace pelk

#endif
