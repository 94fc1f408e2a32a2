// Construction counter and construction fault of the TCP send pool, for the test-only
// controls.
#ifndef PELK_PLATFORM_INFRA_SRC_TCP_SEND_POOL_HOOKS_H
#define PELK_PLATFORM_INFRA_SRC_TCP_SEND_POOL_HOOKS_H

#include <atomic>

namespace infra_internal {

extern std::atomic<int> g_sendPoolConstructions;   // constructions begun
extern std::atomic<int> g_sendPoolFailNextBuilds;  // constructions still to throw

}  // namespace infra_internal

#endif
