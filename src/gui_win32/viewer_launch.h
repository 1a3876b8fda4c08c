// Opening a viewer window for a computer of the device list (a click on an
// online host of the main window, through GuiRuntime::open_viewer).
#pragma once

#include "common/runtime.h"
#include "identity/app_context.h"
#include "signaling/remote_host_entry.h"

namespace mirovex {

// Opens the viewer window for `host` and runs its session on `ex`.
void open_viewer_window(Executor ex, const AppContext& context, const RemoteHostEntry& host);

}  // namespace mirovex
