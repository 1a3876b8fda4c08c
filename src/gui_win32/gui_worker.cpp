#include "gui_win32/gui_worker.h"

#include <thread>

#include "common/error.h"
#include "common/text.h"
#include "gui_win32/gui_refresher.h"
#include "gui_win32/tray_autostart.h"
#include "gui_win32/viewer_launch.h"
#include "identity/pin.h"
#include "signaling/account.h"
#include "signaling/devices.h"
#include "signaling/standby.h"

namespace mirovex {
namespace {

namespace gui = platform::gui;

constexpr const char* kNameSaved = "컴퓨터 이름이 저장되었습니다.";
constexpr const char* kPinSaved = "✓ 6자리 비밀번호가 이 PC에 안전하게 저장되었습니다.";
constexpr const char* kEmptyCode = "스마트폰·Mac 앱에서 발급한 등록 코드(BM-...)를 입력해 주세요.";
constexpr const char* kCodeSent = "기기 등록 코드를 확인하고 있습니다...";
constexpr const char* kCodeAccepted = "✓ 내 계정에 이 Windows PC(원격 허용)가 등록되었습니다!";
constexpr const char* kUnlinked = "이 PC의 계정 연동이 해제되었습니다.";
constexpr const char* kCut = "진행 중이던 원격 화면 연결을 즉시 끊었습니다.";
constexpr const char* kCutFailed = "원격 연결을 끊지 못했습니다. 잠시 후 다시 시도해 주세요.";

std::string current_error_text() { return error_from_exception(std::current_exception()).message(); }

void set_notice(GuiModel& m, std::string text, bool error) {
    m.notice = std::move(text);
    m.notice_is_error = error;
}

// The account fields of the model from a snapshot of the record.
void copy_account_fields(GuiModel& m, const HostPersistedState& s) {
    m.device_name = s.deviceName;
    m.display_name = s.displayName;
    m.auth_is_host_only = s.authIsHostOnly;
}

std::optional<std::string> trimmed_or_none(const std::string& text) {
    std::string t(trim_unicode(text));
    if (t.empty()) return std::nullopt;
    return t;
}

// A device registration whose outcome does not matter to the caller.
template <typename T>
Task<> register_ignoring_failure(Task<T> registration) {
    try {
        co_await std::move(registration);
    } catch (...) {
    }
}

Task<> save_name_and_pin(SaveNameAndPin cmd, AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    std::optional<std::string> name = trimmed_or_none(cmd.name);
    std::optional<std::string> name_error;
    if (name) {
        auto save = [store = ctx->store, n = *name]() mutable { set_device_name(store, n); };
        try {
            co_await run_blocking(std::move(save));
        } catch (...) {
            name_error = current_error_text();
        }
    }
    std::string notice;
    bool error = false;
    if (trim_unicode(cmd.pin).empty() && pin_material_present(ctx->store.snapshot())) {
        if (name_error) {
            notice = *name_error;
            error = true;
        } else {
            // Also with the name box empty: the registration carries the stored name again.
            if (ctx->store.snapshot().accessToken) {
                co_await register_ignoring_failure(register_host_device(ctx));
                if (!ctx->store.snapshot().authIsHostOnly) co_await register_ignoring_failure(register_viewer_device(ctx));
            }
            notice = kNameSaved;
        }
    } else {
        bool saved = false;
        auto store_pin = [store = ctx->store, pin = cmd.pin]() mutable { set_local_pin(store, pin); };
        try {
            co_await run_blocking(std::move(store_pin));
            saved = true;
        } catch (...) {
            notice = current_error_text();
            error = true;
        }
        if (saved) {
            if (ctx->store.snapshot().accessToken) co_await register_ignoring_failure(register_host_device(ctx));
            raise_state_changed(ctx);
            notice = name_error ? *name_error : kPinSaved;
            error = name_error.has_value();
        }
    }
    HostPersistedState s = ctx->store.snapshot();
    publish(*model, window, [&](GuiModel& m) {
        m.device_name = s.deviceName;
        m.pin_set = pin_material_present(s);
        set_notice(m, notice, error);
    });
}

Task<> sign_in(SignIn cmd, AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    std::string label = provider_label(cmd.provider);
    publish(*model, window, [&](GuiModel& m) {
        m.auth_busy = true;
        set_notice(m, "열린 웹 브라우저에서 " + label + " 로그인을 완료해 주세요...", false);
    });
    std::optional<std::string> failure;
    std::optional<std::vector<RemoteHostEntry>> hosts;
    try {
        co_await sign_in_with_browser(ctx, cmd.provider, trimmed_or_none(cmd.name));
    } catch (...) {
        failure = current_error_text();
    }
    if (!failure) {
        try {
            hosts = co_await fetch_device_list(ctx);
        } catch (...) {
        }
    }
    HostPersistedState s = ctx->store.snapshot();
    publish(
        *model, window,
        [&](GuiModel& m) {
            m.auth_busy = false;
            copy_account_fields(m, s);
            m.pin_set = pin_material_present(s);
            if (hosts) m.hosts = *hosts;
            if (failure)
                set_notice(m, *failure, true);
            else
                set_notice(m, "✓ " + label + " 로그인 완료! 원격 허용 및 다른 컴퓨터 제어가 모두 준비되었습니다.", false);
        },
        [&] { raise_state_changed(ctx); });
}

Task<> register_code(RegisterCode cmd, AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    std::string code(trim_unicode(cmd.code));
    if (code.empty()) {
        publish(*model, window, [&](GuiModel& m) { set_notice(m, kEmptyCode, true); });
        co_return;
    }
    publish(*model, window, [&](GuiModel& m) {
        m.auth_busy = true;
        set_notice(m, kCodeSent, false);
    });
    std::optional<std::string> failure;
    try {
        co_await claim_pairing_code(ctx, code, trimmed_or_none(cmd.name));
    } catch (...) {
        failure = current_error_text();
    }
    HostPersistedState s = ctx->store.snapshot();
    publish(
        *model, window,
        [&](GuiModel& m) {
            m.auth_busy = false;
            copy_account_fields(m, s);
            m.hosts.clear();
            set_notice(m, failure ? *failure : kCodeAccepted, failure.has_value());
        },
        [&] { raise_state_changed(ctx); });
}

Task<> refresh_hosts(AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    publish(*model, window, [](GuiModel& m) { m.hosts_loading = true; });
    std::optional<std::string> failure;
    std::vector<RemoteHostEntry> hosts;
    try {
        hosts = co_await fetch_device_list(ctx);
    } catch (...) {
        failure = current_error_text();
    }
    HostPersistedState s = ctx->store.snapshot();
    publish(*model, window, [&](GuiModel& m) {
        m.hosts_loading = false;
        m.auth_is_host_only = s.authIsHostOnly;
        if (failure)
            set_notice(m, *failure, true);
        else
            m.hosts = std::move(hosts);
    });
}

Task<> unlink(AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    std::optional<std::string> failure;
    auto work = [ctx] { unlink_account(ctx); };
    try {
        co_await run_blocking(std::move(work));
    } catch (...) {
        failure = current_error_text();
    }
    if (failure) {
        // The record on disk still holds the account: say so in red.
        HostPersistedState s = ctx->store.snapshot();
        publish(*model, window, [&](GuiModel& m) {
            m.display_name = s.displayName;
            m.auth_is_host_only = s.authIsHostOnly;
            set_notice(m, *failure, true);
        });
        co_return;
    }
    publish(*model, window, [](GuiModel& m) {
        m.display_name.reset();
        m.auth_is_host_only = false;
        m.online = false;
        m.remote_active = false;
        m.hosts.clear();
        set_notice(m, kUnlinked, false);
    });
}

}  // namespace

std::string provider_label(const std::string& provider) {
    if (provider == "google") return "Google";
    if (provider == "kakao") return "카카오";
    if (provider == "apple") return "Apple";
    return "계정";
}

void publish(SharedGuiModel& model, gui::WindowHandle window, const std::function<void(GuiModel&)>& write,
             const std::function<void()>& before_post) {
    model.with(write);
    if (before_post) before_post();
    if (window) gui::post_message(window, WM_APP_MODEL_CHANGED, 0, 0);
}

void sync_gui_model_from_state(const HostStateStore& store, SharedGuiModel& model, gui::WindowHandle window) {
    HostPersistedState s = store.snapshot();
    publish(model, window, [&](GuiModel& m) {
        copy_account_fields(m, s);
        m.pin_set = pin_material_present(s);
    });
}

Task<> run_gui_command(GuiCommand command, AppContext ctx, GuiModelPtr model, gui::WindowHandle window) {
    if (auto* c = std::get_if<SaveNameAndPin>(&command)) co_await save_name_and_pin(*c, ctx, model, window);
    if (auto* c = std::get_if<SignIn>(&command)) co_await sign_in(*c, ctx, model, window);
    if (auto* c = std::get_if<RegisterCode>(&command)) co_await register_code(*c, ctx, model, window);
    if (std::holds_alternative<RefreshHosts>(command)) co_await refresh_hosts(ctx, model, window);
    if (std::holds_alternative<UnlinkAccount>(command)) co_await unlink(ctx, model, window);
}

void WorkerRuntime::open_viewer(const AppContext& context, const RemoteHostEntry& host) {
    open_viewer_window(ex_, context, host, viewers_);
}

void WorkerRuntime::cut_remote_session() {
    // One cut at a time; a second click while one runs adds nothing.
    if (cutting_.exchange(true)) return;
    // The task owns its runtime object: the worker may let go of it first.
    auto self = shared_from_this();
    spawn_detached(ex_, [self, ctx = ctx_, model = model_, window = window_, timing = timing_]() -> Task<> {
        auto give_up = std::chrono::steady_clock::now() + timing.give_up;
        bool ended = false;
        // A raise reaches only the tasks waiting at that moment, so it is
        // repeated until the host status shows the session has ended.
        for (;;) {
            raise_cut_session(ctx);
            if (!get_host_status(ctx).remote_active) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= give_up) break;
            co_await sleep_for(timing.retry);
        }
        publish(*model, window, [&](GuiModel& m) {
            if (ended) m.remote_active = false;
            set_notice(m, ended ? kCut : kCutFailed, !ended);
        });
        self->cutting_ = false;
    });
}

