// A Linux process always has the standard streams it was started with.
#include "platform/console.h"

namespace mirovex::platform {

void attach_parent_console_if_needed() {}

}  // namespace mirovex::platform
