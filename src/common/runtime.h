// The asynchronous runtime: one io_context run by worker threads, a blocking
// pool for long synchronous work (PBKDF2, libcurl, file I/O), and helpers to
// start tasks. Each task runs on its own strand, so a task's timers and
// sockets are never touched by two threads at once.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirovex {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
public:
    // `workers` 0 means one per core.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return *blocking_; }
    // A fresh strand on the io_context, for one task.
    Executor new_strand() { return asio::make_strand(io_); }

    // Stops the workers; tasks still running are dropped.
    void shutdown();

    // The process's runtime, set while one exists (the blocking helpers use it).
    static Runtime* current();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<asio::thread_pool> blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Starts a detached task on its own strand; an exception that escapes it is
// logged (ERROR, target "mirovex_host_win") and ends only that task.
void spawn_detached(Executor ex, std::function<Task<>()> make_task);
void spawn_detached(Runtime& rt, std::function<Task<>()> make_task);

// Runs a synchronous function on the blocking pool and resumes with its
// result (or its exception).
//
// Pass a NAMED closure: GCC 12 destroys a capturing lambda temporary that is
// written inside a co_await expression twice (a compiler fault, seen with
// AddressSanitizer), so write
//     auto work = [x] { return f(x); };
//     co_await run_blocking(std::move(work));
// and never co_await run_blocking([x] { ... }).
template <typename F>
Task<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return asio::co_spawn(
        Runtime::current()->blocking_pool(),
        [fn = std::decay_t<F>(std::forward<F>(fn))]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Sleeps for `d` on the current task's executor.
Task<> sleep_for(std::chrono::steady_clock::duration d);

// Runs a task to completion on the runtime, blocking the calling thread; the
// task's exception is rethrown here.
void block_on(Runtime& rt, std::function<Task<>()> make_task);

}  // namespace mirovex
