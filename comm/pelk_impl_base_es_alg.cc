// Embedding-service members of the implementation object: each tag's algorithm and
// executor lookups.
//
// Read paths find without inserting, so a tag that a road only continues (or a
// messaging request's tag word) leaves no empty entry behind; the factory fills an
// empty entry.  No lock is held while an algorithm or executor runs.
#include <memory>

#include "comm/pelk_impl_base.h"

namespace pelk {

AlgBase *PelkImplBase::InsertEmbAlgIfAbsent(int32_t tag, std::unique_ptr<AlgBase> alg) {
    std::unique_ptr<AlgBase> spare;
    AlgBase *held = nullptr;
    {
        WriterLock lock(tagAlgMapMutex_);
        std::unique_ptr<AlgBase> &entry = tagAlgMap_[tag];
        if (entry == nullptr) {
            entry = std::move(alg);
        } else {
            spare = std::move(alg);
        }
        held = entry.get();
    }
    return held;
}

AlgBase *PelkImplBase::FindEmbAlg(int32_t tag) {
    ReaderLock lock(tagAlgMapMutex_);
    auto it = tagAlgMap_.find(tag);
    return it == tagAlgMap_.end() ? nullptr : it->second.get();
}

std::shared_ptr<OpExecutor> PelkImplBase::FindTagExecutor(int32_t tag) {
    ReaderLock lock(tagOpExecutorLock_);
    auto it = tagOpExecutorMap_.find(tag);
    return it == tagOpExecutorMap_.end() ? nullptr : it->second;
}

}  // namespace pelk
