// Stream object over a runtime stream handle.
//
// Stream(handle, flag) wraps a handle the caller owns (the null handle runs work at
// once on the calling thread); Stream(type, flag) creates a runtime stream, which runs
// its work in order on a thread of its own and is destroyed when the last copy lets go.
// Copies share a created stream.
#ifndef PELK_PLATFORM_INFRA_STREAM_H
#define PELK_PLATFORM_INFRA_STREAM_H

#include <cstdint>
#include <memory>

namespace pelk {

enum class StreamType : int32_t {
    STREAM_TYPE_OFFLINE = 0,
    STREAM_TYPE_ONLINE = 1,
};

class Stream {
public:
    // The null stream.
    Stream() = default;

    // Wraps the caller's handle; nothing is created or destroyed.
    Stream(void *handle, bool isMainStream);

    // Creates a runtime stream.  Failure: an error line and the null handle.
    Stream(StreamType type, bool isMainStream);

    void *ptr() const { return handle_; }
    // 0 for the null stream; the runtime's id otherwise.
    int32_t id() const;
    bool IsMainStream() const { return isMainStream_; }
    // True for a stream this object (or a copy) created.
    bool IsOwner() const { return owned_ != nullptr; }

private:
    std::shared_ptr<void> owned_;  // the created stream, destroyed with the last copy
    void *handle_ = nullptr;
    bool isMainStream_ = false;
};

}  // namespace pelk

#endif
