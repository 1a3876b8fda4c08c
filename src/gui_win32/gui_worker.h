// The GUI worker: a thread with its own runtime and the process's
// AppContext. It starts the host standby loop, the refresher and, when
// needed, the viewer-role registration, then carries out the main window's
// commands one at a time, reporting each result through the model.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "common/runtime.h"
#include "gui_win32/gui_model.h"
#include "gui_win32/viewer_launch.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "platform/gui.h"

namespace mirovex {

// What `main` hands to the worker thread.
struct GuiWorkerBundle {
    GuiCommandChannel::Receiver receiver;
    HostStateStore store;
    GuiModelPtr model;
    platform::gui::WindowHandle window = 0;
    std::shared_ptr<ViewerSessions> viewers;  // the viewer sessions its runtime runs
};

void gui_worker_thread_entry(GuiWorkerBundle bundle);
// Builds the worker runtime and runs the worker on it until the channel
// closes, then shuts the runtime down.
void run_gui_worker_thread(GuiCommandChannel::Receiver receiver, HostStateStore store, GuiModelPtr model,
                           platform::gui::WindowHandle window, std::shared_ptr<ViewerSessions> viewers = nullptr);

// How long a cut keeps asking the session to end before it reports failure,
// and how often it asks.
struct CutTiming {
    std::chrono::milliseconds give_up{10000};
    std::chrono::milliseconds retry{250};
};

// The worker runtime as the GUI thread sees it (GuiModel::runtime). Always
// owned by a shared_ptr: a running cut keeps it alive.
class WorkerRuntime : public GuiRuntime, public std::enable_shared_from_this<WorkerRuntime> {
public:
    WorkerRuntime(Executor ex, AppContext ctx, GuiModelPtr model, platform::gui::WindowHandle window,
                  CutTiming timing = {}, std::shared_ptr<ViewerSessions> viewers = nullptr)
        : ex_(std::move(ex)),
          ctx_(std::move(ctx)),
          model_(std::move(model)),
          window_(window),
          timing_(timing),
          viewers_(viewers ? std::move(viewers) : std::make_shared<ViewerSessions>()) {}
    void cut_remote_session() override;
    void open_viewer(const AppContext& context, const RemoteHostEntry& host) override;
    Executor executor() const { return ex_; }

private:
    Executor ex_;
    AppContext ctx_;
    GuiModelPtr model_;
    platform::gui::WindowHandle window_;
    CutTiming timing_;
    std::shared_ptr<ViewerSessions> viewers_;
    std::atomic<bool> cutting_{false};
};

// Runs the worker on `rt`: start, then the command loop on the calling
// thread; returns when every sender is gone or the context cannot be built.
// A cut the window asked for before the worker was ready runs once it is.
void run_gui_worker(Runtime& rt, GuiCommandChannel::Receiver receiver, HostStateStore store, GuiModelPtr model,
                    platform::gui::WindowHandle window, std::shared_ptr<ViewerSessions> viewers = nullptr);

// Carries out one command to its end (on the runtime of the calling task).
Task<> run_gui_command(GuiCommand command, AppContext ctx, GuiModelPtr model, platform::gui::WindowHandle window);

// Writes the model under its lock (skipped when poisoned), runs `before_post`,
// then posts WM_APP_MODEL_CHANGED when there is a window.
void publish(SharedGuiModel& model, platform::gui::WindowHandle window, const std::function<void(GuiModel&)>& write,
             const std::function<void()>& before_post = {});

// The AppContext's change callback: copies the account fields of the record.
void sync_gui_model_from_state(const HostStateStore& store, SharedGuiModel& model, platform::gui::WindowHandle window);

// "google" -> "Google", "kakao" -> "카카오", "apple" -> "Apple", else "계정".
std::string provider_label(const std::string& provider);

}  // namespace mirovex
