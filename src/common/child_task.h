// A task started on the caller's executor whose owner can cancel it and
// wait for its end: a gateway session's outbox pump and keepalive, for
// example, are stopped when the session ends.
#pragma once

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"

namespace mirovex {

class ChildTask {
public:
    // The task's exception, if any, is dropped.
    ChildTask(Executor ex, Task<> task) : state_(std::make_shared<State>(ex)) {
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(state_->signal.slot(), [s = state_](std::exception_ptr) {
                           s->done = true;
                           s->finished.try_send(boost::system::error_code{});
                       }));
    }
    // Asks the task to stop at its next wait. Call it on the task's executor.
    void cancel() {
        if (!state_->done) state_->signal.emit(asio::cancellation_type::terminal);
    }
    Task<> join() {
        if (!state_->done) co_await state_->finished.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    bool done() const { return state_->done; }

private:
    struct State {
        asio::cancellation_signal signal;
        asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
        bool done = false;
        explicit State(Executor ex) : finished(ex, 1) {}
    };
    std::shared_ptr<State> state_;
};

}  // namespace mirovex
