#include "main/status_commands.h"

#include <cerrno>
#include <cstdio>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "identity/host_state.h"
#include "identity/pin.h"
#include "signaling/devices.h"

namespace mirovex {
namespace {

void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string fingerprint_or_empty(const HostStateStore& store) {
    try {
        return key_fingerprint(store);
    } catch (const std::exception&) {
        return {};
    }
}

std::string read_all_stdin() {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    if (std::ferror(stdin)) throw Error(errno_text(errno));
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

void print_status(const AppContext& ctx) {
    HostPersistedState s = ctx->store.snapshot();
    std::string fingerprint = key_fingerprint(ctx->store);
    std::string out = "=== Brenlow Mirovex Windows Host Status ===\n";
    out += fmt::format("Device Name    : {}\n", s.deviceName);
    out += fmt::format("Linked Account : {}\n", s.displayName.value_or("(Unpaired)"));
    out += fmt::format("Device ID      : {}\n", s.deviceId.value_or("(Unregistered)"));
    out += fmt::format("Local 6-PIN    : {}\n", pin_configured(s) ? "Configured ✓" : "Not Set ⚠️");
    out += fmt::format("Ed25519 FP     : {}\n", fingerprint);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void print_status_json(const AppContext& ctx) {
    HostPersistedState s = ctx->store.snapshot();
    bool has_pin = pin_configured(s);
    Json report = {
        {"accessibilityGranted", true},
        {"accountId", s.accountId.value_or("")},
        {"daemonRunning", false},
        {"deviceId", s.deviceId.value_or("")},
        {"deviceName", s.deviceName},
        {"displayName", s.displayName.value_or("")},
        {"fingerprint", fingerprint_or_empty(ctx->store)},
        {"hasPin", has_pin},
        {"isRemoteActive", false},
        {"ok", true},
        {"screenCaptureGranted", true},
        {"statusText", has_pin ? "🟢 PIN 설정 완료" : "⚪ 6자리 PIN 설정 필요"},
    };
    print_line(to_compact_json(report));
}

Task<> apply_synced_auth(AppContext ctx, SyncAuthInput input) {
    if (!input.pin.empty()) set_local_pin(ctx->store, input.pin);
    store_account_credentials(ctx->store, input.accessToken, input.accountId, input.displayName, input.deviceName);
    co_await register_host_device(ctx);
    try {
        co_await register_viewer_device(ctx);
    } catch (const std::exception&) {
    }

    HostPersistedState s = ctx->store.snapshot();
    Json report = {
        {"accessibilityGranted", true},
        {"accountId", s.accountId.value_or("")},
        {"deviceId", s.deviceId.value_or("")},
        {"deviceName", s.deviceName},
        {"displayName", s.displayName.value_or("")},
        {"fingerprint", fingerprint_or_empty(ctx->store)},
        {"hasPin", pin_configured(s)},
        {"ok", true},
        {"screenCaptureGranted", true},
    };
    print_line(to_compact_json(report));
}

SyncAuthInput parse_sync_auth_json(const std::string& text) {
    Json value = parse_json_or_throw(text);
    SyncAuthInput input;
    auto token = json_string(value, "accessToken");
    if (!token || token->empty()) throw Error("Missing accessToken");
    auto account = json_string(value, "accountId");
    if (!account || account->empty()) throw Error("Missing accountId");
    input.accessToken = std::move(*token);
    input.accountId = std::move(*account);
    input.displayName = json_string(value, "displayName").value_or("Brenlow User");
    input.deviceName = json_string(value, "deviceName").value_or("");
    input.pin = json_string(value, "pin").value_or("");
    return input;
}

Task<> sync_auth_from_stdin(AppContext ctx) {
    std::string text = co_await run_blocking(read_all_stdin);
    co_await apply_synced_auth(std::move(ctx), parse_sync_auth_json(text));
}

Task<> sync_auth_from_args(AppContext ctx, std::vector<std::string> values) {
    if (values.size() < 4) throw Error("--sync-auth needs at least four values");
    SyncAuthInput input{values[0], values[1], values[2], values[3], values.size() > 4 ? values[4] : ""};
    co_await apply_synced_auth(std::move(ctx), std::move(input));
}

}  // namespace mirovex
