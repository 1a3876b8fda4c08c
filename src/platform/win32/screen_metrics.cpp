#include "platform/screen_metrics.h"

#include <windows.h>

namespace mirovex::platform {

ScreenSize primary_screen_size() { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

}  // namespace mirovex::platform
