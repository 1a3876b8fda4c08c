#include "common/log.h"
#include "common/text.h"
#include "identity/pin.h"
#include "viewer_session/file_send.h"
#include "viewer_session/viewer_checks.h"
#include "viewer_session/viewer_flow.h"
#include "webrtc_session/clipboard_sync.h"

// The session loop: the session-end channel, the countdown, ping and
// clipboard ticks, the gateway's messages and the window's commands.
namespace mirovex::viewer::flow {
namespace {

constexpr const char* kGrantExpired = "세션 이용 시간이 만료되었습니다.";
constexpr const char* kHostBusy = "대상 컴퓨터가 이미 다른 기기와 연결 중입니다.";
constexpr const char* kHostOffline = "대상 컴퓨터가 오프라인입니다.";
constexpr const char* kMacShortcutsOff = "Mac 단축키 자동 변환 꺼짐 (물리 키 그대로 전송)";
constexpr const char* kMacShortcutsOn = "✓ Mac 단축키 자동 변환 켜짐 (Ctrl+C/V → ⌘+C/V)";

Task<> add_remote_candidate(std::shared_ptr<rtc::PeerConnection> pc, rtc::IceCandidateInit candidate) {
    try {
        auto op = pc->add_ice_candidate(std::move(candidate));
        co_await std::move(op);
    } catch (const std::exception&) {
        // Refused (for instance before the answer): the candidate is lost.
    }
}

}  // namespace

Task<> ViewerFlow::session_loop() {
    session_intervals_ = true;
    ChildTask countdown(ex_, run_interval(sink_, t_.session_countdown, TickKind::SessionCountdown));
    ChildTask ping(ex_, run_interval(sink_, t_.ping, TickKind::Ping));
    ChildTask clipboard(ex_, run_interval(sink_, t_.clipboard_poll, TickKind::Clipboard));
    StopIntervals<3> stop_intervals{session_intervals_, {&countdown, &ping, &clipboard}};

    std::optional<std::string> end_text;
    while (!end_text) {
        FlowEvent e = co_await next_event();
        if (std::holds_alternative<SessionEndEvent>(e)) {
            end_text = session_end_->current();
        } else if (auto* t = std::get_if<TickEvent>(&e)) {
            end_text = co_await on_session_tick(t->kind);
        } else if (auto* g = std::get_if<GatewayEvent>(&e)) {
            if (!gateway_lost_) end_text = co_await on_gateway_frame(g->read);
        } else if (auto* c = std::get_if<CommandEvent>(&e)) {
            end_text = co_await on_command(std::move(c->command));
        } else if (std::holds_alternative<GatewaySilentEvent>(e)) {
            end_text = on_gateway_lost();
        }
    }

    co_await stop_gateway_tasks(true);
    channel_->close();
    co_await close_peer_connection();
    set_ended(*in_.ui, in_.on_state, *end_text);
}

bool ViewerFlow::channel_open() const { return channel_->ready_state() == rtc::DataChannelState::Open; }

void ViewerFlow::log_gateway_lost() const {
    log::warn(log::kViewerSession, "Signaling gateway lost: {}", socket_->silence()->lost_error().message());
}

// Until the control channel is open the session needs the gateway and
// ends; afterwards it goes on over the peer connection alone.
std::optional<std::string> ViewerFlow::on_gateway_lost() {
    log_gateway_lost();
    if (!channel_open()) return std::string(kSignalingError);
    gateway_lost_ = true;
    socket_->close();
    return std::nullopt;
}

Task<> ViewerFlow::send_control(const Json& message) {
    auto op = send_control_text(channel_, to_compact_json(message));
    co_await std::move(op);
}

Task<std::optional<std::string>> ViewerFlow::on_session_tick(TickKind kind) {
    if (!slots_->pin_verified.load()) co_return std::nullopt;
    if (kind == TickKind::SessionCountdown) {
        std::optional<uint32_t> before;
        update_ui(*in_.ui, in_.on_state, [&before](ViewerUiFields& f) {
            before = f.remaining_secs;
            f.remaining_secs = f.remaining_secs == 0 ? 0 : f.remaining_secs - 1;
        });
        if (before && *before <= 1) co_return std::string(kGrantExpired);
        co_return std::nullopt;
    }
    if (!channel_open()) co_return std::nullopt;
    if (kind == TickKind::Ping) {
        const Json ping = Json{{"type", "ping"}, {"ts", unix_now_millis()}};
        co_await send_control(ping);
        co_return std::nullopt;
    }
    if (auto text = webrtc_session::take_new_clipboard_text(slots_->clip, viewer::kMaxClipboardTextBytes)) {
        const Json clipboard_set = Json{{"type", "clipboard_set"}, {"text", *text}};
        co_await send_control(clipboard_set);
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> ViewerFlow::on_gateway_frame(const GatewayRead& read) {
    if (read.kind != GatewayRead::Text) co_return std::nullopt;
    auto parsed = decode_gateway_frame(read.text);
    if (!parsed) co_return std::nullopt;
    const Json& m = *parsed;
    const std::string type = m["type"].get<std::string>();
    if (type == "error") co_return json_string(m, "error").value_or(kSignalingError);
    if (type == "rtc_ice") {
        if (json_string(m, "sessionId") != grant_.grant_id || json_string(m, "fromDeviceId") != in_.host.deviceId)
            co_return std::nullopt;
        auto record = m.find("candidate");
        if (record == m.end()) co_return std::nullopt;
        if (auto c = rtc::ice_candidate_from_json(*record)) co_await add_remote_candidate(pc_, *c);
        co_return std::nullopt;
    }
    if (type == "rtc_answer") co_return co_await on_answer(m);
    if (type == "rtc_hangup") {
        if (json_string(m, "sessionId") != grant_.grant_id) co_return std::nullopt;
        co_return std::string(json_string(m, "reason") == "host_busy" ? kHostBusy : kHostEndedText);
    }
    if (type == "host_offline") co_return json_string(m, "error").value_or(kHostOffline);
    co_return std::nullopt;
}

Task<std::optional<std::string>> ViewerFlow::on_command(std::optional<ViewerCommand> command) {
    if (!command) co_return std::string(kWindowGoneText);
    if (auto* pin = std::get_if<SubmitPin>(&*command)) {
        co_await submit_pin(pin->digits);
    } else if (auto* json = std::get_if<SendJson>(&*command)) {
        if (!slots_->pin_verified.load() || !channel_open()) co_return std::nullopt;
        if (json_string(json->message, "type") == "toggle_ime" && in_.host.platform != "macos")
            update_ui(*in_.ui, in_.on_state, [](ViewerUiFields& f) { f.ime_korean = !f.ime_korean; });
        co_await send_control(json->message);
    } else if (auto* files = std::get_if<SendFiles>(&*command)) {
        if (!slots_->pin_verified.load() || !channel_open()) co_return std::nullopt;
        spawn_detached(Runtime::current()->io().get_executor(),
                       [paths = files->paths, dc = channel_, ui = in_.ui, notify = in_.on_state] {
                           return send_dropped_file(paths, dc, ui, notify);
                       });
    } else if (std::holds_alternative<ToggleMacShortcuts>(*command)) {
        update_ui(*in_.ui, in_.on_state, [](ViewerUiFields& f) {
            const bool old = f.mac_shortcuts;
            f.mac_shortcuts = !old;
            f.notice = old ? kMacShortcutsOff : kMacShortcutsOn;
        });
        if (channel_open()) {
            const Json release_all = Json{{"type", "release_all_keys"}};
            co_await send_control(release_all);
        }
    } else if (std::holds_alternative<Close>(*command)) {
        outbox_->sender().send(rtc_hangup_message(in_.host.deviceId, grant_.grant_id, "viewer_exit"));
        co_return std::string(kUserClosedText);
    }
    co_return std::nullopt;
}

Task<> ViewerFlow::submit_pin(const std::string& pin) {
    if (!is_pin_text(pin)) co_return;
    std::optional<Json> challenge = *slots_->ch.lock();
    std::string host_fp = *slots_->hfp.lock();
    if (!challenge) co_return;
    PinParameters p = pin_parameters(*challenge);
    auto salt = base64_decode(p.salt);
    if (!salt) co_return;
    auto work = [pin, salt = std::move(*salt), p, sid = grant_.grant_id, vfp = viewer_fp_, host_fp] {
        return pin_proof_v2(pin, salt, p.nonce, p.iterations, sid, vfp, host_fp);
    };
    std::string proof = co_await run_blocking(std::move(work));
    const Json pin_response = Json{{"type", "pin_response"}, {"scheme", "scram_v2"}, {"proof", proof}, {"desktopViewer", true}};
    co_await send_control(pin_response);
}

}  // namespace mirovex::viewer::flow
