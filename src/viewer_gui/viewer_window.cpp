#include "viewer_gui/viewer_window.h"

#include <mutex>

#include "platform/os_error.h"
#include "platform/screen_metrics.h"
#include "viewer_gui/viewer_keys.h"

namespace mirovex::viewer {
namespace {

constexpr uint32_t kWmKillFocus = 0x0008;
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr uint32_t kWmMButtonDown = 0x0207;
constexpr uint32_t kWmMButtonUp = 0x0208;
constexpr uint32_t kWmMouseWheel = 0x020A;
constexpr uint32_t kWmMouseHWheel = 0x020E;
constexpr uintptr_t kScKeyMenu = 0xF100;
constexpr uint32_t kWsOverlappedWindow =
    gui::kWsCaption | gui::kWsSysMenu | gui::kWsThickFrame | gui::kWsMinimizeBox | gui::kWsMaximizeBox;

int32_t low_word(intptr_t v) { return int16_t(uintptr_t(v) & 0xFFFF); }
int32_t high_word(intptr_t v) { return int16_t((uintptr_t(v) >> 16) & 0xFFFF); }

// The model as a paint or an input handler needs it; none when its lock is poisoned.
std::optional<ViewerView> read_view(ViewerUiState& ui) {
    auto guard = ui.fields.lock_unless_poisoned();
    if (!guard) return std::nullopt;
    const ViewerUiFields& m = **guard;
    ViewerView v;
    v.screen = Screen(m.phase.index());
    if (auto* p = std::get_if<PhoneApproval>(&m.phase)) {
        v.secs_left = p->secs_left;
        v.text = p->short_code;
    } else if (auto* c = std::get_if<Connecting>(&m.phase)) {
        v.text = c->detail;
    } else if (auto* pin = std::get_if<PinEntry>(&m.phase)) {
        v.pin_error = pin->error;
    } else if (auto* e = std::get_if<Ended>(&m.phase)) {
        v.text = e->message;
    }
    v.host_name = m.host_name;
    v.host_platform = m.host_platform;
    v.upload_name = m.upload_name;
    v.notice = m.notice;
    v.rtt_ms = m.rtt_ms;
    v.remote_width = m.remote_width;
    v.remote_height = m.remote_height;
    v.remaining_secs = m.remaining_secs;
    v.ime_korean = m.ime_korean;
    v.mac_shortcuts = m.mac_shortcuts;
    v.upload_percent = m.upload_percent;
    return v;
}

}  // namespace

ViewerWindowContext::ViewerWindowContext(std::shared_ptr<ViewerUiState> ui_state, std::shared_ptr<FrameSlot> frame_slot,
                                         ViewerCommandChannel channel, ViewerClock clock)
    : last_move_sent(clock()),
      ui(std::move(ui_state)),
      frame(std::move(frame_slot)),
      commands(std::move(channel)),
      now(std::move(clock)) {
    hit_regions.reserve(20);
}

void ViewerWindow::on_create(gui::WindowHandle window) {
    c_->hwnd = window;
    gui::use_dark_title_bar(window);
    gui::detach_input_method(window);
    gui::accept_dropped_files(window);
    uint32_t dpi = gui::window_dpi(window);
    c_->dpi_scale = dpi == 0 ? 1.0f : float(dpi) / 96.0f;
    auto descs = viewer_font_descs(c_->dpi_scale);
    c_->fonts = ViewerFonts{gui::create_font(descs[0]), gui::create_font(descs[1]), gui::create_font(descs[2]),
                            gui::create_font(descs[3])};
}

std::optional<gui::DrawList> ViewerWindow::on_paint(int32_t width, int32_t height) {
    c_->frame_pending->store(false);
    c_->hit_regions.clear();
    c_->client_width = width;
    c_->client_height = height;
    std::optional<ViewerView> view = read_view(*c_->ui);
    if (!view) return std::nullopt;
    std::optional<PictureView> picture;
    if (view->screen == Screen::Streaming) {
        // The list is drawn after this returns: it holds the published
        // buffer itself, which the decoder never writes again.
        if (auto slot = c_->frame->picture.lock_unless_poisoned()) {
            if (const PictureBuffer& pixels = (*slot)->pixels)
                picture = PictureView{pixels->data(), (*slot)->width, (*slot)->height, pixels->size(), pixels};
        }
    }
    ViewerFrameState frame{c_->dpi_scale, c_->fullscreen, c_->last_mouse_y};
    ViewerPaint paint = paint_viewer(*view, frame, c_->pin_digits.size(), c_->fonts, picture, width, height);
    c_->hit_regions = std::move(paint.hit_regions);
    return std::move(paint.ops);
}

void ViewerWindow::on_destroy() {
    send(Close{});
    for (gui::FontHandle f : {c_->fonts.code, c_->fonts.title, c_->fonts.body, c_->fonts.small})
        if (f) gui::delete_font(f);
    c_->fonts = ViewerFonts{};
}

void ViewerWindow::close_window() {
    send(Close{});
    gui::destroy_window(c_->hwnd);
}

std::optional<intptr_t> ViewerWindow::on_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    switch (message) {
    case WM_APP_VIEWER_STATE:
    case WM_APP_VIEWER_FRAME: gui::invalidate(c_->hwnd); return 0;
    case gui::kWmClose: close_window(); return 0;
    case kWmKillFocus:
        release_held_button();
        send_json({{"type", "release_all_keys"}});
        return 0;
    case gui::kWmKeyDown:
    case kWmKeyUp:
    case kWmSysKeyDown:
    case kWmSysKeyUp:
        if (message == kWmSysKeyDown && ((uintptr_t(lparam) >> 29) & 1) && (wparam & 0xFFFF) == kVkF4)
            return std::nullopt;
        on_key(message, wparam, lparam);
        return 0;
    case kWmSysCommand:
        if ((wparam & ~uintptr_t(0xF)) == kScKeyMenu) return 0;
        return std::nullopt;
    case gui::kWmMouseMove: on_mouse_move(low_word(lparam), high_word(lparam)); return 0;
    case gui::kWmLButtonDown:
    case gui::kWmLButtonDblClk: {
        int32_t x = low_word(lparam), y = high_word(lparam);
        std::vector<ViewerHitRegion> regions = c_->hit_regions;
        if (const ViewerHitRegion* hit = hit_test(regions, x, y)) {
            handle_viewer_action(hit->action);
            return 0;
        }
        on_button_down("left", x, y, message == gui::kWmLButtonDblClk ? 2 : 1);
        return 0;
    }
    case gui::kWmRButtonDown: on_button_down("right", low_word(lparam), high_word(lparam), 0); return 0;
    case kWmMButtonDown: on_button_down("middle", low_word(lparam), high_word(lparam), 0); return 0;
    case gui::kWmLButtonUp: on_button_up("left", low_word(lparam), high_word(lparam)); return 0;
    case gui::kWmRButtonUp: on_button_up("right", low_word(lparam), high_word(lparam)); return 0;
    case kWmMButtonUp: on_button_up("middle", low_word(lparam), high_word(lparam)); return 0;
    case kWmMouseWheel:
    case kWmMouseHWheel: on_wheel(message == kWmMouseHWheel, wparam, lparam); return 0;
    case gui::kWmDropFiles: {
        std::vector<std::string> paths = gui::take_dropped_files(gui::DropHandle(wparam));
        if (!paths.empty()) send(SendFiles{std::move(paths)});
        return 0;
    }
    default: return std::nullopt;
    }
}