void run_gui_worker(Runtime& rt, GuiCommandChannel::Receiver receiver, HostStateStore store, GuiModelPtr model,
                    gui::WindowHandle window, std::shared_ptr<ViewerSessions> viewers) {
    AppContext ctx;
    try {
        auto on_change = [store, model, window] { sync_gui_model_from_state(store, *model, window); };
        ctx = new_app_context(store, on_change);
    } catch (...) {
        return;
    }
    Executor ex = rt.io().get_executor();
    auto runtime = std::make_shared<WorkerRuntime>(ex, ctx, model, window, CutTiming{}, std::move(viewers));
    bool cut_waiting = false;
    model->with([&](GuiModel& m) {
        m.runtime = runtime;
        m.app_context = ctx;
        cut_waiting = std::exchange(m.cut_requested, false);
    });
    if (cut_waiting) runtime->cut_remote_session();
    HostPersistedState s = store.snapshot();
    if (s.accessToken && !s.authIsHostOnly && !s.viewerDeviceId) register_viewer_in_background(ctx, ex);
    spawn_detached(ex, [ctx]() -> Task<> { co_await run_host_standby(ctx); });
    spawn_detached(ex, [ctx, store, model, window]() -> Task<> { co_await refresh_gui_model(ctx, store, model, window); });

    while (auto command = receiver.receive()) {
        try {
            block_on(rt, [&]() -> Task<> { co_await run_gui_command(std::move(*command), ctx, model, window); });
        } catch (...) {
            // A command that failed outside its own handling leaves the window as it was.
        }
    }
    // The model holds the runtime and the context, and both hold the model:
    // once no command can come, that cycle is broken so they are released.
    model->with([](GuiModel& m) {
        m.runtime.reset();
        m.app_context.reset();
    });
}

void run_gui_worker_thread(GuiCommandChannel::Receiver receiver, HostStateStore store, GuiModelPtr model,
                           gui::WindowHandle window, std::shared_ptr<ViewerSessions> viewers) {
    std::unique_ptr<Runtime> rt;
    try {
        rt = std::make_unique<Runtime>();
    } catch (...) {
        return;
    }
    run_gui_worker(*rt, std::move(receiver), std::move(store), std::move(model), window, std::move(viewers));
    rt->shutdown();
}

void gui_worker_thread_entry(GuiWorkerBundle bundle) {
    run_gui_worker_thread(std::move(bundle.receiver), std::move(bundle.store), std::move(bundle.model), bundle.window,
                          std::move(bundle.viewers));
}

}  // namespace mirovex
