// The viewer flow's class and its event plumbing, shared by the files of its
// phases: viewer_session.cpp (the event queue, the gateway tasks, the start
// and the end), viewer_approval.cpp (the gateway login and the phone
// approval), viewer_offer.cpp (the peer connection, the signed offer and the
// answer checks) and viewer_loop.cpp (the session loop and the window's
// commands). Not part of the module's interface.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/child_task.h"
#include "common/json.h"
#include "common/runtime.h"
#include "rtc/peer_connection.h"
#include "signaling/signaling_message.h"
#include "viewer_session/session_grant.h"
#include "viewer_session/viewer_control.h"
#include "viewer_session/viewer_gateway.h"
#include "viewer_session/viewer_session.h"

namespace mirovex::viewer::flow {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Texts more than one phase ends with.
inline constexpr const char* kLoginTimedOut = "원격 중계 서버 인증 시간이 초과되었습니다.";
inline constexpr const char* kSignalingError = "시그널링 오류가 발생했습니다.";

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

// What approved the phone request: a status answer of the service or the
// gateway's "2fa_approved".
struct Approval {
    Json object;
    bool by_status = false;
    std::string request_id;
};

// One "/v1/remote/2fa/status" request: its answer, no request without an
// access token, or the window closed first.
struct StatusAnswer {
    enum Kind { Answer, NoToken, Closed } kind = Answer;
    Json body;
};

// Every phase change but an end; an ended window stays ended.
void set_phase(ViewerUiState& ui, const StateNotifier& notify, ViewerPhase phase);
void set_ended(ViewerUiState& ui, const StateNotifier& notify, std::string text);

// Pushes events into the flow's queue from any thread; dropped once the
// flow is gone.
struct EventSink {
    std::shared_ptr<EventQueue> queue;
    void operator()(FlowEvent e) const { queue->try_send(error_code{}, std::move(e)); }
};

// An interval whose first tick is at once; missed ticks follow at once, one
// per missed period.
Task<> run_interval(EventSink sink, std::chrono::milliseconds period, TickKind kind);
Task<> fire_after(EventSink sink, std::chrono::milliseconds delay, FlowEvent event);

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
    ViewerFlow(ViewerSessionInputs in, Executor ex);

    Task<> run();

private:
    // ---- the start and the events (viewer_session.cpp) ---------------------
    Task<> flow();
    // The window closed before the grant.
    Task<> cancelled();
    Task<FlowEvent> next_event();
    Task<FlowEvent> take_event();
    bool intervals_live(TickKind kind) const;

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

    // ---- gateway login and phone approval (viewer_approval.cpp) ------------
    static Task<std::shared_ptr<ViewerGatewaySocket>> connect_gateway_within(std::string url, ViewerTimings t);
    Task<std::shared_ptr<ViewerGatewaySocket>> connect_gateway(std::string url);
    // False when the window closed.
    Task<bool> login(const std::string& access_token);
    // None when the window closed (then already Ended).
    Task<std::optional<Approval>> approve();
    Task<StatusAnswer> request_status(const std::string& request_id);
    // Reads the grant. An entry that lists no key of its own takes the host
    // key from a status answer only: the approving poll's, or after a push
    // one status request made for it. Throws the signature-failure text when
    // no key is left to check the answer with; false when the window closed.
    Task<bool> take_grant(Approval approval);

    // ---- peer connection, offer and answer (viewer_offer.cpp) --------------
    Task<> open_peer_connection();
    Task<> send_offer();
    Task<std::optional<std::string>> on_answer(const Json& m);

    // ---- the session loop (viewer_loop.cpp) --------------------------------
    Task<> session_loop();
    bool channel_open() const;
    void log_gateway_lost() const;
    std::optional<std::string> on_gateway_lost();
    Task<> send_control(const Json& message);
    Task<std::optional<std::string>> on_session_tick(TickKind kind);
    Task<std::optional<std::string>> on_gateway_frame(const GatewayRead& read);
    Task<std::optional<std::string>> on_command(std::optional<ViewerCommand> command);
    Task<> submit_pin(const std::string& pin);

    // ---- the end (viewer_session.cpp) --------------------------------------
    Task<> stop_gateway_tasks(bool flush);
    Task<> close_peer_connection();
    Task<> stop();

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

}  // namespace mirovex::viewer::flow