void ViewerWindow::on_key(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    std::optional<KeyEvent> key = decode_key_message(message, wparam, lparam);
    if (!key) return;
    KeyContext kc;
    if (auto guard = c_->ui->fields.lock_unless_poisoned()) {
        kc.screen = Screen((*guard)->phase.index());
        kc.mac_swap = (*guard)->host_platform == "macos" && (*guard)->mac_shortcuts;
    }
    kc.control_held = gui::key_is_down(kVkControl);
    kc.alt_held = gui::key_is_down(kVkMenu);
    KeyOutcome outcome = map_viewer_key(*key, kc);
    if (std::holds_alternative<KeyToggleFullscreen>(outcome)) {
        toggle_viewer_fullscreen();
    } else if (std::holds_alternative<KeyToggleIme>(outcome)) {
        send_json({{"type", "toggle_ime"}});
    } else if (auto* k = std::get_if<KeySend>(&outcome)) {
        send_json({{"type", "key"}, {"action", k->down ? "down" : "up"}, {"code", k->code}, {"repeat", k->repeat}});
    } else if (std::holds_alternative<KeyPinClose>(outcome)) {
        close_window();
    } else if (std::holds_alternative<KeyPinBackspace>(outcome)) {
        handle_viewer_action(uint32_t(ViewerAction::Backspace));
    } else if (auto* d = std::get_if<KeyPinDigit>(&outcome)) {
        handle_viewer_action(digit_action(d->digit));
    }
}

