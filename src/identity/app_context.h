// The application context: one per process, handed to all long-running work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/named_mutex.h"
#include "common/wake_signal.h"
#include "identity/host_state.h"

namespace mirovex {

inline constexpr const char* kInitialStatusText = "초기화 중...";
inline constexpr const char* kUnlinkedStatusText = "계정 연결 및 6자리 비밀번호를 설정하면 대기가 시작됩니다";

struct HostStatus {
    std::string text = kInitialStatusText;
    std::optional<std::string> peer_name;
    bool online = false;
    bool remote_active = false;
    bool operator==(const HostStatus&) const = default;
};

struct AppContextData {
    HostStateStore store;
    HttpClient http;
    NamedMutex<HostStatus> status{"host status"};
    WakeSignal state_changed;
    WakeSignal cut_session;
    std::function<void()> on_change;  // empty outside GUI mode

    AppContextData(HostStateStore s, std::function<void()> cb) : store(std::move(s)), on_change(std::move(cb)) {}
};

// Copies share every field.
using AppContext = std::shared_ptr<AppContextData>;

AppContext new_app_context(HostStateStore store, std::function<void()> on_change = {});
inline AppContext new_app_context_forward(HostStateStore store) { return new_app_context(std::move(store)); }

void set_host_status(const AppContext& ctx, bool online, bool remote_active, std::optional<std::string> peer_name,
                     std::string text);
inline void set_host_status_owned(const AppContext& ctx, bool online, bool remote_active,
                                  std::optional<std::string> peer_name, std::string text) {
    set_host_status(ctx, online, remote_active, std::move(peer_name), std::move(text));
}
HostStatus get_host_status(const AppContext& ctx);

inline void raise_state_changed(const AppContext& ctx) { ctx->state_changed.raise(); }
inline void raise_cut_session(const AppContext& ctx) { ctx->cut_session.raise(); }

// Detaches the PC from its account: clears the link, saves, raises both
// signals and sets the unlinked status.
void unlink_account(const AppContext& ctx);

}  // namespace mirovex
