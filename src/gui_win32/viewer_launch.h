// Opening a viewer window for a computer of the device list (a click on an
// online host of the main window, through GuiRuntime::open_viewer), and the
// sessions those windows run, so that the program's end can close each one
// with its hang-up before the process exits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/runtime.h"
#include "identity/app_context.h"
#include "signaling/remote_host_entry.h"
#include "viewer_session/viewer_model.h"

namespace mirovex {

// The viewer sessions running on the worker runtime, each with its command channel.
class ViewerSessions : public std::enable_shared_from_this<ViewerSessions> {
public:
    // Keeps `commands` until the returned token is destroyed, which marks the session ended.
    std::shared_ptr<void> track(viewer::ViewerCommandChannel commands);
    // Sends Close to every running session, as closing its window does; the
    // caller waits for `running` to reach 0.
    void close_all();
    size_t running() const;

private:
    void ended(uint64_t id);

    mutable std::mutex mutex_;
    std::map<uint64_t, viewer::ViewerCommandChannel> running_;
    uint64_t next_id_ = 0;
};

// Opens the viewer window for `host` and runs its session on `ex`, tracked in `sessions`.
void open_viewer_window(Executor ex, const AppContext& context, const RemoteHostEntry& host,
                        std::shared_ptr<ViewerSessions> sessions);

}  // namespace mirovex
