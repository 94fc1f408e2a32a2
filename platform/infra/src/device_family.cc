/*
 * Answers two device-family questions from environment variables that are read once into atomic
 * flags. ResetDeviceFamily reads them again, and the test controls can set the flags directly.
 */
#include "infra/device_family.h"

#include <cstdlib>
#include <cstring>

#include "device_family_state.h"

namespace infra_internal {
namespace {

bool EnvOn(const char *name) {
    const char *v = std::getenv(name);
    // Only the exact text "1" turns a switch on, so values such as "true" or "01" read as off.
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

DeviceFamily &GetDeviceFamily() {
    static DeviceFamily *family = [] {
        auto *f = new DeviceFamily();  // never freed: asked during exit too
        f->noraP = EnvOn("PELK_NORA_P_DEVICE");
        f->generalServer = EnvOn("PELK_GENERAL_SERVER");
        return f;
    }();
    return *family;
}

void ResetDeviceFamily() {
    GetDeviceFamily().noraP = EnvOn("PELK_NORA_P_DEVICE");
    GetDeviceFamily().generalServer = EnvOn("PELK_GENERAL_SERVER");
}

}  // namespace infra_internal

bool IsNoraPDevice() {
    return infra_internal::GetDeviceFamily().noraP.load();
}

bool IsGeneralServer() {
    return infra_internal::GetDeviceFamily().generalServer.load();
}