std::optional<RemotePoint> ViewerWindow::map_point_to_remote(int32_t x, int32_t y, bool clamp) {
    uint32_t rw = 0, rh = 0;
    {
        auto guard = c_->ui->fields.lock_unless_poisoned();
        if (!guard || !std::holds_alternative<Streaming>((*guard)->phase)) return std::nullopt;
        rw = (*guard)->remote_width;
        rh = (*guard)->remote_height;
    }
    int32_t bar = toolbar_height(true, ViewerFrameState{c_->dpi_scale, c_->fullscreen, c_->last_mouse_y});
    int32_t w = c_->client_width, ah = c_->client_height - bar;
    if (w <= 0 || ah < 1) return std::nullopt;
    return map_to_picture(fit_picture(rw, rh, w, ah, bar), x, y, clamp);
}

void ViewerWindow::send_mouse(nlohmann::json message, RemotePoint at) {
    message["x"] = at.x;
    message["y"] = at.y;
    c_->last_position = at;
    send_json(std::move(message));
}

void ViewerWindow::on_mouse_move(int32_t x, int32_t y) {
    int32_t old_y = c_->last_mouse_y;
    c_->last_mouse_y = y;
    if (c_->fullscreen && crosses_toolbar_edge(old_y, y, c_->dpi_scale)) gui::invalidate(c_->hwnd);
    auto now = c_->now();
    if (now - c_->last_move_sent < mouse_move_interval) return;
    std::optional<RemotePoint> at = map_point_to_remote(x, y, c_->held_button.has_value());
    if (!at) return;
    c_->last_move_sent = now;
    if (c_->held_button)
        send_mouse({{"type", "mouse"}, {"action", "drag"}, {"button", *c_->held_button}}, *at);
    else
        send_mouse({{"type", "mouse"}, {"action", "move"}, {"button", "left"}}, *at);
}

// The host still holds the button down: let it go where the pointer was last
// reported, so it does not stay pressed on the remote computer.
void ViewerWindow::release_held_button() {
    if (!c_->held_button) return;
    std::string button = std::move(*c_->held_button);
    c_->held_button.reset();
    gui::release_mouse_capture();
    if (c_->last_position)
        send_mouse({{"type", "mouse"}, {"action", "up"}, {"button", button}}, *c_->last_position);
}

void ViewerWindow::on_button_down(const std::string& button, int32_t x, int32_t y, int clicks) {
    std::optional<RemotePoint> at = map_point_to_remote(x, y, false);
    if (!at) return;
    release_held_button();
    c_->held_button = button;
    gui::set_mouse_capture(c_->hwnd);
    nlohmann::json message = {{"type", "mouse"}, {"action", "down"}, {"button", button}};
    if (clicks > 0) message["clicks"] = clicks;
    send_mouse(std::move(message), *at);
}

void ViewerWindow::on_button_up(const std::string& button, int32_t x, int32_t y) {
    if (c_->held_button != button) return;
    c_->held_button.reset();
    gui::release_mouse_capture();
    if (std::optional<RemotePoint> at = map_point_to_remote(x, y, true))
        send_mouse({{"type", "mouse"}, {"action", "up"}, {"button", button}}, *at);
}

void ViewerWindow::on_wheel(bool horizontal, uintptr_t wparam, intptr_t lparam) {
    gui::Point p = gui::screen_to_client(c_->hwnd, gui::Point{low_word(lparam), high_word(lparam)});
    std::optional<RemotePoint> at = map_point_to_remote(p.x, p.y, true);
    if (!at) return;
    double delta = double(high_word(intptr_t(wparam))) * 0.25;
    send_json({{"type", "scroll"},
               {"x", at->x},
               {"y", at->y},
               {"dx", horizontal ? delta : 0.0},
               {"dy", horizontal ? 0.0 : delta},
               {"isPixel", true}});
}

