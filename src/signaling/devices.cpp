#include "signaling/devices.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "identity/device_keys.h"
#include "identity/host_state.h"
#include "signaling/rest.h"

namespace mirovex {
namespace {

constexpr const char* kHostNeedsLogin = "먼저 계정 로그인 또는 페어링 코드가 필요합니다.";
constexpr const char* kViewerNeedsLogin = "먼저 계정 로그인이 필요합니다.";
constexpr const char* kListNeedsLogin = "먼저 내 계정을 연결해 주세요.";
constexpr const char* kNoAccountId = "계정 ID 정보가 없습니다.";
constexpr const char* kHostRegistrationFailed = "기기 등록 실패";
constexpr const char* kViewerRegistrationFailed = "뷰어 기기 등록 실패";
constexpr const char* kListFailed = "기기 목록 조회에 실패했습니다.";
constexpr const char* kViewerHostOnlyLocal =
    "등록 코드(BM-...)는 '원격 허용' 전용입니다. 다른 컴퓨터를 원격 제어하려면 카카오·Google·Apple로 로그인해 주세요.";
constexpr const char* kEnsureHostOnlyLocal =
    "등록 코드(BM-...)는 원격 허용 전용입니다. 다른 컴퓨터를 제어하려면 카카오·Google·Apple로 로그인해 주세요.";
constexpr const char* kViewerRefusedHostOnly =
    "등록 코드로 연결된 상태입니다. 다른 컴퓨터를 제어하려면 [이 PC 원격 허용] 탭에서 카카오·Google·Apple로 한 번 "
    "로그인해 주세요.";
constexpr const char* kListHostOnlyLocal =
    "등록 코드로 연결된 상태입니다. 다른 컴퓨터 목록을 보려면 카카오·Google·Apple로 로그인해 주세요.";
constexpr const char* kListRefusedHostOnly =
    "등록 코드로 연결된 상태입니다. 다른 컴퓨터를 제어하려면 카카오·Google·Apple로 로그인해 주세요.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The refusal of a role the account does not have is recorded; a failure to
// save that mark does not change the answer.
void try_mark_host_only(const AppContext& ctx) {
    try {
        mark_host_only_auth(ctx->store);
    } catch (const std::exception&) {
    }
}

// The signed registration of one role, with that role's key, which is
// wiped again before the request goes out.
Json registration_body(const AppContext& ctx, const HostPersistedState& s, bool viewer, std::string& fingerprint) {
    SigningKey key = viewer ? load_viewer_signing_key(ctx->store) : load_host_signing_key(ctx->store);
    fingerprint = key.fingerprint();
    uint64_t timestamp = unix_now_secs();
    std::string text = viewer ? viewer_registration_text(*s.accountId, fingerprint, timestamp)
                              : host_registration_text(*s.accountId, fingerprint, timestamp);
    return Json{
        {"appVersion", viewer ? "1.2.0" : "1.1.0"},
        {"deviceName", viewer ? s.deviceName + " (뷰어)" : s.deviceName},
        {"ed25519PublicKey", key.public_key_base64()},
        {"osVersion", viewer ? "Windows x64 Viewer" : "Windows x64 (DXGI + Session 0)"},
        {"platform", "windows"},
        {"role", viewer ? "viewer" : "host"},
        {"signature", key.sign_base64(text)},
        {"timestamp", timestamp},
    };
}

RemoteHostEntry host_entry(const Json& item, std::string deviceId) {
    RemoteHostEntry e;
    e.deviceId = std::move(deviceId);
    e.deviceName = json_string(item, "deviceName").value_or("내 컴퓨터");
    e.platform = json_string(item, "platform").value_or("windows");
    e.publicKey = json_string(item, "publicKey").value_or("");
    e.keyFingerprint = json_string(item, "keyFingerprint").value_or("");
    e.osVersion = json_string(item, "osVersion").value_or("");
    e.isOnline = json_bool(item, "isOnline").value_or(false);
    return e;
}

}  // namespace

std::string fingerprint_log_prefix(std::string_view fingerprint) {
    return std::string(fingerprint.substr(0, 16));
}

void sort_hosts_online_first(std::vector<RemoteHostEntry>& hosts) {
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const RemoteHostEntry& a, const RemoteHostEntry& b) { return a.isOnline && !b.isOnline; });
}

