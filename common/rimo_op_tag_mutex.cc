#include "common/rimo_op_tag_mutex.h"

namespace pelk {

Mutex &RimoOpTagMutex() {
    static Mutex *m = new Mutex();  // never freed: tags may be made during exit
    return *m;
}

}  // namespace pelk
