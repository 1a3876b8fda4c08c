#include "identity/app_context.h"

namespace mirovex {

AppContext new_app_context(HostStateStore store, std::function<void()> on_change) {
    return std::make_shared<AppContextData>(std::move(store), std::move(on_change));
}

void set_host_status(const AppContext& ctx, bool online, bool remote_active, std::optional<std::string> peer_name,
                     std::string text) {
    if (auto g = ctx->status.lock_unless_poisoned()) {
        **g = HostStatus{std::move(text), std::move(peer_name), online, remote_active};
    }
    if (ctx->on_change) ctx->on_change();
}

HostStatus get_host_status(const AppContext& ctx) {
    if (auto g = ctx->status.lock_unless_poisoned()) return **g;
    return HostStatus{};
}

void unlink_account(const AppContext& ctx) {
    // A failed save leaves the record linked in memory as in the vault, and
    // throws: no signal, no status change.
    ctx->store.update_saved(clear_account_fields);
    raise_cut_session(ctx);
    raise_state_changed(ctx);
    set_host_status(ctx, false, false, std::nullopt, kUnlinkedStatusText);
}

}  // namespace mirovex
