#include "signaling/gateway_session.h"

#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/child_task.h"
#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "signaling/gateway_connect.h"
#include "signaling/offer_acceptance.h"
#include "signaling/signaling_message.h"

namespace mirovex {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Events waiting for the loop; a full queue holds the reader back, so
// unread frames wait in the socket while the loop is busy.
constexpr size_t kEventQueueCapacity = 8;
constexpr const char* kStandbyWithPin = "온라인 상시 대기 중 · 스마트폰이나 Mac에서 바로 접속 가능";
constexpr const char* kStandbyWithoutPin = "계정 연결됨 · 아래에서 6자리 비밀번호를 저장해 주세요";
constexpr const char* kAccountDeletedStatus = "계정 연결이 해제되었습니다 · 다시 로그인해 주세요";

// What the message loop waits for, in arrival order.
struct SocketText {
    std::string text;
};
struct SocketEnd {};
struct SocketError {
    std::string message;
};
struct StateChangedEvent {};
struct CutSessionEvent {};
struct TickEvent {};
struct LoginDeadlineEvent {};
struct GatewaySilentEvent {};
using GatewayEvent = std::variant<SocketText, SocketEnd, SocketError, StateChangedEvent, CutSessionEvent, TickEvent,
                                  LoginDeadlineEvent, GatewaySilentEvent>;
using EventChannel = asio::experimental::concurrent_channel<void(error_code, GatewayEvent)>;

void write_standby_status(const AppContext& ctx) {
    HostPersistedState s = ctx->store.snapshot();
    set_host_status(ctx, true, false, std::nullopt, pin_configured(s) ? kStandbyWithPin : kStandbyWithoutPin);
}

// The token and device a login was made with.
struct LoginIdentity {
    std::optional<std::string> access_token;
    std::optional<std::string> device_id;
    bool matches(const HostPersistedState& s) const { return s.accessToken == access_token && s.deviceId == device_id; }
};

template <class Ws>
class Connection {
public:
    Connection(AppContext ctx, std::shared_ptr<HostOfferHandler> handler, Ws& ws, Executor ex,
               HostGatewayTimings timings)
        : ctx_(std::move(ctx)), handler_(std::move(handler)), ws_(ws), ex_(ex), timings_(timings),
          events_(ex, kEventQueueCapacity), outbox_(ex),
          silence_(std::make_shared<gateway_connect::SilenceWatch>(timings.keepalive)) {}

    Task<SignalingOutcome> run(const std::string& url) {
        log::info(log::kSignaling, "Connected to signaling gateway: {}", url);
        started_ = Clock::now();
        HostPersistedState at_start = ctx_->store.snapshot();
        login_ = LoginIdentity{at_start.accessToken, at_start.deviceId};

        std::vector<ChildTask> helpers;
        ChildTask reader(ex_, read_frames());
        ChildTask pump(ex_, pump_outbox());
        ChildTask keepalive(ex_, send_keepalive(outbox_.sender()));
        helpers.emplace_back(ex_, tick());
        helpers.emplace_back(ex_, login_deadline());
        helpers.emplace_back(ex_, watch_silence());
        helpers.emplace_back(ex_, watch(ctx_->state_changed, StateChangedEvent{}));
        helpers.emplace_back(ex_, watch(ctx_->cut_session, CutSessionEvent{}));

        std::optional<SignalingEndReason> reason;
        std::exception_ptr failure;
        try {
            reason = co_await message_loop();
        } catch (...) {
            failure = std::current_exception();
        }

        // Every end: stop the keepalive and the pump, close the host session,
        // then release the socket and the queues.
        stopping_ = true;
        keepalive.cancel();
        pump.cancel();
        co_await keepalive.join();
        co_await pump.join();
        if (active_) {
            auto session = std::move(active_);
            active_.reset();
            co_await session->close();
        }
        outbox_.close();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        events_.close();
        for (auto& h : helpers) h.cancel();
        co_await reader.join();
        for (auto& h : helpers) co_await h.join();

        if (failure) std::rethrow_exception(failure);
        co_return SignalingOutcome{*reason, authenticated_, Clock::now() - started_};
    }

private:
    // Oversized frames are dropped as they are read, so a waiting event
    // holds at most one frame of the limit.
    Task<> read_frames() {
        beast::flat_buffer buffer;
        for (;;) {
            gateway_connect::Frame frame =
                co_await gateway_connect::read_frame(ws_, buffer, kMaxIncomingFrameBytes, *silence_);
            if (frame.kind == gateway_connect::Frame::Other) continue;  // binary or oversized
            GatewayEvent event = frame.kind == gateway_connect::Frame::Text ? GatewayEvent(SocketText{std::move(frame.text)})
                                 : frame.kind == gateway_connect::Frame::End
                                     ? GatewayEvent(SocketEnd{})
                                     : GatewayEvent(SocketError{std::move(frame.text)});
            const bool last = frame.kind != gateway_connect::Frame::Text;
            auto [closed] = co_await events_.async_send(error_code{}, std::move(event), kAsTuple);
            if (closed || last) co_return;
        }
    }

