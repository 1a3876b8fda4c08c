// The URL goes to rundll32.exe's URL protocol handler, which opens it in the
// default browser. rundll32.exe is started from the system folder by its full
// path, so no file of that name elsewhere (the current folder, PATH) is run.
#include "platform/browser.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

void launch_browser(const std::string& url) {
    auto wide_url = win32::to_wide(url);
    if (!wide_url) return;
    wchar_t system_dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring exe = std::wstring(system_dir, n) + L"\\rundll32.exe";
    std::wstring command = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + *wide_url;
    std::vector<wchar_t> command_line(command.begin(), command.end());
    command_line.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace mirovex::platform
