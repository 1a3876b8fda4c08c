#include "common/runtime.h"

#include <atomic>
#include <future>

#include "common/error.h"
#include "common/log.h"

namespace mirovex {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::make_unique<asio::thread_pool>(blocking_threads)) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    g_current.store(this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_->stop();
    blocking_->join();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

void spawn_detached(Executor ex, std::function<Task<>()> make_task) {
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, [make_task = std::move(make_task)]() -> Task<> { co_await make_task(); },
                   [](std::exception_ptr ep) {
                       if (!ep) return;
                       Error e = error_from_exception(ep);
                       log::error(log::kMain, "task failed: {}", e.message());
                   });
}

void spawn_detached(Runtime& rt, std::function<Task<>()> make_task) {
    spawn_detached(rt.io().get_executor(), std::move(make_task));
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

void block_on(Runtime& rt, std::function<Task<>()> make_task) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(rt.new_strand(), [make_task = std::move(make_task)]() -> Task<> { co_await make_task(); },
                   [&done](std::exception_ptr ep) {
                       if (ep)
                           done.set_exception(ep);
                       else
                           done.set_value();
                   });
    fut.get();
}

}  // namespace mirovex
