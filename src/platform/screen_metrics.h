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

// A rectangle in virtual-desktop pixels (the primary screen's top-left is 0, 0).
struct DesktopRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const DesktopRect&) const = default;
};

// The virtual desktop: the rectangle around every monitor. The stand-in reads
// MIROVEX_STANDIN_VIRTUAL_DESKTOP ("WIDTHxHEIGHT" at 0, 0), else the synthetic
// desktop's size.
DesktopRect virtual_desktop_rect();

}  // namespace mirovex::platform
