#include "viewer_session/viewer_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/child_task.h"
#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "identity/pin.h"
#include "rtc/peer_connection.h"
#include "signaling/rest.h"
#include "signaling/signaling_message.h"
#include "viewer_session/file_send.h"
#include "viewer_session/video_receiver.h"
#include "viewer_session/viewer_control.h"
#include "viewer_session/viewer_gateway.h"
#include "webrtc_session/clipboard_sync.h"

namespace mirovex::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr const char* kApprovalCreatePath = "/v1/remote/2fa/create";
constexpr const char* kApprovalStatusPath = "/v1/remote/2fa/status";

constexpr const char* kNotSignedIn = "먼저 계정에 로그인해 주세요.";
constexpr const char* kLoginRequired = "로그인이 필요합니다.";
constexpr const char* kMissingNonce = "Missing WS nonce";
constexpr const char* kGatewayAuthFailed = "시그널링 인증 실패";
constexpr const char* kLoginTimedOut = "원격 중계 서버 인증 시간이 초과되었습니다.";
constexpr const char* kCreateFailed = "스마트폰 승인 코드 생성 실패";
constexpr const char* kMissingRequestId = "Missing requestId";
constexpr const char* kMissingShortCode = "Missing shortCode";
constexpr const char* kApprovalExpired = "스마트폰 승인 유효시간(3분)이 만료되었습니다. 다시 접속해 주세요.";
constexpr const char* kApprovalRejected = "승인 코드가 거부되었거나 횟수를 초과했습니다. 다시 시도해 주세요.";
constexpr const char* kApprovedDetail = "스마트폰 승인 완료 · 대상 컴퓨터를 깨우고 연결 중...";
constexpr const char* kVerifiedDetail = "보안 서명 확인 완료 · 직접 연결 통로를 여는 중...";
constexpr const char* kLocalOfferMissing = "Local SDP Offer missing";
constexpr const char* kNoLocalFingerprint = "보안 DTLS 지문 생성에 실패했습니다.";
constexpr const char* kIceFailed = "네트워크 방화벽 설정으로 직접 연결이 제한되었습니다.";
constexpr const char* kGrantExpired = "세션 이용 시간이 만료되었습니다.";
constexpr const char* kSignalingError = "시그널링 오류가 발생했습니다.";
constexpr const char* kHostBusy = "대상 컴퓨터가 이미 다른 기기와 연결 중입니다.";
constexpr const char* kHostHungUp = "대상 컴퓨터에서 원격 연결을 종료했습니다.";
constexpr const char* kHostOffline = "대상 컴퓨터가 오프라인입니다.";
constexpr const char* kMacShortcutsOff = "Mac 단축키 자동 변환 꺼짐 (물리 키 그대로 전송)";
constexpr const char* kMacShortcutsOn = "✓ Mac 단축키 자동 변환 켜짐 (Ctrl+C/V → ⌘+C/V)";


// What the flow waits for. Ticks and read time-outs carry the generation of
// the phase or read that armed them, so stale ones are recognised.
enum class TickKind { ApprovalCountdown, ApprovalPoll, SessionCountdown, Ping, Clipboard };
struct GatewayEvent {
    GatewayRead read;
};
struct CommandEvent {
    std::optional<ViewerCommand> command;  // none: the channel closed
};
struct TickEvent {
    TickKind kind;
};
struct ReadTimeoutEvent {
    uint64_t generation;
};
struct SessionEndEvent {};
struct StepDoneEvent {
    uint64_t step;
};
struct GatewaySilentEvent {};
using FlowEvent = std::variant<GatewayEvent, CommandEvent, TickEvent, ReadTimeoutEvent, SessionEndEvent,
                               StepDoneEvent, GatewaySilentEvent>;
using EventQueue = asio::experimental::concurrent_channel<void(error_code, FlowEvent)>;
// Lets the gateway reader read its next frame: the flow hands one over with
// every frame it takes, so at most one frame waits for it and the rest stay
// in the socket, where TCP's flow control holds the gateway back.
using ReadCredit = asio::experimental::concurrent_channel<void(error_code)>;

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

// Every phase change but an end; an ended window stays ended.
void set_phase(ViewerUiState& ui, const StateNotifier& notify, ViewerPhase phase) {
    update_ui(ui, notify, [&phase](ViewerUiFields& f) { advance_phase(f, std::move(phase)); });
}

