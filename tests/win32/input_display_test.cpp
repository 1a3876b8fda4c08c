#include "platform/input.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace mirovex::platform {
namespace {

using R = InputRecord;

// Absolute moves over the virtual desktop: 0 ... 65535 spans all monitors.
TEST(SendInput, MovesTheCursorToAbsolutePositionsOverTheVirtualDesktop) {
    ASSERT_TRUE(switch_to_input_desktop());
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    struct Case {
        int32_t dx, dy;
    };
    for (const Case& c : {Case{65535, 0}, Case{32768, 32768}, Case{0, 65535}, Case{16384, 49151}, Case{65535, 65535},
                          Case{0, 0}}) {
        const R move = R::mouse(c.dx, c.dy, 0, kMouseAbsolute | kMouseVirtualDesk | kMouseMove);
        send_input(std::span(&move, 1));
        POINT p{};
        ASSERT_TRUE(GetCursorPos(&p));
        EXPECT_EQ(p.x, left + int64_t{c.dx} * width / 65536) << c.dx << "," << c.dy;
        EXPECT_EQ(p.y, top + int64_t{c.dy} * height / 65536) << c.dx << "," << c.dy;
    }
}

struct Seen {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
std::vector<Seen> g_seen;

LRESULT CALLBACK record_input(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_CHAR:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_MOUSEWHEEL:
            g_seen.push_back({message, wparam, lparam});
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// One window for the suite: destroying a window costs Wine about 2 s.
class InputWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        switch_to_input_desktop();
        WNDCLASSW wc{};
        wc.lpfnWndProc = record_input;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MirovexInputLane";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"input", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                nullptr, wc.hInstance, nullptr);
    }
    static void TearDownTestSuite() {
        if (hwnd_) DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(hwnd_, nullptr);
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        pump(300);
        ASSERT_EQ(GetFocus(), hwnd_);
        g_seen.clear();
    }

    // Runs the window's messages until `count` of them were recorded.
    std::vector<Seen> receive(size_t count) {
        const DWORD end = GetTickCount() + 3000;
        while (g_seen.size() < count && GetTickCount() < end) pump(20);
        pump(50);  // anything beyond the expected
        std::vector<Seen> out;
        out.swap(g_seen);
        return out;
    }

    static void pump(DWORD ms) {
        const DWORD end = GetTickCount() + ms;
        do {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            Sleep(5);
        } while (GetTickCount() < end);
    }

    static inline HWND hwnd_ = nullptr;
};

unsigned scan_of(LPARAM lp) { return (static_cast<unsigned>(lp) >> 16) & 0xFF; }
bool extended_of(LPARAM lp) { return (static_cast<unsigned>(lp) >> 24) & 1; }
bool released_of(LPARAM lp) { return (static_cast<unsigned>(lp) >> 31) & 1; }

// Keys go by scan code with virtual key 0, as the records are built. Wine
// delivers them with their scan code and extended bit and leaves the virtual
// key 0 (so TranslateMessage makes no character of them); Windows maps the
// virtual key from the scan code.
TEST_F(InputWindow, ScanCodeKeysArriveWithTheirScanCode) {
    const R keys[] = {R::key_by_scan_code(0x1E, kKeyScanCode), R::key_by_scan_code(0x1E, kKeyScanCode | kKeyUp),
                      R::key_by_scan_code(0x48, kKeyScanCode | kKeyExtended),
                      R::key_by_scan_code(0x48, kKeyScanCode | kKeyExtended | kKeyUp)};
    for (const R& key : keys) send_input(std::span(&key, 1));
    auto seen = receive(4);
    ASSERT_EQ(seen.size(), 4u);
    const struct {
        UINT message;
        unsigned scan;
        bool extended;
    } expected[] = {{WM_KEYDOWN, 0x1E, false}, {WM_KEYUP, 0x1E, false}, {WM_KEYDOWN, 0x48, true}, {WM_KEYUP, 0x48, true}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].message, expected[i].message) << i;
        EXPECT_EQ(scan_of(seen[i].lparam), expected[i].scan) << i;
        EXPECT_EQ(extended_of(seen[i].lparam), expected[i].extended) << i;
        EXPECT_EQ(released_of(seen[i].lparam), expected[i].message == WM_KEYUP) << i;
        EXPECT_EQ(seen[i].wparam, 0u) << i;
    }

    // The IME toggle goes by virtual key.
    const R toggle[] = {R::key_by_virtual_key(0x15, 0), R::key_by_virtual_key(0x15, kKeyUp)};
    send_input(toggle);
    seen = receive(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, UINT{WM_KEYDOWN});
    EXPECT_EQ(seen[0].wparam, WPARAM{0x15});
    EXPECT_EQ(seen[1].message, UINT{WM_KEYUP});
    EXPECT_EQ(seen[1].wparam, WPARAM{0x15});
}

// Typed text: one batch of UTF-16 units, a surrogate pair as two units.
TEST_F(InputWindow, UnicodeRecordsArriveAsCharacters) {
    std::vector<R> text;
    for (uint16_t unit : {0xC548, 0x0041, 0xD83D, 0xDE00}) {
        text.push_back(R::key_by_scan_code(unit, kKeyUnicode));
        text.push_back(R::key_by_scan_code(unit, kKeyUnicode | kKeyUp));
    }
    send_input(text);
    std::vector<WPARAM> chars;
    for (const Seen& s : receive(12)) {
        if (s.message == WM_CHAR) chars.push_back(s.wparam);
    }
    EXPECT_EQ(chars, (std::vector<WPARAM>{0xC548, 0x0041, 0xD83D, 0xDE00}));
}

// A click is one batch: move, press and release at the same place.
TEST_F(InputWindow, AClickAndAWheelStepReachTheWindow) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // The screen point (250, 200): client point (150, 100) of the window.
    const int32_t dx = static_cast<int32_t>(((250 - left) * 65536 + width - 1) / width);
    const int32_t dy = static_cast<int32_t>(((200 - top) * 65536 + height - 1) / height);
    const uint32_t base = kMouseAbsolute | kMouseVirtualDesk | kMouseMove;
    const R click[] = {R::mouse(dx, dy, 0, base | kMouseLeftDown), R::mouse(dx, dy, 0, base | kMouseLeftUp)};
    send_input(click);
    auto seen = receive(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, UINT{WM_LBUTTONDOWN});
    EXPECT_EQ(seen[1].message, UINT{WM_LBUTTONUP});
    for (const Seen& s : seen) {
        EXPECT_EQ(static_cast<short>(LOWORD(s.lparam)), 150);
        EXPECT_EQ(static_cast<short>(HIWORD(s.lparam)), 100);
    }

    const R wheel = R::mouse(0, 0, -1, kMouseWheel);
    send_input(std::span(&wheel, 1));
    seen = receive(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, UINT{WM_MOUSEWHEEL});
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(seen[0].wparam), -1);
}

}  // namespace
}  // namespace mirovex::platform