    Task<> watch_silence() {
        if (!co_await gateway_connect::wait_until_lost(silence_)) co_return;
        GatewayEvent event = GatewaySilentEvent{};
        co_await events_.async_send(error_code{}, std::move(event), kAsTuple);
    }

    Task<> pump_outbox() {
        for (;;) {
            std::optional<SignalingMessage> message = co_await outbox_.receive();
            if (!message) co_return;
            std::string text = message->encode();
            // A failed write: the reader sees the broken socket.
            if (!co_await gateway_connect::write_message(ws_, text)) co_return;
        }
    }

    Task<> send_keepalive(SignalingOutbox::Sender tx) {
        asio::steady_timer timer(ex_);
        auto next = Clock::now();
        for (;;) {
            if (!tx.send(ping_message())) co_return;
            next += timings_.keepalive;
            timer.expires_at(next);
            auto [ec] = co_await timer.async_wait(kAsTuple);
            if (ec) co_return;
        }
    }

    Task<> tick() {
        asio::steady_timer timer(ex_);
        auto next = Clock::now();
        while (!stopping_) {
            // One tick waits in the queue at most.
            if (!tick_queued_) {
                tick_queued_ = true;
                GatewayEvent event = TickEvent{};
                auto [ec] = co_await events_.async_send(error_code{}, std::move(event), kAsTuple);
                if (ec) co_return;
            }
            next += kSignalingTickInterval;
            timer.expires_at(next);
            auto [ec] = co_await timer.async_wait(kAsTuple);
            if (ec) co_return;
        }
    }

    Task<> login_deadline() {
        asio::steady_timer timer(ex_);
        timer.expires_at(started_ + kGatewayLoginDeadline);
        auto [ec] = co_await timer.async_wait(kAsTuple);
        if (ec) co_return;
        GatewayEvent event = LoginDeadlineEvent{};
        co_await events_.async_send(error_code{}, std::move(event), kAsTuple);
    }

    // Forwards each raise of a signal seen while waiting; the waits are
    // renewed at once, so a raise is missed only in that instant.
    Task<> watch(WakeSignal& signal, GatewayEvent event) {
        while (!stopping_) {
            bool woken = co_await signal.wait_for(std::chrono::seconds(1));
            if (stopping_) co_return;
            if (!woken) continue;
            GatewayEvent copy = event;
            auto [ec] = co_await events_.async_send(error_code{}, std::move(copy), kAsTuple);
            if (ec) co_return;
        }
    }

