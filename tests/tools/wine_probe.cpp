// A Windows helper for tests under Wine: reads and sets the clipboard text,
// reports the keys that reach a focused window of its own, drives the service
// manager, counts processes and tells who owns a path.
//
//   mirovex-wine-probe clipboard-get        the clipboard's text (UTF-8), or
//                                           nothing and exit 3 when it holds none
//   mirovex-wine-probe clipboard-set TEXT   TEXT (UTF-8) on the clipboard
//   mirovex-wine-probe keys SECONDS         "ready", then "down VK SCAN" and
//                                           "up VK SCAN" per key message for
//                                           SECONDS
//   mirovex-wine-probe window CLASS         "X Y WIDTH HEIGHT": the client area
//                                           of the class's top-level window on
//                                           the screen
//   mirovex-wine-probe post CLASS MESSAGE WPARAM LPARAM
//                                           posts a message to that window
//   mirovex-wine-probe paint CLASS COUNT    repaints that window and its
//                                           controls COUNT times, each paint
//                                           done before the next; prints
//                                           "gui-resources BEFORE AFTER" (the
//                                           owner's GDI object count, 0 where
//                                           the system does not tell)
//   mirovex-wine-probe service NAME start|stop|state
//                                           starts or stops a service, then
//                                           prints "STATE EXITCODE" (RUNNING,
//                                           STOPPED, ...); exit 3 when it is
//                                           not registered
//   mirovex-wine-probe service NAME create COMMAND
//                                           registers an own-process service
//                                           started automatically as the
//                                           local system, running COMMAND
//   mirovex-wine-probe processes EXE        how many processes run the image EXE
//   mirovex-wine-probe owner PATH           the account that owns the file or
//                                           folder, as "DOMAIN\name" (UTF-8)
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// The clipboard may be held for a moment by the program under test.
bool open_clipboard() {
    for (int i = 0; i < 100; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(20);
    }
    return false;
}

int clipboard_get() {
    if (!open_clipboard()) return 2;
    int rc = 3;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* text = static_cast<const wchar_t*>(GlobalLock(h))) {
            std::string s = utf8(text);
            std::fwrite(s.data(), 1, s.size(), stdout);
            GlobalUnlock(h);
            rc = 0;
        }
    }
    CloseClipboard();
    return rc;
}

int clipboard_set(const std::wstring& w) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    if (!h) return 2;
    std::memcpy(GlobalLock(h), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    if (!open_clipboard()) {
        GlobalFree(h);
        return 2;
    }
    EmptyClipboard();
    bool ok = SetClipboardData(CF_UNICODETEXT, h) != nullptr;
    if (!ok) GlobalFree(h);
    CloseClipboard();
    return ok ? 0 : 2;
}

LRESULT CALLBACK report_keys(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) {
        bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        std::printf("%s %u %u\n", down ? "down" : "up", static_cast<unsigned>(wparam),
                    static_cast<unsigned>((lparam >> 16) & 0x1FF));
        std::fflush(stdout);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

int keys(int seconds) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = report_keys;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MirovexWineProbe";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (!hwnd) return 2;
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    std::printf("ready\n");
    std::fflush(stdout);
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (GetForegroundWindow() != hwnd) SetForegroundWindow(hwnd);
    }
    DestroyWindow(hwnd);
    return 0;
}

HWND find(const char* class_name) {
    int n = MultiByteToWideChar(CP_UTF8, 0, class_name, -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, class_name, -1, w.data(), n);
    return FindWindowW(w.c_str(), nullptr);
}

