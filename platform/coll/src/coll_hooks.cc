#include "coll_hooks.h"

#include <memory>
#include <mutex>

namespace pelk {
namespace coll {
namespace hooks {

std::atomic<bool> g_hookSet{false};

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<Hook> hook;  // guarded by mutex
};

State &GetState() {
    static State *s = new State();  // never destroyed: a hook may run during exit
    return *s;
}

}  // namespace

void SetHook(Hook hook) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hook = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
    g_hookSet.store(s.hook != nullptr, std::memory_order_relaxed);
}

void RunHookSlow(Point point) {
    std::shared_ptr<Hook> hook;
    {
        State &s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        hook = s.hook;
    }
    if (hook != nullptr) {
        (*hook)(point);
    }
}

}  // namespace hooks
}  // namespace coll
}  // namespace pelk
