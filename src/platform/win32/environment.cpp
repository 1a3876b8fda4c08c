#include "platform/environment.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

std::optional<std::string> env_var(const char* name) {
    auto wide_name = win32::to_wide(name ? name : "");
    if (!wide_name || wide_name->empty()) return std::nullopt;
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Zero is both "unset" and "set to the empty text".
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win32::to_utf8(value, true);
        }
        // Too small: `n` is the size needed, terminator included. Ask again,
        // since the value may change between the two calls.
        value.assign(n, L'\0');
    }
}

// Arguments that are not valid UTF-16 keep their valid parts; each unpaired
// surrogate becomes U+FFFD, so such an argument never equals an option.
std::vector<std::string> process_arguments(int argc, char** argv) {
    int count = 0;
    win32::LocalPtr<LPWSTR> list(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> args;
    if (!list) {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        return args;
    }
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(list.get()[i], false).value_or(std::string()));
    return args;
}

}  // namespace mirovex::platform
