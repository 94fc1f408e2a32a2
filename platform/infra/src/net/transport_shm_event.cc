#include "infra/net/transport_shm_event.h"

#include "net/link_args.h"

namespace pelk {

TransportShmEvent::TransportShmEvent(const LinkSpec &spec)
    : TransportHeterog("TransportShmEvent", Road::SHM, spec) {}

TransportShmEvent::~TransportShmEvent() = default;

PelkResult TransportShmEvent::Init() {
    const PelkResult ret = StartBuild();
    return ret != PELK_OK ? ret : AwaitBuild();
}

PelkResult TransportShmEvent::GetScratchMem(std::vector<DeviceMem> &mems) {
    std::lock_guard<std::mutex> lock(scratchMutex_);
    if (!mems.empty()) {
        scratch_ = mems;
        return PELK_OK;
    }
    std::vector<DeviceMem> made;
    for (uint32_t i = 0; i < SHM_SCRATCH_NUM; ++i) {
        DeviceMem m = DeviceMem::alloc(SHM_SCRATCH_BYTES);
        if (m.ptr() == nullptr) {
            return PELK_E_NO_MEMORY;
        }
        made.push_back(m);
    }
    scratch_ = made;
    mems = made;
    return PELK_OK;
}

}  // namespace pelk
