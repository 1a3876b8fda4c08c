// The notification-area icon with its balloon and menu, bringing the main
// window back, and the autostart value in the current user's Run key.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "gui_win32/gui_model.h"
#include "platform/gui.h"

namespace mirovex {

inline constexpr uint32_t TRAY_ICON_ID = 1001;
inline constexpr uint32_t WM_APP_MODEL_CHANGED = platform::gui::kWmApp + 1;
inline constexpr uint32_t WM_APP_TRAY_NOTIFY = platform::gui::kWmApp + 2;
inline constexpr uint32_t WM_APP_SHOW_EXISTING = platform::gui::kWmApp + 10;
inline constexpr uint32_t IDM_TRAY_OPEN = 301;
inline constexpr uint32_t IDM_TRAY_DISCONNECT = 302;
inline constexpr uint32_t IDM_TRAY_QUIT = 303;
inline constexpr const char* kAutostartValueName = "BrenlowMirovex";

void add_tray_icon(platform::gui::WindowHandle window, platform::gui::IconHandle icon, bool show_balloon);
// The message the shell sends to every top-level window when the taskbar
// (re)starts: tray icons added before are gone and must be added again.
uint32_t taskbar_created_message();
void remove_tray_icon(platform::gui::WindowHandle window);
// Open, the cut item while a remote session runs, a separator, quit.
void show_tray_menu(SharedGuiModel& model, platform::gui::WindowHandle window);
void show_main_window(platform::gui::WindowHandle window);

// The Run value's data for an executable path: the path in double quotes,
// or the refusal text when the path holds a double quote.
std::variant<std::string, std::string> autostart_value_data(const std::string& executable_path);
// Writes or removes the autostart value; none on success, else the text to show.
std::optional<std::string> set_autostart(bool enable);

}  // namespace mirovex
