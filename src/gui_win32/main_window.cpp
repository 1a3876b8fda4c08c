#include "gui_win32/main_window.h"

#include "common/text.h"
#include "gui_win32/tray_autostart.h"
#include "platform/screen_metrics.h"

namespace mirovex {
namespace {

uint16_t low_word(uintptr_t v) { return uint16_t(v & 0xFFFF); }
uint16_t high_word(uintptr_t v) { return uint16_t((v >> 16) & 0xFFFF); }

}  // namespace

std::string read_control_text(gui::WindowHandle control) {
    return std::string(trim_unicode(gui::window_text(control)));
}

gui::WindowHandle MainWindow::control(int32_t id) const {
    const auto& table = main_controls();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id == id) return s_.controls[i];
    return 0;
}

void MainWindow::on_create(gui::WindowHandle window) {
    s_.hwnd = window;
    gui::use_dark_title_bar(window);
    uint32_t dpi = gui::window_dpi(window);
    s_.dpi_scale = dpi == 0 ? 1.0f : float(dpi) / 96.0f;
    float sc = s_.dpi_scale;
    auto descs = main_font_descs(sc);
    s_.fonts = MainFonts{gui::create_font(descs[0]), gui::create_font(descs[1]), gui::create_font(descs[2]),
                         gui::create_font(descs[3])};
    auto screen = platform::primary_screen_size();
    gui::Rect frame = main_window_frame(sc, screen.width, screen.height);
    gui::set_window_pos(window, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);

    std::string device_name = "My Windows PC";
    s_.model->with([&](GuiModel& m) { device_name = m.device_name; });
    const auto& table = main_controls();
    for (size_t i = 0; i < table.size(); ++i) {
        const ControlLayout& c = table[i];
        gui::ControlDesc desc{c.kind,
                              c.id,
                              scale_length(c.place.left, sc),
                              scale_length(c.place.top, sc),
                              scale_length(c.place.right, sc),
                              scale_length(c.place.bottom, sc),
                              c.id == IDC_PC_NAME ? device_name : std::string(c.text),
                              c.visible,
                              c.password,
                              c.digits_only};
        s_.controls[i] = gui::create_control(window, desc);
        if (c.id == IDC_PIN) gui::set_text_limit(s_.controls[i], 6);
    }
    gui::set_cue_banner(control(IDC_REGISTRATION_CODE), "BM-XXXX-XXXX-XXXX");
    gui::set_cue_banner(control(IDC_PIN), "숫자 6자리 입력");
    for (int32_t id : {IDC_PC_NAME, IDC_PIN, IDC_REGISTRATION_CODE}) gui::set_control_font(control(id), s_.fonts.body_font);
    update_main_controls();
    add_tray_icon(window, s_.icon, false);
}

void MainWindow::update_main_controls() {
    ControlInputs in;
    bool ok = s_.model->with([&](GuiModel& m) {
        in = ControlInputs{m.display_name.has_value(), m.auth_is_host_only, m.remote_active, m.auth_busy,
                           m.hosts_loading,           m.autostart_enabled, m.autostart_blocked};
    });
    if (!ok) return;
    for (const ControlState& st : main_control_states(in, s_.host_tab)) {
        gui::WindowHandle h = control(st.id);
        if (st.shown) gui::show_window(h, *st.shown ? gui::ShowCommand::Show : gui::ShowCommand::Hide);
        if (st.enabled) gui::enable_window(h, *st.enabled);
        if (st.text) gui::set_window_text(h, *st.text);
    }
}

std::optional<gui::DrawList> MainWindow::on_paint(int32_t width, int32_t height) {
    s_.hit_regions.clear();
    PaintInputs in;
    bool ok = s_.model->with([&](GuiModel& m) {
        in = PaintInputs{m.display_name, m.auth_is_host_only, m.pin_set,       m.online,        m.remote_active,
                         m.status_text,  m.notice,            m.notice_is_error, m.hosts_loading, m.hosts};
    });
    if (!ok) return std::nullopt;
    MainPaint paint = paint_main_window(in, s_.host_tab, s_.page, s_.dpi_scale, s_.fonts, s_.icon, width, height);
    s_.page = paint.page;
    s_.hit_regions = std::move(paint.hit_regions);
    return std::move(paint.ops);
}

