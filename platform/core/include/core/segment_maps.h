// Core library: the gradient split settings a user gives per group.
//
// g_segmentSizeMap holds, per group name, segment sizes in percent of a model's total
// gradient size; g_segmentIdxMap holds, per group name, split indices (the last
// gradient index of each segment).  Each map is read and written only while its own
// mutex is held; nobody holds both at once.
#ifndef PELK_PLATFORM_CORE_SEGMENT_MAPS_H
#define PELK_PLATFORM_CORE_SEGMENT_MAPS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelk {

extern std::mutex g_segmentSizeMapLock;
extern std::map<std::string, std::vector<float>>
    g_segmentSizeMap;  // guarded by g_segmentSizeMapLock
extern std::mutex g_segmentIdxMapLock;
extern std::map<std::string, std::vector<uint32_t>>
    g_segmentIdxMap;  // guarded by g_segmentIdxMapLock

}  // namespace pelk

#endif
