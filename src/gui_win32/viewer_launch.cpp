#include "gui_win32/viewer_launch.h"

#include "viewer_gui/viewer_window.h"
#include "viewer_session/viewer_session.h"

namespace mirovex {
namespace {

// The token lives in the session task's frame: it goes when the task ends,
// also when the runtime drops the task.
Task<> run_tracked_session(viewer::ViewerSessionInputs in, std::shared_ptr<void> token) {
    auto session = viewer::run_viewer_session(std::move(in));
    co_await std::move(session);
}

}  // namespace

std::shared_ptr<void> ViewerSessions::track(viewer::ViewerCommandChannel commands) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
        running_.emplace(id, std::move(commands));
    }
    auto self = shared_from_this();
    return std::shared_ptr<void>(nullptr, [self, id](void*) { self->ended(id); });
}

void ViewerSessions::ended(uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
}

void ViewerSessions::close_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, commands] : running_) commands.send(viewer::Close{});
}

size_t ViewerSessions::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void open_viewer_window(Executor ex, const AppContext& context, const RemoteHostEntry& host,
                        std::shared_ptr<ViewerSessions> sessions) {
    viewer::open_viewer_window(host, ex, [ex, context, sessions](viewer::ViewerSessionLinks links) {
        std::shared_ptr<void> token = sessions->track(links.commands);
        viewer::ViewerSessionInputs in{context,     std::move(links.host), links.ui, std::move(links.state_changed),
                                       links.frame, std::move(links.frame_ready), std::move(links.commands)};
        spawn_detached(ex, [in = std::move(in), token = std::move(token)]() mutable {
            return run_tracked_session(std::move(in), std::move(token));
        });
    });
}

}  // namespace mirovex
