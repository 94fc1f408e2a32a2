/*
 * Process-wide string-keyed maps of float and uint32_t vectors, each declared beside its own
 * mutex.
 */
#include "core/segment_maps.h"

namespace pelk {

std::mutex g_segmentSizeMapLock;
std::map<std::string, std::vector<float>> g_segmentSizeMap;
std::mutex g_segmentIdxMapLock;
std::map<std::string, std::vector<uint32_t>> g_segmentIdxMap;

}  // namespace pelk
