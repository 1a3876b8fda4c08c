// Windows, child controls, painting and the tray, in our own terms. A window
// of a registered class forwards its messages to a `WindowProc` object that it
// owns; painting is a list of drawing operations that the platform executes
// into a back buffer and copies to the screen in one step. Message numbers,
// style bits and text flags carry the system's own values, so portable code
// and the Windows build agree on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirovex::platform::gui {

using WindowHandle = std::uintptr_t;  // 0: no window
using FontHandle = std::uintptr_t;    // 0: no font
using BrushHandle = std::uintptr_t;
using IconHandle = std::uintptr_t;  // 0: no icon
using DropHandle = std::uintptr_t;  // wParam of a dropped-files message

// Messages.
inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kWmDropFiles = 0x0233;
inline constexpr uint32_t kWmApp = 0x8000;

// Window styles.
inline constexpr uint32_t kWsPopup = 0x80000000;
inline constexpr uint32_t kWsVisible = 0x10000000;
inline constexpr uint32_t kWsClipChildren = 0x02000000;
inline constexpr uint32_t kWsCaption = 0x00C00000;
inline constexpr uint32_t kWsSysMenu = 0x00080000;
inline constexpr uint32_t kWsThickFrame = 0x00040000;
inline constexpr uint32_t kWsMinimizeBox = 0x00020000;
inline constexpr uint32_t kWsMaximizeBox = 0x00010000;

// Text flags.
inline constexpr uint32_t kDtCenter = 0x0001;
inline constexpr uint32_t kDtVCenter = 0x0004;
inline constexpr uint32_t kDtWordBreak = 0x0010;
inline constexpr uint32_t kDtSingleLine = 0x0020;
inline constexpr uint32_t kDtNoPrefix = 0x0800;
inline constexpr uint32_t kDtEndEllipsis = 0x8000;

using Color = uint32_t;  // 0xRRGGBB

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// Drawing operations, executed in order.
struct FillRect {
    Rect rect;
    Color color;
    bool operator==(const FillRect&) const = default;
};
// A solid fill with a 1-pixel border; `radius` is the corner ellipse's width and height.
struct RoundRect {
    Rect rect;
    int32_t radius;
    Color fill;
    Color border;
    bool operator==(const RoundRect&) const = default;
};
struct Text {
    Rect rect;
    std::string text;  // UTF-8
    FontHandle font;
    Color color;
    uint32_t flags;
    bool operator==(const Text&) const = default;
};
struct Icon {
    IconHandle icon;
    int32_t x, y, size;
    bool operator==(const Icon&) const = default;
};
// A top-down BGRA picture stretched into `dest` with half-tone filtering. The
// pixels stay valid as long as `owner` is held (the list keeps the picture
// itself, not a copy); without an owner they must outlive the list.
struct Picture {
    Rect dest;
    const uint8_t* bgra = nullptr;
    uint32_t width = 0, height = 0;
    std::shared_ptr<const void> owner;
    bool operator==(const Picture&) const = default;
};
using DrawOp = std::variant<FillRect, RoundRect, Text, Icon, Picture>;
using DrawList = std::vector<DrawOp>;

// One owner-drawn control to be drawn.
struct DrawItem {
    int32_t control_id = 0;
    WindowHandle control = 0;
    Rect rect;
    bool disabled = false;
    bool pressed = false;
};

struct EditColors {
    Color text;
    Color background;
    BrushHandle brush;
};

