// Process settings and the algorithm and bandwidth queries of the world communicator.
#include <memory>
#include <string>

#include "api/rimo_mgmt_internal.h"
#include "common/pelk_boundary.h"
#include "core/es_settings.h"
#include "core/process_settings.h"
#include "core/rimo_context.h"
#include "pelk/rimo_mgmt_api.h"

namespace {

using namespace pelk;

// Name of the level-1 values both levels show (5 to 9); null for any other value.
const char *HierarchicalName(uint32_t level1) {
    // Both name functions use this list: Level0Name falls through to it when level 0 is
    // ALG_LEVEL0_NA, and Level1Name when level 1 has no ring or H-D name, so the two queries
    // always agree on these names.
    switch (level1) {
        case ALG_LEVEL1_NHR:
            return "NHR";
        case ALG_LEVEL1_NHR_V1:
            return "NHR_V1";
        case ALG_LEVEL1_NB:
            return "NB";
        case ALG_LEVEL1_AHC:
            return "AHC";
        case ALG_LEVEL1_AHC_BROKE:
            return "AHC_BROKE";
        default:
            return nullptr;
    }
}

// Name of a level-0 algorithm value; null for a value without one.
const char *Level0Name(const TagAlgType &t) {
    // Several level-0 values share one name and only the family is reported: all five ring values
    // read "ring" and all four mesh values read "mesh".
    switch (t.algoLevel0) {
        case ALG_LEVEL0_RING_0:
        case ALG_LEVEL0_RING_1:
        case ALG_LEVEL0_RING_5:
        case ALG_LEVEL0_RING_6:
        case ALG_LEVEL0_RING_7:
            return "ring";
        case ALG_LEVEL0_MESH_2:
        case ALG_LEVEL0_MESH_3:
        case ALG_LEVEL0_MESH_4:
        case ALG_LEVEL0_MESH_8:
            return "mesh";
        case ALG_LEVEL0_NA:
            // With no level-0 algorithm, the level-1 value is shown at level 0. For example, level
            // 0 NA with level 1 NHR reads "NHR".
            return HierarchicalName(t.algoLevel1);
        default:
            return nullptr;
    }
}

// Name of a level-1 algorithm value; "none" where the level has none to show, null
// for a value without a name.
const char *Level1Name(const TagAlgType &t) {
    // RING_0 at level 0 leaves nothing to show at level 1, whatever level 1 holds.
    if (t.algoLevel0 == ALG_LEVEL0_RING_0) {
        return "none";
    }
    // When level 0 is NA, its level-1 value was already shown at level 0, so level 1 reads "none".
    // If both levels are NA there is no algorithm, and the caller gets null.
    if (t.algoLevel0 == ALG_LEVEL0_NA) {
        return t.algoLevel1 == ALG_LEVEL1_NA ? nullptr : "none";
    }
    switch (t.algoLevel1) {
        case ALG_LEVEL1_HD:
            return "H-D";
        case ALG_LEVEL1_RING_2:
        case ALG_LEVEL1_PIPELINE:
            return "ring";
        default:
            return HierarchicalName(t.algoLevel1);
    }
}

}  // namespace

// The option is logged before it is moved into the shared context params, because after the move
// the string's content is unspecified.
PelkResult RimoSetProfilingMode(RimoProfilingMode mode, std::string profilingOption) try {
    PELK_INFO("Set profiling option[%s].", profilingOption.c_str());
    TagPELKCollectiveParams &params = RimoGetCtxKivInfo().params;
    params.profilingMode = static_cast<uint32_t>(mode);
    params.profilingOption = std::move(profilingOption);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetCCLBufferAvailableSize(uint64_t &size) try {
    size = CclBufferUsableSize();
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

DevType RimoGetDeviceType() {
    return RimoGetCtxKivInfo().params.deviceType;
}

void RimoSetAutoTuneMode(uint8_t autoTuneMode) {
    RimoGetCtxAutoTuneMode()->store(autoTuneMode);
}

PelkResult RimoSetExecTimeOut(const char *execTimeOut) try {
    PELK_CHK(SetPelKExecTimeOut(execTimeOut, PELK_EXEC_TIMEOUT_SET_BY_API));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// algo is checked for null before it is logged or turned into a std::string, since both would read
// through the pointer.
PelkResult RimoSetAlgorithm(const char *algo) try {
    PELK_CHK_PTR(algo);
    PELK_RUN_INFO("Entry-RimoSetAlgorithm:algo[%s]", algo);
    PELK_CHK(SetPelkAlgoConfig(std::string(algo)));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoSetPsTableNum(uint32_t tableNum) try {
    PELK_RUN_INFO("RimoSetPsTableNum get tableNum[%u]", tableNum);
    (void)SetEsMaxPsTable(tableNum);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoSetDeterministic(bool deterministic) try {
    PELK_CHK(SetDeterministic(deterministic));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// algo is set to "none" first, so every early return leaves "none". A level other than 0 or 1 also
// leaves "none" and still returns PELK_OK.
PelkResult RimoGetAlgorithm(uint32_t level, std::string &algo) try {
    algo = "none";
    std::shared_ptr<pelkComm> world = RimoGetCtxKivInfo().pComm;
    if (world == nullptr) {
        PELK_ERROR(
            "[Get][Algorithm]rimoInfo.pComm is null, please check if the initialize "
            "process is called.");
        return PELK_E_PTR;
    }
    TagAlgType algType{0, 0, 0};
    PELK_CHK(world->GetAlgType(algType, PELK_CMD_ALL));
    // Example: level 0 MESH_2 with level 1 HD reads "mesh" at level 0 and "H-D" at level 1.
    if (level == 0) {
        const char *name = Level0Name(algType);
        if (name == nullptr) {
            PELK_WARNING("[Get][Algorithm] No valid Level 0 AlgType, which is [%d]",
                         static_cast<int32_t>(algType.algoLevel0));
            return PELK_E_MISSING;
        }
        algo = name;
    } else if (level == 1) {
        const char *name = Level1Name(algType);
        if (name == nullptr) {
            PELK_WARNING("[Get][Algorithm] No valid Level 1 AlgType, which is [%d]",
                         static_cast<int32_t>(algType.algoLevel1));
            return PELK_E_MISSING;
        }
        algo = name;
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Needs the world communicator set up by initialization. level is passed to it without a range
// check here.
PelkResult RimoGetBandWidthPerNPU(uint32_t level, float &bandWidth) try {
    std::shared_ptr<pelkComm> world = RimoGetCtxKivInfo().pComm;
    if (world == nullptr) {
        PELK_ERROR(
            "[Get][BandWidth]rimoInfo.pComm is null, please check if the initialize "
            "process is called.");
        return PELK_E_PTR;
    }
    PELK_CHK(world->GetBandWidthPerNPU(level, bandWidth));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
