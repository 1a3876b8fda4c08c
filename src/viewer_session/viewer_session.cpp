#include "viewer_session/viewer_session.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "signaling/rest.h"
#include "viewer_session/viewer_flow.h"

// The flow's start and end: its event queue and the tasks that fill it, the
// gateway connection's pump and keepalive, and the way out on every path.
namespace mirovex::viewer {
namespace flow {
namespace {

constexpr const char* kNotSignedIn = "먼저 계정에 로그인해 주세요.";
constexpr const char* kApprovedDetail = "스마트폰 승인 완료 · 대상 컴퓨터를 깨우고 연결 중...";

}  // namespace

// Every phase change but an end; an ended window stays ended.
void set_phase(ViewerUiState& ui, const StateNotifier& notify, ViewerPhase phase) {
    update_ui(ui, notify, [&phase](ViewerUiFields& f) { advance_phase(f, std::move(phase)); });
}

void set_ended(ViewerUiState& ui, const StateNotifier& notify, std::string text) {
    update_ui(ui, notify, [&text](ViewerUiFields& f) { f.phase = Ended{std::move(text)}; });
}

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

namespace {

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

}  // namespace

ViewerFlow::ViewerFlow(ViewerSessionInputs in, Executor ex)
    : in_(std::move(in)),
      t_(in_.timings),
      ex_(ex),
      queue_(std::make_shared<EventQueue>(ex, std::numeric_limits<size_t>::max())),
      sink_{queue_},
      credit_(std::make_shared<ReadCredit>(ex, 1)) {}

Task<> ViewerFlow::run() {
    std::exception_ptr failure;
    try {
        co_await flow();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stop();
    if (failure) std::rethrow_exception(failure);
}

// ---- the start: device id, sign-in, gateway, login ---------------------

// The window's Close is heard from the first instant: every step before
// the grant either reads the flow's queue itself or runs as a step that
// the flow leaves behind when the window closes.
Task<> ViewerFlow::flow() {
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

    if (!co_await login(access_token)) co_return co_await cancelled();
    // Until the login is done its own reads bound the gateway's silence,
    // whatever the keepalive period; from then on the silence rule does.
    silence_.emplace(ex_, watch_gateway_silence(socket_->silence(), sink_));
    std::optional<Approval> approval = co_await approve();
    if (!approval) co_return;  // cancelled

    set_phase(*in_.ui, in_.on_state, Connecting{kApprovedDetail});
    if (!co_await take_grant(std::move(*approval))) co_return co_await cancelled();

    co_await open_peer_connection();
    co_await send_offer();
    co_await session_loop();
}

// The window closed before the grant.
Task<> ViewerFlow::cancelled() {
    co_await stop_gateway_tasks(false);
    set_ended(*in_.ui, in_.on_state, kCancelledText);
}

// The next event to handle. A frame handled lets the reader read the
// next; session-end events are coalesced until one is handled.
Task<FlowEvent> ViewerFlow::next_event() {
    FlowEvent e = co_await take_event();
    if (std::holds_alternative<GatewayEvent>(e)) credit_->try_send(error_code{});
    if (std::holds_alternative<SessionEndEvent>(e)) end_pending_->store(false);
    co_return e;
}

// The next event, one put back by a step first, then the queue; ticks of
// a finished phase are skipped.
Task<FlowEvent> ViewerFlow::take_event() {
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

bool ViewerFlow::intervals_live(TickKind kind) const {
    const bool approval = kind == TickKind::ApprovalCountdown || kind == TickKind::ApprovalPoll;
    return approval ? approval_intervals_ : session_intervals_;
}

// ---- the end -----------------------------------------------------------

// The keepalive stops at once. With `flush`, the pump first writes what
// was queued before this point, within the final-flush bound.
Task<> ViewerFlow::stop_gateway_tasks(bool flush) {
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

Task<> ViewerFlow::close_peer_connection() {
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
Task<> ViewerFlow::stop() {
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

}  // namespace flow

Task<> connect_to_host(ViewerSessionInputs in) {
    Executor ex = co_await asio::this_coro::executor;
    flow::ViewerFlow flow(std::move(in), ex);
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
