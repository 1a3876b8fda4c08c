// Runs this test executable again as a child process that runs only the
// (disabled) cases matching `filter`, and waits for it to end.
#pragma once

#include <windows.h>

#include <string>

namespace mirovex::platform::test {

struct ChildOptions {
    std::wstring extra_args;  // appended to the command line as they are
    DWORD creation_flags = 0;
    bool no_std_handles = false;
};

// The child's exit code, or ~0u when it could not be started or did not end
// within a minute.
inline DWORD run_self(const std::wstring& filter, const ChildOptions& options = {}) {
    wchar_t exe[MAX_PATH];
    if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return ~0u;
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + filter +
                       L" --gtest_also_run_disabled_tests " + options.extra_args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (options.no_std_handles) si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, options.creation_flags, nullptr, nullptr, &si, &pi))
        return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace mirovex::platform::test
