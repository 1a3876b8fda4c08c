#include "gui_win32/standalone_gui.h"

#include <cstdlib>
#include <future>
#include <thread>

#include "gui_win32/gui_worker.h"
#include "gui_win32/main_window.h"
#include "gui_win32/single_instance.h"
#include "gui_win32/tray_autostart.h"
#include "platform/desktop_session.h"
#include "platform/gui.h"
#include "signaling/host_offer_handler.h"
#include "webrtc_session/host_session.h"

namespace mirovex {

GuiModel initial_gui_model(const HostPersistedState& s, bool temporary_folder, bool autostart_enabled) {
    GuiModel m;
    bool pin = pin_material_present(s);
    m.device_name = s.deviceName;
    m.status_text = s.accessToken && pin ? "온라인 대기 서버에 연결하는 중..."
                                         : "비밀번호와 계정을 연결하면 원격 허용 및 다른 PC 제어가 활성화됩니다";
    m.display_name = s.displayName;
    if (temporary_folder) m.notice = kTemporaryFolderNotice;
    m.auth_is_host_only = s.authIsHostOnly;
    m.pin_set = pin;
    m.notice_is_error = temporary_folder;
    m.autostart_enabled = autostart_enabled;
    m.autostart_blocked = temporary_folder;
    return m;
}

bool opens_on_host_tab(const HostPersistedState& s) {
    return !(s.accessToken && !s.authIsHostOnly && pin_material_present(s));
}

int run_standalone_gui() {
    std::unique_ptr<platform::InstanceMutex> instance = take_single_instance();
    if (!instance) return 0;
    HostStateStore store = load_host_state();
    HostPersistedState snapshot = store.snapshot();

    bool temporary = false;
    try {
        temporary = started_from_temporary_folder(platform::executable_path());
    } catch (const std::exception&) {
        // Without the path the check is skipped.
    }
    bool autostart = platform::run_value_exists(kAutostartValueName);
    auto model = std::make_shared<SharedGuiModel>(initial_gui_model(snapshot, temporary, autostart));

    auto [sender, receiver] = GuiCommandChannel::create();
    gui::WindowHandle window =
        create_main_window(new_main_window_state(GuiCommandChannel::Sender(sender), model, opens_on_host_tab(snapshot)));

    install_host_offer_handler(webrtc_session::make_host_offer_handler());
    auto viewers = std::make_shared<ViewerSessions>();
    std::promise<void> worker_done;
    std::future<void> worker_ended = worker_done.get_future();
    std::thread worker([bundle = GuiWorkerBundle{std::move(receiver), store, model, window, viewers},
                        done = std::move(worker_done)]() mutable {
        gui_worker_thread_entry(std::move(bundle));
        done.set_value();
    });
    if (snapshot.accessToken && !snapshot.authIsHostOnly) sender.send(RefreshHosts{});

    gui::show_window(window, gui::ShowCommand::Show);
    gui::set_foreground_window(window);
    gui::run_message_loop();

    // The orderly end. The viewer windows leave the screen at once (the main
    // window is gone already), so nothing stays on it that no longer
    // answers; then each open viewer session hangs up (its "rtc_hangup"
    // reaches the gateway), and the worker sees the channel close, stops its
    // runtime and ends. Both waits are bounded and keep dispatching this
    // thread's messages, so its windows still answer the system meanwhile.
    gui::hide_thread_windows();
    viewers->close_all();
    gui::pump_messages_until([&] { return viewers->running() == 0; }, kViewerHangUpLimit);
    { GuiCommandChannel::Sender last = std::move(sender); }
    auto worker_stopped = [&] { return worker_ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!gui::pump_messages_until(worker_stopped, kWorkerStopLimit)) {
        // A command still waits on the network: end the process here rather
        // than run static destructors under the worker's feet.
        worker.detach();
        std::_Exit(0);
    }
    worker.join();
    return 0;
}

}  // namespace mirovex
