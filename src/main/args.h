// Argument tests of the command-line dispatcher. Every test looks at every
// element, the program path included, with exact, case-sensitive equality.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirovex {

using Args = std::vector<std::string>;

bool args_have(const Args& args, const char* option);
// The element after the first element equal to `option`; none when absent or last.
std::optional<std::string> option_value(const Args& args, const char* option);
// The "--pin" value, otherwise the "--set-pin" value.
std::optional<std::string> pin_argument(const Args& args);
inline bool args_have_stop_daemon(const Args& a) { return args_have(a, "--stop-daemon"); }
inline bool args_have_status_json(const Args& a) { return args_have(a, "--status-json"); }
inline bool args_have_sync_auth_stdin(const Args& a) { return args_have(a, "--sync-auth-stdin"); }
inline bool args_have_status(const Args& a) { return args_have(a, "--status"); }
bool args_request_engine(const Args& args);
std::optional<size_t> sync_auth_position(const Args& args);

}  // namespace mirovex
