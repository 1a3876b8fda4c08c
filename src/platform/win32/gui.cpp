// Windows, controls, GDI painting and the tray. Every window of a class
// registered here keeps its WindowProc in GWLP_USERDATA from WM_CREATE to
// WM_DESTROY; painting runs the drawing list into a memory DC and copies it
// with one BitBlt.
#include "platform/gui.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <dwmapi.h>
#include <imm.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/win32/win32_util.h"

namespace mirovex::platform::gui {
namespace {

std::wstring wide(const std::string& text) { return win32::to_wide(text).value_or(std::wstring()); }

COLORREF colorref(Color c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

HWND hwnd_of(WindowHandle h) { return reinterpret_cast<HWND>(h); }

RECT rect_of(const Rect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// The WindowProc of a window being created, until its WM_CREATE takes it.
thread_local WindowProc* pending_proc = nullptr;

WindowProc* proc_of(HWND hwnd) { return reinterpret_cast<WindowProc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

void execute(HDC dc, const DrawList& list) {
    SetBkMode(dc, TRANSPARENT);
    for (const DrawOp& op : list) {
        if (auto* f = std::get_if<FillRect>(&op)) {
            HBRUSH brush = CreateSolidBrush(colorref(f->color));
            RECT rc = rect_of(f->rect);
            ::FillRect(dc, &rc, brush);
            DeleteObject(brush);
        } else if (auto* r = std::get_if<RoundRect>(&op)) {
            HBRUSH brush = CreateSolidBrush(colorref(r->fill));
            HPEN pen = CreatePen(PS_SOLID, 1, colorref(r->border));
            HGDIOBJ old_brush = SelectObject(dc, brush);
            HGDIOBJ old_pen = SelectObject(dc, pen);
            ::RoundRect(dc, r->rect.left, r->rect.top, r->rect.right, r->rect.bottom, r->radius, r->radius);
            SelectObject(dc, old_pen);
            SelectObject(dc, old_brush);
            DeleteObject(pen);
            DeleteObject(brush);
        } else if (auto* t = std::get_if<Text>(&op)) {
            std::wstring w = wide(t->text);
            if (w.size() > size_t(INT_MAX)) continue;
            HGDIOBJ old_font = SelectObject(dc, reinterpret_cast<HFONT>(t->font));
            SetTextColor(dc, colorref(t->color));
            RECT rc = rect_of(t->rect);
            DrawTextW(dc, w.c_str(), int(w.size()), &rc, t->flags);
            SelectObject(dc, old_font);
        } else if (auto* i = std::get_if<Icon>(&op)) {
            if (i->icon) DrawIconEx(dc, i->x, i->y, reinterpret_cast<HICON>(i->icon), i->size, i->size, 0, nullptr, DI_NORMAL);
        } else if (auto* p = std::get_if<Picture>(&op)) {
            if (!p->bgra || !p->width || !p->height) continue;
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = LONG(p->width);
            info.bmiHeader.biHeight = -LONG(p->height);
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            SetStretchBltMode(dc, HALFTONE);
            SetBrushOrgEx(dc, 0, 0, nullptr);
            StretchDIBits(dc, p->dest.left, p->dest.top, p->dest.right - p->dest.left, p->dest.bottom - p->dest.top, 0, 0,
                          int(p->width), int(p->height), p->bgra, &info, DIB_RGB_COLORS, SRCCOPY);
        }
    }
}

void paint(HWND hwnd, WindowProc& proc) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    int width = client.right - client.left, height = client.bottom - client.top;
    if (width < 2) width = 1;
    if (height < 2) height = 1;
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ old = SelectObject(mem, bitmap);
    if (auto list = proc.on_paint(width, height)) {
        execute(mem, *list);
        BitBlt(dc, 0, 0, width, height, mem, 0, 0, SRCCOPY);
    }
    SelectObject(mem, old);
    DeleteObject(bitmap);
    DeleteDC(mem);
    EndPaint(hwnd, &ps);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* proc = static_cast<WindowProc*>(cs->lpCreateParams);
        if (!proc) return DefWindowProcW(hwnd, message, wparam, lparam);
        if (pending_proc == proc) pending_proc = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc));
        proc->on_create(reinterpret_cast<WindowHandle>(hwnd));
        return 0;
    }
    WindowProc* proc = proc_of(hwnd);
    if (!proc) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
    case WM_PAINT:
        paint(hwnd, *proc);
        return 0;
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
        DrawItem item{int32_t(dis->CtlID), reinterpret_cast<WindowHandle>(dis->hwndItem),
                      Rect{dis->rcItem.left, dis->rcItem.top, dis->rcItem.right, dis->rcItem.bottom},
                      (dis->itemState & ODS_DISABLED) != 0, (dis->itemState & ODS_SELECTED) != 0};
        execute(dis->hDC, proc->on_draw_item(item));
        return TRUE;
    }
    case WM_CTLCOLOREDIT:
        if (auto colors = proc->on_edit_colors()) {
            HDC dc = reinterpret_cast<HDC>(wparam);
            SetTextColor(dc, colorref(colors->text));
            SetBkColor(dc, colorref(colors->background));
            return reinterpret_cast<LRESULT>(reinterpret_cast<HBRUSH>(colors->brush));
        }
        break;
    case WM_ERASEBKGND:
        return 1;
    case WM_DESTROY:
        proc->on_destroy();
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete proc;
        return 0;
    default:
        if (auto result = proc->on_message(message, wparam, lparam)) return *result;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void register_window_class(const std::string& class_name, IconHandle icon, bool double_clicks) {
    HMODULE module = GetModuleHandleW(nullptr);
    if (!module) throw win32::os_error(GetLastError());
    static std::vector<std::wstring> names;  // class names stay valid for the process
    names.push_back(wide(class_name));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW | (double_clicks ? CS_DBLCLKS : 0u);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module;
    wc.hIcon = reinterpret_cast<HICON>(icon);
    wc.hIconSm = reinterpret_cast<HICON>(icon);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = names.back().c_str();
    RegisterClassExW(&wc);
}

WindowHandle create_window(const WindowDesc& desc, std::unique_ptr<WindowProc> proc) {
    WindowProc* raw = proc.release();
    pending_proc = raw;
    HWND hwnd = CreateWindowExW(0, wide(desc.class_name).c_str(), wide(desc.title).c_str(), desc.style, desc.x, desc.y,
                                desc.width, desc.height, nullptr, nullptr, GetModuleHandleW(nullptr), raw);
    DWORD error = GetLastError();
    if (pending_proc == raw) delete raw;  // WM_CREATE never took it
    pending_proc = nullptr;
    if (!hwnd) throw win32::os_error(error);
    return reinterpret_cast<WindowHandle>(hwnd);
}

WindowHandle create_control(WindowHandle parent, const ControlDesc& desc) {
    DWORD style = WS_CHILD | WS_TABSTOP;
    const wchar_t* cls = L"BUTTON";
    if (desc.kind == ControlKind::Button) {
        style |= BS_OWNERDRAW;
    } else {
        cls = L"EDIT";
        style |= WS_BORDER | ES_AUTOHSCROLL;
        if (desc.password) style |= ES_PASSWORD;
        if (desc.digits_only) style |= ES_NUMBER;
    }
    if (desc.visible) style |= WS_VISIBLE;
    HWND hwnd = CreateWindowExW(0, cls, wide(desc.text).c_str(), style, desc.x, desc.y, desc.width, desc.height,
                                hwnd_of(parent), reinterpret_cast<HMENU>(static_cast<INT_PTR>(desc.id)),
                                GetModuleHandleW(nullptr), nullptr);
    return reinterpret_cast<WindowHandle>(hwnd);
}

void set_cue_banner(WindowHandle edit, const std::string& text) {
    std::wstring w = wide(text);
    SendMessageW(hwnd_of(edit), EM_SETCUEBANNER, 1, reinterpret_cast<LPARAM>(w.c_str()));
}
void set_text_limit(WindowHandle edit, uint32_t units) { SendMessageW(hwnd_of(edit), EM_LIMITTEXT, units, 0); }
void set_control_font(WindowHandle control, FontHandle font) {
    SendMessageW(hwnd_of(control), WM_SETFONT, static_cast<WPARAM>(font), TRUE);
}

void show_window(WindowHandle window, ShowCommand command) {
    int cmd = command == ShowCommand::Show ? SW_SHOW : command == ShowCommand::Hide ? SW_HIDE : SW_RESTORE;
    ShowWindow(hwnd_of(window), cmd);
}
void enable_window(WindowHandle window, bool enabled) { EnableWindow(hwnd_of(window), enabled); }
void set_window_text(WindowHandle window, const std::string& text) { SetWindowTextW(hwnd_of(window), wide(text).c_str()); }

std::string window_text(WindowHandle window) {
    int n = GetWindowTextLengthW(hwnd_of(window));
    if (n < 1) return {};
    std::wstring buffer(size_t(n) + 1, L'\0');
    int got = GetWindowTextW(hwnd_of(window), buffer.data(), n + 1);
    if (got < 1) return {};
    buffer.resize(size_t(got));
    return win32::to_utf8(buffer, false).value_or(std::string());
}

void invalidate(WindowHandle window) { InvalidateRect(hwnd_of(window), nullptr, FALSE); }
void set_window_pos(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height) {
    SetWindowPos(hwnd_of(window), nullptr, x, y, width, height, SWP_NOZORDER);
}
uint32_t window_dpi(WindowHandle window) { return GetDpiForWindow(hwnd_of(window)); }
void use_dark_title_bar(WindowHandle window) {
    BOOL on = TRUE;
    DwmSetWindowAttribute(hwnd_of(window), 20 /* DWMWA_USE_IMMERSIVE_DARK_MODE */, &on, sizeof on);
}
void set_foreground_window(WindowHandle window) { SetForegroundWindow(hwnd_of(window)); }
void destroy_window(WindowHandle window) { DestroyWindow(hwnd_of(window)); }

bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return PostMessageW(hwnd_of(window), message, wparam, lparam) != 0;
}
WindowHandle find_window(const std::string& class_name) {
    return reinterpret_cast<WindowHandle>(FindWindowW(wide(class_name).c_str(), nullptr));
}
bool allow_foreground_for_owner(WindowHandle window) {
    DWORD process = 0;
    if (!GetWindowThreadProcessId(hwnd_of(window), &process) || process == 0) return false;
    return AllowSetForegroundWindow(process) != 0;
}
uint32_t register_window_message(const std::string& name) { return RegisterWindowMessageW(wide(name).c_str()); }
void run_message_loop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}
void post_quit_message(int code) { PostQuitMessage(code); }

