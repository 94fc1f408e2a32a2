#include "opkit/sarn_reduce.h"

#include "log/plat_log.h"

namespace pelk {
namespace SarnReduce {
namespace {

PelkResult Unsupported(const char *op) {
    PLAT_ERROR("[Opkit]%s cannot run on this host", op);
    return PELK_E_UNSUPPORTED;
}

}  // namespace

PelkResult SarnGatherV2::Init() {
    return PELK_OK;
}

PelkResult SarnGatherV2::Run(const void *, const void *, uint64_t, uint64_t, uint32_t, uint32_t,
                             void *, void *) {
    return Unsupported("SarnGatherV2");
}

PelkResult SarnUnsortedSegmentSum::Init() {
    return PELK_OK;
}

PelkResult SarnUnsortedSegmentSum::Run(const void *, const void *, uint64_t, uint64_t, uint32_t,
                                       uint32_t, void *, void *) {
    return Unsupported("SarnUnsortedSegmentSum");
}

PelkResult SarnCrackCleard::Init() {
    return PELK_OK;
}

PelkResult SarnCrackCleard::Run(const std::vector<void *> &, const std::vector<uint64_t> &,
                                void *) {
    return Unsupported("SarnCrackCleard");
}

}  // namespace SarnReduce
}  // namespace pelk
