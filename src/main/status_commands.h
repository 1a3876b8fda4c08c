// The status reports and the credential sync commands of the command line.
#pragma once

#include <string>
#include <vector>

#include "common/runtime.h"
#include "identity/app_context.h"

namespace mirovex {

// The values both sync commands hand on, in this order.
struct SyncAuthInput {
    std::string accessToken;
    std::string accountId;
    std::string displayName;
    std::string deviceName;
    std::string pin;  // empty: the PIN stays as it is
};

// "--status": six lines. Fails before printing when the host key cannot be loaded.
void print_status(const AppContext& ctx);
// "--status-json": one compact JSON line.
void print_status_json(const AppContext& ctx);

// Sets the PIN (when given), stores the credentials, registers the host role
// (a failure fails the command) and the viewer role (a failure is dropped),
// then prints the report line.
Task<> apply_synced_auth(AppContext ctx, SyncAuthInput input);
// "--sync-auth-stdin": the values as one JSON object on standard input.
Task<> sync_auth_from_stdin(AppContext ctx);
// The values from one JSON text, as "--sync-auth-stdin" reads them.
SyncAuthInput parse_sync_auth_json(const std::string& text);
// "--sync-auth": four or five values (the fifth is the PIN).
Task<> sync_auth_from_args(AppContext ctx, std::vector<std::string> values);

}  // namespace mirovex