void hide_thread_windows() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
            if (IsWindowVisible(window)) ShowWindow(window, SW_HIDE);
            return TRUE;
        },
        0);
}

bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + limit;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        const auto now = steady_clock::now();
        if (now >= end) return false;
        const auto slice = std::min(milliseconds(10), ceil<milliseconds>(end - now));
        MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(slice.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

FontHandle create_font(const FontDesc& desc) {
    HFONT font = CreateFontW(-desc.height, 0, 0, 0, desc.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, wide(desc.face).c_str());
    return reinterpret_cast<FontHandle>(font);
}
void delete_font(FontHandle font) {
    if (font) DeleteObject(reinterpret_cast<HFONT>(font));
}
BrushHandle create_solid_brush(Color color) { return reinterpret_cast<BrushHandle>(CreateSolidBrush(colorref(color))); }
void delete_brush(BrushHandle brush) {
    if (brush) DeleteObject(reinterpret_cast<HBRUSH>(brush));
}
IconHandle load_application_icon() {
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!icon) icon = LoadIconW(nullptr, IDI_APPLICATION);
    return reinterpret_cast<IconHandle>(icon);
}

namespace {
template <size_t N>
void copy_cut(wchar_t (&field)[N], const std::string& text, size_t max_units) {
    std::wstring w = wide(text);
    size_t n = std::min({w.size(), max_units, N - 1});
    std::copy_n(w.begin(), n, field);
    field[n] = L'\0';
}
}  // namespace

