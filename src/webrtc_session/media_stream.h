// The streaming of one host session: the capture thread and the clipboard
// watcher. They start when the PIN gate opens, stop while the connection is
// disconnected and start again when it is connected again, so a network
// outage does not leave a frozen picture. Each run has a stop flag of its
// own; one run at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mirovex::webrtc_session {

class MediaStream {
public:
    // Starts what one run needs (the capture thread, the clipboard watcher),
    // all ending when the flag is set.
    using Starter = std::function<void(std::shared_ptr<const std::atomic<bool>> stop)>;

    // The PIN gate opened: the first run starts. Later calls do nothing.
    // Throws what the starter throws (the run then counts as stopped).
    void start(Starter starter);
    // Disconnected: the current run ends.
    void pause();
    // Connected: when the stream had started and no run is going, a new run
    // starts. Failures of the starter are swallowed (the stream stays paused).
    void resume();
    // The session is over: the current run ends and none starts again; the
    // end hooks run (outside the stream's lock).
    void end();
    // Runs `hook` once when the session is over (at once when it already is).
    void on_end(std::function<void()> hook);
    // A run is going.
    bool running() const;

private:
    void start_run_locked();

    mutable std::mutex mutex_;
    Starter starter_;
    std::shared_ptr<std::atomic<bool>> run_stop_;  // the current run's flag
    bool ended_ = false;
    std::vector<std::function<void()>> end_hooks_;
};

}  // namespace mirovex::webrtc_session