    Task<SignalingEndReason> message_loop() {
        for (;;) {
            auto [ec, event] = co_await events_.async_receive(kAsTuple);
            if (ec) throw Error("signaling event queue closed");
            if (auto* t = std::get_if<SocketText>(&event)) {
                if (auto m = decode_incoming_frame(t->text)) {
                    if (auto end = co_await handle_message(*m)) co_return *end;
                }
            } else if (std::holds_alternative<SocketEnd>(event)) {
                co_return SignalingEndReason::GatewayClosed;
            } else if (auto* e = std::get_if<SocketError>(&event)) {
                throw Error(e->message);
            } else if (std::holds_alternative<StateChangedEvent>(event)) {
                HostPersistedState s = ctx_->store.snapshot();
                if (!s.accessToken) co_return SignalingEndReason::CredentialsChanged;
                if (!login_.matches(s)) co_return credentials_changed();
                if (!active_) write_standby_status(ctx_);
            } else if (std::holds_alternative<CutSessionEvent>(event)) {
                if (active_) {
                    auto session = std::move(active_);
                    active_.reset();
                    outbox_.sender().send(
                        rtc_hangup_message(session->viewer_device_id(), session->session_id(), "host_cut"));
                    co_await session->close();
                    if (!login_.matches(ctx_->store.snapshot())) co_return credentials_changed();
                    write_standby_status(ctx_);
                }
                if (!login_.matches(ctx_->store.snapshot())) co_return credentials_changed();
            } else if (std::holds_alternative<LoginDeadlineEvent>(event)) {
                // No challenge, no answer to the "auth", or an "error" instead.
                if (!authenticated_)
                    throw Error(fmt::format("no \"auth_ok\" within {}s of the upgrade", kGatewayLoginDeadline.count()));
            } else if (std::holds_alternative<GatewaySilentEvent>(event)) {
                // No frame, no pong, no control frame for two keepalive periods.
                throw silence_->lost_error();
            } else if (std::holds_alternative<TickEvent>(event)) {
                tick_queued_ = false;
                if (!login_.matches(ctx_->store.snapshot())) co_return credentials_changed();
                if (active_ && active_->closed()) {
                    active_.reset();
                    write_standby_status(ctx_);
                }
            }
        }
    }

    SignalingEndReason credentials_changed() {
        log::info(log::kSignaling, "Stored account credentials changed; closing the signaling connection");
        return SignalingEndReason::CredentialsChanged;
    }

    Task<std::optional<SignalingEndReason>> handle_message(const SignalingMessage& m) {
        const Json& body = m.body();
        switch (m.type()) {
            case SignalingType::HelloChallenge:
                answer_challenge(body);
                break;
            case SignalingType::AuthOk: {
                authenticated_ = true;
                HostPersistedState s = ctx_->store.snapshot();
                log::info(log::kSignaling, "🟢 Windows Host authenticated & online (PIN configured: {})",
                          pin_configured(s) ? "true" : "false");
                write_standby_status(ctx_);
                break;
            }
            case SignalingType::RtcOffer: {
                SignalingOutbox::Sender sender = outbox_.sender();
                co_await accept_rtc_offer(ctx_, active_, sender, *handler_, body);
                break;
            }
            case SignalingType::RtcIce:
                add_viewer_candidate(body);
                break;
            case SignalingType::RtcHangup:
                co_await viewer_hangup(body);
                break;
            case SignalingType::AccountDeleted:
                log::warn(log::kSignaling, "Account permanently deleted by user -> wiping local host registration");
                if (active_) {
                    auto session = std::move(active_);
                    active_.reset();
                    co_await session->close();
                }
                try {
                    clear_account_link(ctx_->store);
                } catch (const PoisonedLock&) {
                    throw;
                } catch (const std::exception&) {
                    // A failed save: the in-memory record is cleared all the same.
                }
                set_host_status(ctx_, false, false, std::nullopt, kAccountDeletedStatus);
                co_return SignalingEndReason::AccountDeleted;
            default:
                break;  // "ping", "error" and the viewer's types: ignored
        }
        co_return std::nullopt;
    }

    void answer_challenge(const Json& body) {
        HostPersistedState s = ctx_->store.snapshot();
        auto nonce = json_string(body, "nonce");
        if (!nonce || !s.accessToken || !s.deviceId) return;
        uint64_t timestamp = unix_now_secs();
        std::string signature = sign_with_host_key(ctx_->store, gateway_login_text(*nonce, *s.deviceId, timestamp));
        outbox_.sender().send(auth_message(*s.accessToken, *s.deviceId, timestamp, signature));
        login_ = LoginIdentity{s.accessToken, s.deviceId};
    }

