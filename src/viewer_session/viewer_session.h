// One viewer session, from the viewer device id to the end text: the
// viewer's gateway connection (outbox pump, keepalive, signed login), the
// phone approval, the peer connection with the signed offer and the checks
// of the host's answer, and the session loop over the end channel, three
// timers, the gateway and the window's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/runtime.h"
#include "identity/app_context.h"
#include "signaling/devices.h"
#include "viewer_session/session_grant.h"
#include "viewer_session/viewer_checks.h"
#include "viewer_session/viewer_model.h"

namespace mirovex::viewer {

// The session's durations. The product uses the defaults; tests shorten them.
struct ViewerTimings {
    // Connect, TLS and upgrade together.
    std::chrono::milliseconds connect{10'000};
    // Also the gateway's silence rule once logged in: nothing heard for two
    // periods is a lost gateway.
    std::chrono::milliseconds keepalive{20'000};
    std::chrono::milliseconds login_window{10'000};
    std::chrono::milliseconds login_read{5'000};
    uint32_t approval_limit_secs = 180;
    std::chrono::milliseconds approval_countdown{1'000};
    std::chrono::milliseconds approval_poll{1'500};
    std::chrono::milliseconds ice_gathering{800};
    std::chrono::milliseconds session_countdown{1'000};
    std::chrono::milliseconds ping{2'000};
    std::chrono::milliseconds clipboard_poll{750};
    // How long the messages queued before the end may take to reach the gateway.
    std::chrono::milliseconds final_flush{2'000};
};

// Everything one session works on; the window keeps its own references to
// the shared parts.
struct ViewerSessionInputs {
    AppContext ctx;
    RemoteHostEntry host;
    std::shared_ptr<ViewerUiState> ui;
    StateNotifier on_state;
    std::shared_ptr<FrameSlot> frame;
    FrameNotifier on_frame;
    ViewerCommandChannel commands;
    ViewerTimings timings{};
};

inline constexpr const char* kCancelledText = "연결을 취소했습니다.";
inline constexpr const char* kUserClosedText = "원격 연결을 종료했습니다.";
inline constexpr const char* kWindowGoneText = "뷰어 창이 닫혔습니다.";

// The detached task of one viewer window: runs connect_to_host and, when it
// fails, shows the error's text in phase Ended.
Task<> run_viewer_session(ViewerSessionInputs in);

// The whole flow. Returns normally after a cancelled approval or the end of
// the session loop (both already in phase Ended); throws Error whose text is
// the end text otherwise.
Task<> connect_to_host(ViewerSessionInputs in);

}  // namespace mirovex::viewer
