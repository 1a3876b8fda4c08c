#include "signaling/account.h"

#include <openssl/sha.h>
#include <sodium.h>
#include <unicode/ustring.h>

#include "common/base64.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process_args.h"
#include "common/text.h"
#include "identity/host_state.h"
#include "platform/browser.h"
#include "platform/environment.h"
#include "signaling/devices.h"
#include "signaling/rest.h"

namespace mirovex {
namespace {

constexpr const char* kWebSessionFailed = "OAuth 보안 세션 발급에 실패했습니다.";
constexpr const char* kSignInExpired = "브라우저 인증 대기 시간이 만료되었습니다.";
constexpr const char* kSignInTimedOut = "브라우저 소셜 로그인이 시간 초과되었습니다.";
constexpr const char* kAuthFailed = "계정 인증 실패";
constexpr const char* kDefaultDisplayName = "Brenlow User";

// The next Unicode scalar value of valid UTF-8 text at `i`, advancing `i`.
char32_t next_scalar(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A URL as written to the log: control characters are shown escaped, so a
// service-supplied text cannot break a record into several lines.
std::string loggable(std::string_view url) {
    if (!is_valid_utf8(url)) return "<invalid UTF-8>";
    std::string out;
    size_t i = 0;
    while (i < url.size()) {
        size_t start = i;
        char32_t c = next_scalar(url, i);
        if (is_control(c))
            out += fmt::format("\\u{{{:02X}}}", static_cast<uint32_t>(c));
        else
            out.append(url.substr(start, i - start));
    }
    return out;
}

std::string sha256_base64url(std::string_view text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    return base64url_encode(digest, sizeof digest);
}

std::string fresh_poll_verifier() {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    uint8_t random[32];
    randombytes_buf(random, sizeof random);
    std::string verifier = base64url_encode(random, sizeof random);
    sodium_memzero(random, sizeof random);
    return verifier;
}

}  // namespace

std::string normalise_pairing_code(std::string_view code) {
    std::string_view trimmed = trim_unicode(code);
    if (trimmed.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(nullptr, 0, &wide_len, trimmed.data(), static_cast<int32_t>(trimmed.size()), 0xFFFD,
                         nullptr, &status);
    std::u16string wide(static_cast<size_t>(wide_len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), wide_len, nullptr, trimmed.data(), static_cast<int32_t>(trimmed.size()),
                         0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(trimmed);

    // Full case mapping may lengthen the text ("ß" becomes "SS").
    std::u16string upper(wide.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t upper_len = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(), wide_len, "",
                                     &status);
    if (U_FAILURE(status)) return std::string(trimmed);
    upper.resize(static_cast<size_t>(upper_len));
    return utf16_to_utf8(upper);
}

bool browser_url_allowed(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (!is_valid_utf8(url)) return false;
    size_t i = 0;
    while (i < url.size()) {
        char32_t c = next_scalar(url, i);
        if (is_control(c)) return false;
        switch (c) {
            case U' ': case U'"': case U'\'': case U'<': case U'>': case U'`': case U'|':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool in_system_context() {
    auto user = platform::env_var("USERNAME");
    if (user && equals_ignore_ascii_case(*user, "system")) return true;
    return process_has_argument("--agent") || process_has_argument("--service");
}

void open_browser_url(const std::string& url) {
    if (!browser_url_allowed(url)) {
        log::warn(log::kSignaling, "Blocked invalid browser URL: {}", loggable(url));
        return;
    }
    if (in_system_context()) {
        log::warn(log::kSignaling, "Refusing to spawn interactive browser from SYSTEM context. Open manually: {}",
                  url);
        return;
    }
    platform::launch_browser(url);
}

Task<> apply_sign_in_result(AppContext ctx, Json response, std::optional<std::string> device_name, bool host_only) {
    if (!rest::ok_is_true(response)) throw Error(rest::error_text(response, kAuthFailed));
    auto token = json_string(response, "accessToken");
    if (!token) throw Error("Missing accessToken");
    if (!response.contains("account")) throw Error("Missing account object");
    const Json& account = response.at("account");
    auto account_id = json_string(account, "accountId");
    if (!account_id) throw Error("Missing accountId");
    std::string display_name = json_string(account, "displayName").value_or(kDefaultDisplayName);

    store_sign_in_result(ctx->store, *token, *account_id, display_name, host_only, device_name);
    co_await register_host_device(ctx);
    if (!host_only) {
        try {
            co_await register_viewer_device(ctx);
        } catch (const std::exception& e) {
            log::warn(log::kSignaling, "Windows Viewer role registration warning: {}", e.what());
        }
    }
}

Task<> claim_pairing_code(AppContext ctx, std::string code, std::optional<std::string> device_name) {
    std::string base = ctx->store.snapshot().serverHttpBase;
    Json body = {{"pairingCode", normalise_pairing_code(code)}};
    Json response = co_await rest::post_json(ctx, base, rest::kPairingClaimPath, std::move(body), std::nullopt);
    co_await apply_sign_in_result(ctx, std::move(response), std::move(device_name), true);
}

Task<> sign_in_with_browser(AppContext ctx, std::string provider, std::optional<std::string> device_name,
                            SignInPolling polling) {
    std::string base = ctx->store.snapshot().serverHttpBase;
    std::string verifier = fresh_poll_verifier();
    std::string challenge = sha256_base64url(verifier);

    // Bodies are built before the co_await expressions: GCC 12 rejects braced
    // initialisers with string literals inside them ("array used as initializer").
    Json session_request = {{"pollChallenge", challenge}, {"provider", provider}};
    Json session = co_await rest::post_json(ctx, base, rest::kWebSessionPath, std::move(session_request),
                                            std::nullopt);
    auto launch_url = json_string(session, "launchUrl");
    if (!launch_url) throw Error(rest::error_text(session, kWebSessionFailed));
    log::info(log::kSignaling, "Opening system browser for {} OAuth: {}", provider, loggable(*launch_url));
    open_browser_url(*launch_url);

    for (int poll = 0; poll < polling.max_polls; ++poll) {
        co_await sleep_for(polling.interval);
        Json poll_request = {{"pollVerifier", verifier}};
        Json answer = co_await rest::post_json(ctx, base, rest::kPollPath, std::move(poll_request), std::nullopt);
        auto status = json_string(answer, "status");
        if (!status || *status == "EXPIRED") throw Error(kSignInExpired);
        if (*status == "COMPLETED") {
            co_await apply_sign_in_result(ctx, std::move(answer), std::move(device_name), false);
            co_return;
        }
    }
    throw Error(kSignInTimedOut);
}

}  // namespace mirovex
