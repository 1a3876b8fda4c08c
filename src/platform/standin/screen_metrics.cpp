#include "platform/screen_metrics.h"

#include "platform/standin/synthetic_desktop.h"

namespace mirovex::platform {

ScreenSize primary_screen_size() { return standin::synthetic_desktop_size(); }

}  // namespace mirovex::platform
