#include "common/rimo_init_mutex.h"

namespace pelk {

std::mutex &RimoInitMutex() {
    static std::mutex *m = new std::mutex();  // never freed: initialisation may race exit
    return *m;
}

}  // namespace pelk
