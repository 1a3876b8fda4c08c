// The main window painted for real with GDI under Wine: scripted models on
// both tabs with a full device list and notices, the executable's icon and
// the edit boxes' cue banners (its manifest asks for Common Controls 6), no
// GDI object left over by 500 paints, the tray icon with its menu and its
// return after a shell restart, a second instance bringing the hidden
// window back, and the end hiding every window. Each state is left on screen
// for a screenshot (screenshots.sh).
// The program's headers come first: <windows.h> makes IDC_PIN a macro.
#include "gui_win32/main_window.h"
#include "gui_win32/single_instance.h"
#include "gui_win32/tray_autostart.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include "import_hook.h"

#undef IDC_PIN  // the system's cursor id; here the program's PIN box

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// Pixels of a rectangle of the screen (client coordinates of `window`) that
// match `pick`, read back from the display in one copy.
template <typename Pick>
int count_screen_pixels(HWND window, RECT client_rect, Pick pick) {
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    int w = client_rect.right - client_rect.left, h = client_rect.bottom - client_rect.top;
    if (w <= 0 || h <= 0) return 0;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, screen, origin.x + client_rect.left, origin.y + client_rect.top, SRCCOPY);
    GdiFlush();
    int n = 0;
    const auto* px = static_cast<const uint8_t*>(bits);
    for (int i = 0; px && i < w * h; ++i)
        if (pick(px[4 * i + 2], px[4 * i + 1], px[4 * i])) ++n;
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return n;
}

