#include "webrtc_session/media_stream.h"

#include <exception>

namespace mirovex::webrtc_session {

void MediaStream::start_run_locked() {
    run_stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        starter_(run_stop_);
    } catch (...) {
        run_stop_->store(true);
        throw;
    }
}

void MediaStream::start(Starter starter) {
    std::lock_guard lock(mutex_);
    if (ended_ || starter_) return;
    starter_ = std::move(starter);
    start_run_locked();
}

void MediaStream::pause() {
    std::lock_guard lock(mutex_);
    if (run_stop_) run_stop_->store(true, std::memory_order_relaxed);
}

void MediaStream::resume() {
    std::lock_guard lock(mutex_);
    if (ended_ || !starter_ || (run_stop_ && !run_stop_->load())) return;
    try {
        start_run_locked();
    } catch (const std::exception&) {
        // The next return to connected tries again.
    }
}

void MediaStream::end() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (run_stop_) run_stop_->store(true, std::memory_order_relaxed);
        hooks.swap(end_hooks_);
    }
    for (auto& hook : hooks) hook();
}

void MediaStream::on_end(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            end_hooks_.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

bool MediaStream::running() const {
    std::lock_guard lock(mutex_);
    return run_stop_ && !run_stop_->load();
}

}  // namespace mirovex::webrtc_session
