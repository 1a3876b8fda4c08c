// The primary screen's size as the system reports it to this process.
#pragma once

#include <cstdint>

namespace mirovex::platform {

struct ScreenSize {
    int32_t width = 0;
    int32_t height = 0;
};

// The primary screen's width and height in pixels (0 when the system has no
// value). The stand-in reports the synthetic desktop's size.
ScreenSize primary_screen_size();

}  // namespace mirovex::platform
