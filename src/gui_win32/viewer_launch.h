// Opening a viewer window for a computer of the device list (called by a
// click on an online host of the main window).
#pragma once

#include "gui_win32/gui_model.h"
#include "platform/gui.h"

namespace mirovex {

// This build has no viewer window yet: the main window shows an error notice.
void open_viewer_window(const std::shared_ptr<GuiRuntime>& runtime, const AppContext& context,
                        const RemoteHostEntry& host, SharedGuiModel& model, platform::gui::WindowHandle main_window);

}  // namespace mirovex
