#include "common/wake_signal.h"

#include <boost/asio/redirect_error.hpp>

namespace mirovex {

Task<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(ex);
    w->timer.expires_after(timeout);
    std::list<std::shared_ptr<Waiter>>::iterator it;
    {
        std::lock_guard lock(mutex_);
        it = waiters_.insert(waiters_.end(), w);
    }
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lock(mutex_);
        waiters_.erase(it);
    }
    co_return w->woken;
}

void WakeSignal::raise() {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) {
        // The timer belongs to the waiter's executor (its task's strand):
        // cancel it there, never from this thread.
        asio::post(w->ex, [w] {
            w->woken = true;
            w->timer.cancel();
        });
    }
}

size_t WakeSignal::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace mirovex
