#include "gui_win32/single_instance.h"

#include "gui_win32/main_window.h"
#include "gui_win32/tray_autostart.h"

namespace mirovex {

namespace {
constexpr const char* kSingleInstanceMutex = "Local\\BrenlowStudio.Mirovex.StandaloneGui";
}

std::unique_ptr<platform::InstanceMutex> take_single_instance() {
    auto mutex = std::make_unique<platform::InstanceMutex>(kSingleInstanceMutex);
    if (!mutex->already_exists()) return mutex;
    if (gui::WindowHandle running = gui::find_window(kMainWindowClass)) {
        // This process was just started by the user and may take the
        // foreground; the first instance, in the background, may not unless
        // allowed first. A refusal changes nothing else.
        gui::allow_foreground_for_owner(running);
        gui::post_message(running, WM_APP_SHOW_EXISTING, 0, 0);
    }
    return nullptr;
}

}  // namespace mirovex