void add_tray_icon(const TrayIcon& icon) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_of(icon.window);
    nid.uID = icon.id;
    nid.uCallbackMessage = icon.callback_message;
    nid.hIcon = reinterpret_cast<HICON>(icon.icon);
    copy_cut(nid.szTip, icon.tip, 127);
    nid.dwInfoFlags = NIIF_INFO;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    if (icon.balloon) {
        nid.uFlags |= NIF_INFO;
        copy_cut(nid.szInfoTitle, icon.balloon->title, 63);
        copy_cut(nid.szInfo, icon.balloon->text, 255);
    }
    Shell_NotifyIconW(NIM_ADD, &nid);
}

void remove_tray_icon(WindowHandle window, uint32_t id) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_of(window);
    nid.uID = id;
    Shell_NotifyIconW(NIM_DELETE, &nid);
}

void show_popup_menu(WindowHandle owner, const std::vector<MenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const MenuItem& item : items) {
        if (item.separator)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuW(menu, MF_STRING, item.id, wide(item.text).c_str());
    }
    POINT pt{0, 0};
    if (!GetCursorPos(&pt)) pt = POINT{0, 0};
    SetForegroundWindow(hwnd_of(owner));
    TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_of(owner), nullptr);
    // Without a message after the menu loop, a tray menu does not close
    // when the user clicks elsewhere the next time.
    PostMessageW(hwnd_of(owner), WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void set_mouse_capture(WindowHandle window) { SetCapture(hwnd_of(window)); }
void release_mouse_capture() { ReleaseCapture(); }
bool key_is_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }
Point screen_to_client(WindowHandle window, Point screen) {
    POINT pt{screen.x, screen.y};
    ScreenToClient(hwnd_of(window), &pt);
    return Point{pt.x, pt.y};
}
void detach_input_method(WindowHandle window) { ImmAssociateContext(hwnd_of(window), nullptr); }
void accept_dropped_files(WindowHandle window) { DragAcceptFiles(hwnd_of(window), TRUE); }

