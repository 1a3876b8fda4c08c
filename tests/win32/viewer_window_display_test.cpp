// The viewer window's painting through the real GDI: one window of the class
// "MirovexViewerWindow" shows each phase of a scripted model, with a picture
// while streaming; each phase is read back from the screen, checked at a few
// points and saved as a BMP under screenshots/ for a person to look at. Also
// the dropped-files reading with more files than a drop may carry, and the
// executable's icon as the class icon.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui.h"
#include "run_self.h"
#include "viewer_gui/viewer_layout.h"

namespace mirovex::viewer {
namespace {

// Paints a view set by the test, as the viewer window paints its model.
class ScriptedViewer : public gui::WindowProc {
public:
    ViewerView view;
    size_t pin_digits = 0;
    std::vector<uint8_t> picture;
    uint32_t picture_width = 0, picture_height = 0;
    ViewerFonts fonts;
    float scale = 1.0f;

    void on_create(gui::WindowHandle window) override {
        uint32_t dpi = gui::window_dpi(window);
        scale = dpi == 0 ? 1.0f : float(dpi) / 96.0f;
        auto descs = viewer_font_descs(scale);
        fonts = ViewerFonts{gui::create_font(descs[0]), gui::create_font(descs[1]), gui::create_font(descs[2]),
                            gui::create_font(descs[3])};
    }
    std::optional<gui::DrawList> on_paint(int32_t width, int32_t height) override {
        std::optional<PictureView> p;
        if (!picture.empty()) p = PictureView{picture.data(), picture_width, picture_height, picture.size()};
        return paint_viewer(view, ViewerFrameState{scale, false, 100}, pin_digits, fonts, p, width, height).ops;
    }
    gui::DrawList on_draw_item(const gui::DrawItem&) override { return {}; }
    std::optional<gui::EditColors> on_edit_colors() override { return std::nullopt; }
    std::optional<intptr_t> on_message(uint32_t, uintptr_t, intptr_t) override { return std::nullopt; }
    void on_destroy() override {
        for (gui::FontHandle f : {fonts.code, fonts.title, fonts.body, fonts.small}) gui::delete_font(f);
    }
};

// The client area as it is on the screen, top-down BGRA.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x] & 0xFFFFFF; }
};

Shot capture(HWND hwnd) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    Shot s;
    s.width = rc.right;
    s.height = rc.bottom;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, s.width, s.height);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, s.width, s.height, screen, origin.x, origin.y, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = s.width;
    info.bmiHeader.biHeight = -s.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    s.pixels.resize(size_t(s.width) * s.height);
    GetDIBits(mem, bmp, 0, UINT(s.height), s.pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return s;
}

void save_bmp(const Shot& s, const std::string& path) {
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = s.width;
    info.biHeight = -s.height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    DWORD bytes = DWORD(s.pixels.size() * 4);
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + bytes;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(reinterpret_cast<const char*>(s.pixels.data()), bytes);
}

// Pixels of the colour inside the rectangle.
int count(const Shot& s, gui::Rect r, uint32_t color) {
    int n = 0;
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, s.height); ++y)
        for (int x = std::max(r.left, 0); x < std::min(r.right, s.width); ++x) n += s.at(x, y) == color;
    return n;
}
// Pixels inside the rectangle that differ from the colour (text drawn on it).
int differing(const Shot& s, gui::Rect r, uint32_t color) {
    return (std::min(r.bottom, s.height) - r.top) * (std::min(r.right, s.width) - r.left) - count(s, r, color);
}

void pump_and_repaint(HWND hwnd) {
    InvalidateRect(hwnd, nullptr, FALSE);
    UpdateWindow(hwnd);
    MSG msg;
    for (int i = 0; i < 20; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(25);
    }
}

ViewerView phase_view(Screen screen) {
    ViewerView v;
    v.screen = screen;
    v.host_name = "서재 데스크톱";
    v.host_platform = "macos";
    return v;
}

