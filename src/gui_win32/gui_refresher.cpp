#include "gui_win32/gui_refresher.h"

#include "gui_win32/gui_worker.h"
#include "signaling/devices.h"

namespace mirovex {

Task<> refresh_gui_model(AppContext ctx, HostStateStore store, GuiModelPtr model, platform::gui::WindowHandle window,
                         std::chrono::steady_clock::duration tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    uint64_t counter = 0;
    RefreshValues last;
    for (;;) {
        // A deadline already passed completes at once, so ticks missed while
        // a device-list request ran follow back to back.
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += tick;
        ++counter;

        HostStatus status = get_host_status(ctx);
        HostPersistedState s = store.snapshot();
        RefreshValues now{status.online, status.remote_active, status.text, pin_material_present(s), s.displayName,
                          s.authIsHostOnly};
        if (!(now == last)) {
            last = now;
            publish(*model, window, [&](GuiModel& m) {
                m.online = now.online;
                m.remote_active = now.remote_active;
                if (!now.status_text.empty()) m.status_text = now.status_text;
                m.pin_set = now.pin_set;
                m.display_name = now.display_name;
                m.auth_is_host_only = now.host_only;
            });
        }
        if (counter % kDeviceListEveryTicks != 0) continue;
        HostPersistedState fresh = store.snapshot();
        if (!fresh.accessToken || fresh.authIsHostOnly) continue;
        try {
            std::vector<RemoteHostEntry> hosts = co_await fetch_device_list(ctx);
            publish(*model, window, [&](GuiModel& m) { m.hosts = std::move(hosts); });
        } catch (...) {
            // A background reload leaves no trace in the window.
        }
    }
}

}  // namespace mirovex
