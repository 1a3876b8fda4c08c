#include <algorithm>
#include <cctype>
#include <limits>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "signaling/rest.h"
#include "viewer_session/viewer_checks.h"
#include "viewer_session/viewer_flow.h"

// The gateway login with the viewer key and the phone approval.
namespace mirovex::viewer::flow {
namespace {

constexpr const char* kApprovalCreatePath = "/v1/remote/2fa/create";
constexpr const char* kApprovalStatusPath = "/v1/remote/2fa/status";

constexpr const char* kLoginRequired = "로그인이 필요합니다.";
constexpr const char* kMissingNonce = "Missing WS nonce";
constexpr const char* kGatewayAuthFailed = "시그널링 인증 실패";
constexpr const char* kCreateFailed = "스마트폰 승인 코드 생성 실패";
constexpr const char* kMissingRequestId = "Missing requestId";
constexpr const char* kMissingShortCode = "Missing shortCode";
constexpr const char* kApprovalExpired = "스마트폰 승인 유효시간(3분)이 만료되었습니다. 다시 접속해 주세요.";
constexpr const char* kApprovalRejected = "승인 코드가 거부되었거나 횟수를 초과했습니다. 다시 시도해 주세요.";

// The text of a URL query value, percent-encoded but for unreserved bytes.
std::string query_value(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

uint32_t whole_secs_since(Clock::time_point start) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    return secs < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(secs, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The gateway connection within the connect bound; a gateway that does
// not get that far counts as a login that timed out.
Task<std::shared_ptr<ViewerGatewaySocket>> ViewerFlow::connect_gateway_within(std::string url, ViewerTimings t) {
    try {
        auto op = connect_viewer_gateway(std::move(url), t.connect, t.keepalive);
        co_return co_await std::move(op);
    } catch (const gateway_connect::ConnectTimeout& e) {
        log::warn(log::kViewerSession, "Signaling gateway connection failed: {}", e.what());
        throw Error(kLoginTimedOut);
    }
}

Task<std::shared_ptr<ViewerGatewaySocket>> ViewerFlow::connect_gateway(std::string url) {
    return connect_gateway_within(std::move(url), t_);
}

Task<bool> ViewerFlow::login(const std::string& access_token) {
    const auto deadline = Clock::now() + t_.login_window;
    bool logged_in = false;
    while (!logged_in && Clock::now() < deadline) {
        const uint64_t generation = ++read_generation_;
        ChildTask timeout(ex_, fire_after(sink_, t_.login_read, ReadTimeoutEvent{generation}));
        std::optional<GatewayRead> read;
        bool timed_out = false;
        while (!read && !timed_out) {
            FlowEvent e = co_await next_event();
            if (auto* g = std::get_if<GatewayEvent>(&e)) {
                read = std::move(g->read);
            } else if (auto* r = std::get_if<ReadTimeoutEvent>(&e)) {
                timed_out = r->generation == generation;
            } else if (auto* c = std::get_if<CommandEvent>(&e)) {
                if (!c->command || std::holds_alternative<Close>(*c->command)) co_return false;
            }
        }
        timeout.cancel();
        if (timed_out || read->kind == GatewayRead::End) break;
        if (read->kind == GatewayRead::Failed) throw Error(read->text);
        if (read->kind != GatewayRead::Text) continue;
        auto m = decode_gateway_frame(read->text);
        if (!m) continue;
        const std::string type = (*m)["type"].get<std::string>();
        if (type == "hello_challenge") {
            auto nonce = json_string(*m, "nonce");
            if (!nonce) throw Error(kMissingNonce);
            const uint64_t timestamp = unix_now_secs();
            std::string signature =
                sign_with_viewer_key(in_.ctx->store, gateway_login_text(*nonce, viewer_id_, timestamp));
            outbox_->sender().send(auth_message(access_token, viewer_id_, timestamp, signature));
        } else if (type == "auth_ok") {
            logged_in = true;
        } else if (type == "error") {
            throw Error(json_string(*m, "error").value_or(kGatewayAuthFailed));
        }
    }
    if (!logged_in) throw Error(kLoginTimedOut);
    co_return true;
}

Task<std::optional<Approval>> ViewerFlow::approve() {
    std::string create_viewer_id;
    {
        auto op = unless_closed(ensure_viewer_device_id(in_.ctx));
        std::optional<std::string> id = co_await std::move(op);
        if (!id) {
            co_await cancelled();
            co_return std::nullopt;
        }
        create_viewer_id = std::move(*id);
    }
    HostPersistedState s = in_.ctx->store.snapshot();
    if (!s.accessToken) throw Error(kLoginRequired);
    Json body{{"hostDeviceId", in_.host.deviceId}, {"viewerDeviceId", create_viewer_id}};
    Json created;
    {
        auto op = unless_closed(
            rest::post_json(in_.ctx, s.serverHttpBase, kApprovalCreatePath, std::move(body), *s.accessToken));
        std::optional<Json> answer = co_await std::move(op);
        if (!answer) {
            co_await cancelled();
            co_return std::nullopt;
        }
        created = std::move(*answer);
    }
    if (!rest::ok_is_true(created)) throw Error(rest::error_text(created, kCreateFailed));
    auto request_id = json_string(created, "requestId");
    if (!request_id) throw Error(kMissingRequestId);
    auto short_code = json_string(created, "shortCode");
    if (!short_code) throw Error(kMissingShortCode);

    const auto started = Clock::now();
    const uint32_t limit = t_.approval_limit_secs;
    set_phase(*in_.ui, in_.on_state, PhoneApproval{limit, *short_code});
    approval_intervals_ = true;
    ChildTask countdown(ex_, run_interval(sink_, t_.approval_countdown, TickKind::ApprovalCountdown));
    ChildTask poll(ex_, run_interval(sink_, t_.approval_poll, TickKind::ApprovalPoll));
    StopIntervals<2> stop_intervals{approval_intervals_, {&countdown, &poll}};

    for (;;) {
        const uint32_t elapsed = whole_secs_since(started);
        if (elapsed >= limit) throw Error(kApprovalExpired);
        FlowEvent e = co_await next_event();
        if (auto* t = std::get_if<TickEvent>(&e)) {
            if (t->kind == TickKind::ApprovalCountdown) {
                const uint32_t now_elapsed = whole_secs_since(started);
                const uint32_t left = now_elapsed >= limit ? 0 : limit - now_elapsed;
                update_ui(*in_.ui, in_.on_state, [&](ViewerUiFields& f) {
                    if (std::holds_alternative<PhoneApproval>(f.phase))
                        f.phase = PhoneApproval{left, *short_code};
                });
            } else {
                StatusAnswer status = co_await request_status(*request_id);
                if (status.kind == StatusAnswer::NoToken) continue;
                if (status.kind == StatusAnswer::Closed) {
                    co_await cancelled();
                    co_return std::nullopt;
                }
                auto verdict = json_string(status.body, "status");
                if (verdict == "APPROVED" && json_string(status.body, "grantToken"))
                    co_return Approval{std::move(status.body), true, *request_id};
                if (verdict == "REJECTED") throw Error(kApprovalRejected);
            }
        } else if (auto* g = std::get_if<GatewayEvent>(&e)) {
            if (g->read.kind != GatewayRead::Text) continue;
            auto m = decode_gateway_frame(g->read.text);
            if (!m || (*m)["type"] != "2fa_approved") continue;
            if (json_string(*m, "requestId") == *request_id && json_string(*m, "grantToken"))
                co_return Approval{std::move(*m), false, *request_id};
        } else if (auto* c = std::get_if<CommandEvent>(&e)) {
            if (!c->command || std::holds_alternative<Close>(*c->command)) {
                co_await cancelled();
                co_return std::nullopt;
            }
        } else if (std::holds_alternative<GatewaySilentEvent>(e)) {
            // The approval's push and everything after it need the gateway.
            log_gateway_lost();
            throw Error(kSignalingError);
        }
    }
}

Task<StatusAnswer> ViewerFlow::request_status(const std::string& request_id) {
    HostPersistedState s = in_.ctx->store.snapshot();
    if (!s.accessToken) co_return StatusAnswer{StatusAnswer::NoToken, {}};
    std::string path = std::string(kApprovalStatusPath) + "?requestId=" + query_value(request_id);
    auto op = unless_closed(rest::get_json(in_.ctx, s.serverHttpBase, path, *s.accessToken));
    std::optional<Json> answer = co_await std::move(op);
    if (!answer) co_return StatusAnswer{StatusAnswer::Closed, {}};
    co_return StatusAnswer{StatusAnswer::Answer, std::move(*answer)};
}

Task<bool> ViewerFlow::take_grant(Approval approval) {
    std::optional<Json> asked;
    if (!approval.by_status && !lists_host_key(in_.host)) {
        StatusAnswer a = co_await request_status(approval.request_id);
        if (a.kind == StatusAnswer::Closed) co_return false;
        if (a.kind == StatusAnswer::Answer) asked = std::move(a.body);
    }
    const Json* status_answer = approval.by_status ? &approval.object : asked ? &*asked : nullptr;
    grant_ = read_session_grant(approval.object, in_.host, status_answer);
    if (auto guard = in_.ui->fields.lock_unless_poisoned()) (*guard)->remaining_secs = grant_.duration_secs;
    // Nothing could check the host's answer: no offer is made for it.
    if (grant_.host_public_key.empty()) throw Error(kBadAnswerSignature);
    co_return true;
}

}  // namespace mirovex::viewer::flow
