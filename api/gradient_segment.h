// The gradient split computation behind RimoGetSplitStrategy: one GradientSegment per
// call turns a model's gradient sizes into split points.
//
// Sizes are summed in single precision into the accumulated list A (A[k] = size[0] +
// ... + size[k]).  A segment of target size x starting at accumulated size b gets its
// split point at the search answer for b + x: the prefix sum equal to it, else (shape
// type 1) the last prefix sum below it, else the nearer of the two neighbours (the
// lower one on a tie).  Split points only ever increase: a search answer at or below
// the last split point is moved to the gradient after it.
#ifndef PELK_API_GRADIENT_SEGMENT_H
#define PELK_API_GRADIENT_SEGMENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"
#include "pelk/rimo_gradient_split.h"

namespace pelk {

class GradientSegment {
public:
    GradientSegment() = default;
    virtual ~GradientSegment() = default;

    PelkResult GetGradientSegmentExecutor(const std::string &group, const model_feature *feature,
                                          std::vector<uint32_t> &segmentList,
                                          bool &usedBuiltInRatio, GradSplitForceMode forceMode,
                                          OriginalGraphShapeType shapeType);

private:
    PelkResult GetSegmentBySize(const std::string &group, uint32_t gradientNum,
                                std::vector<uint32_t> &segList,
                                const std::vector<float> &accumGradList);
    PelkResult GetSegmentByIndex(const std::string &group, uint32_t gradientNum,
                                 std::vector<uint32_t> &segList) const;
    PelkResult GetSegmentByDefaultRatio(const std::vector<float> &accumGradList,
                                        uint32_t gradientNum, std::vector<uint32_t> &segList);
    PelkResult GetTwoSegmentByDefaultRatio(const std::vector<float> &accumGradList,
                                           uint32_t gradientNum, std::vector<uint32_t> &segList);
    PelkResult GetFixedSizeSegmentByDefaultRatio(const std::vector<float> &accumGradList,
                                                 uint32_t gradientNum,
                                                 std::vector<uint32_t> &segList);
    // Runs GetSplitResInEachSegment for each size in turn (each plus the carry of the
    // one before) until the last gradient is a split point or the sizes run out.  On
    // a failure *failedSegment is the segment that failed.
    PelkResult GetSegmentsOfSizes(const std::vector<float> &accumGradList,
                                  const std::vector<float> &sizes, std::vector<uint32_t> &segList,
                                  uint32_t &failedSegment);
    PelkResult GetSplitResInEachSegment(const std::vector<float> &accumGradList, float segmentSize,
                                        std::vector<uint32_t> &segList, float &start, float &carry);
    PelkResult GetIdxByBinarySearch(const std::vector<float> &accumGradList, float target,
                                    uint32_t &index);
    PelkResult GetNearIdxByDataSize(const std::vector<float> &accumGradList, uint32_t &index,
                                    float target, int32_t probe) const;
    PelkResult CheckAndConfigSegment(const std::vector<float> &percents, float total,
                                     std::vector<float> &sizes) const;

    int32_t shapeType_ = 0;
};

// One GradientSegment computation for `group`, with the user index list checked first.
PelkResult GetGradientSegment(const std::string &group, const model_feature *feature,
                              std::vector<uint32_t> &segmentList, bool &usedBuiltInRatio,
                              GradSplitForceMode forceMode, OriginalGraphShapeType shapeType);

}  // namespace pelk

#endif
