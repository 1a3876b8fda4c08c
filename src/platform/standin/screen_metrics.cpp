#include "platform/screen_metrics.h"

#include <cstdio>

#include "platform/environment.h"
#include "platform/standin/synthetic_desktop.h"

namespace mirovex::platform {

ScreenSize primary_screen_size() { return standin::synthetic_desktop_size(); }

DesktopRect virtual_desktop_rect() {
    if (auto text = env_var("MIROVEX_STANDIN_VIRTUAL_DESKTOP")) {
        long long w = 0, h = 0;
        char extra = 0;
        if (std::sscanf(text->c_str(), "%lldx%lld%c", &w, &h, &extra) == 2 && w > 0 && h > 0 && w <= 1 << 20 &&
            h <= 1 << 20)
            return {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    }
    ScreenSize s = standin::synthetic_desktop_size();
    return {0, 0, s.width, s.height};
}

}  // namespace mirovex::platform