gui::DrawList MainWindow::on_draw_item(const gui::DrawItem& item) {
    bool autostart = false;
    s_.model->with([&](GuiModel& m) { autostart = m.autostart_enabled; });
    ButtonLook look{item.control_id, item.rect,  item.disabled, item.pressed, read_control_text(item.control),
                    autostart,       s_.host_tab};
    return draw_main_button(look, s_.dpi_scale, s_.fonts);
}

std::optional<gui::EditColors> MainWindow::on_edit_colors() { return gui::EditColors{0xF8FAFC, 0x020617, s_.edit_brush}; }

void MainWindow::show_tab(bool host_tab) {
    s_.host_tab = host_tab;
    update_main_controls();
    gui::invalidate(control(IDC_TAB_VIEWER));
    gui::invalidate(control(IDC_TAB_HOST));
    gui::invalidate(s_.hwnd);
}

void MainWindow::toggle_autostart() {
    bool want = true;
    s_.model->with([&](GuiModel& m) { want = !m.autostart_enabled; });
    std::optional<std::string> error = set_autostart(want);
    s_.model->with([&](GuiModel& m) {
        if (error) {
            m.notice = *error;
            m.notice_is_error = true;
            return;
        }
        m.autostart_enabled = want;
        m.notice = want ? "✓ Windows 시작 시 미로벡스가 자동으로 대기합니다." : "Windows 자동 시작이 해제되었습니다.";
        m.notice_is_error = false;
    });
    update_main_controls();
    gui::invalidate(s_.hwnd);
}

void MainWindow::on_command(int32_t id) {
    switch (id) {
    case IDC_SAVE_PIN: {
        std::string name = read_control_text(control(IDC_PC_NAME));
        std::string pin = read_control_text(control(IDC_PIN));
        gui::set_window_text(control(IDC_PIN), "");
        send(SaveNameAndPin{name, pin});
        break;
    }
    case IDC_SIGN_IN_KAKAO: send(SignIn{"kakao", read_control_text(control(IDC_PC_NAME))}); break;
    case IDC_SIGN_IN_GOOGLE: send(SignIn{"google", read_control_text(control(IDC_PC_NAME))}); break;
    case IDC_SIGN_IN_APPLE: send(SignIn{"apple", read_control_text(control(IDC_PC_NAME))}); break;
    case IDC_REGISTER_CODE: {
        std::string name = read_control_text(control(IDC_PC_NAME));
        std::string code = read_control_text(control(IDC_REGISTRATION_CODE));
        gui::set_window_text(control(IDC_REGISTRATION_CODE), "");
        send(RegisterCode{code, name});
        break;
    }
    case IDC_UNLINK: send(UnlinkAccount{}); break;
    case IDC_DISCONNECT:
    case int32_t(IDM_TRAY_DISCONNECT): {
        // Before the worker is ready the cut waits in the model for it.
        std::shared_ptr<GuiRuntime> runtime;
        s_.model->with([&](GuiModel& m) {
            runtime = m.runtime;
            if (!runtime) m.cut_requested = true;
        });
        if (runtime) runtime->cut_remote_session();
        break;
    }
    case IDC_AUTOSTART: toggle_autostart(); break;
    case IDC_TAB_VIEWER: {
        show_tab(false);
        bool refresh = false;
        s_.model->with([&](GuiModel& m) { refresh = m.display_name && !m.auth_is_host_only; });
        if (refresh) send(RefreshHosts{});
        break;
    }
    case IDC_TAB_HOST:
    case IDC_GO_TO_SIGN_IN: show_tab(true); break;
    case IDC_REFRESH_HOSTS: send(RefreshHosts{}); break;
    case int32_t(IDM_TRAY_OPEN): show_main_window(s_.hwnd); break;
    case int32_t(IDM_TRAY_QUIT):
        s_.quitting = true;
        remove_tray_icon(s_.hwnd);
        gui::destroy_window(s_.hwnd);
        break;
    default: break;
    }
}