int window(const char* class_name) {
    HWND hwnd = find(class_name);
    RECT client{};
    POINT origin{0, 0};
    if (!hwnd || !GetClientRect(hwnd, &client) || !ClientToScreen(hwnd, &origin)) return 2;
    std::printf("%ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
    return 0;
}

int post(const char* class_name, const char* message, const char* wparam, const char* lparam) {
    HWND hwnd = find(class_name);
    if (!hwnd) return 2;
    return PostMessageW(hwnd, UINT(std::strtoul(message, nullptr, 0)), WPARAM(std::strtoull(wparam, nullptr, 0)),
                        LPARAM(std::strtoll(lparam, nullptr, 0)))
               ? 0
               : 2;
}

DWORD gdi_objects(HANDLE process) { return process ? GetGuiResources(process, GR_GDIOBJECTS) : 0; }

int paint(const char* class_name, int count) {
    HWND hwnd = find(class_name);
    if (!hwnd) return 2;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    DWORD before = gdi_objects(process);
    // A paint of another process's window is sent to it and waited for.
    for (int i = 0; i < count; ++i) RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD after = gdi_objects(process);
    if (process) CloseHandle(process);
    std::printf("gui-resources %lu %lu\n", static_cast<unsigned long>(before), static_cast<unsigned long>(after));
    return 0;
}

const char* state_name(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "OTHER";
    }
}

int service(const std::string& name, const std::string& action) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 2;
    SC_HANDLE svc = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    int rc = 3;
    if (svc) {
        SERVICE_STATUS status{};
        bool ok = action == "state" || (action == "start" && StartServiceA(svc, 0, nullptr)) ||
                  (action == "stop" && ControlService(svc, SERVICE_CONTROL_STOP, &status));
        DWORD error = ok ? 0 : GetLastError();
        if (QueryServiceStatus(svc, &status)) {
            std::printf("%s %lu\n", state_name(status.dwCurrentState), status.dwWin32ExitCode);
            rc = ok ? 0 : 4;
            if (!ok) std::fprintf(stderr, "%s failed: %lu\n", action.c_str(), error);
        } else {
            rc = 2;
        }
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(manager);
    return rc;
}

int create_service(const std::wstring& name, const std::wstring& command) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 2;
    SC_HANDLE svc = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    int rc = svc ? 0 : 4;
    if (!svc) std::fprintf(stderr, "create failed: %lu\n", GetLastError());
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    return rc;
}

int owner(const std::wstring& path) {
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return 2;
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    bool named = LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use);
    if (named) std::printf("%s\\%s\n", utf8(domain).c_str(), utf8(name).c_str());
    LocalFree(descriptor);
    return named ? 0 : 2;
}

int processes(const std::string& image) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 2;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(utf8(entry.szExeFile).c_str(), image.c_str()) == 0) ++count;
    CloseHandle(snapshot);
    std::printf("%d\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "clipboard-get" && argc == 2) return clipboard_get();
    // Texts and paths from the UTF-16 command line: argv holds them in the
    // ANSI code page.
    int wargc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    std::vector<std::wstring> wide(wargv, wargv ? wargv + wargc : wargv);
    LocalFree(wargv);
    const bool same = static_cast<int>(wide.size()) == argc;
    if (cmd == "clipboard-set" && argc == 3) return same ? clipboard_set(wide[2]) : 1;
    if (cmd == "service" && argc == 5 && std::strcmp(argv[3], "create") == 0)
        return same ? create_service(wide[2], wide[4]) : 1;
    if (cmd == "owner" && argc == 3) return same ? owner(wide[2]) : 1;
    if (cmd == "keys" && argc == 3) return keys(std::atoi(argv[2]));
    if (cmd == "window" && argc == 3) return window(argv[2]);
    if (cmd == "post" && argc == 6) return post(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "paint" && argc == 4) return paint(argv[2], std::atoi(argv[3]));
    if (cmd == "service" && argc == 4) return service(argv[2], argv[3]);
    if (cmd == "processes" && argc == 3) return processes(argv[2]);
    std::fprintf(stderr,
                 "usage: mirovex-wine-probe clipboard-get | clipboard-set TEXT | keys SECONDS | window CLASS"
                 " | post CLASS MESSAGE WPARAM LPARAM | paint CLASS COUNT | service NAME start|stop|state"
                 " | service NAME create COMMAND | processes EXE | owner PATH\n");
    return 1;
}
