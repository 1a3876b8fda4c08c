// Linking this PC to an account: by a registration code from the owner's
// phone or Mac app, or by browser sign-in with an identity provider. Both end
// in storing the account and registering the device roles.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/runtime.h"
#include "identity/app_context.h"

namespace mirovex {

struct SignInPolling {
    std::chrono::milliseconds interval{1500};  // waited before each poll
    int max_polls = 120;
};

// Sends the code trimmed and upper-cased; the account is marked host-only.
Task<> claim_pairing_code(AppContext ctx, std::string code, std::optional<std::string> device_name);

// Opens the provider's sign-in page in the browser and polls until the
// service reports the outcome (about three minutes at most).
Task<> sign_in_with_browser(AppContext ctx, std::string provider, std::optional<std::string> device_name,
                            SignInPolling polling = {});

// Checks a sign-in or registration-code answer, stores the account, then
// registers the host role and, unless host-only, the viewer role (whose
// failure is only logged).
Task<> apply_sign_in_result(AppContext ctx, Json response, std::optional<std::string> device_name, bool host_only);

// Hands a sign-in URL to the system browser, unless the URL is refused or the
// process runs in the SYSTEM context; never fails.
void open_browser_url(const std::string& url);

// "https://" or "http://" (exact case) and no control character, space,
// quote, '<', '>', '`' or '|'; the text must be valid UTF-8.
bool browser_url_allowed(std::string_view url);
// USERNAME is "system" (ASCII case ignored) or the process runs with
// "--agent" or "--service": no interactive browser may be started.
bool in_system_context();

// The code as sent: Unicode white space trimmed, full Unicode upper case.
std::string normalise_pairing_code(std::string_view code);

}  // namespace mirovex