void MainWindow::on_click(int32_t x, int32_t y) {
    if (s_.host_tab) return;
    std::vector<HitRegion> regions = s_.hit_regions;
    const HitRegion* hit = hit_test(regions, x, y);
    if (!hit) return;
    if (std::holds_alternative<PreviousPage>(hit->target)) {
        if (s_.page > 0) --s_.page;
        gui::invalidate(s_.hwnd);
    } else if (std::holds_alternative<NextPage>(hit->target)) {
        ++s_.page;
        gui::invalidate(s_.hwnd);
    } else {
        std::shared_ptr<GuiRuntime> runtime;
        AppContext context;
        s_.model->with([&](GuiModel& m) {
            runtime = m.runtime;
            context = m.app_context;
        });
        if (runtime && context)
            runtime->open_viewer(context, std::get<HostTarget>(hit->target).host);
    }
}

void MainWindow::on_close() {
    if (s_.quitting) {
        gui::destroy_window(s_.hwnd);
        return;
    }
    gui::show_window(s_.hwnd, gui::ShowCommand::Hide);
    if (!s_.balloon_shown) {
        s_.balloon_shown = true;
        remove_tray_icon(s_.hwnd);
        add_tray_icon(s_.hwnd, s_.icon, true);
    }
}

std::optional<intptr_t> MainWindow::on_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    switch (message) {
    case gui::kWmCommand:
        if (high_word(wparam) == 0) on_command(low_word(wparam));
        return 0;
    case gui::kWmLButtonDown:
        on_click(int16_t(low_word(uintptr_t(lparam))), int16_t(high_word(uintptr_t(lparam))));
        return 0;
    case gui::kWmClose: on_close(); return 0;
    case WM_APP_MODEL_CHANGED:
        update_main_controls();
        gui::invalidate(s_.hwnd);
        return 0;
    case WM_APP_TRAY_NOTIFY: {
        uint16_t mouse = low_word(uintptr_t(lparam));
        if (mouse == gui::kWmLButtonUp || mouse == gui::kWmLButtonDblClk) show_main_window(s_.hwnd);
        if (mouse == gui::kWmRButtonUp) show_tray_menu(*s_.model, s_.hwnd);
        return 0;
    }
    case WM_APP_SHOW_EXISTING: show_main_window(s_.hwnd); return 0;
    default:
        // The shell restarted (or started after us): the icon is added
        // again, so a window hidden in the tray stays reachable.
        if (message != 0 && message == taskbar_created_message()) {
            if (!s_.quitting) add_tray_icon(s_.hwnd, s_.icon, false);
            return 0;
        }
        return std::nullopt;
    }
}

void MainWindow::on_destroy() {
    remove_tray_icon(s_.hwnd);
    for (gui::FontHandle f : {s_.fonts.title_font, s_.fonts.section_font, s_.fonts.body_font, s_.fonts.small_font})
        if (f) gui::delete_font(f);
    gui::delete_brush(s_.edit_brush);
    gui::delete_brush(s_.background_brush);
    gui::post_quit_message(0);
}

MainWindowState new_main_window_state(GuiCommandChannel::Sender commands, GuiModelPtr model, bool host_tab) {
    MainWindowState state;
    state.commands = std::move(commands);
    state.model = std::move(model);
    state.icon = gui::load_application_icon();
    state.edit_brush = gui::create_solid_brush(0x020617);
    state.background_brush = gui::create_solid_brush(0x070B14);
    state.host_tab = host_tab;
    return state;
}

gui::WindowHandle create_main_window(MainWindowState state) {
    gui::register_window_class(kMainWindowClass, state.icon);
    gui::WindowDesc desc{kMainWindowClass, kMainWindowTitle,
                         gui::kWsCaption | gui::kWsSysMenu | gui::kWsMinimizeBox | gui::kWsClipChildren, 100, 100, 560,
                         782};
    return gui::create_window(desc, std::make_unique<MainWindow>(std::move(state)));
}

}  // namespace mirovex
