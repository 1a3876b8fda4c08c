// The program started without arguments: one settings window with its tray
// icon per session, the GUI worker behind it, and the message loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "gui_win32/gui_model.h"
#include "identity/host_state.h"

namespace mirovex {

inline constexpr const char* kTemporaryFolderNotice =
    "압축 파일 안에서 임시 실행 중입니다. 바탕화면이나 폴더에 압축을 푼 뒤 실행해 주세요.";

// The model at start from the record, the temporary-folder check and the autostart read.
GuiModel initial_gui_model(const HostPersistedState& s, bool temporary_folder, bool autostart_enabled);
// The window opens on the viewer tab only for a full account with a PIN.
bool opens_on_host_tab(const HostPersistedState& s);

// At the end, how long the open viewer sessions may take to hang up, and
// the worker to stop after that.
inline constexpr std::chrono::milliseconds kViewerHangUpLimit{2500};
inline constexpr std::chrono::milliseconds kWorkerStopLimit{5000};

// Runs the standalone GUI to its end; 0 also when another instance was signalled.
int run_standalone_gui();

}  // namespace mirovex