// The behaviour of one window. The window owns it and deletes it after
// `on_destroy`; from then on the window's messages take the default path.
class WindowProc {
public:
    virtual ~WindowProc() = default;
    // Creation; the handle is valid from here on.
    virtual void on_create(WindowHandle window) = 0;
    // The whole client area of `width` x `height`; none leaves the screen as it was.
    virtual std::optional<DrawList> on_paint(int32_t width, int32_t height) = 0;
    // An owner-drawn button.
    virtual DrawList on_draw_item(const DrawItem& item) = 0;
    // Colours of an edit box; none for the system's.
    virtual std::optional<EditColors> on_edit_colors() = 0;
    // Any other message; none for the default handling (which destroys the
    // window on close).
    virtual std::optional<intptr_t> on_message(uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
    virtual void on_destroy() = 0;
};

// Registers a class whose windows run their WindowProc; the arrow cursor, no
// background brush, redraw on resize; with `double_clicks` its windows also
// receive double-click messages. A failure shows when creating a window.
void register_window_class(const std::string& class_name, IconHandle icon, bool double_clicks = false);

struct WindowDesc {
    std::string class_name;
    std::string title;
    uint32_t style = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// Creates a top-level window; `on_create` runs inside this call. Throws
// OsError when no window results (`proc` is then deleted).
WindowHandle create_window(const WindowDesc& desc, std::unique_ptr<WindowProc> proc);

enum class ControlKind { Button, Edit };
struct ControlDesc {
    ControlKind kind = ControlKind::Button;  // buttons are owner-drawn
    int32_t id = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::string text;
    bool visible = false;
    bool password = false;  // edit boxes: ES_PASSWORD
    bool digits_only = false;  // edit boxes: ES_NUMBER
};
// A child control with a tab stop (edit boxes: border, horizontal scroll); 0
// when it cannot be created.
WindowHandle create_control(WindowHandle parent, const ControlDesc& desc);
// Edit boxes: a cue text that stays while the box has the focus; a length limit.
void set_cue_banner(WindowHandle edit, const std::string& text);
void set_text_limit(WindowHandle edit, uint32_t units);
void set_control_font(WindowHandle control, FontHandle font);

enum class ShowCommand { Show, Hide, Restore };
void show_window(WindowHandle window, ShowCommand command);
void enable_window(WindowHandle window, bool enabled);
void set_window_text(WindowHandle window, const std::string& text);
// The window's text as UTF-8; invalid UTF-16 becomes U+FFFD.
std::string window_text(WindowHandle window);
// Repaints the whole client area later, without erasing.
void invalidate(WindowHandle window);
// Moves and sizes without changing the z-order.
void set_window_pos(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height);
// The window's DPI; 0 when unknown.
uint32_t window_dpi(WindowHandle window);
// Asks for a dark title bar; failures are ignored.
void use_dark_title_bar(WindowHandle window);
void set_foreground_window(WindowHandle window);
void destroy_window(WindowHandle window);

// Queues a message for the window from any thread without waiting; false
// when it could not be queued. Works across processes for a window found
// with find_window.
bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// A top-level window of the class, of this process or another one in the session.
WindowHandle find_window(const std::string& class_name);
// Lets the process that owns `window` take the foreground; the caller must
// be allowed to itself (a process the user just started is). False on failure.
bool allow_foreground_for_owner(WindowHandle window);
// The session-wide message number for a name (the same in every process);
// 0 on failure.
uint32_t register_window_message(const std::string& name);
// Runs the calling thread's message loop until post_quit_message.
void run_message_loop();
void post_quit_message(int code);
// Hides every visible top-level window of the calling thread, so that a
// program that still has work to finish leaves nothing on the screen that no
// longer answers.
void hide_thread_windows();
// For waits after the message loop has ended: dispatches the calling
// thread's messages (a quit request is dropped) until `done` holds or `limit`
// has passed, checking `done` at least every 10 ms; true when it held.
bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// "height" is the character height in pixels.
struct FontDesc {
    std::string face;
    int32_t height = 0;
    int32_t weight = 400;
};
FontHandle create_font(const FontDesc& desc);
void delete_font(FontHandle font);
BrushHandle create_solid_brush(Color color);
void delete_brush(BrushHandle brush);
// The executable's icon 1, else the system's application icon, else 0.
IconHandle load_application_icon();

// The notification-area icon.
struct Balloon {
    std::string title;
    std::string text;
};
struct TrayIcon {
    WindowHandle window = 0;
    uint32_t id = 0;
    uint32_t callback_message = 0;  // lParam carries the mouse message
    IconHandle icon = 0;
    std::string tip;
    std::optional<Balloon> balloon;  // information balloon
};
void add_tray_icon(const TrayIcon& icon);
void remove_tray_icon(WindowHandle window, uint32_t id);

struct MenuItem {
    uint32_t id = 0;  // 0 with `separator`
    std::string text;
    bool separator = false;
};
// Shows a popup menu at the cursor and returns when it closes; the chosen
// item reaches `owner` as WM_COMMAND.
void show_popup_menu(WindowHandle owner, const std::vector<MenuItem>& items);

// Calls for windows that take the mouse and keyboard and accept files.
void set_mouse_capture(WindowHandle window);
void release_mouse_capture();
// The key's high state bit (held down) for a virtual-key code.
bool key_is_down(int virtual_key);
Point screen_to_client(WindowHandle window, Point screen);
// The input method does not compose in this window.
void detach_input_method(WindowHandle window);
void accept_dropped_files(WindowHandle window);
// The paths of a drop (at most 16, each 1 to 2047 UTF-16 units), then the
// drop is released.
std::vector<std::string> take_dropped_files(DropHandle drop);
// The common open-file dialog with one filter; none when cancelled.
std::optional<std::string> choose_file_to_open(WindowHandle owner, const std::string& title,
                                               const std::string& filter_name, const std::string& pattern);
std::optional<Rect> window_rect(WindowHandle window);
// The rectangle of the monitor nearest to the window.
std::optional<Rect> monitor_rect(WindowHandle window);
uint32_t window_style(WindowHandle window);
void set_window_style(WindowHandle window, uint32_t style);
// Moves and sizes without changing the z-order, and applies a changed style frame.
void set_window_frame(WindowHandle window, const Rect& rect);

}  // namespace mirovex::platform::gui
