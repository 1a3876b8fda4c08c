#include "gui_win32/viewer_launch.h"

#include "viewer_gui/viewer_window.h"
#include "viewer_session/viewer_session.h"

namespace mirovex {

void open_viewer_window(Executor ex, const AppContext& context, const RemoteHostEntry& host) {
    viewer::open_viewer_window(host, ex, [ex, context](viewer::ViewerSessionLinks links) {
        viewer::ViewerSessionInputs in{context,     std::move(links.host), links.ui, std::move(links.state_changed),
                                       links.frame, std::move(links.frame_ready), std::move(links.commands)};
        spawn_detached(ex, [in = std::move(in)]() { return viewer::run_viewer_session(in); });
    });
}

}  // namespace mirovex
