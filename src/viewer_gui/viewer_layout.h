// The viewer window's size, layout and painting as pure functions of what the
// model shows, the window's own state and the DPI scale: the drawing list of
// every phase with its hit regions, the toolbar, the toast, and the rectangle
// the remote picture is fitted into (which mouse mapping shares). Standard
// library and platform headers only, so the Windows lane builds it on its own.
// Lengths are design units at 96 DPI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui.h"

namespace mirovex::viewer {

namespace gui = platform::gui;

inline constexpr const char* kViewerWindowClass = "MirovexViewerWindow";

// The code of a clickable region: a PIN pad digit carries its character.
enum class ViewerAction : uint32_t {
    ToggleIme = 0x110000,
    ToggleMacShortcuts = 0x110001,
    TaskManager = 0x110002,
    SendFile = 0x110003,
    ToggleFullscreen = 0x110004,
    Disconnect = 0x110005,
    Backspace = 0x110007,
    CloseWindow = 0x110008,
};
inline constexpr uint32_t digit_action(char digit) { return uint32_t(uint8_t(digit)); }
inline constexpr bool is_digit_action(uint32_t action) { return action >= '0' && action <= '9'; }

struct ViewerHitRegion {
    uint32_t action;  // a ViewerAction or a digit's character
    gui::Rect rect;   // client pixels, every edge inclusive
    bool operator==(const ViewerHitRegion&) const = default;
};
// The first region holding the point (edges inclusive), in recorded order.
const ViewerHitRegion* hit_test(const std::vector<ViewerHitRegion>& regions, int32_t x, int32_t y);

// round(units * scale), half away from zero, clamped to int32; NaN gives 0.
int32_t scaled(double units, float scale);

// Outer frame of a new window for the primary screen's size.
gui::Rect viewer_window_frame(int32_t screen_width, int32_t screen_height);
// The frame that leaving full screen restores: the saved place, at least 640 x 480.
gui::Rect restored_window_frame(const gui::Rect& saved);

struct ViewerFonts {
    gui::FontHandle code = 0, title = 0, body = 0, small = 0;
};
// code, title, body, small: "Malgun Gothic" at the scale.
std::array<gui::FontDesc, 4> viewer_font_descs(float scale);

// What the window shows, copied from the model.
enum class Screen : uint8_t { Preparing, PhoneApproval, Connecting, PinEntry, Streaming, Ended };
struct ViewerView {
    Screen screen = Screen::Preparing;
    uint32_t secs_left = 0;                // PhoneApproval
    std::string text;                      // short code, detail or ended message
    std::optional<std::string> pin_error;  // PinEntry
    std::string host_name;
    std::string host_platform;
    std::optional<std::string> upload_name;
    std::optional<std::string> notice;
    std::optional<uint32_t> rtt_ms;
    uint32_t remote_width = 1920, remote_height = 1080;
    uint32_t remaining_secs = 3600;
    bool ime_korean = false;
    bool mac_shortcuts = false;
    uint8_t upload_percent = 0;
};

// The window's own state that painting and mapping read.
struct ViewerFrameState {
    float dpi_scale = 1.0f;
    bool fullscreen = false;
    int32_t last_mouse_y = 100;
};

// Height of the toolbar band: hidden in full-screen streaming while the
// pointer is below it.
int32_t toolbar_height(bool streaming, const ViewerFrameState& f);
// Whether moving the pointer from one y to the other shows or hides the
// full-screen toolbar.
bool crosses_toolbar_edge(int32_t old_y, int32_t new_y, float scale);

// Where the remote picture goes: the remote screen's reported aspect ratio
// fitted and centred below the toolbar. Width and height are at least 1.
struct PictureFit {
    int32_t x = 0, y = 0, width = 1, height = 1;
    bool operator==(const PictureFit&) const = default;
};
// `area_width` and `area_height` are at least 1; `top` is the area's top.
PictureFit fit_picture(uint32_t remote_width, uint32_t remote_height, int32_t area_width, int32_t area_height,
                       int32_t top);
// A client point as a position (0..1 each) in the fitted picture; none outside
// it unless clamped.
struct RemotePoint {
    double x = 0, y = 0;
    bool operator==(const RemotePoint&) const = default;
};
std::optional<RemotePoint> map_to_picture(const PictureFit& fit, int32_t x, int32_t y, bool clamp);

// A decoded picture to draw; the drawing list keeps `owner`, which keeps the
// pixels (without one, the pixels must outlive the list).
struct PictureView {
    const uint8_t* bgra = nullptr;
    uint32_t width = 0, height = 0;
    size_t bytes = 0;
    std::shared_ptr<const void> owner = {};
};

struct ViewerPaint {
    gui::DrawList ops;
    std::vector<ViewerHitRegion> hit_regions;
};
ViewerPaint paint_viewer(const ViewerView& view, const ViewerFrameState& frame, size_t pin_digit_count,
                         const ViewerFonts& fonts, const std::optional<PictureView>& picture, int32_t width,
                         int32_t height);

// The title bar text for a host.
std::string viewer_window_title(const std::string& host_name, bool mac_host);

}  // namespace mirovex::viewer
