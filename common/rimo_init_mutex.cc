#include "common/rimo_init_mutex.h"

namespace pelk {

Mutex &RimoInitMutex() {
    static Mutex *m = new Mutex();  // never freed: initialisation may race exit
    return *m;
}

}  // namespace pelk
