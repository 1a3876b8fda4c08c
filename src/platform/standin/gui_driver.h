// The stand-in window system, seen from tests. Windows and controls are
// objects that keep their text, visibility and enabled state; messages wait
// in one queue that the GUI thread dispatches; every paint's drawing list is
// kept. Tests in the same process call these functions on the GUI thread.
//
// Other processes reach a top-level window through a Unix socket at
// $MIROVEX_STANDIN_ROOT/windows/<class>.sock that takes one JSON request per
// connection and answers one JSON line: {"op":"post","message":N,
// "wparam":N,"lparam":N} (what find_window and post_message of a second
// process use), {"op":"click","id":N}, {"op":"type","id":N,"text":"..."},
// {"op":"menu","id":N}, {"op":"state"} (the window, its controls, its last
// paint, the tray and the last menu, see state_json), {"op":"pixels",
// "points":[[x,y],...]} (colours "#RRGGBB" of the last paint's picture at
// those pixels of the picture, null outside it).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gui.h"

namespace mirovex::platform::gui::standin {

// Dispatches every queued message, then paints what is invalid, until
// nothing is left.
void pump();
// Pumps until `done` holds or `timeout` passes; true when it holds.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

WindowHandle control(WindowHandle parent, int32_t id);
bool is_visible(WindowHandle window);
bool is_enabled(WindowHandle window);
bool exists(WindowHandle window);
std::string cue_banner(WindowHandle edit);
uint32_t text_limit(WindowHandle edit);
FontHandle control_font(WindowHandle control);
// Outer rectangle (the stand-in has no frame: the client area is the window).
Rect bounds(WindowHandle window);
bool dark_title_bar(WindowHandle window);
// Whether the class was registered to deliver double clicks.
bool class_has_double_clicks(const std::string& class_name);
// The last drawing list of a window, or of an owner-drawn button (drawn after
// its parent, not pressed).
const DrawList* last_paint(WindowHandle window);
int paint_count(WindowHandle window);
// The colour at pixel (x, y) of the picture in a window's last paint; none
// without a picture or outside it.
std::optional<Color> last_picture_pixel(WindowHandle window, uint32_t x, uint32_t y);
std::optional<FontDesc> font_desc(FontHandle font);
WindowHandle foreground_window();
// A quit request was taken from the queue by pump.
bool quit_posted();

// A click on a visible, enabled button: WM_COMMAND to its parent. False otherwise.
bool click(WindowHandle parent, int32_t id);
// Replaces an edit box's text as typing would: digits only when the box
// takes digits only, cut at its limit.
bool type_text(WindowHandle parent, int32_t id, const std::string& text);
// The items of the last popup menu that is still open.
std::vector<MenuItem> open_menu();
// Chooses an item of the open menu: WM_COMMAND to its owner. False when absent.
bool choose_menu_item(uint32_t id);
// Icons now in the tray, and every icon ever added, in order.
std::vector<TrayIcon> tray_icons();
std::vector<TrayIcon> tray_history();

// The DPI that new windows report (96 unless set; MIROVEX_STANDIN_DPI too).
void set_dpi(uint32_t dpi);

// What {"op":"state"} answers for a top-level window.
nlohmann::json state_json(WindowHandle window);
// The drawing list as JSON (fonts resolved to their descs, colours "#RRGGBB").
nlohmann::json draw_list_json(const DrawList& list);

}  // namespace mirovex::platform::gui::standin
