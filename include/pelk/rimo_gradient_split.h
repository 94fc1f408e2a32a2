// Exported gradient split strategy: where a model's ordered gradients are cut into
// segments for a group.
#ifndef PELK_INCLUDE_RIMO_GRADIENT_SPLIT_H
#define PELK_INCLUDE_RIMO_GRADIENT_SPLIT_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_result.h"

// A model as the framework describes it.
struct model_feature {
    const char *model_name;      // printed only
    uint32_t gradient_num;       // number of gradients, at least 1
    const float *gradient_size;  // gradient_num sizes in bytes, in gradient order
    const float *gradient_time;  // must not be null; its values are not read
};

// 1: use the built-in ratio even when the group has a user index list.
enum GradSplitForceMode : int32_t {
    FORCE_NONE = 0,
    FORCE_SIZE = 1,
    FORCE_RESERVED = 2,
};

// 1: the built-in ratio also cuts every segment into pieces no larger than the CCL
// buffer size minus 1 MiB.
enum OriginalGraphShapeType : int32_t {
    KNOWN_SHAPE = 0,
    UNKNOWN_SHAPE = 1,
    SHAPE_RESERVED = 2,
};

extern "C" {

// Split points (the last gradient index of each segment, increasing) for `feature` in
// `group` (null: "pelk_world_group"), from the group's user size list, else its user
// index list (unless forceMode is 1), else the built-in ratio; usedBuiltInRatio tells
// whether the last was used.  0 with segmentList replaced; on failure segmentList is
// left as it was: 2 for a null feature or a null field, 1 for no gradients, a user
// index list that does not end at the last gradient, or a user list that gives no
// split point.
PELK_API PelkResult RimoGetSplitStrategy(const char *group, const model_feature *feature,
                                         std::vector<uint32_t> &segmentList, bool &usedBuiltInRatio,
                                         GradSplitForceMode forceMode,
                                         OriginalGraphShapeType shapeType);

}  // extern "C"

#endif
