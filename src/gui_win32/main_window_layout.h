// The main window's layout and painting as pure functions of what the model
// shows and the DPI scale: the window's size and place, the child controls
// and their states, the drawing list of each paint with its hit regions, and
// the owner-drawn buttons. Lengths are design units at 96 DPI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gui.h"
#include "signaling/remote_host_entry.h"

namespace mirovex {

namespace gui = platform::gui;

// <windows.h> defines IDC_PIN (a cursor resource) as a macro; here it is the
// PIN box's id.
#ifdef IDC_PIN
#undef IDC_PIN
#endif

inline constexpr int32_t IDC_PC_NAME = 201;
inline constexpr int32_t IDC_PIN = 202;
inline constexpr int32_t IDC_SAVE_PIN = 203;
inline constexpr int32_t IDC_SIGN_IN_KAKAO = 204;
inline constexpr int32_t IDC_SIGN_IN_GOOGLE = 205;
inline constexpr int32_t IDC_SIGN_IN_APPLE = 206;
inline constexpr int32_t IDC_REGISTRATION_CODE = 207;
inline constexpr int32_t IDC_REGISTER_CODE = 208;
inline constexpr int32_t IDC_UNLINK = 209;
inline constexpr int32_t IDC_DISCONNECT = 210;
inline constexpr int32_t IDC_AUTOSTART = 211;
inline constexpr int32_t IDC_TAB_VIEWER = 220;
inline constexpr int32_t IDC_TAB_HOST = 221;
inline constexpr int32_t IDC_REFRESH_HOSTS = 222;
inline constexpr int32_t IDC_GO_TO_SIGN_IN = 223;

inline constexpr uint32_t HOSTS_PER_PAGE = 4;

// round(units * scale), half away from zero; NaN gives 0; clamped to int32.
int32_t scale_length(double units, float scale);
gui::Rect scale_rect(const gui::Rect& design, float scale);

struct MainFonts {
    gui::FontHandle title_font = 0, section_font = 0, body_font = 0, small_font = 0;
};
// The four fonts at a scale: face, character height and weight.
std::array<gui::FontDesc, 4> main_font_descs(float scale);

// Outer size at the scale, centred on the screen, at least 20 from its top left.
gui::Rect main_window_frame(float scale, int32_t screen_width, int32_t screen_height);

struct ControlLayout {
    int32_t id;
    gui::ControlKind kind;
    gui::Rect place;  // x, y, width, height in design units (right = width, bottom = height)
    const char* text;  // initial text; the name box takes the device name
    bool visible = false;
    bool password = false;
    bool digits_only = false;
};
// The 15 child controls in creation order.
const std::array<ControlLayout, 15>& main_controls();

// What `update_main_controls` reads from the model.
struct ControlInputs {
    bool has_display_name = false;
    bool auth_is_host_only = false;
    bool remote_active = false;
    bool auth_busy = false;
    bool hosts_loading = false;
    bool autostart_enabled = false;
    bool autostart_blocked = false;
};
struct ControlState {
    int32_t id;
    std::optional<bool> shown;  // none: left as it is
    std::optional<bool> enabled;
    std::optional<std::string> text;
};
std::vector<ControlState> main_control_states(const ControlInputs& in, bool host_tab);

// What a paint reads from the model.
struct PaintInputs {
    std::optional<std::string> display_name;
    bool auth_is_host_only = false;
    bool pin_set = false;
    bool online = false;
    bool remote_active = false;
    std::string status_text;
    std::optional<std::string> notice;
    bool notice_is_error = false;
    bool hosts_loading = false;
    std::vector<RemoteHostEntry> hosts;
};

struct HostTarget {
    RemoteHostEntry host;
};
struct PreviousPage {};
struct NextPage {};
using HitTarget = std::variant<HostTarget, PreviousPage, NextPage>;
struct HitRegion {
    HitTarget target;
    gui::Rect rect;  // device pixels, every edge inclusive
};

struct MainPaint {
    gui::DrawList ops;
    std::vector<HitRegion> hit_regions;
    uint32_t page = 0;  // corrected to the last page when the list shrank
};
MainPaint paint_main_window(const PaintInputs& in, bool host_tab, uint32_t page, float scale, const MainFonts& fonts,
                            gui::IconHandle icon, int32_t width, int32_t height);

// The first region that holds the point (edges inclusive).
const HitRegion* hit_test(const std::vector<HitRegion>& regions, int32_t x, int32_t y);

// An owner-drawn button of the main window.
struct ButtonLook {
    int32_t id;
    gui::Rect rect;
    bool disabled = false;
    bool pressed = false;
    std::string text = {};
    bool autostart_enabled = false;
    bool host_tab = false;
};
gui::DrawList draw_main_button(const ButtonLook& b, float scale, const MainFonts& fonts);

// The executable runs from a temporary or archive folder.
bool started_from_temporary_folder(const std::string& executable_path);

}  // namespace mirovex
