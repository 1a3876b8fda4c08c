// A wake-up signal: `raise` wakes every task waiting at that moment; a raise
// with no waiter is not remembered. Waiters always give a time-out.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "common/runtime.h"

namespace mirovex {

class WakeSignal {
public:
    // Waits until the next raise or the time-out; true when woken by a raise.
    Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
    void raise();
    // Number of tasks waiting now (for tests).
    size_t waiters() const;

private:
    struct Waiter {
        Executor ex;
        asio::steady_timer timer;
        bool woken = false;
        Waiter(Executor e) : ex(e), timer(e) {}
    };
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mirovex
