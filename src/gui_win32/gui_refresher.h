// Keeps the main window in step with the host side: every 0.45 s it copies
// the host status and the account fields into the model when they changed,
// and every 34th tick it reloads the device list.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/runtime.h"
#include "gui_win32/gui_model.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "platform/gui.h"

namespace mirovex {

inline constexpr std::chrono::milliseconds gui_status_tick{450};
inline constexpr uint64_t kDeviceListEveryTicks = 34;

// The values a tick compares with the last published ones.
struct RefreshValues {
    bool online = false;
    bool remote_active = false;
    std::string status_text;
    bool pin_set = false;
    std::optional<std::string> display_name;
    bool host_only = false;
    bool operator==(const RefreshValues&) const = default;
};

// Never returns.
Task<> refresh_gui_model(AppContext ctx, HostStateStore store, GuiModelPtr model, platform::gui::WindowHandle window,
                         std::chrono::steady_clock::duration tick = gui_status_tick);

}  // namespace mirovex
