// Gradient split strategy.
#include "api/gradient_segment.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "api/rimo_mgmt_internal.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/rimo_check.h"
#include "core/segment_maps.h"
#include "pelk/pelk_constants.h"

namespace pelk {

namespace {

// The share of the total that GetTwoSegmentByDefaultRatio puts in its first segment;
// FIXED_SIZE_RATIO is the same share as a percentage, and what it leaves of PERCENT_DIVISOR
// becomes the second fixed-size share.
constexpr float TWO_SEGMENT_RATIO = 0.9654F;
constexpr float FIXED_SIZE_RATIO = 96.54F;
constexpr float PERCENT_DIVISOR = 100.0F;
// The tolerance for comparing float sums: it decides an exact match in the binary search and
// whether the next gradient still fits in a segment.
constexpr double SPLIT_TOLERANCE = 1e-6;

// Largest piece of shape type 1: the CCL buffer size minus its reserve, 0 when the
// buffer is not larger than the reserve.
float PieceCap() {
    return static_cast<float>(CclBufferUsableSize());
}

// "[first,last] " for every segment.
std::string SegmentListText(const std::vector<uint32_t> &segList) {
    // Each segment runs from one past the previous split up to its own split; for {2,5,9} the text
    // is "[0,2] [3,5] [6,9] ".
    std::string text;
    uint32_t first = 0;
    for (uint32_t last : segList) {
        text += "[" + std::to_string(first) + "," + std::to_string(last) + "] ";
        first = last + 1;
    }
    return text;
}

// The user's index list must name split points inside the model, each after the one
// before it: a list that repeats, goes back or reaches past the last gradient would
// hand the caller segments that overlap or do not exist.
PelkResult CheckIndexList(const std::vector<uint32_t> &idx, uint32_t gradientNum) {
    // The joined list is built first so that either error line can print it in full.
    std::string text;
    for (size_t k = 0; k < idx.size(); ++k) {
        text += (k == 0 ? "" : ",") + std::to_string(idx[k]);
    }
    // The range check runs before the order check, so a list that is both out of range and out of
    // order reports the range error; an empty list passes both.
    for (uint32_t v : idx) {
        if (v >= gradientNum) {
            PELK_ERROR(
                "[Get][GradientSegment]illegal segmentIndex list [%s]: index %u is past the "
                "last gradient %u",
                text.c_str(), v, gradientNum - 1);
            return PELK_E_BAD_PARAM;
        }
    }
    // Each index must be greater than the one before it: {1,4,4} fails at the repeated 4, and
    // {1,4,2} fails at the 2.
    for (size_t k = 1; k < idx.size(); ++k) {
        if (idx[k] <= idx[k - 1]) {
            PELK_ERROR(
                "[Get][GradientSegment]illegal segmentIndex list [%s] is not strictly "
                "increasing",
                text.c_str());
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

}  // namespace

// A group's non-empty index list must end exactly on the last gradient, so with 10 gradients its
// last entry must be 9; a group with no list, or an empty one, passes this check.
PelkResult GetGradientSegment(const std::string &group, const model_feature *feature,
                              std::vector<uint32_t> &segmentList, bool &usedBuiltInRatio,
                              GradSplitForceMode forceMode, OriginalGraphShapeType shapeType) {
    PELK_INFO("<gradient_segment group %s, model gradient num %u, model name %s>", group.c_str(),
              feature->gradient_num, feature->model_name);
    // nothrow new yields null when allocation fails, and that null is checked on the next line.
    std::unique_ptr<GradientSegment> segmentImpl(new (std::nothrow) GradientSegment());
    PELK_CHK_PTR_SP(segmentImpl);
    {
        // The index-map lock is held only for validation and is released before the executor runs;
        // GetSegmentByIndex takes it again.
        std::lock_guard<std::mutex> lock(g_segmentIdxMapLock);
        auto it = g_segmentIdxMap.find(group);
        if (it != g_segmentIdxMap.end() && !it->second.empty() &&
            it->second.back() != feature->gradient_num - 1) {
            PELK_ERROR("[Get][GradientSegment]illegal segmentIndex maxVal=%u should be equal %u",
                       it->second.back(), feature->gradient_num - 1);
            return PELK_E_BAD_PARAM;
        }
        if (it != g_segmentIdxMap.end()) {
            PELK_CHK(CheckIndexList(it->second, feature->gradient_num));
        }
    }
    const PelkResult ret = segmentImpl->GetGradientSegmentExecutor(
        group, feature, segmentList, usedBuiltInRatio, forceMode, shapeType);
    // The result is logged only on success; on failure segmentList is left as the caller passed
    // it, because the executor assigns it only at its end.
    if (ret == PELK_OK) {
        PELK_RUN_INFO("gradient segment result: segment num: %zu, segment index list: %s ",
                      segmentList.size(), SegmentListText(segmentList).c_str());
    }
    return ret;
}

PelkResult GradientSegment::GetGradientSegmentExecutor(
    const std::string &group, const model_feature *feature, std::vector<uint32_t> &segmentList,
    bool &usedBuiltInRatio, GradSplitForceMode forceMode, OriginalGraphShapeType shapeType) {
    if (group.empty()) {
        PELK_ERROR("[GradientSegment][GetGradientSegmentExecutor]params invalid, group is empty");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(feature);
    // The flag is cleared first, so it ends up true only when the built-in ratio produced the
    // result.
    usedBuiltInRatio = false;
    shapeType_ = shapeType;
    const uint32_t n = feature->gradient_num;
    // The running sums put the total in the last entry, and every split is found by searching
    // them: sizes {4,2,6} give {4,6,12}.
    std::vector<float> accumGradList(n);
    float sum = 0.0F;
    for (uint32_t k = 0; k < n; ++k) {
        sum += feature->gradient_size[k];
        accumGradList[k] = sum;
    }

    std::vector<uint32_t> segList;
    // A user size list takes priority, and a BAD_PARAM from it is final. Any other failure, which
    // from GetSegmentBySize can only be a missing or empty size list, falls back to the user index
    // list unless FORCE_SIZE skips it, and then to the built-in ratio.
    PelkResult ret = GetSegmentBySize(group, n, segList, accumGradList);
    if (ret == PELK_E_BAD_PARAM) {
        return ret;
    }
    if (ret != PELK_OK) {
        bool byIndex = false;
        if (forceMode == FORCE_SIZE) {
            PELK_INFO("force split gradient segment by built-in size ratio.");
        } else {
            byIndex = GetSegmentByIndex(group, n, segList) == PELK_OK;
        }
        if (!byIndex) {
            usedBuiltInRatio = true;
            PELK_CHK(GetSegmentByDefaultRatio(accumGradList, n, segList));
        }
    }
    // This check applies to every source, including an index list stored empty, which
    // GetSegmentByIndex copies as it is.
    if (segList.empty()) {
        PELK_ERROR("[Get][GradientSegmentExecutor]segList is empty.");
        return PELK_E_BAD_PARAM;
    }
    segmentList = std::move(segList);
    return PELK_OK;
}

// The stored list is returned unchanged and gradientNum is ignored; only when the call comes
// through GetGradientSegment has the list been checked against the model.
PelkResult GradientSegment::GetSegmentByIndex(const std::string &group, uint32_t gradientNum,
                                              std::vector<uint32_t> &segList) const {
    (void)gradientNum;
    {
        std::lock_guard<std::mutex> lock(g_segmentIdxMapLock);
        auto it = g_segmentIdxMap.find(group);
        if (it == g_segmentIdxMap.end()) {
            return PELK_E_MISSING;
        }
        segList = it->second;
    }
    PELK_DEBUG("<gradient segment user set index result>");
    return PELK_OK;
}

PelkResult GradientSegment::GetSegmentBySize(const std::string &group, uint32_t gradientNum,
                                             std::vector<uint32_t> &segList,
                                             const std::vector<float> &accumGradList) {
    // An empty sum list is rejected before total reads the last entry; that read relies on
    // gradientNum equalling accumGradList.size(), as the executor passes it.
    if (accumGradList.empty()) {
        PELK_ERROR("[Get][SegmentBySize]accumGradList empty, fail");
        return PELK_E_BAD_PARAM;
    }
    // The size-map lock stays held through the whole computation, because it->second is read by
    // reference.
    std::lock_guard<std::mutex> lock(g_segmentSizeMapLock);
    const float total = accumGradList[gradientNum - 1];
    auto it = g_segmentSizeMap.find(group);
    if (it == g_segmentSizeMap.end() || it->second.empty()) {
        return PELK_E_MISSING;
    }
    std::vector<float> sizes;
    (void)CheckAndConfigSegment(it->second, total, sizes);
    uint32_t failed = 0;
    if (GetSegmentsOfSizes(accumGradList, sizes, segList, failed) != PELK_OK) {
        PELK_ERROR("[Get][SegmentBySize]errNo[0x%016llx] get gradIdx with segment [%u] fail",
                   PelkLibErrNo(PELK_E_BAD_PARAM), failed);
        return PELK_E_BAD_PARAM;
    }
    if (segList.empty()) {
        PELK_ERROR("[Get][SegmentBySize]<segList is empty>");
        return PELK_E_BAD_PARAM;
    }
    PELK_DEBUG("<gradient segment user set size result>");
    return PELK_OK;
}

PelkResult GradientSegment::GetSegmentsOfSizes(const std::vector<float> &accumGradList,
                                               const std::vector<float> &sizes,
                                               std::vector<uint32_t> &segList,
                                               uint32_t &failedSegment) {
    // Each size is increased by the carry the previous segment left, which is positive when that
    // segment stopped short and negative when it overshot. Splitting stops once a split lands on
    // the last gradient, so any later sizes go unused; if the sizes run out first, the list ends
    // before the last gradient.
    const uint32_t last = static_cast<uint32_t>(accumGradList.size() - 1);
    float start = 0.0F;
    float carry = 0.0F;
    for (uint32_t k = 0; k < sizes.size(); ++k) {
        const float size = sizes[k] + carry;
        if (GetSplitResInEachSegment(accumGradList, size, segList, start, carry) != PELK_OK) {
            failedSegment = k;
            return PELK_E_BAD_PARAM;
        }
        if (!segList.empty() && segList.back() == last) {
            break;
        }
    }
    return PELK_OK;
}

PelkResult GradientSegment::GetSegmentByDefaultRatio(const std::vector<float> &accumGradList,
                                                     uint32_t gradientNum,
                                                     std::vector<uint32_t> &segList) {
    // An unknown shape splits by the two fixed percentages, with pieces capped by PieceCap; any
    // other shape gets at most two segments.
    if (shapeType_ == UNKNOWN_SHAPE) {
        PELK_CHK(GetFixedSizeSegmentByDefaultRatio(accumGradList, gradientNum, segList));
    } else {
        PELK_CHK(GetTwoSegmentByDefaultRatio(accumGradList, gradientNum, segList));
    }
    return PELK_OK;
}

PelkResult GradientSegment::GetTwoSegmentByDefaultRatio(const std::vector<float> &accumGradList,
                                                        uint32_t gradientNum,
                                                        std::vector<uint32_t> &segList) {
    std::vector<uint32_t> temp;
    float start = 0.0F;
    float carry = 0.0F;
    // With a total of 1000 the first split is sought near the running sum 965.4, and only the
    // first split found is kept.
    const float size = accumGradList[gradientNum - 1] * TWO_SEGMENT_RATIO;
    if (GetSplitResInEachSegment(accumGradList, size, temp, start, carry) != PELK_OK) {
        PELK_ERROR(
            "[Get][TwoSegmentByDefaultRatio]errNo[0x%016llx] get gradIdx with [%f]%% "
            "datasize fail",
            PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<double>(FIXED_SIZE_RATIO));
        return PELK_E_BAD_PARAM;
    }
    segList.push_back(temp.front());
    // The last gradient is appended only when at least one gradient lies past the first split:
    // with 3 gradients, a split at 1 gives {1,2} and a split at 2 gives {2}.
    if (static_cast<uint64_t>(segList.front()) + 2 <= gradientNum) {
        segList.push_back(gradientNum - 1);
    }
    PELK_DEBUG("<gradient segment size default result>");
    return PELK_OK;
}

PelkResult GradientSegment::GetFixedSizeSegmentByDefaultRatio(
    const std::vector<float> &accumGradList, uint32_t gradientNum, std::vector<uint32_t> &segList) {
    if (accumGradList.empty()) {
        PELK_ERROR("[Get][FixedSizeSegmentByDefaultRatio]accumGradList empty, fail");
        return PELK_E_BAD_PARAM;
    }
    // The two percentages add up to PERCENT_DIVISOR, so the two sizes together cover the total.
    const std::vector<float> percents = {FIXED_SIZE_RATIO, PERCENT_DIVISOR - FIXED_SIZE_RATIO};
    std::vector<float> sizes;
    (void)CheckAndConfigSegment(percents, accumGradList[gradientNum - 1], sizes);
    uint32_t failed = 0;
    if (GetSegmentsOfSizes(accumGradList, sizes, segList, failed) != PELK_OK) {
        PELK_ERROR(
            "[Get][FixedSizeSegmentByDefaultRatio]errNo[0x%016llx] get gradIdx with [%u] "
            "segment fail",
            PelkLibErrNo(PELK_E_BAD_PARAM), failed);
        return PELK_E_BAD_PARAM;
    }
    // Unlike the size-list path, this path completes a list that stops short of the last gradient
    // by appending it, after a warning.
    if (!segList.empty() && segList.back() < gradientNum - 1) {
        PELK_WARNING("the last segment point[%u] is less than feednum[%u]", segList.back(),
                     gradientNum - 1);
        segList.push_back(gradientNum - 1);
    }
    if (segList.empty()) {
        PELK_ERROR("[Get][FixedSizeSegmentByDefaultRatio]<segList is empty>");
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult GradientSegment::GetSplitResInEachSegment(const std::vector<float> &accumGradList,
                                                     float segmentSize,
                                                     std::vector<uint32_t> &segList, float &start,
                                                     float &carry) {
    if (accumGradList.empty()) {
        PELK_ERROR("[Get][SplitResInEachSegment]errNo[0x%016llx] accumGradList is empty!",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    // b is the running sum where this segment starts, e the sum reached so far and d what remains
    // of the segment. For an unknown shape, a remainder above the cap is cut into cap-sized
    // pieces, each adding its own split point, so one segment can add several entries.
    const float b = start;
    float d = segmentSize;
    float e = b;
    const size_t n = accumGradList.size();
    const float cap = shapeType_ == UNKNOWN_SHAPE ? PieceCap() : 0.0F;
    for (;;) {
        // The target is the running sum the next split should reach: the current sum plus either
        // the remainder or one cap.
        const float t = (shapeType_ == UNKNOWN_SHAPE && d > cap) ? cap + e : d + e;
        uint32_t i = 0;
        PELK_CHK(GetIdxByBinarySearch(accumGradList, t, i));
        // Split points only increase: where sums repeat (gradients of size 0, or too
        // small to change a single-precision sum) the search keeps answering the same
        // index, and the segment moves on to the next gradient instead.
        if (!segList.empty() && segList.back() >= i) {
            i = segList.back() + 1;
        }
        // i can reach n only when the previous split already sat on the last gradient and the step
        // above moved past it.
        if (i >= n) {
            PELK_ERROR("[Get][SplitResInEachSegment]segGradIdx[%u] already on the last layer",
                       segList.back());
            return PELK_E_BAD_PARAM;
        }
        segList.push_back(i);
        PELK_DEBUG("<segment index print:[%u]>", i);
        e = accumGradList[i];
        start = accumGradList[i];
        // The remainder is measured from the segment's start, so overshoot in earlier pieces is
        // taken into account; a negative d means the split went past the segment's size.
        d = (segmentSize + b) - accumGradList[i];
        // The segment ends at the last gradient, or when the next gradient exceeds the remainder
        // by more than the tolerance; otherwise another split is placed. With sums {4,6,12}, a
        // known shape, start 0 and size 6, the search finds 6 at index 1, d drops to 0, the next
        // gradient of 6 does not fit, and the result is {1} with carry 0.
        if (i == n - 1 ||
            static_cast<double>((accumGradList[i + 1] - accumGradList[i]) - d) > SPLIT_TOLERANCE) {
            carry = d;
            return PELK_OK;
        }
    }
}

PelkResult GradientSegment::GetIdxByBinarySearch(const std::vector<float> &accumGradList,
                                                 float target, uint32_t &index) {
    // Signed bounds: a target below the first sum takes high to -1.
    int64_t high = static_cast<int64_t>(accumGradList.size()) - 1;
    // probe ends at the last position examined, and that position is passed on when no sum matches
    // the target within the tolerance.
    int64_t probe = 0;
    if (!accumGradList.empty()) {
        int64_t low = 0;
        probe = high / 2;
        for (;;) {
            const float a = accumGradList[static_cast<size_t>(probe)];
            if (std::fabs(static_cast<double>(a - target)) < SPLIT_TOLERANCE) {
                index = static_cast<uint32_t>(probe);
                return PELK_OK;
            }
            if (target < a) {
                high = probe - 1;
            } else {
                low = probe + 1;
            }
            if (low > high) {
                break;
            }
            probe = (low + high) / 2;
        }
        // For an unknown shape, a final probe whose sum is still below the target is taken
        // directly, so the split does not pass the target.
        if (shapeType_ == UNKNOWN_SHAPE && accumGradList[static_cast<size_t>(probe)] < target) {
            index = static_cast<uint32_t>(probe);
            return PELK_OK;
        }
    }
    if (GetNearIdxByDataSize(accumGradList, index, target, static_cast<int32_t>(probe)) !=
        PELK_OK) {
        PELK_ERROR(
            "[Get][IdxByBinarySearch]errNo[0x%016llx] get near Idx with [%f]%% datasize fail",
            PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<double>(target));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Picks either the last probe or the gradient before it. Probe 0 has no predecessor and is taken
// as it is, and an unknown shape always takes the predecessor. Otherwise the closer sum wins, with
// ties going to the predecessor: for sums {4,6,12} and target 8 the search ends at probe 2 with
// differences 2 and 4, so the index is 1.
PelkResult GradientSegment::GetNearIdxByDataSize(const std::vector<float> &accumGradList,
                                                 uint32_t &index, float target,
                                                 int32_t probe) const {
    if (probe == 0) {
        index = 0;
        return PELK_OK;
    }
    if (shapeType_ == UNKNOWN_SHAPE) {
        index = static_cast<uint32_t>(probe - 1);
        return PELK_OK;
    }
    if (accumGradList.empty()) {
        PELK_ERROR("[Get][NearIdxByDataSize]accumGradList empty, fail");
        return PELK_E_BAD_PARAM;
    }
    const float prevDiff = target - accumGradList[static_cast<size_t>(probe - 1)];
    const float curDiff = accumGradList[static_cast<size_t>(probe)] - target;
    index = prevDiff > curDiff ? static_cast<uint32_t>(probe) : static_cast<uint32_t>(probe - 1);
    PELK_DEBUG("datasize: getIndex[%d] prevDiff[%.1f] curDiff[%.1f]", probe,
               static_cast<double>(prevDiff), static_cast<double>(curDiff));
    return PELK_OK;
}

PelkResult GradientSegment::CheckAndConfigSegment(const std::vector<float> &percents, float total,
                                                  std::vector<float> &sizes) const {
    for (float percent : percents) {
        // Each percentage becomes that share of total, so 50 of a total of 12 gives 6.
        sizes.push_back(percent / PERCENT_DIVISOR * total);
    }
    return PELK_OK;
}

}  // namespace pelk

// The function-try-block turns any exception into a result through PelkCaughtAtBoundary, so no
// exception leaves this function.
PelkResult RimoGetSplitStrategy(const char *group, const model_feature *feature,
                                std::vector<uint32_t> &segmentList, bool &usedBuiltInRatio,
                                GradSplitForceMode forceMode,
                                OriginalGraphShapeType shapeType) try {
    using namespace pelk;
    PELK_CHK_PTR(feature);
    PELK_CHK_PTR(feature->model_name);
    PELK_CHK_PTR(feature->gradient_size);
    PELK_CHK_PTR(feature->gradient_time);
    // Rejecting a zero gradient count here keeps every gradientNum - 1 index in the splitter
    // within range.
    if (feature->gradient_num == 0) {
        PELK_ERROR("[Get][SplitStrategy]errNo[0x%016llx] gradient num is zero",
                   PelkPublicErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(RimoCheckGroupName(group));
    // A null group selects the world group's name.
    const std::string groupName = group == nullptr ? PELK_WORLD_GROUP : group;
    PELK_RUN_INFO("Entry-RimoGetSplitStrategy:group[%s], feature[%p]", groupName.c_str(),
                  static_cast<const void *>(feature));
    PELK_CHK(GetGradientSegment(groupName, feature, segmentList, usedBuiltInRatio, forceMode,
                                shapeType));
    return PELK_OK;
} catch (...) {
    return pelk::PelkCaughtAtBoundary(__func__);
}
