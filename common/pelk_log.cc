// The logging macros live in pelk_log.h; this unit keeps the header self-contained.
#include "common/pelk_log.h"
