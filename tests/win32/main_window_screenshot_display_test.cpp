// The main window painted for real with GDI under Wine: scripted models on
// both tabs with a full device list and notices, the tray icon and its menu,
// and a second instance bringing the hidden window back. Each state is left
// on screen for a screenshot (screenshots.sh).
// The program's headers come first: <windows.h> makes IDC_PIN a macro.
#include "gui_win32/main_window.h"
#include "gui_win32/single_instance.h"
#include "gui_win32/tray_autostart.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mirovex {
namespace {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    MSG msg;
    while (std::chrono::steady_clock::now() < end) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

// Asks screenshots.sh for a picture of the screen as it is now and waits for it.
void screenshot(const std::string& name) {
    const char* dir = std::getenv("MIROVEX_SHOT_DIR");
    if (!dir || !*dir) return;
    std::string windows_dir = std::string("Z:") + dir;
    for (char& c : windows_dir)
        if (c == '/') c = '\\';
    std::filesystem::path ready = std::filesystem::path(windows_dir) / (name + ".ready");
    std::filesystem::path done = std::filesystem::path(windows_dir) / (name + ".done");
    std::filesystem::remove(done);
    FILE* f = _wfopen(ready.wstring().c_str(), L"wb");
    if (f) fclose(f);
    auto end = std::chrono::steady_clock::now() + 15s;
    while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < end) pump_for(50ms);
}

RemoteHostEntry host(const char* name, bool online, const char* platform) {
    RemoteHostEntry h;
    h.deviceId = std::string("id-") + name;
    h.deviceName = name;
    h.platform = platform;
    h.isOnline = online;
    return h;
}

GuiModel scripted_model() {
    GuiModel m;
    m.device_name = "거실 데스크톱";
    m.status_text = "🟢 온라인 대기 중 · 원격 접속을 기다리고 있습니다";
    m.display_name = "김민수";
    m.notice = "✓ 카카오 로그인 완료! 원격 허용 및 다른 컴퓨터 제어가 모두 준비되었습니다.";
    m.pin_set = true;
    m.online = true;
    m.hosts = {host("사무실 iMac", true, "macos"), host("작업실 노트북", true, "windows"),
               host("부모님 댁 PC", false, "windows"), host("MacBook Air", true, "macos"), host("예비 PC", false, "windows")};
    return m;
}

HWND control(HWND window, int id) { return GetDlgItem(window, id); }

class MainWindowOnWine : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_shared<SharedGuiModel>(scripted_model());
        auto [tx, rx] = GuiCommandChannel::create();
        receiver.emplace(std::move(rx));
        window = reinterpret_cast<HWND>(create_main_window(new_main_window_state(std::move(tx), model, false)));
        ShowWindow(window, SW_SHOW);
        SetForegroundWindow(window);
        pump_for(500ms);
    }
    void TearDown() override {
        if (IsWindow(window)) {
            SendMessageW(window, WM_COMMAND, IDM_TRAY_QUIT, 0);
            pump_for(200ms);
        }
    }
    void model_changed(const std::function<void(GuiModel&)>& write) {
        model->with(write);
        PostMessageW(window, WM_APP_MODEL_CHANGED, 0, 0);
        pump_for(400ms);
    }

    GuiModelPtr model;
    std::optional<GuiCommandChannel::Receiver> receiver;
    HWND window = nullptr;
};

TEST_F(MainWindowOnWine, TabsListNoticesAndTray) {
    ASSERT_TRUE(IsWindow(window));
    RECT frame;
    GetWindowRect(window, &frame);
    UINT dpi = GetDpiForWindow(window);
    float s = dpi ? dpi / 96.0f : 1.0f;
    EXPECT_EQ(frame.right - frame.left, scale_length(556, s));
    EXPECT_EQ(frame.bottom - frame.top, scale_length(772, s));
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_REFRESH_HOSTS)));
    EXPECT_FALSE(IsWindowVisible(control(window, IDC_PC_NAME)));
    screenshot("1-viewer-tab-device-list");

    // The tray icon exists: the shell accepts a change to it.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Mirovex (미로벡스) · 호스트 대기 & 원격 뷰어");
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));

    SendMessageW(window, WM_COMMAND, IDC_TAB_HOST, 0);
    pump_for(400ms);
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_PC_NAME)));
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_UNLINK)));
    wchar_t name[64] = {};
    GetWindowTextW(control(window, IDC_PC_NAME), name, 64);
    EXPECT_STREQ(name, L"거실 데스크톱");
    screenshot("2-host-tab");

    model_changed([](GuiModel& m) {
        m.notice = "브라우저 인증 대기 시간이 만료되었습니다.";
        m.notice_is_error = true;
        m.auth_busy = true;
        m.remote_active = true;
        m.status_text = "내 스마트폰 기기에서 원격 화면 연결 중";
        m.autostart_enabled = true;
    });
    EXPECT_FALSE(IsWindowEnabled(control(window, IDC_SIGN_IN_KAKAO)));
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_DISCONNECT)));
    screenshot("3-host-tab-error-busy-remote");

    model_changed([](GuiModel& m) {
        m.display_name.reset();
        m.notice.reset();
        m.auth_busy = false;
        m.remote_active = false;
    });
    SendMessageW(window, WM_COMMAND, IDC_TAB_VIEWER, 0);
    pump_for(400ms);
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_GO_TO_SIGN_IN)));
    screenshot("4-viewer-tab-no-account");

    // The tray menu, shown until the screenshot is taken.
    model_changed([](GuiModel& m) { m.remote_active = true; });
    std::thread closer([] {
        std::this_thread::sleep_for(1s);
        screenshot("5-tray-menu");
        EndMenu();
    });
    SendMessageW(window, WM_APP_TRAY_NOTIFY, 0, WM_RBUTTONUP);
    closer.join();
    pump_for(200ms);

    SendMessageW(window, WM_COMMAND, IDM_TRAY_QUIT, 0);
    pump_for(200ms);
    EXPECT_FALSE(IsWindow(window));
    nid.uFlags = NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
}

TEST_F(MainWindowOnWine, SecondInstanceBringsTheHiddenWindowBack) {
    auto mutex = take_single_instance();
    ASSERT_TRUE(mutex);
    SendMessageW(window, WM_CLOSE, 0, 0);
    pump_for(300ms);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    screenshot("6-hidden-in-tray");

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --second-instance";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The window's messages must flow while the second instance runs.
    DWORD code = STILL_ACTIVE;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT && std::chrono::steady_clock::now() < end)
        pump_for(50ms);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    pump_for(500ms);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(GetForegroundWindow(), window);
    screenshot("7-brought-back");
}

}  // namespace
}  // namespace mirovex

int main(int argc, char** argv) {
    // The second instance: signal the first one and exit 0.
    if (argc == 2 && std::string(argv[1]) == "--second-instance") return mirovex::take_single_instance() ? 1 : 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
