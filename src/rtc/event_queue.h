// A queue of events for one handler: events are handled one at a time, in
// order, by a task on the given executor; the emitting thread never waits.
// Events that find no handler are dropped.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/detached.hpp>

#include "common/error.h"
#include "common/log.h"
#include "rtc/handler.h"
#include "rtc/log_targets.h"

namespace mirovex::rtc::detail {

template <typename... Args>
class EventQueue {
public:
    explicit EventQueue(Executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

    void set_handler(Handler<Args...> h) {
        std::lock_guard lock(s_->mutex);
        s_->handler = std::move(h);
    }
    bool has_handler() const {
        std::lock_guard lock(s_->mutex);
        return s_->handler && !s_->release;
    }
    // Drops the handler and queued events (it may hold references that would
    // otherwise keep their owners alive).
    void clear() {
        std::lock_guard lock(s_->mutex);
        s_->handler = nullptr;
        s_->queue.clear();
    }
    // Drops the handler once the events queued so far have been handled.
    void clear_after_drain() {
        std::lock_guard lock(s_->mutex);
        s_->release = true;
        if (!s_->running) {
            s_->handler = nullptr;
            s_->queue.clear();
        }
    }
    void emit(Args... args) {
        std::lock_guard lock(s_->mutex);
        if (!s_->handler || (s_->release && !s_->running)) return;
        s_->queue.emplace_back(std::move(args)...);
        if (s_->running) return;
        s_->running = true;
        // Posted: starting the task here could run it at once, under the lock.
        asio::post(s_->ex, [s = s_] { asio::co_spawn(asio::make_strand(s->ex), drain(s), asio::detached); });
    }

private:
    struct State {
        explicit State(Executor e) : ex(std::move(e)) {}
        std::mutex mutex;
        Executor ex;
        Handler<Args...> handler;
        std::deque<std::tuple<Args...>> queue;
        bool running = false;
        bool release = false;
    };

    static Task<> drain(std::shared_ptr<State> s) {
        for (;;) {
            Handler<Args...> h;
            std::optional<std::tuple<Args...>> item;
            {
                std::lock_guard lock(s->mutex);
                if (s->queue.empty() || !s->handler) {
                    s->running = false;
                    if (s->release) s->handler = nullptr;
                    co_return;
                }
                h = s->handler;
                item.emplace(std::move(s->queue.front()));
                s->queue.pop_front();
            }
            try {
                co_await std::apply(h, std::move(*item));
            } catch (...) {
                log::error(log_target::kPeerConnection, "event handler failed: {}",
                           error_from_exception(std::current_exception()).message());
            }
        }
    }

    std::shared_ptr<State> s_;
};

}  // namespace mirovex::rtc::detail