Task<> register_host_device(AppContext ctx) {
    HostPersistedState s = ctx->store.snapshot();
    if (!s.accessToken) throw Error(kHostNeedsLogin);
    if (!s.accountId) throw Error(kNoAccountId);

    std::string fingerprint;
    Json body = registration_body(ctx, s, false, fingerprint);
    Json response =
        co_await rest::post_json(ctx, s.serverHttpBase, rest::kRegisterDevicePath, std::move(body), *s.accessToken);

    auto device_id = rest::nested_string(response, "device", "deviceId");
    if (!device_id) throw Error(rest::error_text(response, kHostRegistrationFailed));
    set_host_device_id(ctx->store, *device_id);
    log::info(log::kSignaling, "Registered Windows Host deviceId={} (FP: {}...)", *device_id,
              fingerprint_log_prefix(fingerprint));
    raise_state_changed(ctx);
}

Task<std::string> register_viewer_device(AppContext ctx) {
    HostPersistedState s = ctx->store.snapshot();
    if (s.authIsHostOnly) throw Error(kViewerHostOnlyLocal);
    if (!s.accessToken) throw Error(kViewerNeedsLogin);
    if (!s.accountId) throw Error(kNoAccountId);

    std::string fingerprint;
    Json body = registration_body(ctx, s, true, fingerprint);
    Json response =
        co_await rest::post_json(ctx, s.serverHttpBase, rest::kRegisterDevicePath, std::move(body), *s.accessToken);

    if (rest::ok_is_true(response)) {
        auto device_id = rest::nested_string(response, "device", "deviceId");
        if (!device_id) throw Error("Missing viewer deviceId");
        set_viewer_device_id(ctx->store, *device_id);
        log::info(log::kSignaling, "Registered Windows Viewer deviceId={} (FP: {}...)", *device_id,
                  fingerprint_log_prefix(fingerprint));
        co_return *device_id;
    }
    std::string text = rest::error_text(response, kViewerRegistrationFailed);
    if (contains(text, "scope") || contains(text, "host") || contains(text, "권한")) {
        try_mark_host_only(ctx);
        throw Error(kViewerRefusedHostOnly);
    }
    throw Error(text);
}

Task<std::string> ensure_viewer_device_id(AppContext ctx) {
    HostPersistedState s = ctx->store.snapshot();
    if (s.authIsHostOnly) throw Error(kEnsureHostOnlyLocal);
    if (s.viewerDeviceId && !s.viewerDeviceId->empty()) co_return *s.viewerDeviceId;
    co_return co_await register_viewer_device(std::move(ctx));
}

void register_viewer_in_background(AppContext ctx, Executor ex) {
    spawn_detached(std::move(ex), [ctx = std::move(ctx)]() -> Task<> {
        try {
            co_await ensure_viewer_device_id(ctx);
        } catch (const std::exception&) {
        }
    });
}

Task<std::vector<RemoteHostEntry>> fetch_device_list(AppContext ctx) {
    HostPersistedState s = ctx->store.snapshot();
    if (s.authIsHostOnly) throw Error(kListHostOnlyLocal);
    if (!s.accessToken) throw Error(kListNeedsLogin);
    std::string own_id = s.deviceId.value_or("");

    Json response = co_await rest::get_json(ctx, s.serverHttpBase, rest::kDeviceListPath, *s.accessToken);
    if (!rest::ok_is_true(response)) {
        std::string text = rest::error_text(response, kListFailed);
        if (contains(text, "scope") || contains(text, "host")) {
            try_mark_host_only(ctx);
            throw Error(kListRefusedHostOnly);
        }
        throw Error(text);
    }

    std::vector<RemoteHostEntry> hosts;
    auto list = response.find("hosts");
    if (list != response.end() && list->is_array()) {
        for (const Json& item : *list) {
            auto id = json_string(item, "deviceId");
            if (!id || id->empty() || *id == own_id) continue;
            hosts.push_back(host_entry(item, std::move(*id)));
        }
    }
    sort_hosts_online_first(hosts);
    co_return hosts;
}

}  // namespace mirovex
