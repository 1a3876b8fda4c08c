#include "gui_win32/tray_autostart.h"

#include "platform/desktop_session.h"
#include "platform/os_error.h"

namespace mirovex {

namespace gui = platform::gui;

void add_tray_icon(gui::WindowHandle window, gui::IconHandle icon, bool show_balloon) {
    gui::TrayIcon t;
    t.window = window;
    t.id = TRAY_ICON_ID;
    t.callback_message = WM_APP_TRAY_NOTIFY;
    t.icon = icon;
    t.tip = "Mirovex (미로벡스) · 호스트 대기 & 원격 뷰어";
    if (show_balloon)
        t.balloon = gui::Balloon{"Mirovex가 트레이에서 계속 대기합니다",
                                 "언제든 내 스마트폰이나 다른 컴퓨터에서 이 PC에 안전하게 접속할 수 있습니다."};
    gui::add_tray_icon(t);
}

uint32_t taskbar_created_message() {
    static const uint32_t message = gui::register_window_message("TaskbarCreated");
    return message;
}

void remove_tray_icon(gui::WindowHandle window) { gui::remove_tray_icon(window, TRAY_ICON_ID); }

void show_tray_menu(SharedGuiModel& model, gui::WindowHandle window) {
    bool remote_active = false;
    model.with([&](GuiModel& m) { remote_active = m.remote_active; });
    std::vector<gui::MenuItem> items{{IDM_TRAY_OPEN, "Mirovex 열기 (뷰어 + 호스트)", false}};
    if (remote_active) items.push_back({IDM_TRAY_DISCONNECT, "진행 중인 원격 연결 끊기", false});
    items.push_back({0, "", true});
    items.push_back({IDM_TRAY_QUIT, "Mirovex 완전히 종료", false});
    gui::show_popup_menu(window, items);
}

void show_main_window(gui::WindowHandle window) {
    gui::show_window(window, gui::ShowCommand::Restore);
    gui::show_window(window, gui::ShowCommand::Show);
    gui::set_foreground_window(window);
}

std::variant<std::string, std::string> autostart_value_data(const std::string& executable_path) {
    if (executable_path.find('"') != std::string::npos)
        return std::variant<std::string, std::string>(std::in_place_index<1>, "경로에 허용되지 않는 따옴표 문자가 있습니다.");
    return std::variant<std::string, std::string>(std::in_place_index<0>, "\"" + executable_path + "\"");
}

std::optional<std::string> set_autostart(bool enable) {
    auto describe = [](const platform::RunKeyFailure& f) { return platform::format_os_error(f.code, f.text); };
    if (!enable) {
        // Only a value that is gone counts as switched off.
        auto failure = platform::delete_run_value(kAutostartValueName);
        if (!failure) return std::nullopt;
        if (failure->step == platform::RunKeyStep::Open) return "자동 실행 레지스트리 열기 실패: " + describe(*failure);
        return "자동 실행 해제 실패: " + describe(*failure);
    }
    std::string path;
    try {
        path = platform::executable_path();
    } catch (const platform::OsError& e) {
        return std::string("실행 파일 경로를 확인할 수 없습니다: ") + e.what();
    }
    auto data = autostart_value_data(path);
    if (data.index() == 1) return std::get<1>(data);
    auto failure = platform::write_run_value(kAutostartValueName, std::get<0>(data));
    if (!failure) return std::nullopt;
    if (failure->step == platform::RunKeyStep::Open) return "자동 실행 레지스트리 열기 실패: " + describe(*failure);
    return "자동 실행 등록 실패: " + describe(*failure);
}

}  // namespace mirovex