// Runs in a child process, so that the font substitute set by the parent is read at start.
TEST(ViewerWindowPaint, DISABLED_EachPhaseOnScreen) {
    gui::register_window_class(kViewerWindowClass, gui::load_application_icon(), true);
    auto owned = std::make_unique<ScriptedViewer>();
    ScriptedViewer* v = owned.get();
    gui::WindowDesc desc{kViewerWindowClass, viewer_window_title("서재 데스크톱", true),
                         gui::kWsCaption | gui::kWsSysMenu | gui::kWsThickFrame | gui::kWsVisible | gui::kWsClipChildren,
                         20, 20, 1000, 700};
    HWND hwnd = reinterpret_cast<HWND>(gui::create_window(desc, std::move(owned)));
    ASSERT_NE(hwnd, nullptr);
    // The class carries the executable's own icon 1 (this test has the program's resources).
    HICON own = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    EXPECT_NE(own, nullptr);
    EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, GCLP_HICON)), own);
    ShowWindow(hwnd, SW_SHOW);
    CreateDirectoryW(L"screenshots", nullptr);

    struct Phase {
        const char* name;
        ViewerView view;
        size_t pin_digits;
    };
    ViewerView approval = phase_view(Screen::PhoneApproval);
    approval.secs_left = 163;
    approval.text = "482913";
    ViewerView connecting = phase_view(Screen::Connecting);
    connecting.text = "스마트폰 승인 완료 · 대상 컴퓨터와 보안 통로를 여는 중입니다...";
    ViewerView pin = phase_view(Screen::PinEntry);
    pin.pin_error = "PIN이 올바르지 않습니다. 남은 시도 4회";
    ViewerView streaming = phase_view(Screen::Streaming);
    streaming.rtt_ms = 18;
    streaming.remaining_secs = 3421;
    streaming.mac_shortcuts = true;
    streaming.ime_korean = true;
    streaming.upload_name = "분기보고서_2026_최종.xlsx";
    streaming.upload_percent = 37;
    streaming.notice = "📁 파일 전송 중: 분기보고서_2026_최종.xlsx (37%) · 완료되면 원격 컴퓨터의 다운로드 폴더에 저장됩니다";
    ViewerView ended = phase_view(Screen::Ended);
    ended.text = "원격 세션이 종료되었습니다. 상대 컴퓨터가 연결을 끊었거나 허용 시간이 끝났습니다.";
    const Phase phases[] = {
        {"preparing", phase_view(Screen::Preparing), 0}, {"approval", approval, 0}, {"connecting", connecting, 0},
        {"pin", pin, 3},  {"streaming", streaming, 0},   {"ended", ended, 0},
    };

    // A 16:9 picture of colour bars.
    v->picture_width = 640;
    v->picture_height = 360;
    v->picture.resize(640 * 360 * 4);
    const uint32_t bars[4] = {0xE04040, 0x40C040, 0x4060E0, 0xF0F0F0};
    for (uint32_t y = 0; y < 360; ++y)
        for (uint32_t x = 0; x < 640; ++x) {
            uint32_t c = bars[x / 160];
            uint8_t* p = &v->picture[(size_t(y) * 640 + x) * 4];
            p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF, p[3] = 255;
        }

    for (const Phase& phase : phases) {
        v->view = phase.view;
        v->pin_digits = phase.pin_digits;
        pump_and_repaint(hwnd);
        Shot s = capture(hwnd);
        ASSERT_GT(s.width, 900);
        save_bmp(s, std::string("screenshots/viewer_") + phase.name + ".bmp");
        SCOPED_TRACE(phase.name);
        int32_t w = s.width, h = s.height;
        EXPECT_EQ(s.at(2, h - 2), 0x050811u);  // background
        EXPECT_EQ(s.at(w / 2, 2), 0x0B1222u);  // toolbar band
        // The title's text is drawn (glyphs, not an empty band).
        EXPECT_GT(differing(s, {14, 8, 200, 32}, 0x0B1222), 40);
        if (phase.view.screen == Screen::Streaming) {
            PictureFit f = fit_picture(1920, 1080, w, h - 40, 40);
            EXPECT_EQ(s.at(f.x + f.width / 8, f.y + f.height / 4), 0xE04040u);
            EXPECT_EQ(s.at(f.x + f.width * 7 / 8, f.y + f.height / 4), 0xF0F0F0u);
            EXPECT_GT(count(s, {w - 400, h - 48, w - 16, h - 14}, 0x0D1E34), 1000);  // toast
        } else {
            int32_t cw = std::min(w - 32, 460), L = (w - cw) / 2, ch = std::min(h - 64, 360);
            int32_t T = 40 + std::max((h - 40 - ch) / 2, 12);
            EXPECT_EQ(s.at(L + 30, T + 12), 0x0D172Cu);  // card fill
            EXPECT_EQ(s.at(L + cw / 2, T), 0x22D3EEu);   // card border
            // The first line of the card has glyphs on it.
            int32_t top = phase.view.screen == Screen::PinEntry ? 18 : phase.view.screen == Screen::PhoneApproval ? 28 : 82;
            if (phase.view.screen == Screen::Preparing || phase.view.screen == Screen::Connecting) top = 110;
            EXPECT_GT(differing(s, {L + 40, T + top + 4, L + cw - 40, T + top + 28}, 0x0D172C), 60);
        }
    }
    DestroyWindow(hwnd);
}

TEST(ViewerWindowPaint, EachPhaseOnScreenWithKoreanFont) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t nanum[] = L"NanumGothic";
    RegSetValueExW(key, L"Malgun Gothic", 0, REG_SZ, reinterpret_cast<const BYTE*>(nanum), sizeof nanum);
    RegCloseKey(key);
    EXPECT_EQ(platform::test::run_self(L"ViewerWindowPaint.DISABLED_EachPhaseOnScreen"), 0u);
}

// A drop as the shell hands it over: DROPFILES followed by the wide paths.
gui::DropHandle make_drop(const std::vector<std::wstring>& names) {
    size_t chars = 1;
    for (const auto& n : names) chars += n.size() + 1;
    HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(mem));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* out = reinterpret_cast<wchar_t*>(drop + 1);
    for (const auto& n : names) {
        std::memcpy(out, n.c_str(), (n.size() + 1) * sizeof(wchar_t));
        out += n.size() + 1;
    }
    GlobalUnlock(mem);
    return reinterpret_cast<gui::DropHandle>(mem);
}

// Of 20 dropped files the first 16 are read, in drop order; a path longer
// than 2047 units is skipped and still counts among the 16.
TEST(DroppedFiles, AtMostTheFirstSixteen) {
    std::vector<std::wstring> names;
    for (int i = 0; i < 20; ++i) names.push_back(L"C:\\받은 파일\\문서" + std::to_wstring(i) + L".txt");
    std::vector<std::string> paths = gui::take_dropped_files(make_drop(names));  // frees the drop
    ASSERT_EQ(paths.size(), 16u);
    EXPECT_EQ(paths[0], "C:\\받은 파일\\문서0.txt");
    EXPECT_EQ(paths[15], "C:\\받은 파일\\문서15.txt");

    names[2] = std::wstring(2048, L'a');
    paths = gui::take_dropped_files(make_drop(names));
    ASSERT_EQ(paths.size(), 15u);
    EXPECT_EQ(paths[2], "C:\\받은 파일\\문서3.txt");
    EXPECT_EQ(paths[14], "C:\\받은 파일\\문서15.txt");
}

}  // namespace
}  // namespace mirovex::viewer
