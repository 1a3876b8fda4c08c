// The viewer window: its private state, its window procedure turning
// messages into `ViewerCommand`s for the session, the two notifiers through
// which background code asks for a repaint, full screen, and the opening of
// a window with its session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui.h"
#include "signaling/remote_host_entry.h"
#include "viewer_gui/viewer_layout.h"
#include "viewer_session/viewer_model.h"

namespace mirovex::viewer {

inline constexpr uint32_t WM_APP_VIEWER_STATE = gui::kWmApp + 0x28;
inline constexpr uint32_t WM_APP_VIEWER_FRAME = gui::kWmApp + 0x29;

// Mouse moves closer together than this are dropped.
inline constexpr std::chrono::milliseconds mouse_move_interval{8};

using ViewerClock = std::function<std::chrono::steady_clock::time_point()>;

struct ViewerWindowContext {
    ViewerWindowContext(std::shared_ptr<ViewerUiState> ui_state, std::shared_ptr<FrameSlot> frame_slot,
                        ViewerCommandChannel channel, ViewerClock clock = std::chrono::steady_clock::now);

    std::string pin_digits;
    std::vector<ViewerHitRegion> hit_regions;
    std::chrono::steady_clock::time_point last_move_sent;
    std::shared_ptr<ViewerUiState> ui;
    std::shared_ptr<FrameSlot> frame;
    std::shared_ptr<std::atomic<bool>> frame_pending = std::make_shared<std::atomic<bool>>(false);
    ViewerCommandChannel commands;
    gui::WindowHandle hwnd = 0;
    ViewerFonts fonts;
    uint32_t saved_style = 0;
    gui::Rect saved_rect;
    std::optional<std::string> held_button;
    float dpi_scale = 1.0f;
    int32_t last_mouse_y = 100;
    bool fullscreen = false;

    // Where the last mouse message put the pointer, for the release of a held
    // button that is let go without its own button-up.
    std::optional<RemotePoint> last_position;
    // The client size of the last paint: mouse positions map onto what is shown.
    int32_t client_width = 0, client_height = 0;
    ViewerClock now;
};

class ViewerWindow : public gui::WindowProc {
public:
    explicit ViewerWindow(std::unique_ptr<ViewerWindowContext> context) : c_(std::move(context)) {}

    void on_create(gui::WindowHandle window) override;
    std::optional<gui::DrawList> on_paint(int32_t width, int32_t height) override;
    gui::DrawList on_draw_item(const gui::DrawItem&) override { return {}; }
    std::optional<gui::EditColors> on_edit_colors() override { return std::nullopt; }
    std::optional<intptr_t> on_message(uint32_t message, uintptr_t wparam, intptr_t lparam) override;
    void on_destroy() override;

    const ViewerWindowContext& context() const { return *c_; }

private:
    void send(ViewerCommand command) { c_->commands.send(std::move(command)); }
    void send_json(nlohmann::json message) { send(SendJson{std::move(message)}); }
    void close_window();  // `this` is gone afterwards
    void handle_viewer_action(uint32_t action);
    std::optional<RemotePoint> map_point_to_remote(int32_t x, int32_t y, bool clamp);
    void on_key(uint32_t message, uintptr_t wparam, intptr_t lparam);
    void on_mouse_move(int32_t x, int32_t y);
    void on_button_down(const std::string& button, int32_t x, int32_t y, int clicks);
    void on_button_up(const std::string& button, int32_t x, int32_t y);
    void on_wheel(bool horizontal, uintptr_t wparam, intptr_t lparam);
    void send_mouse(nlohmann::json message, RemotePoint at);
    void release_held_button();
    void toggle_viewer_fullscreen();

    std::unique_ptr<ViewerWindowContext> c_;
};

// Background code's notifiers for a window; a null handle makes them do nothing.
StateNotifier post_viewer_state_changed(gui::WindowHandle window);
FrameNotifier post_viewer_frame_ready(gui::WindowHandle window, std::shared_ptr<std::atomic<bool>> frame_pending);

// What a new window hands to its session task.
struct ViewerSessionLinks {
    RemoteHostEntry host;
    std::shared_ptr<ViewerUiState> ui;
    std::shared_ptr<FrameSlot> frame;
    ViewerCommandChannel commands;
    StateNotifier state_changed;
    FrameNotifier frame_ready;
};
using StartViewerSession = std::function<void(ViewerSessionLinks)>;

// Opens the window of the class "MirovexViewerWindow" for a host, sized for
// the primary screen, then starts its session. The command channel runs on
// `executor`. Returns the window's procedure, owned by the window and valid
// until it is destroyed, or null when no window could be made (and then no
// session starts).
ViewerWindow* open_viewer_window(const RemoteHostEntry& host, Executor executor, const StartViewerSession& start,
                                     ViewerClock clock = std::chrono::steady_clock::now);

}  // namespace mirovex::viewer
