// The main window: its state, its creation, painting and events. The window
// never does network or storage work: it sends a GuiCommand to the GUI
// worker, which changes the model and posts WM_APP_MODEL_CHANGED back.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "gui_win32/gui_model.h"
#include "gui_win32/main_window_layout.h"
#include "platform/gui.h"

namespace mirovex {

inline constexpr const char* kMainWindowClass = "MirovexStandaloneWindow";
inline constexpr const char* kMainWindowTitle = "Mirovex (미로벡스) · 통합 원격 데스크톱 (뷰어 + 호스트)";

struct MainWindowState {
    GuiCommandChannel::Sender commands;
    std::vector<HitRegion> hit_regions;
    GuiModelPtr model;
    gui::WindowHandle hwnd = 0;
    gui::IconHandle icon = 0;
    uint32_t page = 0;
    MainFonts fonts;
    gui::BrushHandle edit_brush = 0;
    gui::BrushHandle background_brush = 0;
    std::array<gui::WindowHandle, 15> controls{};  // in main_controls() order
    float dpi_scale = 1.0f;
    bool host_tab = true;
    bool balloon_shown = false;
    bool quitting = false;
};

class MainWindow : public gui::WindowProc {
public:
    explicit MainWindow(MainWindowState state) : s_(std::move(state)) {}

    void on_create(gui::WindowHandle window) override;
    std::optional<gui::DrawList> on_paint(int32_t width, int32_t height) override;
    gui::DrawList on_draw_item(const gui::DrawItem& item) override;
    std::optional<gui::EditColors> on_edit_colors() override;
    std::optional<intptr_t> on_message(uint32_t message, uintptr_t wparam, intptr_t lparam) override;
    void on_destroy() override;

    const MainWindowState& state() const { return s_; }

private:
    gui::WindowHandle control(int32_t id) const;
    void update_main_controls();
    void on_command(int32_t id);
    void on_click(int32_t x, int32_t y);
    void on_close();
    void toggle_autostart();
    void show_tab(bool host_tab);
    void send(GuiCommand command) { s_.commands.send(std::move(command)); }

    MainWindowState s_;
};

// The state a new main window starts with: the application icon, the edit
// and background brushes, page 0, scale 1.
MainWindowState new_main_window_state(GuiCommandChannel::Sender commands, GuiModelPtr model, bool host_tab);

// The window's edit box text, trimmed of white space.
std::string read_control_text(gui::WindowHandle control);

// Registers the class and creates the window (x 100, y 100, 560 x 782, moved
// and sized by its creation). Throws OsError when no window results.
gui::WindowHandle create_main_window(MainWindowState state);

}  // namespace mirovex