    void add_viewer_candidate(const Json& body) {
        if (!active_) return;
        auto session_id = json_string(body, "sessionId");
        auto from = json_string(body, "fromDeviceId");
        if (!session_id || !from || *session_id != active_->session_id() || *from != active_->viewer_device_id())
            return;
        auto record = body.find("candidate");
        if (record == body.end()) return;
        if (auto text = json_string(*record, "candidate"); text && text->size() > kMaxIceCandidateBytes) return;
        auto candidate = read_ice_candidate(*record);
        if (!candidate) return;
        try {
            active_->add_ice_candidate(*candidate);
        } catch (const PoisonedLock&) {
            throw;
        } catch (const std::exception&) {
            // A candidate the peer connection refuses is dropped.
        }
    }

    Task<> viewer_hangup(const Json& body) {
        if (!active_) co_return;
        auto from = json_string(body, "fromDeviceId");
        if (!from || *from != active_->viewer_device_id()) co_return;
        auto session_id = json_string(body, "sessionId");
        if (session_id && !session_id->empty() && *session_id != active_->session_id()) co_return;
        auto session = std::move(active_);
        active_.reset();
        co_await session->close();
        write_standby_status(ctx_);
        log::info(log::kSignaling, "Viewer hung up session; ready for next P2P connection");
    }

    AppContext ctx_;
    std::shared_ptr<HostOfferHandler> handler_;
    Ws& ws_;
    Executor ex_;
    const HostGatewayTimings timings_;
    EventChannel events_;
    SignalingOutbox outbox_;
    std::shared_ptr<gateway_connect::SilenceWatch> silence_;
    std::shared_ptr<HostSessionLink> active_;
    LoginIdentity login_;
    Clock::time_point started_;
    bool authenticated_ = false;
    bool stopping_ = false;
    bool tick_queued_ = false;
};

template <class Ws>
Task<SignalingOutcome> connect_and_run(AppContext ctx, const GatewayUrl& u, const std::string& url,
                                       std::shared_ptr<HostOfferHandler> handler, Executor ex,
                                       HostGatewayTimings timings) {
    std::unique_ptr<Ws> ws;
    if constexpr (std::is_same_v<Ws, gateway_connect::TlsSocket>)
        ws = std::make_unique<Ws>(ex, gateway_connect::tls_context());
    else
        ws = std::make_unique<Ws>(ex);
    co_await gateway_connect::open(*ws, u, kGatewayConnectTimeout);
    Connection<Ws> conn(std::move(ctx), std::move(handler), *ws, ex, timings);
    co_return co_await conn.run(url);
}

}  // namespace

GatewayUrl parse_gateway_url(std::string_view url) {
    auto fail = [&](std::string_view why) { return Error(fmt::format("invalid gateway URL ({}): {}", why, url)); };
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) throw fail("no scheme");
    std::string scheme = ascii_lower(url.substr(0, sep));
    GatewayUrl out;
    if (scheme == "wss")
        out.tls = true;
    else if (scheme != "ws")
        throw fail("scheme is not ws or wss");
    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.empty()) throw fail("no host");
    if (authority.find('@') != std::string_view::npos) throw fail("user information is not supported");

    std::string_view host, port;
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) throw fail("unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw fail("bad port");
            port = after.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) throw fail("no host");
    if (authority.front() != '[' && port.find(':') != std::string_view::npos) throw fail("bad port");
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw fail("bad host");
    if (!port.empty() || authority.back() == ':') {
        if (port.empty() || port.size() > 5) throw fail("bad port");
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') throw fail("bad port");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) throw fail("bad port");
    }
    out.host = std::string(host);
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.host_header = std::string(authority);

    size_t hash = tail.find('#');
    std::string target(tail.substr(0, hash));
    if (target.empty() || target.front() == '?') target.insert(target.begin(), '/');
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw fail("bad path");
    out.target = std::move(target);
    return out;
}

Task<SignalingOutcome> run_host_signaling(AppContext ctx, std::string url, std::shared_ptr<HostOfferHandler> handler,
                                          HostGatewayTimings timings) {
    GatewayUrl u = parse_gateway_url(url);
    Executor ex = co_await asio::this_coro::executor;
    if (u.tls)
        co_return co_await connect_and_run<gateway_connect::TlsSocket>(std::move(ctx), u, url, std::move(handler), ex,
                                                                      timings);
    co_return co_await connect_and_run<gateway_connect::PlainSocket>(std::move(ctx), u, url, std::move(handler), ex,
                                                                    timings);
}

}  // namespace mirovex