// The rectangle of a child control in its parent's client coordinates.
RECT child_rect(HWND parent, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// GDI objects made and released by the program's code, counted at the
// system calls themselves.
std::atomic<long> gdi_live{0};
using CreateSolidBrushFn = HBRUSH(WINAPI*)(COLORREF);
using CreatePenFn = HPEN(WINAPI*)(int, int, COLORREF);
using CreateCompatibleDCFn = HDC(WINAPI*)(HDC);
using CreateCompatibleBitmapFn = HBITMAP(WINAPI*)(HDC, int, int);
using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
using DeleteDCFn = BOOL(WINAPI*)(HDC);
CreateSolidBrushFn real_create_solid_brush;
CreatePenFn real_create_pen;
CreateCompatibleDCFn real_create_compatible_dc;
CreateCompatibleBitmapFn real_create_compatible_bitmap;
DeleteObjectFn real_delete_object;
DeleteDCFn real_delete_dc;
template <typename H>
H counted(H h) {
    if (h) ++gdi_live;
    return h;
}
HBRUSH WINAPI counting_create_solid_brush(COLORREF c) { return counted(real_create_solid_brush(c)); }
HPEN WINAPI counting_create_pen(int style, int width, COLORREF c) { return counted(real_create_pen(style, width, c)); }
HDC WINAPI counting_create_compatible_dc(HDC dc) { return counted(real_create_compatible_dc(dc)); }
HBITMAP WINAPI counting_create_compatible_bitmap(HDC dc, int w, int h) {
    return counted(real_create_compatible_bitmap(dc, w, h));
}
BOOL WINAPI counting_delete_object(HGDIOBJ h) {
    BOOL ok = real_delete_object(h);
    if (ok) --gdi_live;
    return ok;
}
BOOL WINAPI counting_delete_dc(HDC dc) {
    BOOL ok = real_delete_dc(dc);
    if (ok) --gdi_live;
    return ok;
}
bool count_gdi_objects() {
    using platform::test::hook_import;
    real_create_solid_brush = reinterpret_cast<CreateSolidBrushFn>(
        hook_import("gdi32.dll", "CreateSolidBrush", reinterpret_cast<void*>(counting_create_solid_brush)));
    real_create_pen =
        reinterpret_cast<CreatePenFn>(hook_import("gdi32.dll", "CreatePen", reinterpret_cast<void*>(counting_create_pen)));
    real_create_compatible_dc = reinterpret_cast<CreateCompatibleDCFn>(
        hook_import("gdi32.dll", "CreateCompatibleDC", reinterpret_cast<void*>(counting_create_compatible_dc)));
    real_create_compatible_bitmap = reinterpret_cast<CreateCompatibleBitmapFn>(hook_import(
        "gdi32.dll", "CreateCompatibleBitmap", reinterpret_cast<void*>(counting_create_compatible_bitmap)));
    real_delete_object = reinterpret_cast<DeleteObjectFn>(
        hook_import("gdi32.dll", "DeleteObject", reinterpret_cast<void*>(counting_delete_object)));
    real_delete_dc =
        reinterpret_cast<DeleteDCFn>(hook_import("gdi32.dll", "DeleteDC", reinterpret_cast<void*>(counting_delete_dc)));
    return real_create_solid_brush && real_create_pen && real_create_compatible_dc && real_create_compatible_bitmap &&
           real_delete_object && real_delete_dc;
}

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

    // The header shows the executable's icon (blue, with a white screen),
    // not the system's fallback.
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1)), nullptr);
    RECT icon_rect{scale_length(36, s), scale_length(26, s), scale_length(78, s), scale_length(68, s)};
    int blue = count_screen_pixels(window, icon_rect, [](int r, int g, int b) { return b > 180 && r < 90 && g < 160; });
    EXPECT_GT(blue, 200) << "blue pixels of the header icon";

    // The tray icon exists: the shell accepts a change to it.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Mirovex (미로벡스) · 호스트 대기 & 원격 뷰어");
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));

    // The shell restarts: its icons are gone until the window's
    // TaskbarCreated message adds ours again.
    remove_tray_icon(reinterpret_cast<platform::gui::WindowHandle>(window));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
    SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));

    // 500 paints of the window and its buttons leave no GDI object behind.
    ASSERT_TRUE(count_gdi_objects());
    long live_before = gdi_live;
    for (int i = 0; i < 500; ++i) RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    pump_for(200ms);
    EXPECT_EQ(gdi_live - live_before, 0) << "GDI objects left over by 500 paints";

    SendMessageW(window, WM_COMMAND, IDC_TAB_HOST, 0);
    pump_for(400ms);
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_PC_NAME)));
    EXPECT_TRUE(IsWindowVisible(control(window, IDC_UNLINK)));
    wchar_t name[64] = {};
    GetWindowTextW(control(window, IDC_PC_NAME), name, 64);
    EXPECT_STREQ(name, L"거실 데스크톱");
    // The empty PIN box shows its cue banner (Common Controls 6 only): grey
    // text on the box's own dark background.
    wchar_t cue[64] = {};
    EXPECT_TRUE(SendMessageW(control(window, IDC_PIN), EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
    EXPECT_STREQ(cue, L"숫자 6자리 입력");
    RECT pin = child_rect(window, control(window, IDC_PIN));
    InflateRect(&pin, -3, -3);
    int cue_pixels = count_screen_pixels(window, pin, [](int r, int g, int b) { return r > 60 && g > 60 && b > 60; });
    EXPECT_GT(cue_pixels, 30) << "pixels of the PIN box's cue text";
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
    // The menu loop is followed by a message to the window, so that the next
    // menu closes when the user clicks elsewhere.
    MSG after_menu;
    EXPECT_TRUE(PeekMessageW(&after_menu, window, WM_NULL, WM_NULL, PM_REMOVE));
    pump_for(200ms);

    SendMessageW(window, WM_COMMAND, IDM_TRAY_QUIT, 0);
    pump_for(200ms);
    EXPECT_FALSE(IsWindow(window));
    nid.uFlags = NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
}

// A second top-level window of the thread, as a viewer window is: one
// colour, and a count of the model messages it was given.
class PlainWindow : public gui::WindowProc {
public:
    static constexpr gui::Color kFill = 0xFF00FF;
    static constexpr uint32_t kStateMessage = gui::kWmApp + 0x28;
    int states = 0;
    void on_create(gui::WindowHandle) override {}
    std::optional<gui::DrawList> on_paint(int32_t width, int32_t height) override {
        return gui::DrawList{gui::FillRect{{0, 0, width, height}, kFill}};
    }
    gui::DrawList on_draw_item(const gui::DrawItem&) override { return {}; }
    std::optional<gui::EditColors> on_edit_colors() override { return std::nullopt; }
    std::optional<intptr_t> on_message(uint32_t message, uintptr_t, intptr_t) override {
        if (message != kStateMessage) return std::nullopt;
        ++states;
        return 0;
    }
    void on_destroy() override {}
};

// The program's end: the main window and the viewer window leave the screen
// before the waits, and the waits keep dispatching the thread's messages (a
// late quit request is dropped) until their condition holds or their limit
// passes.
TEST_F(MainWindowOnWine, TheEndHidesEveryWindowAndItsWaitsKeepDispatching) {
    gui::register_window_class("MirovexViewerWindow", gui::load_application_icon(), true);
    auto owned = std::make_unique<PlainWindow>();
    PlainWindow* viewer = owned.get();
    HWND other = reinterpret_cast<HWND>(gui::create_window(
        {"MirovexViewerWindow", "Mirovex 원격 제어 — 서재 PC (Windows)", gui::kWsCaption | gui::kWsSysMenu | gui::kWsVisible,
         20, 20, 420, 320},
        std::move(owned)));
    ASSERT_NE(other, nullptr);
    pump_for(500ms);
    RECT client;
    GetClientRect(other, &client);
    auto fill = [](uint8_t r, uint8_t g, uint8_t b) { return r == 0xFF && g == 0 && b == 0xFF; };
    const int area = (client.right - client.left) * (client.bottom - client.top);
    ASSERT_TRUE(IsWindowVisible(window));
    EXPECT_GT(count_screen_pixels(other, client, fill), area / 2);
    screenshot("8-before-the-end");

    gui::hide_thread_windows();
    pump_for(300ms);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_FALSE(IsWindowVisible(other));
    EXPECT_TRUE(IsWindow(other));
    EXPECT_EQ(count_screen_pixels(other, client, fill), 0);
    screenshot("9-the-end-nothing-shown");

    PostMessageW(other, PlainWindow::kStateMessage, 0, 0);
    EXPECT_TRUE(gui::pump_messages_until([&] { return viewer->states == 1; }, 5s));
    PostQuitMessage(0);
    PostMessageW(other, PlainWindow::kStateMessage, 0, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gui::pump_messages_until([] { return false; }, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(viewer->states, 2);
    MSG left;
    EXPECT_FALSE(PeekMessageW(&left, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    DestroyWindow(other);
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
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --second-instance " + std::to_wstring(GetCurrentProcessId());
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

namespace {

// What the second instance's calls to the system were, in order.
std::vector<std::string> second_instance_calls;
using AllowSetForegroundWindowFn = BOOL(WINAPI*)(DWORD);
using PostMessageWFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
AllowSetForegroundWindowFn real_allow_set_foreground_window;
PostMessageWFn real_post_message;
BOOL WINAPI probe_allow_set_foreground_window(DWORD process) {
    second_instance_calls.push_back("allow " + std::to_string(process));
    return real_allow_set_foreground_window(process);
}
BOOL WINAPI probe_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    second_instance_calls.push_back("post " + std::to_string(message));
    return real_post_message(window, message, wparam, lparam);
}

// The second instance: signal the first one and exit 0 when it allowed the
// first instance's process to take the foreground before posting to it.
int second_instance(const std::string& first_process) {
    using mirovex::platform::test::hook_import;
    real_allow_set_foreground_window = reinterpret_cast<AllowSetForegroundWindowFn>(hook_import(
        "user32.dll", "AllowSetForegroundWindow", reinterpret_cast<void*>(probe_allow_set_foreground_window)));
    real_post_message = reinterpret_cast<PostMessageWFn>(
        hook_import("user32.dll", "PostMessageW", reinterpret_cast<void*>(probe_post_message)));
    if (!real_allow_set_foreground_window || !real_post_message) return 3;
    if (mirovex::take_single_instance()) return 1;
    std::vector<std::string> expected{"allow " + first_process, "post " + std::to_string(mirovex::WM_APP_SHOW_EXISTING)};
    if (second_instance_calls != expected) {
        for (const auto& c : second_instance_calls) std::fprintf(stderr, "second instance called: %s\n", c.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--second-instance") return second_instance(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