void ViewerWindow::handle_viewer_action(uint32_t action) {
    if (is_digit_action(action)) {
        if (c_->pin_digits.size() >= 6) return;
        c_->pin_digits.push_back(char(action));
        if (c_->pin_digits.size() == 6) {
            send(SubmitPin{c_->pin_digits});
            c_->pin_digits.clear();
        }
        gui::invalidate(c_->hwnd);
        return;
    }
    switch (ViewerAction(action)) {
    case ViewerAction::ToggleIme: send_json({{"type", "toggle_ime"}}); break;
    case ViewerAction::ToggleMacShortcuts: send(ToggleMacShortcuts{}); break;
    case ViewerAction::TaskManager: send_json({{"type", "macro"}, {"name", "task_manager"}}); break;
    case ViewerAction::SendFile:
        if (auto path = gui::choose_file_to_open(c_->hwnd, "원격 컴퓨터로 보낼 파일 선택", "모든 파일 (*.*)", "*.*"))
            send(SendFiles{{*path}});
        break;
    case ViewerAction::ToggleFullscreen: toggle_viewer_fullscreen(); break;
    case ViewerAction::Backspace:
        if (!c_->pin_digits.empty()) c_->pin_digits.pop_back();
        gui::invalidate(c_->hwnd);
        break;
    case ViewerAction::Disconnect:
    case ViewerAction::CloseWindow: close_window(); break;
    }
}

void ViewerWindow::toggle_viewer_fullscreen() {
    gui::WindowHandle h = c_->hwnd;
    if (!c_->fullscreen) {
        c_->saved_rect = gui::window_rect(h).value_or(gui::Rect{});
        c_->saved_style = gui::window_style(h);
        if (std::optional<gui::Rect> monitor = gui::monitor_rect(h)) {
            gui::set_window_style(h, gui::kWsPopup | gui::kWsVisible | gui::kWsClipChildren);
            gui::set_window_frame(h, *monitor);
            c_->fullscreen = true;
        }
    } else {
        gui::set_window_style(h, c_->saved_style);
        gui::set_window_frame(h, restored_window_frame(c_->saved_rect));
        c_->fullscreen = false;
    }
    gui::invalidate(h);
}

StateNotifier post_viewer_state_changed(gui::WindowHandle window) {
    return [window] {
        if (window) gui::post_message(window, WM_APP_VIEWER_STATE, 0, 0);
    };
}

FrameNotifier post_viewer_frame_ready(gui::WindowHandle window, std::shared_ptr<std::atomic<bool>> frame_pending) {
    return [window, frame_pending = std::move(frame_pending)] {
        if (window && !frame_pending->exchange(true)) gui::post_message(window, WM_APP_VIEWER_FRAME, 0, 0);
    };
}

ViewerWindow* open_viewer_window(const RemoteHostEntry& host, Executor executor, const StartViewerSession& start,
                                 ViewerClock clock) {
    static std::once_flag registered;
    std::call_once(registered, [] { gui::register_window_class(kViewerWindowClass, gui::load_application_icon(), true); });

    auto ui = make_viewer_ui_state(host.deviceName, host.platform);
    auto frame = std::make_shared<FrameSlot>();
    ViewerCommandChannel commands(std::move(executor));
    auto context = std::make_unique<ViewerWindowContext>(ui, frame, commands, std::move(clock));
    auto pending = context->frame_pending;

    platform::ScreenSize screen = platform::primary_screen_size();
    gui::Rect place = viewer_window_frame(screen.width, screen.height);
    gui::WindowDesc desc{kViewerWindowClass, viewer_window_title(host.deviceName, host.platform == "macos"),
                         kWsOverlappedWindow | gui::kWsVisible | gui::kWsClipChildren,
                         place.left,
                         place.top,
                         place.right - place.left,
                         place.bottom - place.top};
    auto proc = std::make_unique<ViewerWindow>(std::move(context));
    ViewerWindow* created = proc.get();
    gui::WindowHandle window = 0;
    try {
        window = gui::create_window(desc, std::move(proc));
    } catch (const platform::OsError&) {
        return nullptr;  // no window, no session
    }
    gui::show_window(window, gui::ShowCommand::Show);
    gui::set_foreground_window(window);
    start(ViewerSessionLinks{host, ui, frame, commands, post_viewer_state_changed(window),
                             post_viewer_frame_ready(window, pending)});
    return created;
}

}  // namespace mirovex::viewer