void set_ended(ViewerUiState& ui, const StateNotifier& notify, std::string text) {
    update_ui(ui, notify, [&text](ViewerUiFields& f) { f.phase = Ended{std::move(text)}; });
}

// Pushes events into the flow's queue from any thread; dropped once the
// flow is gone.
struct EventSink {
    std::shared_ptr<EventQueue> queue;
    void operator()(FlowEvent e) const { queue->try_send(error_code{}, std::move(e)); }
};

// An interval whose first tick is at once; missed ticks follow at once, one
// per missed period.
Task<> run_interval(EventSink sink, std::chrono::milliseconds period, TickKind kind) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        sink(TickEvent{kind});
        next += period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

Task<> fire_after(EventSink sink, std::chrono::milliseconds delay, FlowEvent event) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) sink(std::move(event));
}

Task<> read_gateway(std::shared_ptr<ViewerGatewaySocket> socket, EventSink sink, std::shared_ptr<ReadCredit> credit) {
    for (;;) {
        auto op = socket->read();
        GatewayRead r = co_await std::move(op);
        const bool last = r.kind == GatewayRead::End || r.kind == GatewayRead::Failed;
        sink(GatewayEvent{std::move(r)});
        if (last) co_return;
        auto [ec] = co_await credit->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

Task<> watch_gateway_silence(std::shared_ptr<const gateway_connect::SilenceWatch> watch, EventSink sink) {
    auto op = gateway_connect::wait_until_lost(std::move(watch));
    if (co_await std::move(op)) sink(GatewaySilentEvent{});
}

// Runs one step of the flow as a task of its own and reports its end in the
// flow's queue, so that the flow can leave it behind when the window closes.
template <typename T>
Task<> run_step(Task<T> step, std::shared_ptr<std::optional<T>> result, std::shared_ptr<std::exception_ptr> failure,
                EventSink sink, uint64_t id) {
    try {
        *result = co_await std::move(step);
    } catch (...) {
        *failure = std::current_exception();
    }
    sink(StepDoneEvent{id});
}

Task<> forward_commands(ViewerCommandChannel commands, EventSink sink) {
    for (;;) {
        auto op = commands.receive();
        std::optional<ViewerCommand> c = co_await std::move(op);
        const bool closed = !c;
        sink(CommandEvent{std::move(c)});
        if (closed) co_return;
    }
}

Task<> pump_viewer_outbox(std::shared_ptr<ViewerGatewaySocket> socket, std::shared_ptr<SignalingOutbox> outbox) {
    for (;;) {
        auto next = outbox->receive();
        std::optional<SignalingMessage> m = co_await std::move(next);
        if (!m) co_return;
        auto op = socket->write(m->encode());
        if (!co_await std::move(op)) co_return;
    }
}

Task<> send_viewer_keepalive(SignalingOutbox::Sender tx, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        if (!tx.send(ping_message())) co_return;
        next += period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

void send_viewer_ice_candidate(const std::string& host_id, const std::string& session_id,
                               const SignalingOutbox::Sender& outbox, const std::optional<rtc::IceCandidateInit>& c) {
    if (!c) return;  // the end of gathering
    outbox.send(rtc_ice_message(host_id, session_id, *c));
}

Task<> add_remote_candidate(std::shared_ptr<rtc::PeerConnection> pc, rtc::IceCandidateInit candidate) {
    try {
        auto op = pc->add_ice_candidate(std::move(candidate));
        co_await std::move(op);
    } catch (const std::exception&) {
        // Refused (for instance before the answer): the candidate is lost.
    }
}

// Ends a phase's interval tasks on every way out of the phase: the flag that
// lets their ticks through is cleared and each task is cancelled.
template <size_t N>
struct StopIntervals {
    bool& running;
    std::array<ChildTask*, N> tasks;
    ~StopIntervals() {
        running = false;
        for (ChildTask* t : tasks) t->cancel();
    }
};

class ViewerFlow {
public:
    ViewerFlow(ViewerSessionInputs in, Executor ex)
        : in_(std::move(in)),
          t_(in_.timings),
          ex_(ex),
          queue_(std::make_shared<EventQueue>(ex, std::numeric_limits<size_t>::max())),
          sink_{queue_},
          credit_(std::make_shared<ReadCredit>(ex, 1)) {}

    Task<> run() {
        std::exception_ptr failure;
        try {
            co_await flow();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await stop();
        if (failure) std::rethrow_exception(failure);
    }

private:
    // ---- the start: device id, sign-in, gateway, login ---------------------

    // The window's Close is heard from the first instant: every step before
    // the grant either reads the flow's queue itself or runs as a step that
    // the flow leaves behind when the window closes.
    Task<> flow() {
        commands_.emplace(ex_, forward_commands(in_.commands, sink_));
        // The process's first connection prepares meanwhile, off the way
        // from the approval to the picture; a failure shows again there.
        asio::post(Runtime::current()->blocking_pool(), [] {
            try {
                rtc::prepare_connections();
            } catch (const std::exception& e) {
                log::debug(log::kViewerSession, "Preparing the first connection failed: {}", e.what());
            }
        });
        {
            auto op = unless_closed(ensure_viewer_device_id(in_.ctx));
            std::optional<std::string> id = co_await std::move(op);
            if (!id) co_return co_await cancelled();
            viewer_id_ = std::move(*id);
        }
        HostPersistedState s = in_.ctx->store.snapshot();
        if (!s.accessToken) throw Error(kNotSignedIn);
        const std::string access_token = *s.accessToken;
        {
            auto op = unless_closed(connect_gateway(s.serverWsUrl));
            std::optional<std::shared_ptr<ViewerGatewaySocket>> socket = co_await std::move(op);
            if (!socket) co_return co_await cancelled();
            socket_ = std::move(*socket);
        }
        outbox_ = std::make_shared<SignalingOutbox>(ex_);
        pump_.emplace(ex_, pump_viewer_outbox(socket_, outbox_));
        keepalive_.emplace(ex_, send_viewer_keepalive(outbox_->sender(), t_.keepalive));
        reader_.emplace(ex_, read_gateway(socket_, sink_, credit_));
        silence_.emplace(ex_, watch_gateway_silence(socket_->silence(), sink_));

        if (!co_await login(access_token)) co_return co_await cancelled();
        std::optional<Json> approval = co_await approve();
        if (!approval) co_return;  // cancelled

        set_phase(*in_.ui, in_.on_state, Connecting{kApprovedDetail});
        grant_ = read_session_grant(*approval, in_.host);
        if (auto guard = in_.ui->fields.lock_unless_poisoned()) (*guard)->remaining_secs = grant_.duration_secs;

        co_await open_peer_connection();
        co_await send_offer();
        co_await session_loop();
    }

    // The gateway connection within the connect bound; a gateway that does
    // not get that far counts as a login that timed out.
    static Task<std::shared_ptr<ViewerGatewaySocket>> connect_gateway_within(std::string url, ViewerTimings t) {
        try {
            auto op = connect_viewer_gateway(std::move(url), t.connect, t.keepalive);
            co_return co_await std::move(op);
        } catch (const gateway_connect::ConnectTimeout& e) {
            log::warn(log::kViewerSession, "Signaling gateway connection failed: {}", e.what());
            throw Error(kLoginTimedOut);
        }
    }
    Task<std::shared_ptr<ViewerGatewaySocket>> connect_gateway(std::string url) {
        return connect_gateway_within(std::move(url), t_);
    }

    // Runs `step` unless the window closes first: none then, and the step is
    // left to end on its own within its own bound (a request on the blocking
    // pool cannot be called back, and a coroutine cancelled while it waits
    // for one fails when the pool hands the result back); it shares nothing
    // with the flow but the queue. Other commands are dropped; other events
    // wait for the flow's next reads.
    template <typename T>
    Task<std::optional<T>> unless_closed(Task<T> step) {
        auto result = std::make_shared<std::optional<T>>();
        auto failure = std::make_shared<std::exception_ptr>();
        const uint64_t id = ++step_id_;
        asio::co_spawn(ex_, run_step(std::move(step), result, failure, sink_, id), asio::detached);
        std::deque<FlowEvent> held;
        std::optional<bool> done;  // true: the step ended; false: the window closed
        while (!done) {
            FlowEvent e = co_await take_event();
            if (auto* d = std::get_if<StepDoneEvent>(&e); d && d->step == id) {
                done = true;
            } else if (auto* c = std::get_if<CommandEvent>(&e)) {
                if (!c->command || std::holds_alternative<Close>(*c->command)) done = false;
            } else {
                held.push_back(std::move(e));
            }
        }
        for (auto it = held.rbegin(); it != held.rend(); ++it) pending_.push_front(std::move(*it));
        if (!*done) co_return std::nullopt;
        if (*failure) std::rethrow_exception(*failure);
        co_return std::move(*result);
    }

    // The window closed before the grant.
    Task<> cancelled() {
        co_await stop_gateway_tasks(false);
        set_ended(*in_.ui, in_.on_state, kCancelledText);
    }

    // The next event to handle. A frame handled lets the reader read the
    // next; session-end events are coalesced until one is handled.
    Task<FlowEvent> next_event() {
        FlowEvent e = co_await take_event();
        if (std::holds_alternative<GatewayEvent>(e)) credit_->try_send(error_code{});
        if (std::holds_alternative<SessionEndEvent>(e)) end_pending_->store(false);
        co_return e;
    }

    // The next event, one put back by a step first, then the queue; ticks of
    // a finished phase are skipped.
    Task<FlowEvent> take_event() {
        for (;;) {
            FlowEvent e;
            if (!pending_.empty()) {
                e = std::move(pending_.front());
                pending_.pop_front();
            } else {
                auto [ec, got] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) throw Error("viewer event queue closed");
                e = std::move(got);
            }
            if (auto* t = std::get_if<TickEvent>(&e); t && !intervals_live(t->kind)) continue;
            co_return e;
        }
    }

    bool intervals_live(TickKind kind) const {
        const bool approval = kind == TickKind::ApprovalCountdown || kind == TickKind::ApprovalPoll;
        return approval ? approval_intervals_ : session_intervals_;
    }

    // False when the window closed.
    Task<bool> login(const std::string& access_token) {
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
                } else if (std::holds_alternative<GatewaySilentEvent>(e)) {
                    throw Error(kLoginTimedOut);  // only with a keepalive shorter than the login's reads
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

    // ---- phone approval ----------------------------------------------------

    Task<std::optional<Json>> approve() {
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
                    HostPersistedState poll_state = in_.ctx->store.snapshot();
                    if (!poll_state.accessToken) continue;
                    std::string path = std::string(kApprovalStatusPath) + "?requestId=" + query_value(*request_id);
                    Json status;
                    {
                        auto op = unless_closed(
                            rest::get_json(in_.ctx, poll_state.serverHttpBase, path, *poll_state.accessToken));
                        std::optional<Json> answer = co_await std::move(op);
                        if (!answer) {
                            co_await cancelled();
                            co_return std::nullopt;
                        }
                        status = std::move(*answer);
                    }
                    auto verdict = json_string(status, "status");
                    if (verdict == "APPROVED" && json_string(status, "grantToken")) co_return status;
                    if (verdict == "REJECTED") throw Error(kApprovalRejected);
                }
            } else if (auto* g = std::get_if<GatewayEvent>(&e)) {
                if (g->read.kind != GatewayRead::Text) continue;
                auto m = decode_gateway_frame(g->read.text);
                if (!m || (*m)["type"] != "2fa_approved") continue;
                if (json_string(*m, "requestId") == *request_id && json_string(*m, "grantToken")) co_return *m;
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

    // ---- peer connection and offer -----------------------------------------

    Task<> open_peer_connection() {
        rtc::Configuration config;
        config.ice_servers = {rtc::IceServer{grant_.ice_urls, "", ""}};
        config.ice_addresses = rtc::ice_addresses_from_environment();
        config.media_engine = rtc::register_h264_codecs();
        pc_ = rtc::PeerConnection::create(Runtime::current()->io().get_executor(), std::move(config));
        pc_->add_transceiver(rtc::MediaKind::Video, rtc::TransceiverDirection::RecvOnly);

        pc_->on_ice_candidate([host = in_.host.deviceId, sid = grant_.grant_id,
                               tx = outbox_->sender()](std::optional<rtc::IceCandidateInit> c) {
            send_viewer_ice_candidate(host, sid, tx, c);
        });
        session_end_->set_listener([sink = sink_, pending = end_pending_] {
            if (!pending->exchange(true)) sink(SessionEndEvent{});
        });
        pc_->on_ice_connection_state_change([end = session_end_](rtc::IceConnectionState state) {
            if (state == rtc::IceConnectionState::Failed) end->send(kIceFailed);
        });
        std::weak_ptr<rtc::PeerConnection> weak_pc = pc_;
        // The decoder thread starts now and prepares for the size the PIN
        // challenge announces, ahead of the first video packet.
        auto video = std::make_shared<VideoIntake>(in_.frame, in_.ui, in_.on_state, in_.on_frame);
        pc_->on_track(on_viewer_track_callback(weak_pc, in_.ui, in_.frame, in_.on_state, in_.on_frame, video));

        channel_ = pc_->create_data_channel("control");
        auto prepare_video = [weak_video = std::weak_ptr<VideoIntake>(video)](uint32_t w, uint32_t h) {
            if (auto v = weak_video.lock()) v->prepare_for(PictureSize{w, h});
        };
        ViewerControlContext control{grant_.grant_id, slots_,      in_.ui, in_.on_state, session_end_,
                                     control_text_sender(channel_), prepare_video};
        channel_->on_message([control](rtc::DataChannelMessage m) { return handle_viewer_message(control, std::move(m)); });
        co_return;
    }

    Task<> send_offer() {
        rtc::SessionDescription offer;
        {
            auto op = pc_->create_offer();
            offer = co_await std::move(op);
        }
        rtc::GatheringCompleteSignal gathering = pc_->gathering_complete_promise();
        {
            auto op = pc_->set_local_description(std::move(offer));
            co_await std::move(op);
        }
        {
            auto op = gathering.wait_for(t_.ice_gathering);
            co_await std::move(op);
        }
        std::optional<rtc::SessionDescription> local = pc_->local_description();
        if (!local) throw Error(kLocalOfferMissing);
        viewer_fp_ = canonical_dtls_fingerprints(local->sdp);
        if (viewer_fp_.empty()) throw Error(kNoLocalFingerprint);  // the connection is closed on the way out
        *slots_->vfp.lock() = viewer_fp_;
        const std::string& sid = grant_.grant_id;
        std::string signature = sign_with_viewer_key(
            in_.ctx->store, offer_signed_text(sid, sid, in_.host.deviceId, viewer_id_, viewer_fp_));
        outbox_->sender().send(rtc_offer_message(in_.host.deviceId, grant_.grant_token, sid, signature, local->sdp));
    }

    // ---- the session loop --------------------------------------------------

    Task<> session_loop() {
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

    bool channel_open() const { return channel_->ready_state() == rtc::DataChannelState::Open; }

    void log_gateway_lost() const {
        log::warn(log::kViewerSession, "Signaling gateway lost: {}", socket_->silence()->lost_error().message());
    }

    // Until the control channel is open the session needs the gateway and
    // ends; afterwards it goes on over the peer connection alone.
    std::optional<std::string> on_gateway_lost() {
        log_gateway_lost();
        if (!channel_open()) return std::string(kSignalingError);
        gateway_lost_ = true;
        socket_->close();
        return std::nullopt;
    }

    Task<> send_control(const Json& message) {
        auto op = send_control_text(channel_, to_compact_json(message));
        co_await std::move(op);
    }

    Task<std::optional<std::string>> on_session_tick(TickKind kind) {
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
        if (auto text = webrtc_session::take_new_clipboard_text(slots_->clip)) {
            const Json clipboard_set = Json{{"type", "clipboard_set"}, {"text", *text}};
            co_await send_control(clipboard_set);
        }
        co_return std::nullopt;
    }

    Task<std::optional<std::string>> on_gateway_frame(const GatewayRead& read) {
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
            co_return std::string(json_string(m, "reason") == "host_busy" ? kHostBusy : kHostHungUp);
        }
        if (type == "host_offline") co_return json_string(m, "error").value_or(kHostOffline);
        co_return std::nullopt;
    }

    Task<std::optional<std::string>> on_answer(const Json& m) {
        AnswerExpectation expected{grant_.grant_id, in_.host.deviceId, viewer_id_, viewer_fp_,
                                   HostKey{grant_.host_public_key, grant_.host_key_fingerprint}};
        AnswerVerdict v = check_rtc_answer(m, expected);
        if (v.kind == AnswerVerdict::Ignore) co_return std::nullopt;
        if (v.kind == AnswerVerdict::Fail) co_return v.text;
        *slots_->hfp.lock() = v.host_fingerprint;
        set_phase(*in_.ui, in_.on_state, Connecting{kVerifiedDetail});
        auto op = pc_->set_remote_description({rtc::SdpType::Answer, v.sdp});
        co_await std::move(op);  // a refusal ends the flow with the stack's error
        co_return std::nullopt;
    }

    Task<std::optional<std::string>> on_command(std::optional<ViewerCommand> command) {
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

    Task<> submit_pin(const std::string& pin) {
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

    // ---- the end -----------------------------------------------------------

    // The keepalive stops at once. With `flush`, the pump first writes what
    // was queued before this point, within the final-flush bound.
    Task<> stop_gateway_tasks(bool flush) {
        if (keepalive_) keepalive_->cancel();
        if (pump_ && outbox_) {
            if (flush) {
                outbox_->finish();
                const auto deadline = Clock::now() + t_.final_flush;
                while (!pump_->done() && Clock::now() < deadline) co_await sleep_for(std::chrono::milliseconds(10));
            }
            pump_->cancel();
        }
        if (keepalive_) co_await keepalive_->join();
        if (pump_) co_await pump_->join();
        keepalive_.reset();
        pump_.reset();
    }

    Task<> close_peer_connection() {
        if (!pc_) co_return;
        try {
            auto op = pc_->close();
            co_await std::move(op);
        } catch (const std::exception&) {
            // Its outcome is not looked at.
        }
    }

    // Every way out: gateway tasks stopped, the channel and the connection
    // closed, the socket and the queue released.
    Task<> stop() {
        if (silence_) silence_->cancel();
        co_await stop_gateway_tasks(false);
        session_end_->set_listener({});
        if (channel_) channel_->close();
        co_await close_peer_connection();
        if (outbox_) outbox_->close();
        if (socket_) socket_->close();
        if (commands_) commands_->cancel();
        credit_->close();
        queue_->close();
        if (reader_) co_await reader_->join();
        if (commands_) co_await commands_->join();
        if (silence_) co_await silence_->join();
    }

    ViewerSessionInputs in_;
    const ViewerTimings t_;
    Executor ex_;
    std::shared_ptr<EventQueue> queue_;
    EventSink sink_;
    std::shared_ptr<ReadCredit> credit_;
    std::deque<FlowEvent> pending_;  // events a step put back
    uint64_t step_id_ = 0;
    std::shared_ptr<std::atomic<bool>> end_pending_ = std::make_shared<std::atomic<bool>>(false);
    bool gateway_lost_ = false;

    std::string viewer_id_;
    std::shared_ptr<ViewerGatewaySocket> socket_;
    std::shared_ptr<SignalingOutbox> outbox_;
    std::optional<ChildTask> pump_, keepalive_, reader_, commands_, silence_;
    uint64_t read_generation_ = 0;
    bool approval_intervals_ = false;
    bool session_intervals_ = false;

    SessionGrant grant_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    std::shared_ptr<rtc::DataChannel> channel_;
    std::string viewer_fp_;
    std::shared_ptr<ViewerSlots> slots_ = std::make_shared<ViewerSlots>();
    std::shared_ptr<SessionEndChannel> session_end_ = std::make_shared<SessionEndChannel>();
};

}  // namespace

Task<> connect_to_host(ViewerSessionInputs in) {
    Executor ex = co_await asio::this_coro::executor;
    ViewerFlow flow(std::move(in), ex);
    co_await flow.run();
}

Task<> run_viewer_session(ViewerSessionInputs in) {
    auto ui = in.ui;
    auto notify = in.on_state;
    std::optional<std::string> failure;
    try {
        co_await connect_to_host(std::move(in));
    } catch (...) {
        failure = error_from_exception(std::current_exception()).message();
    }
    if (!failure) co_return;
    update_ui(*ui, notify, [&failure](ViewerUiFields& f) {
        if (!std::holds_alternative<Ended>(f.phase)) f.phase = Ended{*failure};
    });
}

}  // namespace mirovex::viewer