std::vector<std::string> take_dropped_files(DropHandle drop) {
    HDROP hdrop = reinterpret_cast<HDROP>(drop);
    std::vector<std::string> paths;
    UINT count = std::min<UINT>(DragQueryFileW(hdrop, 0xFFFFFFFF, nullptr, 0), 16);
    for (UINT i = 0; i < count; ++i) {
        UINT length = DragQueryFileW(hdrop, i, nullptr, 0);
        if (length < 1 || length > 2047) continue;
        std::wstring buffer(length + 1, L'\0');
        UINT got = DragQueryFileW(hdrop, i, buffer.data(), length + 1);
        if (got == 0) continue;
        buffer.resize(got);
        paths.push_back(win32::to_utf8(buffer, false).value_or(std::string()));
    }
    DragFinish(hdrop);
    return paths;
}

std::optional<std::string> choose_file_to_open(WindowHandle owner, const std::string& title,
                                               const std::string& filter_name, const std::string& pattern) {
    std::wstring filter = wide(filter_name) + L'\0' + wide(pattern) + L'\0' + L'\0';
    std::wstring w_title = wide(title);
    wchar_t file[1024] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_of(owner);
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file;
    ofn.nMaxFile = 1024;
    ofn.lpstrTitle = w_title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    return win32::to_utf8(file, false);
}

std::optional<Rect> window_rect(WindowHandle window) {
    RECT rc;
    if (!GetWindowRect(hwnd_of(window), &rc)) return std::nullopt;
    return Rect{rc.left, rc.top, rc.right, rc.bottom};
}
std::optional<Rect> monitor_rect(WindowHandle window) {
    HMONITOR monitor = MonitorFromWindow(hwnd_of(window), MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
    return Rect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
}
uint32_t window_style(WindowHandle window) { return uint32_t(GetWindowLongPtrW(hwnd_of(window), GWL_STYLE)); }
void set_window_style(WindowHandle window, uint32_t style) { SetWindowLongPtrW(hwnd_of(window), GWL_STYLE, LONG_PTR(style)); }
void set_window_frame(WindowHandle window, const Rect& r) {
    SetWindowPos(hwnd_of(window), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
}

}  // namespace mirovex::platform::gui
