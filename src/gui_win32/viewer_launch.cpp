#include "gui_win32/viewer_launch.h"

#include "gui_win32/tray_autostart.h"

namespace mirovex {

void open_viewer_window(const std::shared_ptr<GuiRuntime>&, const AppContext&, const RemoteHostEntry& host,
                        SharedGuiModel& model, platform::gui::WindowHandle main_window) {
    model.with([&](GuiModel& m) {
        m.notice = "원격 화면 창은 아직 이 버전에서 열 수 없습니다: " + host.deviceName;
        m.notice_is_error = true;
    });
    platform::gui::post_message(main_window, WM_APP_MODEL_CHANGED, 0, 0);
}

}  // namespace mirovex
